"""Runs the command-line client cliSubtest; the report programs start this file as a child process."""
import sys

from tavrin.kivreport.cliSubtest import main

sys.exit(main())
