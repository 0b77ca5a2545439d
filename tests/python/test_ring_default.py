import gc
from kivcalls import req, step, SUITE
from test_queries import to_script

def test_x(local):
    script = to_script(local, "T1")
    local.start_testcase(req(tcid="tc", logfilepath="l"))
    local.start_testsegment(req(sectionid="s", logfilepath="l"))
    local.start_teststage(step(1))
    local.stop_teststage(req())
    local.stop_testsegment(req(result={"value": "passed"}))
    local.stop_testcase(req())
    before = local.get_summary_test({})
    tc = script.testcases[0]
    sec = tc.sections[0]
    def ring():
        d = sec.extra
        d["me"] = d
        d["steps"] = sec.teststages
    ring()
    del sec, tc
    gc.collect()
    assert local.get_summary_test({}) == before
