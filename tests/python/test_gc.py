"""Python objects held by native objects take part in garbage collection: cycles through element
fields, containers, views and client method objects are freed, and nothing is reported leaked at exit."""
import datetime
import gc
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import pytest

from elementxml import not_collected
from tavrin.kivreport.client import KivClient
from tavrin.kivreport.kivrunner import ClientNode, ClientsTree, KivRunner
from tavrin.kivreport.testscript.result import Result
from tavrin.kivreport.testscript.testoutcome import TestOutcome
from tavrin.kivreport.testscript.testsegment import TestSegment as Section
from tavrin.kivreport.testscript.teststage import TestStage as Step

not_collected(TestOutcome)

LEAK_CHECK = Path(__file__).resolve().parents[2] / "scripts" / "nb_leak_check.py"


class Holder:
    """A plain Python object that points back at what holds it."""


class MyResult(Result):
    pass


def through_a_subclass_instance_in_a_field():
    s, r = Section(), MyResult()
    s.result = r
    r.back = s  # kept in the native fields of the subclass instance
    return r


def through_a_foreign_value_in_a_dictionary_field():
    s, h = Section(), Holder()
    s.extra["h"] = h
    h.s = s
    return h


def through_a_list_field():
    s, h = Section(), Holder()
    s.kivhandlers.append(h)
    h.s = s
    return h


def through_a_child_made_by_the_core():
    s, h = Section(), Holder()
    s.set_args(checkpoint={"name": h})  # a checkpoint that Python never saw
    h.s = s
    return h


def through_a_class_attribute():
    class Tagged(Section):
        pass

    h = Holder()
    Tagged.attrs = {"h": h}  # read by the element as a class default
    s = Tagged()
    s.get_unicode_attrs()
    h.s = s
    return h


def through_a_live_view():
    s, h = Section(), Holder()
    h.view = s.extra
    s.extra["h"] = h
    return h


def through_a_list_that_an_id_index_reads():
    tc, h = TestOutcome("tc"), Holder()
    for i in range(17):  # past the length searched item by item
        tc.add_testsegment(sectionid=f"s{i}")
    tc.get_testsegment("s3")
    tc.sections.append(h)
    h.tc = tc
    return h


def through_a_list_that_an_id_index_read_before_it_was_replaced():
    h = through_a_list_that_an_id_index_reads()
    h.tc.sections = [h]
    return h


# Cycles of containers alone: no Python object lies on them, only hangs from them.
def through_a_mapping_that_holds_itself():
    s, h = Section(), Holder()
    s.extra["h"] = h
    s.extra["me"] = s.extra
    return h


def through_a_list_that_holds_itself():
    s, h = Section(), Holder()
    s.kivhandlers.append(h)
    s.kivhandlers.append(s.kivhandlers)
    return h


def through_two_mappings_that_hold_each_other():
    a, b, h = Section(), Section(), Holder()
    a.extra["b"], b.extra["a"] = b.extra, a.extra
    b.extra["h"] = h
    return h


def through_a_mapping_that_holds_itself_in_an_element_without_a_wrapper():
    s, h = Section(), Holder()
    s.xref.extra = {"h": h}  # the core's child, whose wrapper goes
    s.xref.extra["me"] = s.xref.extra
    return h


class Zone(datetime.tzinfo):
    """A zone of a class of its own, which can point back at what holds its date-time. The interpreter's
    collector does not follow a date-time to its zone: only the date-time's holder can report it."""

    def utcoffset(self, d):
        return datetime.timedelta(hours=1)


def through_a_date_times_zone_in_a_dictionary_field():
    s, z = Section(), Zone()
    s.extra["when"] = datetime.datetime(2020, 1, 1, tzinfo=z)
    z.s = s
    return z


def through_a_time_of_days_zone_in_a_list_field():
    s, z = Section(), Zone()
    s.kivhandlers.append(datetime.time(12, tzinfo=z))
    z.s = s
    return z


def through_a_date_times_zone_in_two_plain_fields():
    s, z = Section(), Zone()
    s.started = s.ended = datetime.datetime(2020, 1, 1, tzinfo=z)  # one date-time, held twice
    z.s = s
    return z


class Id(str):
    """An id of a class of its own, which can point back at what holds it."""


def through_a_test_cases_id():
    h = Id("tc")
    h.tc = TestOutcome(h)
    return h


def through_an_id_given_to(name, add):
    """A ring through the id that `add(test_case, id)` gives to the part it adds to a test case."""
    def make():
        tc, h = TestOutcome("tc"), Id("part")
        add(tc, h)
        h.tc = tc
        return h
    make.__name__ = name
    return make


through_a_sections_id = through_an_id_given_to("through_a_sections_id",
                                               lambda tc, h: tc.add_testsegment(sectionid=h))
through_a_subtests_id = through_an_id_given_to("through_a_subtests_id", lambda tc, h: tc.add_subtest(subtcid=h))


def through_a_common_subsections_name():
    s, h = Section("commonSetup"), Id("c")
    s.add_commonsubsegment(name=h)
    h.s = s
    return h


def through_a_list_iterator():
    s, h = Section(), Holder()
    items = s.kivhandlers
    items.extend([iter(items), h])
    return h


def through_a_dictionary_iterator():
    s, h = Section(), Holder()
    d = s.extra
    d["it"], d["h"] = iter(d), h
    return h


def through_a_clients_tree():
    t, h = ClientsTree(), Holder()
    t.add_client("h", "1", "none", "0")
    t.add_client("h", "2", "h", "1")
    t.push_client_ctx("h", "2", h)  # a pushed context that refers to the tree
    h.tree = t
    return h


def through_a_clients_tree_whose_nodes_have_python_objects():
    h = through_a_clients_tree()
    h.nodes = [h.tree.root, h.tree.find_client("h", "2")]
    return h


def through_a_parent_that_only_a_client_node_holds():
    n, h = ClientNode("h", "n"), Holder()
    n.set_parent(ClientNode("h", "p"))
    n.parent.add_ctx(h)
    h.node = n
    return h


def through_a_client_nodes_termination_sequence():
    n, h = ClientNode("h", "1"), Holder()
    h.sequence = n.terminate()  # node -> stack of contexts -> h -> sequence -> node
    n.add_ctx(h)
    return h


def through_a_termination_sequence_of_a_tree_begun():
    t, h = ClientsTree(), Holder()
    t.add_client("h", "1", "none", "0")
    t.add_client("h", "2", "h", "1")
    t.push_client_ctx("h", "2", "first")
    h.sequence = t.terminate_client("h", "1")
    next(h.sequence)  # the sequence now holds the child it stopped at and the context it handed out
    t.push_client_ctx("h", "2", h)
    return h


def a_context_handed_out_by_its_termination_sequence():
    """A tree whose client's context holds the sequence that terminates that client, which has handed
    the context out: (the tree, the context)."""
    t, h = ClientsTree(), Holder()
    t.add_client("h", "1", "none", "0")
    t.push_client_ctx("h", "1", h)
    h.sequence = t.terminate_client("h", "1")
    assert next(h.sequence)[1] is h  # still on the stack, until the next step
    return t, h


def through_the_context_that_a_termination_sequence_handed_out():
    return a_context_handed_out_by_its_termination_sequence()[1]


@pytest.mark.parametrize("make_cycle", [
    through_a_client_nodes_termination_sequence,
    through_the_context_that_a_termination_sequence_handed_out,
    through_a_termination_sequence_of_a_tree_begun,
    through_a_test_cases_id,
    through_a_sections_id,
    through_a_subtests_id,
    through_a_common_subsections_name,
    through_a_list_iterator,
    through_a_dictionary_iterator,
    through_a_clients_tree,
    through_a_clients_tree_whose_nodes_have_python_objects,
    through_a_parent_that_only_a_client_node_holds,
    through_a_list_that_an_id_index_reads,
    through_a_list_that_an_id_index_read_before_it_was_replaced,
    through_a_mapping_that_holds_itself,
    through_a_list_that_holds_itself,
    through_two_mappings_that_hold_each_other,
    through_a_mapping_that_holds_itself_in_an_element_without_a_wrapper,
    through_a_subclass_instance_in_a_field,
    through_a_foreign_value_in_a_dictionary_field,
    through_a_list_field,
    through_a_child_made_by_the_core,
    through_a_class_attribute,
    through_a_live_view,
    through_a_date_times_zone_in_a_dictionary_field,
    through_a_time_of_days_zone_in_a_list_field,
    through_a_date_times_zone_in_two_plain_fields,
])
def test_a_cycle_through_native_fields_is_collected(make_cycle):
    ref = weakref.ref(make_cycle())
    gc.collect()
    assert ref() is None


def test_a_context_handed_out_is_kept_while_its_stack_is_held():
    t, h = a_context_handed_out_by_its_termination_sequence()
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is not None and t.get_client_ctx("h", "1") is ref()
    # The step after it pops the context that the caller left on the stack, as before.
    assert next(ref().sequence, None) is None and t.get_num_ctxs() == 0


def test_shared_values_are_kept_while_a_holder_lives():
    shared, h = Section(), Holder()
    shared.extra["h"] = h
    first, second = Section(), Section()
    first.extra = second.extra = shared.extra  # one dictionary held by three elements
    h.back = first
    ref = weakref.ref(h)
    del h, first
    gc.collect()
    assert ref() is not None and second.extra["h"] is ref()
    del shared, second
    gc.collect()
    assert ref() is None



def test_a_zone_is_kept_while_its_date_time_is_held_from_outside():
    s, z = Section(), Zone()
    when = s.extra["when"] = datetime.datetime(2020, 1, 1, tzinfo=z)
    z.s = s
    ref = weakref.ref(z)
    del s, z
    gc.collect()
    assert ref() is not None and ref().s.extra["when"] is when  # nothing of the ring was cleared
    del when
    gc.collect()
    assert ref() is None

@pytest.mark.parametrize("child", ["xref", "logfile", "result"])
def test_a_child_made_by_the_core_is_freed_by_its_wrapper_when_that_is_the_last_holder(child):
    # The core makes the child on first access; once its parent is gone only the wrapper holds
    # it, and dropping the wrapper must free it the way the core allocated it.
    kept = []
    for i in range(300):
        stage = Step()
        c = getattr(stage, child)
        c.mark = "child %d of a stage that is gone" % i
        del stage
        kept.append(c)
    filler = [Step() for _ in range(300)]  # takes the blocks the stages gave back
    assert [c.mark for c in kept] == ["child %d of a stage that is gone" % i for i in range(300)]
    assert all(c.get_parent() is None for c in kept)
    holder = Holder()
    kept[0].extra = {"h": holder}
    ref = weakref.ref(holder)
    del kept, filler, holder
    gc.collect()
    assert ref() is None


def test_a_server_object_is_collected_with_what_it_was_given(tmp_path):
    class Quiet(Holder):
        def __bool__(self):
            return False

    h = Quiet()
    h.runner = KivRunner(str(tmp_path), "task.log", verbose=h)
    h.runner.terminate_server()  # lets go of its logging handler
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


def test_a_client_keeping_one_of_its_methods_is_collected(server):
    c = KivClient(port=server.port, servername="127.0.0.1")
    c.connect()
    c.kept = c.test_connection
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None


EXIT_CASES = {
    "a cycle through a list that an id index reads": """
        from tavrin.kivreport.testscript.testoutcome import TestOutcome

        class H:
            pass

        tc, h = TestOutcome("tc"), H()
        for i in range(17):
            tc.add_testsegment(sectionid=f"s{i}")
        tc.get_testsegment("s3")
        tc.sections.append(h)
        h.tc = tc
    """,
    "an element in a mapping that holds itself, dropped before exit": """
        from tavrin.kivreport.testscript.testsegment import TestSegment

        def drop():
            s = TestSegment()
            s.extra["child"] = TestSegment()
            s.extra["me"] = s.extra

        drop()
    """,
    "an element in a mapping that holds itself, held by the main module at exit": """
        from tavrin.kivreport.testscript.testsegment import TestSegment

        s = TestSegment()
        s.extra["child"] = TestSegment()
        s.extra["me"] = s.extra
    """,
    "a view's iterator in the list it walks, held by the main module at exit": """
        from tavrin.kivreport.testscript.testsegment import TestSegment

        s = TestSegment()
        s.kivhandlers.append(iter(s.kivhandlers))
        s.extra["it"] = iter(s.extra)
    """,
    "a module-level element holding a subclass instance": """
        from tavrin.kivreport.testscript.result import Result
        from tavrin.kivreport.testscript.testsegment import TestSegment

        class R(Result):
            def owner(self):
                return ts

        ts = TestSegment()
        ts.result = R()
    """,
    "ids of a class with a method, which refers to the module that holds the test case": """
        from tavrin.kivreport.testscript.testoutcome import TestOutcome

        class Id(str):
            def again(self):
                return tc

        tc = TestOutcome(Id("tc"))
        tc.add_testsegment(sectionid=Id("s"))
        tc.add_subtest(subtcid=Id("st"))
        tc.add_testsegment(sectionid="commonSetup").add_commonsubsegment(name=Id("c"))
    """,
    "a ring with a finaliser left for the collector before a ring that the main module holds": """
        from tavrin.kivreport.testscript.testsegment import TestSegment

        class H:
            def __del__(self):
                pass

        def ring():
            h, s = H(), TestSegment()
            s.foo, h.s = h, s

        ring()
        kept = TestSegment()
        kept.extra["me"] = kept.extra
    """,
    "a ring through a date-time's zone, held by the main module at exit": """
        import datetime
        from tavrin.kivreport.testscript.testsegment import TestSegment

        class Z(datetime.tzinfo):
            def utcoffset(self, d):
                return datetime.timedelta(hours=1)

        s, z = TestSegment(), Z()
        z.s = s
        s.extra["when"] = datetime.datetime(2020, 1, 1, tzinfo=z)
    """,
    "a handler class of the main module on a logger the core writes to": """
        import logging
        import tempfile
        from tavrin.kivreport.kivrunner import ClientNode, ClientsTree, KivRunner

        class H(logging.Handler):
            def emit(self, record):
                pass

        logging.getLogger("tavrin.kivreport.kivrunner").addHandler(H())
        runner = KivRunner(tempfile.mkdtemp(), "task.log")
        runner.register_client("h", "1", "none", "0")
    """,
    "a server's tree of clients held by the main module, whose stack holds a function of the module": """
        import tempfile
        from tavrin.kivreport.kivrunner import KivRunner

        def context():
            return runner

        runner = KivRunner(tempfile.mkdtemp(), "task.log")
        runner.register_client("h", "1", "none", "0")
        runner._push_context(context, "h", "1")
        clients = runner._clients
    """,
    "a server that holds its own tree of clients in an attribute": """
        import tempfile
        from tavrin.kivreport.kivrunner import KivRunner

        runner = KivRunner(tempfile.mkdtemp(), "task.log")
        runner.clients = runner._clients
    """,
    "a server on the stack of one of its own clients": """
        import tempfile
        from tavrin.kivreport.kivrunner import KivRunner

        runner = KivRunner(tempfile.mkdtemp(), "task.log")
        runner.register_client("h", "1", "none", "0")
        runner._push_context(runner, "h", "1")
    """,
}


@pytest.mark.parametrize("name", EXIT_CASES)
def test_nothing_is_reported_leaked_at_exit(name):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_CASES[name])], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert "leaked" not in run.stderr


@pytest.mark.parametrize("stderr, code, expected", [
    ("", 0, 0),
    ('nanobind: leaked 2 instances!\n - leaked instance 0x1 of type "x"\n', 0, 1),
    ("nanobind: leaked 1 types!\n", 0, 1),
    ("no leak here, nanobind: leaked in the middle of a line\n", 0, 0),
    ("nanobind: leaked 1 instances!\n", 3, 3),  # the command's own failure comes first
])
def test_the_leak_check_fails_a_run_that_reported_leaks(stderr, code, expected):
    program = f"import sys; sys.stderr.write({stderr!r}); sys.exit({code})"
    run = subprocess.run([sys.executable, str(LEAK_CHECK), sys.executable, "-c", program], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == expected
    assert run.stderr.startswith(stderr)  # passed through as it came


def test_a_ring_through_the_server_objects_tree_is_collected(tmp_path, monkeypatch):
    from kivcalls import ME, SUITE, req

    monkeypatch.chdir(tmp_path)
    (tmp_path / "l").write_text("")
    r = KivRunner(str(tmp_path), "task.log")
    r.register_client(ME["clienthost"], ME["pid"], "none", "0")
    r.start_testsuite(SUITE)
    r.start_jobrun(req())
    r.start_testscript(req(logfilepath="l"))
    r.start_testcase(req(tcid="tc0", logfilepath="l"))  # also the client's current context
    h = Holder()
    h.runner = r  # runner -> tree -> test case -> h -> runner
    r._kivreport.testsuite.jobrun.testscripts[0].testcases[0].tcid = h
    ref = weakref.ref(h)
    r.terminate_server()
    del r, h
    gc.collect()
    assert ref() is None


def test_a_ring_through_the_run_of_a_deleted_server_object_is_collected_at_the_next_collection(tmp_path):
    r, h = KivRunner(str(tmp_path), "task.log"), Holder()
    r.terminate_server()
    h.report = r._kivreport
    h.report.holder = h
    ref = weakref.ref(h)
    del r, h
    gc.collect()
    assert ref() is None


def test_a_ring_through_a_shared_container_and_an_element_with_a_wrapper_is_collected():
    s, h = Section(), Holder()
    s.kivhandlers.append(h)
    s.again = s.kivhandlers  # one list in two fields
    h.s = s
    ref = weakref.ref(h)
    del s, h
    gc.collect()
    assert ref() is None
