"""Runs the command-line client cliTestcase; the report programs start this file as a child process."""
import sys

from tavrin.kivreport.cliTestcase import main

sys.exit(main())
