"""Every entry point of the package is a native operation: what it lets go of is released when the
outermost operation of its own thread returns, never in the middle of one, in any thread, in a
forked child and at the interpreter's exit."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tavrin.kivreport._package import _pretty_xml
from tavrin.kivreport.kivrunner import KivRunner
from tavrin.kivreport.testscript.testsegment import TestSegment as Section
from tavrin.kivreport.testscript.teststage import TestStage as Step


class Dying:
    """Notes in `seen` when it is released."""

    def __init__(self, seen, name="finaliser"):
        self.seen, self.name = seen, name

    def __del__(self):
        self.seen.append(self.name)


class Text:
    """A field value whose text form notes itself and then runs `action`."""

    def __init__(self, seen, name, action=None):
        self.seen, self.name, self.action = seen, name, action

    def __str__(self):
        self.seen.append(self.name)
        if self.action:
            action, self.action = self.action, None
            action()
        return self.name

    __repr__ = __str__


def test_a_module_function_releases_what_its_walk_let_go_of_after_the_walk():
    seen = []
    s = Section("s")
    s.junk = Dying(seen)

    def drop():
        s.junk = None

    s.extra["description"] = Text(seen, "first", drop)
    s.xref.file = Text(seen, "later")
    _pretty_xml(s)
    assert seen.index("finaliser") > seen.index("later")


def in_a_thread(action):
    """Runs `action(seen)` in a thread of its own while this one waits in a join (where it runs no
    pending call), and gives back `seen`."""
    seen, failed = [], []

    def work():
        try:
            action(seen)
        except BaseException as e:
            failed.append(e)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if failed:
        raise failed[0]
    return seen


# Each lets a value go through one kind of entry point and notes its return while everything else
# that it made is still alive.
def through_a_method(seen, tmp_path):
    s = Section()
    s.junk = Dying(seen)
    s.junk = None
    seen.append("returned")


def through_a_property(seen, tmp_path):
    step = Step()  # its __setattr__ is a method: the property itself is called here
    Step.id.__set__(step, Dying(seen))
    Step.id.__set__(step, "p")
    seen.append("returned")


def through_a_server_objects_property(seen, tmp_path):
    r = KivRunner(str(tmp_path), "task.log")
    r.terminate_server()
    r._unittest = Dying(seen)
    r._unittest = False
    seen.append("returned")


def through_a_server_objects_deallocation(seen, tmp_path):
    r = KivRunner(str(tmp_path), "task.log")
    r.terminate_server()
    r._kivreport.junk = Dying(seen)  # the run's tree goes with the object
    del r
    seen.append("returned")


@pytest.mark.parametrize("action", [
    through_a_method, through_a_property, through_a_server_objects_property, through_a_server_objects_deallocation,
])
def test_an_entry_point_in_any_thread_releases_what_it_let_go_of_when_it_returns(action, tmp_path):
    assert in_a_thread(lambda seen: action(seen, tmp_path)) == ["finaliser", "returned"]


def test_another_threads_drops_are_released_while_a_thread_waits_inside_an_operation():
    seen = []

    def other():
        through_a_method(seen, None)

    def wait_for_the_other_thread():
        t = threading.Thread(target=other)
        t.start()
        t.join()

    s = Section("s")
    s.name = Text(seen, "walking", wait_for_the_other_thread)
    repr(s)  # open in this thread while the other one runs
    assert seen == ["walking", "finaliser", "returned"]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_another_thread_is_inside_an_operation_releases_its_own_drops():
    inside, done = threading.Event(), threading.Event()

    def wait():
        inside.set()
        done.wait(30)

    s = Section("s")
    s.name = Text([], "waiting", wait)
    t = threading.Thread(target=repr, args=(s,))
    t.start()
    inside.wait(30)
    try:
        pid = os.fork()
        if pid == 0:
            seen = []
            through_a_method(seen, None)
            os._exit(0 if seen == ["finaliser", "returned"] else 1)
        _, status = os.waitpid(pid, 0)
    finally:
        done.set()
        t.join()
    assert os.waitstatus_to_exitcode(status) == 0


def test_starting_a_server_inside_an_operation_releases_nothing_that_the_operation_let_go_of(tmp_path):
    seen = []
    r = KivRunner(str(tmp_path), "task.log")
    s = Section("s")
    s.junk = Dying(seen)

    def start():
        s.junk = None  # let go of inside the representation below: released once it returns
        r.start_server()
        seen.append("started")

    s.name = Text(seen, "name", start)
    try:
        repr(s)
    finally:
        r.terminate_server()
    assert seen[-2:] == ["started", "finaliser"]


# Programs whose exit functions, registered before the package is imported, run after the package's
# own: each prints what it saw, and must end cleanly with nothing leaked.
EXIT_PROGRAMS = {
    "a finaliser that deletes the field that an operation then uses": ("""
        import atexit

        def at_exit():
            from tavrin.kivreport.testscript.testoutcome import TestOutcome

            class Bomb:
                def __init__(self, e):
                    self.e = e

                def __del__(self):
                    print("finaliser sees", repr(self.e.sections))
                    delattr(self.e, "sections")

            tc = TestOutcome("tc")
            tc.sections = Bomb(tc)
            tc.add_testsegment(sectionid="s")
            print("returned")

        atexit.register(at_exit)
        import tavrin.kivreport.testscript.testoutcome
    """, "finaliser sees [TestSegment(tag='section', name='s')]\nreturned\n"),
    "a chain of elements dropped by an exit function": ("""
        import atexit

        def at_exit():
            from tavrin.kivreport.testscript.testsegment import TestSegment

            head = e = TestSegment()
            for _ in range(50_000):
                e.extra["next"] = e = TestSegment()
            del e
            print("dropping")

        atexit.register(at_exit)
        import tavrin.kivreport.testscript.testsegment
    """, "dropping\n"),
    "a chain of elements held by the main module at exit": ("""
        from tavrin.kivreport.testscript.testsegment import TestSegment

        head = e = TestSegment()
        for _ in range(50_000):
            e.extra["next"] = e = TestSegment()
        del e
    """, ""),
    "a chain of views held by the main module at exit": ("""
        from tavrin.kivreport.testscript.testsegment import TestSegment

        head = e = TestSegment()
        for _ in range(50_000):
            nxt = TestSegment()
            e.kivhandlers.append(nxt.kivhandlers)
            e = nxt
        del e, nxt
    """, ""),
}


@pytest.mark.parametrize("name", EXIT_PROGRAMS)
def test_exit_functions_registered_before_the_package_keep_the_pools_contract(name):
    program, expected = EXIT_PROGRAMS[name]
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], capture_output=True, text=True,
                         timeout=120)
    assert (run.returncode, run.stdout) == (0, expected), run.stderr
    assert "leaked" not in run.stderr
