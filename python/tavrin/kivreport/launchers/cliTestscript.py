"""Runs the command-line client cliTestscript; the report programs start this file as a child process."""
import sys

from tavrin.kivreport.cliTestscript import main

sys.exit(main())
