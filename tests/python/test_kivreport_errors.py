"""Server errors: codes from the tables, default texts, message override, representation."""
import xmlrpc.client

import pytest

from tavrin.kivreport.exceptions import kivreport_errors as ke

ALL = ["KivReportError", "TestscriptNotFound", "TestcaseNotFound", "SubTestNotFound", "InvalidOptionError",
       "UnknownParentPIDError", "UnknownParentClientError", "UnknownPIDError", "UnknownClientError",
       "NoConnectionError", "ServerNotStarted", "InvalidOperationError"]


def test_tables():
    assert list(ke.KivReportFaults.items()) == list(zip(range(100, 112), ALL))
    assert type(ke.KivReportFaults) is dict
    assert ke.KivReportFaultCodes.InvalidOperationError == 111
    assert ke.KivReportFaultCodes.KivReportError == 100
    assert dict(ke.KivReportFaultCodes) == {n: c for c, n in ke.KivReportFaults.items()}


@pytest.mark.parametrize("err, code, text", [
    (ke.TestscriptNotFound(), 101, "Test script not found"),
    (ke.TestcaseNotFound(), 102, "Testcase with ID 0 not found"),
    (ke.TestcaseNotFound("tc7"), 102, "Testcase with ID tc7 not found"),
    (ke.TestcaseNotFound(("one",)), 102, "Testcase with ID one not found"),
    (ke.SubTestNotFound("s1"), 103, "Subtest with ID s1 not found"),
    (ke.InvalidOptionError(), 104, "Invalid option for a certain field/element"),
    (ke.UnknownParentPIDError(7, 3, "hx"), 105,
     "Client (host: hx, pid: 3) parent of Client (host: hx, pid: 7) not registered with KivReport ContextStack"),
    (ke.UnknownParentClientError("h", "2", "ph", "1"), 106,
     "Client (host: ph, pid: 1) parent of Client (host: h, pid: 2) not registered with the server "
     "(or has been terminated)."),
    (ke.UnknownPIDError(("a", "b")), 107,
     "Could not find a registered client with pid=('a', 'b') in KivReport ContextStack"),
    (ke.UnknownClientError(None, None), 108,
     "Client (host: None, pid: None) not registered with the server (or has been terminated)."),
    (ke.UnknownClientError("h", "5", ""), 108,
     "Client (host: h, pid: 5) not registered with the server (or has been terminated)."),
    (ke.NoConnectionError(8080, 123), 109, "Client process 123 is not connected to server localhost:8080"),
    (ke.ServerNotStarted(), 110, "Server could not be started. KivReport server will not be started"),
    (ke.InvalidOperationError("hx", "12", "bad request"), 111, "In process 12 on hx: bad request"),
    (ke.InvalidOperationError(pid=4, host="h"), 111, "In process 4 on h: None"),
])
def test_codes_and_default_texts(err, code, text):
    assert isinstance(err, xmlrpc.client.Fault) and isinstance(err, ke.KivReportError)
    assert err.faultCode == code
    assert err.message == text
    assert err.faultString is err.message
    assert repr(err) == repr(text)
    assert str(err) == repr(text)


@pytest.mark.parametrize("name", ALL[1:])
def test_message_alone_round_trips(name):
    cls = getattr(ke, name)
    original = cls()
    again = cls(message=original.message)
    assert (again.faultCode, again.faultString, again.message) == (original.faultCode, original.faultString,
                                                                 original.message)
    assert type(again).__bases__ == (ke.KivReportError,)


def test_message_wins_and_params_are_not_converted():
    class Boom:
        def __str__(self):
            raise RuntimeError("converted")
    e = ke.InvalidOperationError(Boom(), Boom(), Boom(), message="given")
    assert e.message == "given"
    with pytest.raises(RuntimeError):
        ke.InvalidOperationError(Boom())


def test_base_error():
    e = ke.KivReportError("text")
    assert (e.faultCode, e.faultString) == (100, "text")
    assert not hasattr(e, "message")
    assert repr(ke.KivReportError()) == "None"
    assert ke.KivReportError().faultString is None
    for bad in (lambda: ke.KivReportError(message="x"), lambda: ke.KivReportError("a", "b"),
                lambda: ke.TestscriptNotFound("a", "b"), lambda: ke.TestcaseNotFound(1, tcid=2)):
        with pytest.raises(TypeError):
            bad()


def test_fault_travels_through_marshalling():
    err = ke.TestcaseNotFound("tc1")
    body = xmlrpc.client.dumps(err, methodresponse=True)
    with pytest.raises(xmlrpc.client.Fault) as got:
        xmlrpc.client.loads(body)
    assert (got.value.faultCode, got.value.faultString) == (102, "Testcase with ID tc1 not found")
