"""The containers that hold the records: run-info (user fields, the abort, pauses), init-info (unit under
test, interface), the suite's init-info (parameters, limits, error watch, package tree) and its
test-management record. Each set_args is all or nothing."""
import datetime
import xml.etree.ElementTree as ET

import pytest

from tavrin.kivreport import _package
from tavrin.kivreport import testsuite as suite_module
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.infra import Pause
from tavrin.kivreport.initinfo import InitInfo
from tavrin.kivreport.initinfo.dut import DUT
from tavrin.kivreport.initinfo.interface import Interface
from tavrin.kivreport.runinfo import RunInfo
from tavrin.kivreport.runinfo.abort import Abort
from tavrin.kivreport.runinfo.userfield import UserField
from tavrin.kivreport.tsinitinfo.brixtree.brixpackage import BrixPackage
from tavrin.kivreport.tsinitinfo.params.maxbound import MaxBound
from tavrin.kivreport.tsinitinfo.params.report.errwatch import ErrWatch
from tavrin.kivreport.vanta.vantaattributes import VantaAttribute
from tavrin.kivreport.vanta.vantapost import VantaPost

T0 = datetime.datetime(2022, 2, 3, 4, 5, 6, 700000)
T1 = datetime.datetime(2022, 2, 3, 4, 5, 9, 300000)
T2 = datetime.datetime(2022, 2, 3, 4, 5, 17, 900000)
ID = {"clienthost": "h", "pid": "1"}


def shape(x):
    return (x.tag, dict(x.attrib), x.text or "", [shape(c) for c in x])


def xml_of(element):
    parent = ET.Element("holder")
    element.generate_dom(parent)
    return shape(parent[0])


def leaf(tag, text="", **attrs):
    return (tag, attrs, text, [])


def node(tag, *children, **attrs):
    return (tag, attrs, "", list(children))


def written(element):
    return _package._pretty_xml(element)


# --- run-info --------------------------------------------------------------------------------------

def test_runinfo_turns_markers_into_records(clock):
    clock(T0)
    ri = RunInfo()
    assert xml_of(ri) == node("runinfo")
    ri.set_args(userField=dict(name="n1", value="v1", **ID), **ID)
    ri.set_args(userField=dict(name="n2", value="v2", **ID), **ID)
    assert [type(u) for u in ri.userfields] == [UserField, UserField]
    assert [(u.attrs, u.value) for u in ri.userfields] == [({"name": "n1"}, "v1"), ({"name": "n2"}, "v2")]
    clock(T1)
    ri.set_args(abort=dict(condition="c", abortfile="/a", **ID), **ID)
    assert isinstance(ri.abort, Abort) and ri.abort.isstarted()
    assert (ri.abort.starttime, ri.abort.condition, ri.abort.abortfile) == (T1.replace(microsecond=0), "c", "/a")
    ri.set_args(pause=dict(condition="pc", pausefile="/p", **ID), **ID)
    clock(T2)
    ri.set_args(unpause="1", **ID)
    (p,) = ri.pauses
    assert isinstance(p, Pause) and p.isstarted() and p.isstopped()
    assert (p.condition, p.pausefile, p.runtime) == ("pc", "/p", datetime.timedelta(seconds=8))
    ri.set_args(comment="cm", diag="dg", error="er", **ID)
    assert xml_of(ri) == node(
        "runinfo",
        leaf("userField", "v1", name="n1"), leaf("userField", "v2", name="n2"),
        node("abort", leaf("starttime", "2022-02-03T04:05:09"), leaf("condition", "c"), leaf("abortfile", "/a")),
        node("pause", leaf("starttime", "2022-02-03T04:05:09"), leaf("condition", "pc"), leaf("pausefile", "/p"),
             leaf("stoptime", "2022-02-03T04:05:17"), leaf("runtime", "0:00:08")),
        leaf("errors", "er"), leaf("diag", "dg"), leaf("comment", "cm"))
    assert not {"clienthost", "pid"} & set(ri.get_children())


def test_a_second_abort_updates_the_one_record(clock):
    clock(T0)
    ri = RunInfo()
    ri.set_args(abort={"condition": "first", "abortfile": "/1"})
    first = ri.abort
    clock(T2)
    ri.set_args(abort={"condition": "second"})
    assert ri.abort is first
    assert (first.starttime, first.condition, first.abortfile) == (T0.replace(microsecond=0), "second", "/1")


def test_unpause_ends_only_the_open_pause(clock):
    clock(T0)
    ri = RunInfo()
    ri.set_args(unpause="1")  # nothing open: nothing happens
    assert ri.pauses == []
    ri.set_args(pause={"condition": "a"})
    clock(T1)
    ri.set_args(unpause=1)
    first_stop = ri.pauses[0].stoptime
    ri.set_args(pause={"condition": "b"})
    clock(T2)
    ri.set_args(unpause="1")
    ri.set_args(unpause="1")  # both stopped: the second unpause stamps nothing again
    assert [p.condition for p in ri.pauses] == ["a", "b"]
    assert ri.pauses[0].stoptime == first_stop == T1 and ri.pauses[1].stoptime == T2


def test_nil_where_a_marker_dictionary_is_expected_is_an_empty_one(clock):
    clock(T0)
    ri = RunInfo()
    ri.set_args(userField=None, abort=None, pause=None)
    assert [(u.attrs, u.value) for u in ri.userfields] == [({"name": ""}, "")]
    assert ri.abort.condition == "" and ri.abort.isstarted()
    assert len(ri.pauses) == 1 and ri.pauses[0].isstarted()


@pytest.mark.parametrize("kwargs, error, key", [
    ({"userField": {"name": "n", "value": 3}}, TypeMismatchError, "value"),
    ({"userField": "text"}, TypeMismatchError, "userField"),
    ({"userField": ["n", "v"]}, TypeMismatchError, "userField"),
    ({"abort": "now"}, TypeMismatchError, "abort"),
    ({"pause": {"condition": 1}}, TypeMismatchError, "condition"),
    ({"pause": {"condition": "c", "pausefile": ["x"]}}, TypeMismatchError, "pausefile"),
    ({"unpause": ["1"]}, TypeMismatchError, "unpause"),
    ({"diag": {"d": 1}}, TypeMismatchError, "diag"),
    # every key is checked before any is applied: the good ones of the same call are not kept
    ({"comment": "kept?", "diag": "kept?", "userField": {"value": 1}}, TypeMismatchError, "value"),
    ({"abort": {"condition": "c"}, "pause": {"pausefile": 2}}, TypeMismatchError, "pausefile"),
    ({"userField": {"name": "n"}, "pause": "p"}, TypeMismatchError, "pause"),
])
def test_runinfo_refuses_a_bad_marker_and_keeps_everything(kwargs, error, key, clock):
    clock(T0)
    ri = RunInfo()
    ri.set_args(userField={"name": "u", "value": "v"}, pause={"condition": "open"}, comment="c0")
    before = written(ri)
    with pytest.raises(error) as err:
        ri.set_args(**kwargs, **ID)
    assert err.value.args[2] == key
    assert written(ri) == before
    assert ri.abort is None and len(ri.userfields) == 1 and len(ri.pauses) == 1 and not ri.pauses[0].isstopped()


def test_runinfo_comments_may_be_numbers():
    ri = RunInfo()
    ri.set_args(comment=5, **ID)
    ri.set_args(comment=2.5, diag="d", error="e")
    assert ri.comments.items == [5, 2.5] and ri.diags.items == ["d"] and ri.errors == ["e"]


def test_runinfo_lists_replaced_by_a_caller_are_made_again():
    ri = RunInfo()
    ri.userfields = None
    ri.pauses = "not a list"
    ri.set_args(userField={"name": "n"}, pause={})
    assert len(ri.userfields) == 1 and len(ri.pauses) == 1


# --- init-info: unit under test and interface ------------------------------------------------------

def test_initinfo_holds_unit_under_test_and_interface_records():
    ii = InitInfo()
    fresh = xml_of(ii)
    assert not any(c[0] in ("dut", "interface") for c in fresh[3])
    ii.set_args(dut="initinfo_dut", interface="initinfo_interface", **ID)
    dut, itf = ii.dut, ii.interface
    assert isinstance(dut, DUT) and isinstance(itf, Interface)
    assert (dut.value, itf.value) == ("initinfo_dut", "initinfo_interface")
    children = xml_of(ii)[3]
    assert node("dut", leaf("value", "initinfo_dut")) in children
    assert node("interface", leaf("value", "initinfo_interface")) in children
    ii.set_args(dut="", interface="")
    assert ii.dut is dut and ii.interface is itf and (dut.value, itf.value) == ("", "")
    ii.set_args(dut=None, interface=None)  # nil: the records' own rule gives the empty text
    assert (ii.dut.value, ii.interface.value) == ("", "")


@pytest.mark.parametrize("kwargs, key", [
    ({"dut": 5}, "dut"), ({"interface": ["eth0"]}, "interface"), ({"name": "n", "dut": True}, "dut"),
])
def test_initinfo_refuses_non_text_unit_and_interface(kwargs, key):
    ii = InitInfo()
    ii.set_args(name="before")
    before = written(ii)
    with pytest.raises(TypeMismatchError) as err:
        ii.set_args(**kwargs)
    assert err.value.args[2] == key and written(ii) == before


# --- the suite's init-info: parameters, limits, error watch ----------------------------------------

def test_suite_parameters_from_an_initinfo_request():
    suite = suite_module.TestSuite()
    ii = suite.initinfo
    max_rec, ew = ii.params.max, ii.params.report.errwatch
    assert isinstance(max_rec, MaxBound) and isinstance(ew, ErrWatch)
    ii.set_args(host="aHost", params={"cli": "aCli", "errors": "10", "reason": "aReason", "type": "aReportType",
                                      "errwatch": {"alignment": True, "traceback": False}}, **ID)
    assert ii.params.max is max_rec and ii.params.report.errwatch is ew
    assert ii.params.cli == "aCli" and (max_rec.errors, max_rec.jobs) == ("10", -1)
    assert (ew.alignment, ew.traceback) == (True, False)
    assert ii.hosts.items == ["aHost"]
    params = xml_of(ii.params)
    assert node("max", leaf("errors", "10"), leaf("jobs", "-1")) in params[3]
    report = next(c for c in params[3] if c[0] == "report")
    assert node("errwatch", leaf("alignment", "1"), leaf("traceback", "0")) in report[3]


@pytest.mark.parametrize("params, error, key", [
    ({"cli": "new", "errors": 10}, TypeMismatchError, "errors"),
    ({"cli": "new", "jobs": 3}, TypeMismatchError, "jobs"),
    ({"cli": "new", "errwatch": {"alignment": "yes"}}, TypeMismatchError, "alignment"),
    ({"cli": "new", "errwatch": "on"}, TypeMismatchError, "errwatch"),
    ({"cli": 5}, TypeMismatchError, "cli"),
    ("errors=10", TypeMismatchError, "params"),
])
def test_suite_parameters_are_all_or_nothing(params, error, key):
    suite = suite_module.TestSuite()
    ii = suite.initinfo
    ii.set_args(name="job")
    before = written(ii)
    with pytest.raises(error) as err:
        ii.set_args(name="other", params=params, **ID)
    assert err.value.args[2] == key
    assert written(ii) == before and ii.name == "job"


def test_nil_parameters_change_nothing():
    ii = suite_module.TestSuite().initinfo
    before = written(ii)
    ii.set_args(params=None)
    ii.set_args(params={"errwatch": None})
    assert written(ii) == before


def test_switches_and_limits_reach_the_suites_records(runner):
    params = runner._kivreport.testsuite.initinfo.params
    runner.enable_alignment({})
    runner.disable_traceback({})
    runner.set_max(dict(errors=3, jobs=4, **ID))
    assert xml_of(params.report.errwatch) == node("errwatch", leaf("alignment", "1"), leaf("traceback", "0"))
    assert xml_of(params.max) == node("max", leaf("errors", "3"), leaf("jobs", "4"))
    assert isinstance(params.max, MaxBound) and isinstance(params.report.errwatch, ErrWatch)


# --- the package tree ------------------------------------------------------------------------------

def test_package_tree_holds_one_record_per_pair():
    brix = suite_module.TestSuite().initinfo.brix
    brix.add_packages([("Pellix", "1.1"), ["kivtest", "1.2"]])
    brix.set_args(path="/aPath/", version="5.3.0", packages=[("aPackage", "1.0")], **ID)
    assert all(isinstance(p, BrixPackage) for p in brix.packages)
    assert [(p.name, p.version) for p in brix.packages] == [("Pellix", "1.1"), ("kivtest", "1.2"), ("aPackage", "1.0")]
    assert xml_of(brix) == node("brix", leaf("path", "/aPath/"), leaf("version", "5.3.0"),
                                *[node("package", leaf("name", n), leaf("version", v))
                                  for n, v in [("Pellix", "1.1"), ("kivtest", "1.2"), ("aPackage", "1.0")]])


@pytest.mark.parametrize("call, key", [
    (lambda b: b.add_packages("Pellix"), "packages"),
    (lambda b: b.add_packages([("a", "1"), "bad"]), "packages"),
    (lambda b: b.add_packages([("a", "1"), ("b", "2", "3")]), "packages"),
    (lambda b: b.add_packages([("a", "1"), ("b", 2)]), "version"),
    (lambda b: b.add_packages([(None, "1"), (1, "2")]), "name"),
    (lambda b: b.set_args(path="/new", packages=[("a", 1)]), "version"),
    (lambda b: b.set_args(path=3), "path"),
    (lambda b: b.set_args(version="9", packages="x"), "packages"),
])
def test_package_tree_refuses_bad_pairs_and_adds_none_of_them(call, key):
    brix = suite_module.TestSuite().initinfo.brix
    brix.add_packages([("kept", "0.1")])
    before = written(brix)
    with pytest.raises(TypeMismatchError) as err:
        call(brix)
    assert err.value.args[2] == key
    assert written(brix) == before and len(brix.packages) == 1


def test_package_tree_nil_packages_add_nothing():
    brix = suite_module.TestSuite().initinfo.brix
    brix.add_packages(None)
    brix.set_args(packages=None)
    brix.add_packages([(None, None)])  # nil parts pass, like nil keys of the record's own set_args
    assert [(p.name, p.version) for p in brix.packages] == [(None, None)]


# --- the suite's test-management record ------------------------------------------------------------

def test_vanta_record_holds_post_and_attribute_records():
    vanta = suite_module.TestSuite().vanta
    vanta.set_args(dnsname="vanta.example", post={"status": "aStatus", "cmd": "aCmd"}, bgPost=False,
                   attributes=[{"name": f"input_{c}", "value": f"value_{c}"} for c in "abc"])
    assert vanta.dnsname == "vanta.example" and vanta.bgPost is False
    assert isinstance(vanta.post, VantaPost) and (vanta.post.status, vanta.post.cmd) == ("aStatus", "aCmd")
    assert all(isinstance(a, VantaAttribute) for a in vanta.attributes)
    assert [(a.attrs["name"], a.value) for a in vanta.attributes] == [(f"input_{c}", f"value_{c}") for c in "abc"]
    post = vanta.post
    vanta.set_args(post={"error": "import failed"}, attributes=[{"name": "input_d", "value": "value_d"}])
    assert vanta.post is post and (post.status, post.error) == ("aStatus", "import failed")
    assert [a.attrs["name"] for a in vanta.attributes] == ["input_a", "input_b", "input_c", "input_d"]


@pytest.mark.parametrize("kwargs, key", [
    ({"attributes": [{"name": "ok", "value": "v"}, {"name": 1, "value": "v"}]}, "name"),
    ({"attributes": "input_a"}, "attributes"),
    ({"attributes": ["input_a"]}, "attributes"),
    ({"post": {"status": 200}}, "status"),
    ({"post": "sent"}, "post"),
    ({"dnsname": 5}, "dnsname"),
    ({"dnsname": "new", "attributes": [{"value": 7}]}, "value"),
])
def test_vanta_record_is_all_or_nothing(kwargs, key):
    vanta = suite_module.TestSuite().vanta
    vanta.set_args(dnsname="old", post={"status": "s"}, attributes=[{"name": "a", "value": "b"}])
    before = (written(vanta), vanta.dnsname, vanta.post.status, len(vanta.attributes))
    with pytest.raises(TypeMismatchError) as err:
        vanta.set_args(**kwargs)
    assert err.value.args[2] == key
    assert (written(vanta), vanta.dnsname, vanta.post.status, len(vanta.attributes)) == before


def test_vanta_record_nil_post_and_attributes():
    vanta = suite_module.TestSuite().vanta
    vanta.set_args(post=None, attributes=None)
    assert isinstance(vanta.post, VantaPost) and vanta.attributes == []
