"""Runs the command-line client cliSection; the report programs start this file as a child process."""
import sys

from tavrin.kivreport.cliSection import main

sys.exit(main())
