"""Package-level utilities and containers that the element operations and the server rely on."""
import datetime
import os

import pytest

from tavrin.kivreport import LoggingMode, setup_logger
from tavrin.kivreport.initinfo import InitInfo
from tavrin.kivreport.initinfo.id import Id
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport import testscript as script_module, testsuite as suite_module
from tavrin.kivreport.testscriptinitinfo.script import Script
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.utils import format_timedelta, get_file_name, get_file_size, get_ppid, print_block
from tavrin.utils.utils import get_time


def test_utilities(tmp_path, capsys):
    p = tmp_path / "f.log"
    p.write_bytes(b"12345")
    assert get_file_size(str(p)) == 5
    with pytest.raises(OSError):
        get_file_size(str(tmp_path / "none"))
    assert (get_file_name("/a/b/c.log"), get_file_name(""), get_file_name("c.log")) == ("c.log", "", "c.log")
    assert format_timedelta(datetime.timedelta(seconds=3725)) == "1:02:05"
    assert get_ppid(os.getpid()) == get_ppid(str(os.getpid())) == str(os.getppid())
    with pytest.raises(ValueError):
        get_ppid("12x")
    assert isinstance(get_time(), datetime.datetime)
    print_block("text", "title")
    bar = "=" * 20
    assert capsys.readouterr().out == f"{bar} title {bar}\ntext\n{'=' * 47}\n"


def test_setup_logger_is_repeatable(tmp_path):
    setup_logger(str(tmp_path))
    setup_logger(str(tmp_path))
    import logging
    files = [h for h in logging.getLogger().handlers if getattr(h, "baseFilename", "").startswith(str(tmp_path))]
    assert len(files) == 1
    for h in files:
        logging.getLogger().removeHandler(h)
        h.close()


def test_containers_are_elements_with_their_fields():
    suite = suite_module.TestSuite()
    assert isinstance(suite, KivReportElement) and suite.tag == "testsuite"
    assert not suite.initinfo.name and len(suite.initinfo.hosts) == 0 and not suite.clean
    assert suite.setuphandlers == [] and suite.get_logfilepath() == ""
    suite.set_args(archivefile="a.tar", pid="1", clienthost="h")
    assert suite.archivefile == "a.tar" and not hasattr(suite, "pid")
    suite.initinfo.set_args(name="job", jobid="job", submitter="me", user="u", other=1)
    assert (suite.initinfo.name, suite.initinfo.user) == ("job", "u")
    assert suite.initinfo.params.report.count_common_result_summary is True
    suite.vanta.set_args(dnsname="vanta.example", bgPost=True)
    assert suite.vanta.dnsname == "vanta.example"
    assert suite.get_infrahandler("setup", "x") is None

    ts = script_module.TestScript("/logs/script.log", LoggingMode.FilePerTestcase)
    assert ts._logging is LoggingMode.FilePerTestcase and ts.get_logging_mode() is LoggingMode.FilePerTestcase
    assert ts.get_logfilepath() == "/logs/script.log" == ts.initinfo.logfile.filepath
    ts.set_args(taskid="task-7")
    assert ts.initinfo.taskid == "task-7"
    assert ts.commonSetup == [] and ts.get_testsegment("commonSetup") is None and ts.get_testcase("tc1") is None

    child = KivReportElement()
    child.set_parent(ts)
    assert child.get_logging_mode() is LoggingMode.FilePerTestcase

    ri = RunInfo()
    ri.set_args(comment=5, diag="d", error="e", userField={"name": "n", "value": "v"}, pid="1")
    assert ri.comments.items == [5] and ri.diags.items == ["d"] and ri.errors == ["e"]
    ii = InitInfo()
    ii.set_args(name="tc", id={"variance": "v1"}, xref={"file": "x.py"}, other=2)
    assert ii.name == "tc" and ii.id.variance == "v1" and ii.xref.file == "x.py"
    assert Id().attrs["name"] == ""
    assert (Script().name, Script().path, Script().version) == ("", "", "")


def test_time_comes_from_the_core_clock(clock):
    t = datetime.datetime(2020, 2, 29, 23, 59, 58, 123456)
    clock(t)
    assert get_time() == t
    suite = suite_module.TestSuite()
    suite.start()
    assert suite.starttime == t.replace(microsecond=0)
