"""The remote methods as KivRunner's Python methods: the same set as the server answers, signatures and
help from the method rows, and keyword arguments taken as the interpreter takes them."""
import xmlrpc.client

import pytest

from tavrin.kivreport.exceptions.argument_errors import MissingArgError, TypeMismatchError
from tavrin.kivreport.kivrunner import KivRunner

from kivcalls import req
from selfholding import OwnMapping, holds_itself

SERVER_LIFE = {"start_server", "run_server", "terminate_server"}


def test_python_methods_and_remote_methods_are_one_set(server):
    remote = set(xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2").system.listMethods())
    python = {name for name in dir(KivRunner)
              if not name.startswith("_") and not isinstance(getattr(KivRunner, name), type)
              and callable(getattr(KivRunner, name)) and name not in SERVER_LIFE}
    assert remote - {"system.listMethods", "system.methodHelp", "system.methodSignature"} == python


@pytest.mark.parametrize("name, signature, doc_part", [
    ("set_mode", "def set_mode(self, kwargs: _SetModeRequest) -> None", "Keys of kwargs:\n  mode (str, mandatory)"),
    ("set_max", "def set_max(self, kwargs: _SetMaxRequest) -> None", "  errors (int, optional)\n  jobs (int, optional)"),
    ("register_client",
     "def register_client(self, clienthost: object, pid: object, parenthost: object, parentpid: object) -> None",
     "Registers a client process under its parent client."),
    ("get_stack_size", "def get_stack_size(self, kwargs: object) -> int", "Number of open contexts"),
    ("test_connection", "def test_connection(self) -> bool", "Answers true."),
])
def test_signature_and_docstring_come_from_the_row(server, name, signature, doc_part):
    method = getattr(KivRunner, name)
    assert method.__nb_signature__[0][0] == signature
    assert method.__doc__.startswith(signature[4:])
    assert doc_part in method.__doc__
    # the remote help is the same text as the docstring's body
    proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{server.port}/RPC2")
    assert proxy.system.methodHelp(name) == method.__nb_signature__[0][1]


def test_keyword_arguments_fill_the_named_parameters(runner):
    assert runner.register_client(clienthost="h", pid="1", parenthost="x", parentpid="0") is None
    assert runner.register_client("h2", "2", parentpid="1", parenthost="h") is None
    assert runner._clients.find_client("h2", "2").parent is runner._clients.find_client("h", "1")
    runner._push_context(runner._kivreport.testsuite, "h", "1")
    assert runner.get_stack_size(kwargs={}) == 1
    runner.set_mode(kwargs={"mode": "lenient"})
    assert runner._strictness == KivRunner.Mode.Lenient
    with pytest.raises(MissingArgError):  # the row's checks apply to a keyword-given dictionary too
        runner.set_mode(kwargs={})


@pytest.mark.parametrize("call, message", [
    (lambda r: r.register_client("h", pid="1", clienthost="y"),
     "KivRunner.register_client() got multiple values for argument 'clienthost'"),
    (lambda r: r.register_client("h", "1", "x", "0", pid="1"),
     "KivRunner.register_client() got multiple values for argument 'pid'"),
    (lambda r: r.set_max(kwargs={}, errors=3), "KivRunner.set_max() got an unexpected keyword argument 'errors'"),
    (lambda r: r.register_client("h", parentpid="0"),
     "KivRunner.register_client() missing 2 required positional arguments: 'pid' and 'parenthost'"),
    (lambda r: r.test_connection(kwargs={}), "KivRunner.test_connection() got an unexpected keyword argument 'kwargs'"),
    (lambda r: r.set_mode(kwargs="strict"),
     "tavrin.kivreport.kivrunner.KivRunner.set_mode() argument after ** must be a mapping, not str"),
])
def test_wrong_calls_fail_as_the_interpreter_says(runner, call, message):
    with pytest.raises(TypeError) as info:
        call(runner)
    assert str(info.value) == message
    assert runner._clients.size == 0


def nested(levels):
    value = "x"
    for _ in range(levels):
        value = {"a": value}
    return value


# The request is one level, so a value of 999 dictionaries fills the 1,000 levels that a request may
# nest, whether it is given by position or by keyword.
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("levels, error, text", [
    (999, TypeMismatchError, "Expecting <class 'str'>, Got <class 'dict'>, for value"),
    (1000, RecursionError, "value nested deeper than 1000 levels"),
    (5000, RecursionError, "value nested deeper than 1000 levels"),
])
def test_a_request_nested_past_the_cap_is_refused_naming_it(local, by_keyword, levels, error, text):
    request = req(name="n", value=nested(levels))
    with pytest.raises(error) as info:
        local.add_userfield(kwargs=request) if by_keyword else local.add_userfield(request)
    assert text in str(info.value)


SHAPES = ["list", "dict", "through a tuple", "through a mapping of other keys", "dict subclass", "list subclass",
          "UserDict", "Mapping", "mappingproxy", "element's dict view", "element's list view"]


# The calls run in a child with an alarm, so a walk that never ends fails the test in time instead of
# taking the machine's memory (a memory cap would also stop the sanitizers' shadow memory).
@pytest.mark.parametrize("shape", SHAPES)
def test_a_request_that_holds_itself_is_refused_as_nesting_without_end(run_forked, tmp_path, shape):
    def call():
        import signal
        signal.alarm(20)
        r = KivRunner(str(tmp_path), "task.log")
        r.register_client("h", "1", "none", "0")
        outcomes = []
        for how in ["value", "keyword request", "argument after the request", "caller's id"]:
            loop = holds_itself(shape)
            request = {"clienthost": "h", "pid": "1", "name": "n", "value": "v"}
            try:
                if how == "value":
                    r.add_userfield(dict(request, value=loop))
                elif how == "keyword request":
                    r.add_userfield(kwargs=dict(request, value=loop))
                elif how == "argument after the request":
                    r.add_userfield(request, loop)
                else:
                    r.register_client(loop, "2", "none", "0")
                outcomes.append((how, "accepted"))
            except Exception as e:
                outcomes.append((how, type(e).__name__, "contains itself" in str(e)))
        outcomes.append(r._clients.size)
        return outcomes

    _, outcomes = run_forked(call)
    assert outcomes[:-1] == [(how, "RecursionError", True) for how in [
        "value", "keyword request", "argument after the request", "caller's id"]]
    assert outcomes[-1] == 1  # the refused registration added no client


def test_a_request_holding_a_mapping_without_end_is_refused_by_its_depth(run_forked, tmp_path):
    def call():
        import signal
        signal.alarm(20)
        r = KivRunner(str(tmp_path), "task.log")
        r.register_client("h", "1", "none", "0")
        try:
            r.add_userfield({"clienthost": "h", "pid": "1", "name": "n", "value": "v", "x": OwnMapping(fresh=True)})
        except RecursionError as e:
            return str(e)

    _, outcome = run_forked(call)
    assert outcome == "value nested deeper than 1000 levels"


@pytest.mark.parametrize("shape", ["UserDict", "Mapping"])
def test_a_traced_value_without_end_is_refused_by_its_depth(run_forked, shape):
    def call():
        import signal
        signal.alarm(20)
        from tavrin.kivreport.testscript.testoutcome import TestOutcome
        value = holds_itself(shape) if shape == "UserDict" else OwnMapping(fresh=True)
        try:
            TestOutcome("tc").get_infrahandler(value, "name")  # its arguments are traced
        except RecursionError as e:
            return str(e)

    _, outcome = run_forked(call)
    # The walk that looks for hidden values before the call meets the depth first; the trace's own
    # text form stops at the same depth where that walk does not run.
    assert outcome in ("value nested deeper than 1000 levels",
                       "maximum recursion depth exceeded while getting the repr of an object")


def test_each_checked_request_has_a_typed_dictionary_of_its_keys():
    import typing

    from tavrin.kivreport import kivrunner
    request = kivrunner._StartTestcaseRequest
    assert KivRunner.start_testcase.__nb_signature__[0][0] == \
        "def start_testcase(self, kwargs: _StartTestcaseRequest) -> None"
    # mandatory keys (the caller's identity among them) are required, the rest may be left out (None
    # stands for one left out); keys the handler reads itself are declared too (the result a start
    # records), and keys no row names are handed on at run time
    assert request.__required_keys__ == {"tcid", "logfilepath", "pid", "clienthost"}
    assert request.__optional_keys__ == {"variance", "name", "xref", "id", "description", "result"}
    hints = typing.get_type_hints(request)
    assert hints["tcid"] == str and hints["xref"] == dict | None and hints["result"] == dict | None
    assert request.__extra_items__ is object
    # every client call carries the caller's identity: a request that does not read it declares it
    assert typing.get_type_hints(kivrunner._SetMaxRequest) == {
        "errors": int | None, "jobs": int | None, "pid": str | None, "clienthost": str | None}
    assert typing.get_type_hints(kivrunner._SetResultRequest) == {"pid": str, "clienthost": str, "result": dict}
    assert kivrunner._SetResultRequest.__required_keys__ == {"pid", "clienthost", "result"}
    # a request whose keys are handed on to a record takes any keys
    assert KivRunner.set_initinfo.__nb_signature__[0][0] == \
        "def set_initinfo(self, kwargs: dict[str, typing.Any]) -> None"
    assert not hasattr(kivrunner, "_SetInitinfoRequest")
    # a key that the handler reads itself is declared, as the handler needs it
    assert KivRunner.log_file_contains.__nb_signature__[0][0] == \
        "def log_file_contains(self, kwargs: _LogFileContainsRequest) -> bool"
    assert typing.get_type_hints(kivrunner._LogFileContainsRequest) == {
        "msg": str, "pid": str | None, "clienthost": str | None}
    assert kivrunner._LogFileContainsRequest.__required_keys__ == {"msg"}
