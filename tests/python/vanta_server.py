"""Serves one report server in program mode, with the test-management package as a test wants it.

argv: MODE STANDIN PORT LOGSDIR. MODE "present" puts the folder STANDIN (which holds a stand-in
`tavrin/halvren/vanta`) first on the package's path, "absent" makes the package unimportable, and
"broken" does as "present" with a stand-in that fails on import. Log records at info level and above
go to standard error.
"""
import logging
import sys

mode, standin, port, logsdir = sys.argv[1:5]
logging.basicConfig(level=logging.INFO, stream=sys.stderr)

import tavrin  # noqa: E402

if mode == "absent":
    sys.modules["tavrin.halvren.vanta"] = None  # an import of it raises ImportError
else:
    tavrin.__path__.insert(0, f"{standin}/tavrin")

from tavrin.kivreport.kivrunner import main  # noqa: E402

main(["-p", port, "-d", logsdir, "-f", "task.log"])
