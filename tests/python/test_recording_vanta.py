"""The test-management setters exist only when the test-management package imports: a server process
started with a minimal stand-in of the package has them, one without the package lacks them and
serves every other setter, and a package that fails with anything but ImportError stops the server
module from loading."""
import os
import subprocess
import sys
import time
import xmlrpc.client

import pytest

from faults import fault_of
from kivcalls import ERR, SUITE, req

HERE = os.path.dirname(os.path.abspath(__file__))
VANTA_METHODS = {"set_vanta", "set_vantaextra"}

STANDIN = {
    "tavrin/halvren/__init__.py": "",
    "tavrin/halvren/vanta/__init__.py": "class GlobalRecord:\n    pass\n\n\nclass ResultRecord:\n    pass\n\n\n"
                                        "class SummaryRecord:\n    pass\n",
    "tavrin/halvren/vanta/utils.py": "def write_vanta_file(*args, **kwargs):\n    pass\n\n\n"
                                     "def call_importer(*args, **kwargs):\n    pass\n",
}


@pytest.fixture
def serve(tmp_path, free_port):
    """`serve(mode, broken=False)` starts a server process with the package present or absent and
    gives back (proxy, process, path of its standard error); every process ends after the test."""
    procs = []

    def start(mode, broken=False):
        standin = tmp_path / "standin"
        for rel, text in STANDIN.items():
            path = standin / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("raise RuntimeError('vanta is broken')\n" if broken and rel.endswith("vanta/__init__.py")
                            else text)
        err = tmp_path / f"{mode}.err"
        with open(err, "w") as e:
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "vanta_server.py"), mode, str(standin),
                                     str(free_port), str(tmp_path / "logs")], stdout=subprocess.DEVNULL, stderr=e)
        procs.append(proc)
        proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{free_port}/RPC2", allow_none=True)
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                proxy.test_connection()
                break
            except OSError:
                time.sleep(0.05)
        return proxy, proc, err

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
        proc.wait(10)


def run_to_step(p, tmp_path):
    log = tmp_path / "run.log"
    log.write_text("")
    log = str(log)
    p.register_client("h", "1", "none", "0")
    p.start_testsuite(dict(SUITE))
    p.start_jobrun(req())
    p.start_testscript(req(logfilepath=log))
    p.start_testcase(req(tcid="tc", logfilepath=log))
    p.start_testsegment(req(sectionid="sec", logfilepath=log))
    p.start_teststage(req(id="1", index="1", logfilepath=log, name="s", continue_=True))


def test_with_the_package_the_setters_are_served(serve, tmp_path):
    p, proc, _ = serve("present")
    assert VANTA_METHODS <= set(p.system.listMethods())
    run_to_step(p, tmp_path)
    # The suite is reached from a step deep inside a test case.
    assert p.set_vanta(req(dnsname="tm.example", bgPost=True, attributes=[{"name": "a", "value": "1"}])) is None
    code, text = fault_of(lambda: p.set_vanta(req(attributes=[{"name": "custom_attr_c", "value": "x"}])))
    assert code == 1 and text.startswith(f"<class '{ERR}.InvalidArgumentError'>:") and "custom_attr_c" in text
    code, text = fault_of(lambda: p.set_vantaextra(req(field="x")))
    assert code == 111 and "Cannot ' set custom vanta attributes ' in TestStage." in text
    p.stop_teststage(req())
    p.stop_testsegment(req())
    assert p.set_vantaextra(req(owner="me", team="qa")) is None
    code, text = fault_of(lambda: p.set_vantaextra(req(owner="me", count=3)))
    assert code == 1 and "TypeMismatchError" in text
    p.stop_testcase(req())
    p.stop_testscript(req())
    p.stop_jobrun(req())
    p.stop_testsuite(req())
    code, text = fault_of(lambda: p.set_vanta(req(dnsname="x")))
    assert code == 111 and text.endswith("Cannot ' set vanta ' in None.")
    assert proc.poll() is None


def test_without_the_package_the_setters_are_no_methods(serve, tmp_path):
    p, proc, err = serve("absent")
    methods = set(p.system.listMethods())
    assert not VANTA_METHODS & methods and {"set_summary", "set_runinfo", "set_result"} <= methods
    run_to_step(p, tmp_path)
    for name in VANTA_METHODS:
        code, text = fault_of(lambda: getattr(p, name)(req(dnsname="x")))
        assert code == 1 and f'method "{name}" is not supported' in text
    assert p.set_runinfo(req(comment="c")) is None
    assert proc.poll() is None
    proc.terminate()
    proc.wait(10)
    log = err.read_text()
    assert log.count("The test-management package does not import") == 1


def test_a_package_that_fails_otherwise_stops_the_server_module(serve):
    p, proc, err = serve("present", broken=True)
    assert proc.wait(30) != 0
    assert "RuntimeError: vanta is broken" in err.read_text()
