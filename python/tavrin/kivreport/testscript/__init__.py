"""Test-script container and the test-script elements."""

from tavrin.kivreport._lazy import native_getattr

# The script holds a summary and hands out test cases, subtests and sections: their classes are
# bound before the script class is handed out.
__getattr__ = native_getattr(__name__, ("TestScript", ), companions=(
    "tavrin.kivreport.results.summary", "tavrin.kivreport.testscript.testoutcome",
    "tavrin.kivreport.testscript.subtestoutcome", "tavrin.kivreport.testscript.testsegment",
    "tavrin.kivreport.testscript.commonsubsegment", "tavrin.kivreport.testscript.teststage"))
