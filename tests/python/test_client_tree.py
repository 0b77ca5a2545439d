"""The server's tree of clients while Python code that its operations run (a log line that reaches a
handler, the text form of a context on a stack) registers clients again; and the tree's own shape: no
cycle, no node under two parents, no parent link to a node that has gone. Run under the sanitized
modules as well."""
import gc
import logging

import pytest

from tavrin.kivreport.kivrunner import ClientNode, ClientsTree, KivRunner
from test_hostile_walks import Hostile  # a context whose text forms run an action once

H = "h"


@pytest.fixture
def on_info():
    """`on_info(act)` runs `act()` once, at the next info (or more severe) line of the server's logger."""
    logger = logging.getLogger("tavrin.kivreport.kivrunner")
    acts = []

    class Once(logging.Handler):
        def emit(self, record):
            if acts:
                acts.pop()()

    handler = Once(logging.INFO)
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    yield acts.append
    logger.removeHandler(handler)
    logger.setLevel(level)


def tree_of(shape):
    """A tree of `(pid, parent pid)` pairs; no Python object of a node is kept."""
    t = ClientsTree()
    for pid, parent in shape:
        t.add_client(H, pid, H, parent)
    return t


def pids(node):
    return [c.pid for c in node.children]


@pytest.mark.parametrize("which", ["root", "child"])
def test_a_registration_from_inside_a_re_registration_is_refused_and_the_outer_one_completes(on_info, which):
    t = tree_of([("r", "-"), ("a", "r"), ("b", "a")])
    t.find_client(H, which == "root" and "r" or "a").terminated = True
    refused = []

    def again():  # the same identity once more, while the first registration replaces it
        try:
            t.add_client(H, "r" if which == "root" else "a", H, "r")
        except RuntimeError as e:
            refused.append(str(e))

    on_info(again)
    fresh = t.add_client(H, "r" if which == "root" else "a", H, "r")
    gc.collect()
    assert refused == ["a client cannot register while another registration is in progress"]
    assert not fresh.terminated and t.find_client(H, fresh.pid) is fresh
    assert str(t) == "Client (h, r, stack [])\n\tClient (h, a, stack [])\n\t\tClient (h, b, stack [])\n"
    assert t.find_client(H, "b").parent is t.find_client(H, "a")


def test_closing_what_a_replaced_client_left_open_cannot_register_it_again(tmp_path):
    r = KivRunner(str(tmp_path), "task.log")
    try:
        for pid, parent in [("r", "-"), ("a", "r"), ("b", "a")]:
            r.register_client(H, pid, H, parent)
        refused = []

        def again():
            try:
                r.register_client(H, "a", H, "r")
            except RuntimeError as e:
                refused.append(str(e))

        # the replacement closes a's context, whose text is written when it cannot be stopped
        r._clients.push_client_ctx(H, "a", Hostile(again))
        r._clients.find_client(H, "a").terminated = True
        r.register_client(H, "a", H, "r")
        gc.collect()
        assert refused == ["a client cannot register while another registration is in progress"]
        assert str(r._clients) == "Client (h, r, stack [])\n\tClient (h, a, stack [])\n\t\tClient (h, b, stack [])\n"
    finally:
        r.terminate_server()


def test_printing_the_tree_holds_the_nodes_that_a_context_text_takes_out(capfd):
    t = tree_of([("r", "-"), ("a", "r"), ("b", "r")])
    t.find_client(H, "b").terminated = True
    # the text of a's context replaces b, which the walk has still to print
    t.push_client_ctx(H, "a", Hostile(lambda: t.add_client(H, "b", H, "r")))
    text = str(t)
    gc.collect()
    assert text == "Client (h, r, stack [])\n\tClient (h, a, stack [hostile])\n\tClient (h, b, stack [])\n"
    assert pids(t.root) == ["a", "b"] and not t.find_client(H, "b").terminated


def test_printing_through_the_server_holds_the_nodes_too(tmp_path, capfd):
    r = KivRunner(str(tmp_path), "task.log")
    try:
        for pid, parent in [("r", "-"), ("a", "r"), ("b", "r")]:
            r.register_client(H, pid, H, parent)
        r._clients.find_client(H, "b").terminated = True
        r._clients.push_client_ctx(H, "a", Hostile(lambda: r.register_client(H, "b", H, "r")))
        r.print_client_tree({})
        gc.collect()
        assert "\tClient (h, b, stack [])\n" in capfd.readouterr().out
    finally:
        r.terminate_server()


def test_closing_open_contexts_holds_the_nodes_and_rereads_the_children(tmp_path):
    r = KivRunner(str(tmp_path), "task.log")
    try:
        for pid, parent in [("r", "-"), ("a", "r"), ("b", "r"), ("c", "r")]:
            r.register_client(H, pid, H, parent)

        def move_the_others():  # a and b go under c: the root's children shrink to one
            r.register_client(H, "a", H, "c")
            r.register_client(H, "b", H, "c")

        # closing c's context writes its text, which moves the siblings walked before it
        r._clients.push_client_ctx(H, "c", Hostile(move_the_others))
        r.stop_open_contexts({})
        gc.collect()
        assert str(r._clients) == ("Client (h, r, stack [])\n\tClient (h, c, stack [])\n"
                                   "\t\tClient (h, a, stack [])\n\t\tClient (h, b, stack [])\n")
    finally:
        r.terminate_server()


def test_a_cycle_or_a_second_parent_is_refused_and_nothing_changes():
    a, b, c = ClientNode(H, "a"), ClientNode(H, "b"), ClientNode(H, "c")
    a.add_child(b)
    b.add_child(c)
    refusals = [
        (lambda: a.add_child(a), "cycle"),
        (lambda: c.add_child(a), "cycle"),
        (lambda: a.set_parent(a), "cycle"),
        (lambda: a.set_parent(c), "cycle"),
        (lambda: ClientNode(H, "y").add_child(b), "child of another node"),
        (lambda: b.set_parent(ClientNode(H, "z")), "child of another node"),
    ]
    for act, why in refusals:
        with pytest.raises(ValueError, match=why):
            act()
    assert (a.parent, b.parent, c.parent) == (None, a, b)
    assert (pids(a), pids(b), pids(c)) == (["b"], ["c"], [])
    a.add_child(b)  # once more under the parent that lists it: listed twice, as before
    assert pids(a) == ["b", "b"]
    loose = ClientNode(H, "x", a)  # a parent that does not list it: another one may take it
    c.add_child(loose)
    assert loose.parent is c and pids(c) == ["x"] and pids(a) == ["b", "b"]


def test_the_trees_walks_end_whatever_was_refused():
    t = tree_of([("r", "-"), ("a", "r")])
    with pytest.raises(ValueError):
        t.find_client(H, "a").add_child(t.root)
    with pytest.raises(ValueError):
        t.root.set_parent(t.find_client(H, "a"))
    assert t.get_client_ctx(H, "a") is None and t.get_num_ctxs() == 0
    assert str(t) == "Client (h, r, stack [])\n\tClient (h, a, stack [])\n"


@pytest.mark.parametrize("how", ["set_parent", "constructor", "add_child"])
def test_a_parent_link_never_names_a_node_that_has_gone(how):
    node = ClientNode(H, "n")
    if how == "set_parent":
        node.set_parent(ClientNode(H, "p"))  # held by the link: nothing else holds it
    elif how == "constructor":
        node = ClientNode(H, "n", ClientNode(H, "p"))
    else:
        ClientNode(H, "p").add_child(node)  # the parent goes: the child loses its link
    gc.collect()
    parent = ClientNode(H, "q")
    parent.add_ctx("ctx")
    if how == "add_child":
        assert node.parent is None and node.cur_ctx() is None
    else:
        assert node.parent.pid == "p" and node.cur_ctx() is None
        node.parent.add_ctx("top")
        assert node.cur_ctx() == "top"
