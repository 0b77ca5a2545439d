"""The record elements: test-management, run-info, suite parameter, test-script handler, unit-under-test
and simulated-device records, each in its own module, with their fields, set_args and XML."""
import datetime
import logging
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from tavrin.kivreport import _package
from tavrin.kivreport.exceptions.argument_errors import TypeMismatchError
from tavrin.kivreport.exceptions.kivreport_errors import InvalidOptionError
from tavrin.kivreport.initinfo.dut import DUT
from tavrin.kivreport.initinfo.id.idvanta import IdVanta
from tavrin.kivreport.initinfo.interface import Interface
from tavrin.kivreport.nimb.dnimb.launchspec import LaunchSpec
from tavrin.kivreport.nimb.nimbinitinfo import NimbInitInfo
from tavrin.kivreport.nimb.nimblive import NimbLive
from tavrin.kivreport.runinfo.abort import Abort
from tavrin.kivreport.runinfo.device import Device
from tavrin.kivreport.runinfo.userfield import UserField
from tavrin.kivreport.testscriptinitinfo.script.vcs import VCS
# Imported under another name: pytest would take a class named Test... for a test class.
from tavrin.kivreport.testscriptinitinfo.testscriptkivhandler import TestScriptKivHandler as KivHandlerEntry
from tavrin.kivreport.toplevel.kivreportelement import KivReportElement
from tavrin.kivreport.tsinitinfo.brixtree.brixpackage import BrixPackage
from tavrin.kivreport.tsinitinfo.params.maxbound import MaxBound
from tavrin.kivreport.tsinitinfo.params.report.errwatch import ErrWatch
from tavrin.kivreport.vanta.vantaattributes import VantaAttribute
from tavrin.kivreport.vanta.vantapost import VantaPost

T0 = datetime.datetime(2021, 5, 6, 7, 8, 9, 123456)
T1 = datetime.datetime(2021, 5, 6, 7, 8, 14, 654321)
T2 = datetime.datetime(2021, 5, 6, 7, 8, 20, 100000)


# --- helpers ---------------------------------------------------------------------------------------

def shape(x):
    """An element-tree element as (tag, attributes, text, children), with no text read as ""."""
    return (x.tag, dict(x.attrib), x.text or "", [shape(c) for c in x])


def xml_of(record):
    parent = ET.Element("holder")
    record.generate_dom(parent)
    assert len(parent) == 1
    return shape(parent[0])


def leaf(tag, text="", **attrs):
    return (tag, attrs, text, [])


def node(tag, *children, **attrs):
    return (tag, attrs, "", list(children))


EMPTY_IMAGE = node("image", leaf("name"), leaf("directory"))
FRESH_LOGFILE = leaf("logfile", begin="0", size="-1")


def reference(record):
    """What the interpreter's element tree re-printed by its DOM printer gives for the record."""
    holder = ET.Element("holder")
    record.generate_dom(holder)
    return xml.dom.minidom.parseString(ET.tostring(holder[0])).toprettyxml(indent="  ")


def state(record, fields):
    """Everything set_args could change: the named fields, the attributes and the written XML."""
    return ({f: getattr(record, f) for f in fields}, dict(record.attrs or {}), _package._pretty_xml(record))


def idvanta(**kw):
    r = IdVanta()
    r.set_args(**kw)
    return r


# --- every class in its own module -----------------------------------------------------------------

@pytest.mark.parametrize("cls, module", [
    (VantaAttribute, "tavrin.kivreport.vanta.vantaattributes"),
    (VantaPost, "tavrin.kivreport.vanta.vantapost"),
    (IdVanta, "tavrin.kivreport.initinfo.id.idvanta"),
    (UserField, "tavrin.kivreport.runinfo.userfield"),
    (Abort, "tavrin.kivreport.runinfo.abort"),
    (Device, "tavrin.kivreport.runinfo.device"),
    (ErrWatch, "tavrin.kivreport.tsinitinfo.params.report.errwatch"),
    (MaxBound, "tavrin.kivreport.tsinitinfo.params.maxbound"),
    (BrixPackage, "tavrin.kivreport.tsinitinfo.brixtree.brixpackage"),
    (KivHandlerEntry, "tavrin.kivreport.testscriptinitinfo.testscriptkivhandler"),
    (VCS, "tavrin.kivreport.testscriptinitinfo.script.vcs"),
    (DUT, "tavrin.kivreport.initinfo.dut"),
    (Interface, "tavrin.kivreport.initinfo.interface"),
    (NimbInitInfo, "tavrin.kivreport.nimb.nimbinitinfo"),
    (NimbLive, "tavrin.kivreport.nimb.nimblive"),
    (LaunchSpec, "tavrin.kivreport.nimb.dnimb.launchspec"),
])
def test_each_record_is_an_element_of_its_module(cls, module):
    assert cls.__module__ == module and issubclass(cls, KivReportElement)
    record = cls()
    assert record.attrs is None or set(record.attrs) == {"name"}
    assert "tag" not in record.get_children()
    assert not record.isstarted()


@pytest.mark.parametrize("make", [
    lambda: VantaAttribute("x"), lambda: VantaPost("x"), lambda: IdVanta("c"), lambda: IdVanta(case="c"),
    lambda: UserField("x"), lambda: Abort("x"), lambda: Device(1), lambda: Device(name="x"),
    lambda: ErrWatch(True), lambda: MaxBound(1), lambda: BrixPackage("n"), lambda: KivHandlerEntry("n"),
    lambda: VCS("r"), lambda: DUT("a", "b"), lambda: DUT(name="x"), lambda: Interface(value="x"),
    lambda: Interface("a", "b"), lambda: NimbInitInfo(1), lambda: NimbLive(x=1), lambda: LaunchSpec(image=None),
], ids=lambda f: "call")
def test_constructors_refuse_what_they_do_not_take(make):
    with pytest.raises(TypeError):
        make()


# --- fields in the constructor's order ------------------------------------------------------------

@pytest.mark.parametrize("make, fields", [
    (VantaAttribute, ["value"]),
    (VantaPost, ["status", "cmd", "error"]),
    (IdVanta, ["case", "config"]),
    (UserField, ["value"]),
    (Abort, ["starttime", "condition", "abortfile"]),
    (Device, ["starttime", "subcmd", "name", "libref", "transmit", "receive", "crash", "reload", "traceback",
              "stoptime", "runtime"]),
    (ErrWatch, ["alignment", "traceback"]),
    (MaxBound, ["errors", "jobs"]),
    (BrixPackage, ["name", "version"]),
    (VCS, ["root", "repository"]),
    (DUT, ["value"]),
    (Interface, ["value"]),
    (NimbInitInfo, ["appid", "options", "timeout", "path", "host", "image", "logfile"]),
    (NimbLive, ["image", "appid", "options", "timeout", "device"]),
    (LaunchSpec, ["image", "options", "timeout"]),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_fields_in_the_constructors_order(make, fields):
    assert list(make().get_children()) == fields


def test_kivhandler_entry_writes_its_children_list_only():
    h = KivHandlerEntry()
    assert h.children == ["name", "type", "criteria"] and h.get_children() == ["name", "type", "criteria"]
    assert h.log is logging.getLogger("tavrin.kivreport.testscriptinitinfo.testscriptkivhandler")
    h.added = "never written"
    assert xml_of(h) == node("kivhandler", leaf("name"), leaf("type", "testcase"), leaf("criteria"))


# --- constructors ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make, expect", [
    # name and value records: the name only inside attrs, nothing else of attrs, any value type
    (lambda: VantaAttribute(), ({"name": ""}, "")),
    (lambda: VantaAttribute(name="n"), ({"name": ""}, "")),
    (lambda: VantaAttribute(attrs={"name": "n", "other": 1}, value="v"), ({"name": "n"}, "v")),
    (lambda: VantaAttribute(attrs={"other": 1}), ({"name": ""}, "")),
    (lambda: VantaAttribute(value=34), ({"name": ""}, 34)),
    (lambda: UserField(name="n", value="v"), ({"name": ""}, "v")),
    (lambda: UserField(attrs={"name": "custom_tag", "x": 2}, value="some_value"), ({"name": "custom_tag"}, "some_value")),
    (lambda: UserField(attrs={}), ({"name": ""}, "")),
], ids=range(8))
def test_name_value_records_take_the_name_from_attrs_only(make, expect):
    r = make()
    assert (r.attrs, r.value) == expect


def test_name_value_records_own_their_attrs():
    given = {"name": "shared"}
    a, b = UserField(attrs=given), UserField(attrs=given)
    a.set_args(name="mine")
    assert (a.attrs["name"], b.attrs["name"], given) == ("mine", "shared", {"name": "shared"})
    c, d = VantaAttribute(), VantaAttribute()
    c.set_args(name="c")
    assert d.attrs == {"name": ""}


@pytest.mark.parametrize("make, fields", [
    (lambda: VantaPost(), {"status": "", "cmd": "", "error": None}),
    (lambda: VantaPost(status="s", cmd="c", error="e", other=1), {"status": "s", "cmd": "c", "error": "e"}),
    (lambda: VantaPost(status=3), {"status": 3, "cmd": "", "error": None}),
    (lambda: Abort(condition="c", abortfile="/f", clienthost="h"), {"condition": "c", "abortfile": "/f"}),
    (lambda: Abort(condition=None), {"condition": None, "abortfile": ""}),
    (lambda: ErrWatch(alignment=True, traceback=False, other=1), {"alignment": True, "traceback": False}),
    (lambda: ErrWatch(traceback=True), {"alignment": None, "traceback": True}),
    (lambda: MaxBound(), {"errors": 10, "jobs": -1}),
    (lambda: MaxBound(errors=0, jobs=None), {"errors": 0, "jobs": None}),
    (lambda: MaxBound(errors="abc", jobs=2.5), {"errors": "abc", "jobs": 2.5}),
    (lambda: BrixPackage(name="aPackage", version="1.0", packages=[1]), {"name": "aPackage", "version": "1.0"}),
    (lambda: BrixPackage(), {"name": None, "version": None}),
    (lambda: KivHandlerEntry(), {"name": "", "type": "testcase", "criteria": ""}),
    (lambda: KivHandlerEntry(name=5, type="section", criteria=None, x=1), {"name": 5, "type": "section", "criteria": None}),
    (lambda: KivHandlerEntry(name=None), {"name": None, "type": "testcase", "criteria": ""}),
    (lambda: VCS(root="r", repository="p", other=1), {"root": "r", "repository": "p"}),
    (lambda: VCS(root=5), {"root": 5, "repository": ""}),
], ids=range(17))
def test_constructors_store_what_they_are_given(make, fields):
    r = make()
    assert {f: getattr(r, f) for f in fields} == fields
    assert not set(r.get_children()) & {"other", "x", "packages", "clienthost"}


@pytest.mark.parametrize("arg, stored", [
    ((), ""), ((None,), ""), (("",), ""), ((0,), ""), ((False,), ""), ((True,), True), (("x",), "x"), ((5,), 5),
])
def test_dut_replaces_every_false_argument(arg, stored):
    r = DUT(*arg)
    assert r.value == stored and type(r.value) is type(stored)
    assert DUT(value=arg[0] if arg else None).value == stored


@pytest.mark.parametrize("arg, stored", [
    ((), ""), ((None,), ""), (("",), ""), ((0,), 0), ((False,), False), (("some interface",), "some interface"),
])
def test_interface_replaces_only_nil(arg, stored):
    r = Interface(*arg)
    assert r.value == stored and type(r.value) is type(stored)
    assert Interface(itf_name=arg[0] if arg else None).value == stored


def test_times_taken_at_construction(clock):
    clock(T0)
    a, d = Abort(), Device()
    assert a.starttime == T0 and not a.isstarted()
    assert (d.starttime, d.stoptime, d.runtime) == (T0, T0, None)
    assert d.receive.tag == "logfile" and d.receive.filepath == "" and d.receive.attrs == {"begin": 0, "size": -1}


@pytest.mark.parametrize("cls, attr", [(Device, "receive"), (NimbInitInfo, "image"), (NimbInitInfo, "logfile"),
                                       (NimbLive, "image"), (LaunchSpec, "image")])
def test_sub_records_are_never_shared(cls, attr):
    a, b = cls(), cls()
    assert getattr(a, attr) is not getattr(b, attr)
    getattr(a, attr).tag = "changed"
    assert getattr(b, attr).tag != "changed"


# --- errors of the constructors --------------------------------------------------------------------

@pytest.mark.parametrize("kwargs", [
    {"alignment": 1}, {"alignment": None}, {"traceback": "yes"}, {"alignment": True, "traceback": 0},
])
def test_errwatch_constructor_takes_booleans_only(kwargs):
    with pytest.raises(InvalidOptionError) as err:
        ErrWatch(**kwargs)
    assert err.value.faultCode == 104 and err.value.faultString == "Invalid option for a certain field/element"


@pytest.mark.parametrize("value", ["Section", "", "foo", None, 1, "TESTCASE"])
def test_kivhandler_entry_refuses_an_unknown_type_and_logs_it(value, caplog):
    caplog.set_level(logging.ERROR, logger="tavrin.kivreport.testscriptinitinfo.testscriptkivhandler")
    with pytest.raises(InvalidOptionError) as err:
        KivHandlerEntry(name="n", type=value)
    assert err.value.faultCode == 104
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("tavrin.kivreport.testscriptinitinfo.testscriptkivhandler", logging.ERROR,
         f"type of kivhandler in a testscript should be testcase or section. {value} is not a valid value")]


# --- set_args: what each accepted call stores ------------------------------------------------------

SET_ARGS_OK = [
    # (make, keywords, expected fields afterwards)
    (VantaAttribute, {"name": "test", "value": "34", "clienthost": "h", "pid": "1"}, {"attrs": {"name": "test"}, "value": "34"}),
    (VantaAttribute, {"name": None}, {"attrs": {"name": None}, "value": ""}),
    (VantaAttribute, {"value": ""}, {"attrs": {"name": ""}, "value": ""}),
    (VantaPost, {"cmd": "x"}, {"status": "", "cmd": "x", "error": None}),
    (VantaPost, {"status": None, "error": "boom"}, {"status": None, "cmd": "", "error": "boom"}),
    (IdVanta, {"config": "c", "other": 1}, {"case": None, "config": "c"}),
    (UserField, {"name": "n", "value": "v", "clienthost": "h", "pid": "1"}, {"attrs": {"name": "n"}, "value": "v"}),
    (UserField, {"value": None}, {"attrs": {"name": ""}, "value": None}),
    (ErrWatch, {"alignment": True}, {"alignment": True, "traceback": None}),
    (ErrWatch, {"alignment": None, "traceback": False}, {"alignment": None, "traceback": False}),
    (MaxBound, {"errors": "20"}, {"errors": "20", "jobs": -1}),
    (MaxBound, {"errors": None, "jobs": "x"}, {"errors": None, "jobs": "x"}),
    (BrixPackage, {"name": "n", "packages": [("a", "1")]}, {"name": "n", "version": None}),
    (KivHandlerEntry, {"name": "h", "criteria": "fail|error", "type": "section"},
     {"name": "h", "criteria": "fail|error", "type": "section"}),
    (KivHandlerEntry, {"name": None}, {"name": None, "criteria": "", "type": "testcase"}),
    (VCS, {"root": "x"}, {"root": "x", "repository": ""}),
]


@pytest.mark.parametrize("make, kwargs, expect", SET_ARGS_OK, ids=range(len(SET_ARGS_OK)))
def test_set_args_stores_present_keys_and_ignores_others(make, kwargs, expect):
    r = make()
    assert r.set_args(**kwargs) is None
    assert {f: getattr(r, f) for f in expect} == expect
    assert not set(r.get_children()) & {"clienthost", "pid", "other", "packages"}


@pytest.mark.parametrize("make", [VantaAttribute, VantaPost, IdVanta, UserField, ErrWatch, MaxBound, BrixPackage,
                                  KivHandlerEntry, VCS])
def test_set_args_without_own_keys_changes_nothing(make):
    r = make()
    fields = list(r.get_children())
    before = state(r, fields)
    r.set_args()
    r.set_args(clienthost="h", pid="1", unknown=object())
    assert state(r, fields) == before


# --- set_args: all or nothing ---------------------------------------------------------------------

SET_ARGS_ERRORS = [
    # (make, keywords of a first good call, keywords of the refused call, error, key named by the error)
    (VantaAttribute, {"name": "a", "value": "b"}, {"value": 3}, TypeMismatchError, "value"),
    (VantaAttribute, {"name": "a", "value": "b"}, {"name": "new", "value": 3}, TypeMismatchError, "value"),
    (VantaAttribute, {"name": "a", "value": "b"}, {"name": 5, "value": "new"}, TypeMismatchError, "name"),
    (VantaPost, {"status": "s"}, {"status": "new", "error": 2}, TypeMismatchError, "error"),
    (VantaPost, {"status": "s"}, {"cmd": b"x"}, TypeMismatchError, "cmd"),
    (IdVanta, {"case": "c"}, {"case": 1}, TypeMismatchError, "case"),
    (IdVanta, {"case": "c"}, {"case": "new", "config": ["c"]}, TypeMismatchError, "config"),
    (UserField, {"name": "a", "value": "b"}, {"value": 3}, TypeMismatchError, "value"),
    (UserField, {"name": "a", "value": "b"}, {"name": "new", "value": 3.5}, TypeMismatchError, "value"),
    (ErrWatch, {"traceback": False}, {"alignment": "x", "traceback": True}, TypeMismatchError, "alignment"),
    (ErrWatch, {"traceback": False}, {"alignment": 1}, TypeMismatchError, "alignment"),
    (MaxBound, {"errors": "5"}, {"errors": 20}, TypeMismatchError, "errors"),
    (MaxBound, {"errors": "5"}, {"jobs": "5", "errors": 3}, TypeMismatchError, "errors"),
    (BrixPackage, {"name": "n"}, {"name": 1}, TypeMismatchError, "name"),
    (BrixPackage, {"name": "n"}, {"name": "new", "version": 1.0}, TypeMismatchError, "version"),
    (KivHandlerEntry, {"name": "n"}, {"criteria": 1}, TypeMismatchError, "criteria"),
    (KivHandlerEntry, {"name": "n"}, {"name": "new", "type": 7}, TypeMismatchError, "type"),
    (KivHandlerEntry, {"name": "n", "type": "section"}, {"name": "new", "criteria": "c", "type": "bad"},
     InvalidOptionError, None),
    (KivHandlerEntry, {"name": "n", "type": "section"}, {"type": None}, InvalidOptionError, None),
    (VCS, {"root": "r"}, {"root": 1}, TypeMismatchError, "root"),
    (VCS, {"root": "r"}, {"root": "new", "repository": 2}, TypeMismatchError, "repository"),
]


@pytest.mark.parametrize("make, first, refused, error, key", SET_ARGS_ERRORS, ids=range(len(SET_ARGS_ERRORS)))
def test_a_refused_set_args_leaves_the_record_unchanged(make, first, refused, error, key):
    r = make()
    r.set_args(**first)
    fields = list(r.get_children())
    before = state(r, fields)
    with pytest.raises(error) as err:
        r.set_args(**refused)
    if key is not None:
        assert err.value.args[2] == key
    assert state(r, fields) == before


def test_kivhandler_entry_type_error_in_set_args_is_logged(caplog):
    h = KivHandlerEntry()
    caplog.set_level(logging.ERROR, logger="tavrin.kivreport.testscriptinitinfo.testscriptkivhandler")
    with pytest.raises(InvalidOptionError):
        h.set_args(type="Testcase")
    assert [r.getMessage() for r in caplog.records] == [
        "type of kivhandler in a testscript should be testcase or section. Testcase is not a valid value"]


# --- abort and device lifecycle --------------------------------------------------------------------

def test_abort_starts_once_at_its_first_set_args(clock):
    clock(T0)
    a = Abort(condition="c", abortfile="/f")
    clock(T1)
    a.set_args()
    assert a.isstarted() and a.starttime == T1.replace(microsecond=0)
    clock(T2)
    a.set_args(condition="new", clienthost="h", pid="1")
    assert (a.starttime, a.condition, a.abortfile) == (T1.replace(microsecond=0), "new", "/f")
    assert list(a.get_children()) == ["starttime", "condition", "abortfile"]
    a.set_args(abortfile=7, condition=None)  # no checks: stored as given
    assert (a.condition, a.abortfile) == (None, 7)


def test_device_start_and_stop(clock):
    clock(T0)
    d = Device()
    clock(T1)
    d.start()
    clock(T2)
    d.stop()
    assert d.starttime == T1.replace(microsecond=0) and d.stoptime == T2
    assert d.runtime == datetime.timedelta(seconds=6)
    children = xml_of(d)[3]
    assert children[0] == leaf("starttime", "2021-05-06T07:08:14")
    assert children[-3:] == [FRESH_LOGFILE, leaf("stoptime", "2021-05-06T07:08:20"), leaf("runtime", "0:00:06")]


# --- XML ------------------------------------------------------------------------------------------

def _set(record, **fields):
    for k, v in fields.items():
        setattr(record, k, v)
    return record


def _args(record, **kw):
    record.set_args(**kw)
    return record


XML_CASES = [
    # test-management records
    ("attribute fresh", lambda: VantaAttribute(), leaf("attribute", name="")),
    ("attribute set", lambda: _args(VantaAttribute(), name="test", value="34"), leaf("attribute", "34", name="test")),
    ("attribute int value", lambda: VantaAttribute(attrs={"name": "n"}, value=34), leaf("attribute", "34", name="n")),
    ("attribute bool value", lambda: VantaAttribute(value=True), leaf("attribute", "True", name="")),
    ("attribute nil value", lambda: _args(VantaAttribute(), value=None), leaf("attribute", "", name="")),
    ("attribute nil name", lambda: _args(VantaAttribute(), name=None), leaf("attribute", "", name="")),
    ("attribute int name", lambda: VantaAttribute(attrs={"name": 5}), leaf("attribute", "", name="5")),
    ("attribute added field", lambda: _set(VantaAttribute(value="v"), extra="x", more=VantaPost()),
     leaf("attribute", "v", name="")),
    ("post fresh", lambda: VantaPost(), node("post", leaf("status"), leaf("cmd"))),
    ("post status", lambda: _args(VantaPost(), status="some status"),
     node("post", leaf("status", "some status"), leaf("cmd"))),
    ("post error", lambda: _args(VantaPost(), error="e"), node("post", leaf("status"), leaf("cmd"), leaf("error", "e"))),
    ("post nil status", lambda: _args(VantaPost(), status=None), node("post", leaf("cmd"))),
    ("post added field", lambda: _args(_set(VantaPost(), note="n"), error="e"),
     node("post", leaf("status"), leaf("cmd"), leaf("error", "e"), leaf("note", "n"))),
    ("vanta id fresh", lambda: IdVanta(), node("vanta")),
    ("vanta id case", lambda: idvanta(case="case1"), node("vanta", leaf("case", "case1"))),
    ("vanta id config", lambda: idvanta(config="cfg"), node("vanta", leaf("config", "cfg"))),
    ("vanta id both and added", lambda: _set(idvanta(config="g", case="c"), x=1),
     node("vanta", leaf("case", "c"), leaf("config", "g"), leaf("x", "1"))),
    # run-info records
    ("userfield fresh", lambda: UserField(), leaf("userField", name="")),
    ("userfield set", lambda: _args(UserField(), name="custom_tag", value="some_value"),
     leaf("userField", "some_value", name="custom_tag")),
    ("userfield only name of attrs", lambda: UserField(attrs={"name": "n", "k": "v"}), leaf("userField", name="n")),
    ("userfield nil value", lambda: _args(UserField(), value=None), leaf("userField", name="")),
    ("userfield float value", lambda: UserField(value=2.5), leaf("userField", "2.5", name="")),
    ("userfield added field", lambda: _set(UserField(), extra="x"), leaf("userField", name="")),
    ("abort", lambda: Abort(condition="some_condition", abortfile="/path/to/file"),
     node("abort", leaf("starttime", "2021-05-06T07:08:09"), leaf("condition", "some_condition"),
          leaf("abortfile", "/path/to/file"))),
    ("abort nil condition", lambda: Abort(condition=None), node("abort", leaf("starttime", "2021-05-06T07:08:09"), leaf("abortfile"))),
    ("device fresh", lambda: Device(),
     node("device", leaf("starttime", "2021-05-06T07:08:09"), leaf("subcmd"), leaf("name"), leaf("libref"),
          leaf("transmit"), FRESH_LOGFILE, leaf("stoptime", "2021-05-06T07:08:09"))),
    ("device crash set later", lambda: _set(Device(), crash="core dumped", subcmd="reload", receive=None),
     node("device", leaf("starttime", "2021-05-06T07:08:09"), leaf("subcmd", "reload"), leaf("name"), leaf("libref"),
          leaf("transmit"), leaf("crash", "core dumped"), leaf("stoptime", "2021-05-06T07:08:09"))),
    ("device log path", lambda: _set(Device(), receive=_set(Device().receive, filepath="/logs/dev1.log")),
     node("device", leaf("starttime", "2021-05-06T07:08:09"), leaf("subcmd"), leaf("name"), leaf("libref"),
          leaf("transmit"), leaf("logfile", "dev1.log", begin="0", size="-1"), leaf("stoptime", "2021-05-06T07:08:09"))),
    # suite parameter and package records
    ("errwatch fresh", lambda: ErrWatch(), node("errwatch")),
    ("errwatch both", lambda: ErrWatch(alignment=True, traceback=False),
     node("errwatch", leaf("alignment", "1"), leaf("traceback", "0"))),
    ("errwatch traceback only", lambda: ErrWatch(traceback=True), node("errwatch", leaf("traceback", "1"))),
    ("errwatch nil by set_args", lambda: _args(ErrWatch(alignment=True), alignment=None), node("errwatch")),
    ("max fresh", lambda: MaxBound(), node("max", leaf("errors", "10"), leaf("jobs", "-1"))),
    ("max text", lambda: _args(MaxBound(), errors="20"), node("max", leaf("errors", "20"), leaf("jobs", "-1"))),
    ("max zero and nil", lambda: MaxBound(errors=0, jobs=None), node("max", leaf("errors", "0"))),
    ("max boolean", lambda: MaxBound(errors=True, jobs="no digits"),
     node("max", leaf("errors", "1"), leaf("jobs", "no digits"))),
    ("package fresh", lambda: BrixPackage(), node("package")),
    ("package set", lambda: BrixPackage(name="aPackage", version="1.0"),
     node("package", leaf("name", "aPackage"), leaf("version", "1.0"))),
    # test-script handler entries and source control
    ("kivhandler fresh", lambda: KivHandlerEntry(),
     node("kivhandler", leaf("name"), leaf("type", "testcase"), leaf("criteria"))),
    ("kivhandler set", lambda: _args(KivHandlerEntry(), name="h", type="section", criteria="fail"),
     node("kivhandler", leaf("name", "h"), leaf("type", "section"), leaf("criteria", "fail"))),
    ("kivhandler nil name", lambda: KivHandlerEntry(name=None, criteria=3),
     node("kivhandler", leaf("type", "testcase"), leaf("criteria", "3"))),
    ("vcs fresh", lambda: VCS(), node("vcs", leaf("root"), leaf("repository"))),
    ("vcs added", lambda: _set(_args(VCS(), root=":pserver:cvs"), branch="b1"),
     node("vcs", leaf("root", ":pserver:cvs"), leaf("repository"), leaf("branch", "b1"))),
    # unit-under-test and interface records
    ("dut fresh", lambda: DUT(), node("dut", leaf("value"))),
    ("dut named", lambda: DUT("router-7"), node("dut", leaf("value", "router-7"))),
    ("dut true", lambda: DUT(True), node("dut", leaf("value", "1"))),
    ("dut added", lambda: _set(DUT("d"), slot=4), node("dut", leaf("value", "d"), leaf("slot", "4"))),
    ("interface fresh", lambda: Interface(), node("interface", leaf("value"))),
    ("interface named", lambda: Interface("some interface"), node("interface", leaf("value", "some interface"))),
    ("interface zero", lambda: Interface(0), node("interface", leaf("value", "0"))),
    ("interface false", lambda: Interface(False), node("interface", leaf("value", "0"))),
    # simulated-device records
    ("nimb initinfo fresh", lambda: NimbInitInfo(),
     node("initinfo", leaf("appid"), leaf("options"), leaf("timeout"), leaf("path"), leaf("host"), EMPTY_IMAGE,
          FRESH_LOGFILE)),
    ("nimb initinfo ints, no image", lambda: _set(NimbInitInfo(), appid=17, timeout=300, image=None),
     node("initinfo", leaf("appid", "17"), leaf("options"), leaf("timeout", "300"), leaf("path"), leaf("host"),
          FRESH_LOGFILE)),
    ("nimb initinfo no logfile, added", lambda: _set(NimbInitInfo(), logfile=None, extra="e"),
     node("initinfo", leaf("appid"), leaf("options"), leaf("timeout"), leaf("path"), leaf("host"), EMPTY_IMAGE,
          leaf("extra", "e"))),
    ("nimblive fresh", lambda: NimbLive(),
     node("nimblive", EMPTY_IMAGE, leaf("appid"), leaf("options"), leaf("timeout"), leaf("device"))),
    ("nimblive image named", lambda: _set(NimbLive(), device="dev0", image=_set(NimbLive().image, name="img")),
     node("nimblive", node("image", leaf("name", "img"), leaf("directory")), leaf("appid"), leaf("options"),
          leaf("timeout"), leaf("device", "dev0"))),
    ("launchspec fresh", lambda: LaunchSpec(), node("launchspec", EMPTY_IMAGE, leaf("options"), leaf("timeout"))),
    ("launchspec no image", lambda: _set(LaunchSpec(), image=None, timeout=5),
     node("launchspec", leaf("options"), leaf("timeout", "5"))),
]


@pytest.mark.parametrize("make, expect", [c[1:] for c in XML_CASES], ids=[c[0] for c in XML_CASES])
def test_xml_of_each_record(make, expect, clock):
    clock(T0)
    assert xml_of(make()) == expect


@pytest.mark.parametrize("make, expect", [c[1:] for c in XML_CASES], ids=[c[0] for c in XML_CASES])
def test_native_writer_gives_the_same_document(make, expect, clock):
    clock(T0)
    r = make()
    assert _package._pretty_xml(r) == reference(r)
    assert _package._compact_xml(r) == ET.tostring(_element(r), encoding="unicode")


def _element(record):
    holder = ET.Element("holder")
    record.generate_dom(holder)
    return holder[0]


def test_names_and_values_with_forbidden_characters_keep_the_document_readable():
    u = UserField(attrs={"name": "bell\x07"}, value="nul\x00 & <tag>")
    out = _package._pretty_xml(u)
    doc = xml.dom.minidom.parseString(out.encode())
    el = doc.documentElement
    assert el.getAttribute("name") == "bell\ufffd" and el.firstChild.data == "nul\ufffd & <tag>"


def test_a_holder_writes_attribute_records_side_by_side():
    holder = KivReportElement()
    holder.tag = "vanta"
    holder.attributes = [_args(VantaAttribute(), name=f"input_{c}", value=f"value_{c}") for c in "abc"]
    assert xml_of(holder) == node("vanta", *[leaf("attribute", f"value_{c}", name=f"input_{c}") for c in "abc"])
