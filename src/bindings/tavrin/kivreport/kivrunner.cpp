// tavrin.kivreport.kivrunner: the report server object, the client tree classes, and the program
// mode. The server and its process control are native (core `server`); this file converts, and
// wires the ports (the interpreter's fork protocol, foreign contexts).
#include <nanobind/eval.h>
#include <nanobind/intrusive/ref.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/common.h"
#include "common/convert.h"
#include "common/element_binding.h"
#include "common/junit.h"
#include "common/program.h"
#include "common/release.h"
#include "common/vanta_port.h"
#include "common/waits.h"
#include "errors/errors.h"
#include "errors/pytexts.h"
#include "server/process.h"
#include "server/report_files.h"
#include "server/runner.h"
#include "writers/reports.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;
using namespace kiv::server;
using kiv::py::Conversion;
using kiv::py::from_value;
using kiv::py::to_value;

namespace {

// ---------------------------------------------------------------------------------------------
// Ports

/// The Python object of a context: a foreign value, or the wrapper of a native element.
nb::handle object_of(const Value &ctx) {
    if (ctx.is_element()) return nb::handle(ctx.as_element()->self_py());
    return static_cast<const py::PyForeign &>(ctx.as_foreign()).object();
}

/// Classifies Python objects used as contexts by the names of their classes (the element classes
/// of the package, or stand-ins with the same names) and reads their `tag`.
class PyContextPort : public ContextPort {
public:
    CtxKind kind(const Value &ctx, bool *exact) const override {
        nb::handle obj = object_of(ctx);
        nb::handle type = (PyObject *)Py_TYPE(obj.ptr());
        nb::object mro = type.attr("__mro__");
        bool first = true;
        for (nb::handle cls : mro) {
            CtxKind k = kind_of_class_name(nb::cast<std::string>(cls.attr("__name__")));
            if (k != CtxKind::Other) {
                if (exact) *exact = first;
                return k;
            }
            first = false;
        }
        return CtxKind::Other;
    }
    std::string tag(const Value &ctx) const override {
        nb::handle obj = object_of(ctx);
        nb::object t = nb::getattr(obj, "tag", nb::none());
        return t.is_none() ? std::string() : nb::cast<std::string>(nb::str(t));
    }
    bool same(const Value &a, const Value &b) const override {
        return static_cast<const py::PyForeign &>(a.as_foreign()).object().ptr() ==
               static_cast<const py::PyForeign &>(b.as_foreign()).object().ptr();
    }
    Value own_copy(const Value &ctx) const override {
        return Value(Ref<Foreign>(new py::PyForeign(static_cast<const py::PyForeign &>(ctx.as_foreign()).object())));
    }
};

PyContextPort g_ctx_port;

/// The server's printed diagnostics go through the interpreter's `sys.stdout` (whatever it is at
/// the time, in the process that prints), flushed at once: a forked server ends by a signal, which
/// leaves nothing buffered behind. A stream that fails is reported as unraisable; the request that
/// printed goes on.
void write_sys_stdout(std::string_view text) {
    nb::gil_scoped_acquire gil;
    nb::handle out(PySys_GetObject("stdout"));  // borrowed
    if (!out.is_valid() || out.is_none()) return;
    try {
        nb::object s = nb::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
        if (!s.is_valid()) throw nb::python_error();
        out.attr("write")(s);
        out.attr("flush")();
    } catch (nb::python_error &e) {
        if (!kiv::py::defer_interrupt()) e.discard_as_unraisable("printing a diagnostic of the report server");
    }
}

/// The interpreter's side of a fork and of waiting for the server child.
class PyProcessHooks final : public ProcessHooks {
public:
    void before_fork() override {
        // What the owner has printed but not yet written would otherwise be written twice.
        nb::module_::import_("sys").attr("stdout").attr("flush")();
        PyOS_BeforeFork();
    }
    void after_fork_parent() override { PyOS_AfterFork_Parent(); }
    void after_fork_child() override {
        PyOS_AfterFork_Child();
        kiv::py::leave_operations_of_parent();  // the child ends with _exit, never returning into them
    }
    void sleep(std::chrono::milliseconds d) override {
        nb::gil_scoped_release nogil;
        std::this_thread::sleep_for(d);
    }
    void check_interrupt() override {
        kiv::py::release_between_steps();
        kiv::py::check_interrupts();
    }
};

PyProcessHooks g_process_hooks;

// ---------------------------------------------------------------------------------------------
// The server object

struct KivRunner {
    Runner core;
    ServerProcess process;
    nb::object verbose;
    std::string logfilename, logfile;
    nb::object handler;  // the task-log handler this object attached

    KivRunner(nb::object verbose_, const std::string &logsdir, std::string logfilename_, std::string hostname, int port)
        : core(PyObject_IsTrue(verbose_.ptr()) == 1), process(std::move(hostname), port, &g_process_hooks),
          verbose(verbose_), logfilename(std::move(logfilename_)) {
        kiv::http::check_port(port);  // refused here, before a server process is forked for it
        nb::module_ os = nb::module_::import_("os");
        nb::module_ logging = nb::module_::import_("logging");
        if (core.state.verbose) {
            nb::object print = nb::module_::import_("builtins").attr("print");
            std::string stars(80, '*');
            print(stars.c_str(), "flush"_a = true);
            print("Starting KivRunner...", "flush"_a = true);
            print(stars.c_str(), "flush"_a = true);
        }
        core.state.logsdir = logsdir;
        logfile = nb::cast<std::string>(os.attr("path").attr("join")(logsdir, logfilename));
        core.state.logfile = logfile;
        if (!nb::cast<bool>(os.attr("path").attr("exists")(logsdir))) os.attr("makedirs")(logsdir);
        nb::object log = logging.attr("getLogger")("tavrin.kivreport.kivrunner");
        nb::object pkg = logging.attr("getLogger")("tavrin.kivreport");
        handler = nb::module_::import_("tavrin.log").attr("TaskLogHandler")(logfile);
        pkg.attr("addHandler")(handler);
        pkg.attr("propagate") = false;
        pkg.attr("setLevel")(logging.attr("DEBUG"));
        log.attr("info")("KivRunner logger initialized");
        nb::handle py_self = nb::find(this);
        if (py_self.is_valid()) {
            // The class's plain values, given the object's own as the constructor sets them.
            py_self.attr("_log") = log;
            py_self.attr("_logsdir") = logsdir;
            // The call trace shows the object as the interpreter does, at the Python object's address.
            core.dispatcher.self_repr = nb::cast<std::string>(nb::repr(py_self));
        }
    }

    /// `_isserverstarted` is a plain value of the object, as the class field it shadows; it shows
    /// the process state after each server-life operation.
    void show_started(bool started) {
        nb::handle py_self = nb::find(this);
        if (py_self.is_valid()) py_self.attr("_isserverstarted") = started;
    }

    nb::tuple triple() {
        auto pid = process.pid();
        return nb::make_tuple(pid ? nb::cast(*pid) : nb::none(), process.port(), process.host());
    }

    nb::tuple start_server() {
        // Before the object shows anything: a refused start leaves the start in progress as it was.
        process.refuse_while_starting("started");
        show_started(true);  // set before the fork, so the server's copy shows it too
        try {
            start_process();
        } catch (...) {
            show_started(process.started());  // a failed start leaves the object as never started
            throw;
        }
        return triple();
    }

    void start_process() {
        process.start([this] {
            try {
                // Through the class's own (traced) method, as the process body is.
                nb::find(this).attr("run_server")();
            } catch (nb::python_error &e) {
                std::string what = e.what();
                e.restore();
                PyErr_Print();
                throw std::runtime_error(what);
            }
        });
    }

    void terminate_server() {
        process.terminate();
        show_started(process.started());
        // Only this object's handler: another server's and the harness's handlers stay.
        if (handler.is_valid() && !handler.is_none()) {
            nb::object pkg = nb::module_::import_("logging").attr("getLogger")("tavrin.kivreport");
            try {
                handler.attr("close")();
            } catch (nb::python_error &) {
                kiv::before_going_on();  // a handler that will not close is still removed, unless interrupted
            }
            pkg.attr("removeHandler")(handler);
            handler = nb::none();
        }
    }
};

/// A kind of context as a Python caller gives it: a class (recognised by its name), an element or
/// None. A class prints as the interpreter prints it, or as its bare name when `as_name`.
Received received_of_py(nb::handle v, bool as_name) {
    Received rc;
    if (PyType_Check(v.ptr())) {
        std::string name = nb::cast<std::string>(v.attr("__name__"));
        rc.kind = kind_of_class_name(name);
        rc.shown = as_name ? name : nb::cast<std::string>(nb::str(v));
    } else if (!v.is_none()) {
        Value e = to_value(v);
        rc.kind = context_kind(e);
        rc.element = e;
    }
    return rc;
}

std::optional<RequestType> request_type_of_py(nb::handle t) {
    if (!PyUnicode_Check(t.ptr())) return std::nullopt;
    return request_type_of(nb::cast<std::string>(t));
}

std::optional<Value> opt_value(nb::kwargs &kw, const char *k) {
    if (!kw.contains(k)) return std::nullopt;
    return to_value(kw[k]);
}

/// The values of a rejected request that a kind reads, each only when given.
InvalidRequest invalid_request_of(RequestType, nb::kwargs &kw, bool received_as_name) {
    InvalidRequest req;
    req.cur_ctx = opt_value(kw, "cur_ctx");
    if (kw.contains("received_ctx")) req.received = received_of_py(kw["received_ctx"], received_as_name);
    req.id = opt_value(kw, "id");
    req.tag = opt_value(kw, "tag");
    req.name = opt_value(kw, "name");
    req.operation = opt_value(kw, "operation");
    return req;
}

/// Every argument converts as a part of the request, the request dictionary and the values after it
/// alike: one that holds itself or nests past the cap is refused before the call is traced.
Params to_params(nb::args args) {
    Params p;
    p.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) p.push_back(to_value(args[i], Conversion::Request));
    return p;
}

Named to_named(nb::kwargs kwargs) {
    Named named;
    for (auto [k, v] : kwargs) {
        std::string name = nb::cast<std::string>(k);
        named.emplace_back(std::move(name), to_value(v, Conversion::Request));
    }
    return named;
}

/// Mirrors what a method wrote into its request dictionary back into the caller's dictionary, as
/// one dictionary shared with the method would show it: keys set, changed or removed, a nested
/// dictionary changed in place. Only what changed is written, so the caller keeps its own objects.
void write_back(nb::handle py, const Value &before, const Value &after, size_t depth = 0) {
    if (!PyDict_CheckExact(py.ptr()) || !before.is_dict() || !after.is_dict() || depth > kiv::py::kMaxConvertDepth)
        return;
    kiv::RecursionGuard guard(" while converting a request");
    nb::dict d = nb::borrow<nb::dict>(py);
    const Dict &was = before.as_dict(), &now = after.as_dict();
    for (auto &[k, v] : was.items)
        if (!now.contains(k.view())) {
            nb::str key(k.view().data(), k.view().size());
            if (d.contains(key)) nb::del(d[key]);
        }
    for (auto &[k, v] : now.items) {
        const Value *old = was.find(k.view());
        if (old && old->kind() == v.kind() && old->equals(v)) continue;
        nb::str key(k.view().data(), k.view().size());
        if (old && old->is_dict() && v.is_dict() && d.contains(key)) write_back(d[key], *old, v, depth + 1);
        else d[key] = from_value(v);
    }
}

/// A copy of `v` whose dictionaries and lists are its own (values share them), to compare with what
/// a call leaves.
Value snapshot(const Value &v, size_t depth = 0) {
    if (depth > kiv::py::kMaxConvertDepth || !(v.is_dict() || v.is_list())) return v;
    kiv::RecursionGuard guard(" while converting a request");
    if (v.is_dict()) {
        Value d = Value::dict();
        for (auto &[k, item] : v.as_dict().items) d.as_dict().set(k.view(), snapshot(item, depth + 1));
        return d;
    }
    if (v.is_list() && !v.as_list().is_tuple) {
        std::vector<Value> items;
        for (const Value &item : v.as_list().items) items.push_back(snapshot(item, depth + 1));
        return Value::list(std::move(items));
    }
    return v;
}

/// Refuses a call that names something by a text holding a lone surrogate (see
/// `refuse_lone_surrogate`): no XML-RPC request could carry it to a server either. A call's own
/// texts and its request's keys and values are what the server names things by (ids, names, paths);
/// values nested deeper are stored as every field value is.
void refuse_lone_surrogates(const MethodRow &row, nb::args args, nb::kwargs kwargs) {
    // A request row takes the client's request first, unless a later parameter is its mapping.
    const size_t at = row.mapping_param >= 0 ? size_t(row.mapping_param) : 0;
    const bool takes_request = row.shape == kiv::server::Shape::Request && at < row.params.size();
    // Names are made only for a refusal: most calls have none.
    for (size_t i = 0; i < args.size(); ++i) {
        if (takes_request && i == at) kiv::py::refuse_lone_surrogates_in(row.name, args[i]);
        else if (kiv::py::has_lone_surrogate(args[i]))
            kiv::py::refuse_lone_surrogate(
                row.name, i < row.params.size() ? "'" + std::string(row.params[i].name) + "'" : "argument", args[i]);
    }
    for (auto [k, v] : kwargs) {
        const std::string name = kiv::py::text(k);
        if (takes_request && name == row.params[at].name) kiv::py::refuse_lone_surrogates_in(row.name, v);
        else if (kiv::py::has_lone_surrogate(v)) kiv::py::refuse_lone_surrogate(row.name, "'" + name + "'", v);
    }
}

/// A client's host or pid that `call` takes as `name`, refused when it is a text with a lone surrogate
/// (see `refuse_lone_surrogate`).
Value client_id(const char *call, const char *name, nb::handle h) {
    kiv::py::refuse_lone_surrogate(call, std::string("'") + name + "'", h);
    return to_value(h);
}

/// Calls a method of KivRunner from Python. The request dictionary is the caller's own, as the
/// interpreter passes it: presets and a lower-cased result written there reach the caller, also
/// when the call fails.
nb::object call_from_python(KivRunner &r, const MethodRow &row, nb::args args, nb::kwargs kwargs) {
    refuse_lone_surrogates(row, args, kwargs);
    const int at = row.mapping_param;
    Params p = to_params(args);
    Named named = to_named(kwargs);
    nb::handle given;
    Value before;
    if (at >= 0 && size_t(at) < args.size()) {
        given = args[size_t(at)];
        before = p[size_t(at)];
    } else if (at >= 0) {
        std::string_view name = row.params[size_t(at)].name;
        for (auto &[k, v] : named)
            if (k == name) {
                given = kwargs[nb::str(name.data(), name.size())];
                before = v;
            }
    }
    if (given.is_valid() && !PyDict_CheckExact(given.ptr())) given = nb::handle();
    if (given.is_valid()) before = snapshot(before);
    auto mirror = [&] {
        if (given.is_valid() && size_t(at) < p.size()) write_back(given, before, p[size_t(at)]);
    };
    Value result;
    try {
        result = r.core.dispatcher.call_in_place(row.name, p, &named);
    } catch (...) {
        try {
            mirror();
        } catch (...) {
            kiv::before_going_on();  // the call's own error is the one to report, unless interrupted
        }
        throw;
    }
    mirror();
    return from_value(result);
}

/// The Python annotation of a key: `object` for a key of any type, else its types, and None for an
/// optional key (None stands for a key left out); a mandatory key is meant to be given.
nb::object key_annotation(const ArgSpec &a) {
    const TypeSpec &spec = a.types;
    if (spec.form == TypeSpec::Form::Any || spec.types.empty()) return nb::borrow((PyObject *)&PyBaseObject_Type);
    nb::object out;
    for (const TypeRef &t : spec.types) out = out.is_valid() ? out | from_value(Value(t)) : from_value(Value(t));
    return a.mandatory ? out : out | nb::none();
}

/// The typed dictionary of a row's keyword dictionary, so that stubs and type checkers see the
/// request's keys: those checked and those the handler reads, mandatory ones Required, the others
/// optional. Every client call carries the caller's `pid` and `clienthost`, so a row that does not
/// name them still declares them, optional. Keys that no row names reach the handler unchecked at
/// run time (`__extra_items__`); a type checker that does not read that form takes them as errors,
/// which the type's docstring says.
nb::object request_type(const MethodRow &row, nb::handle module) {
    nb::module_ typing = nb::module_::import_("typing");
    nb::dict fields;
    for (const ArgDefs *defs : {&row.args, &row.read_keys})
        for (const ArgSpec &a : *defs) {
            nb::object ann = key_annotation(a);
            fields[nb::str(a.name.data(), a.name.size())] = a.mandatory ? typing.attr("Required")[ann] : ann;
        }
    if (row.shape == kiv::server::Shape::Request)
        for (const char *id : {"pid", "clienthost"})
            if (!fields.contains(id)) fields[id] = nb::borrow((PyObject *)&PyUnicode_Type) | nb::none();
    std::string name = request_type_name(row);
    nb::object td = typing.attr("TypedDict")(nb::str(name.data(), name.size()), fields, "total"_a = false);
    td.attr("__module__") = module.attr("__name__");
    td.attr("__doc__") =
        nb::str(("The keyword dictionary of " + row.name +
                 ". A key not declared here is a type error; at run time it reaches the call unchecked.")
                    .c_str());
    td.attr("__extra_items__") = nb::borrow((PyObject *)&PyBaseObject_Type);
    return td;
}

std::string pad_number(nb::handle number) {
    // The interpreter's text of any object; the core pads it.
    if (!PyUnicode_Check(number.ptr())) return writers::pad_number(Value(nb::cast<std::string>(nb::str(number))));
    return writers::pad_number(to_value(number));
}

/// Whether the test-management package imports: the names the server's test-management methods use.
/// Only an ImportError hides the methods (logged once, at info level); any other error at import is
/// raised, so a broken package is not mistaken for a missing one.
bool test_management_imports() {
    nb::dict scope;
    try {
        nb::exec("from tavrin.halvren.vanta import GlobalRecord, ResultRecord, SummaryRecord\n"
                 "from tavrin.halvren.vanta.utils import write_vanta_file, call_importer\n",
                 scope);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::module_::import_("logging")
            .attr("getLogger")("tavrin.kivreport.kivrunner")
            .attr("info")("The test-management package does not import (%s); its methods are not offered.",
                          nb::str(e.value()));
        return false;
    }
}

long server_pid(KivRunner &r) {
    if (!r.process.pid()) throw nb::attribute_error(kiv::pytext::no_attribute("KivRunner", "_serverpid").c_str());
    return *r.process.pid();
}

// ---------------------------------------------------------------------------------------------
// The interpreter's XML-RPC server with the orphan check, for callers that serve through it (the
// server object itself serves natively). Its fields carry the names that private names of the
// class would have.

constexpr const char *kLastCheck = "_OrphanFreeSimpleXMLRPCServer__last_orphan_check_time";
constexpr const char *kServerLog = "_OrphanFreeSimpleXMLRPCServer__log";
constexpr const char *kWatchedParent = "_OrphanFreeSimpleXMLRPCServer__watched_ppid";

/// Adds what client node `n` owns to `refs`: its identity, its stack of contexts, its children and a
/// parent that does not list it, each such node that has a Python object as that object and one that
/// only `n` holds as what it owns in turn. Iterative: a deep tree of clients cannot overflow the stack.
void held_by_node(const ClientNode &n, kiv::py::HeldRefs &refs, std::vector<PyObject *> &wrappers) {
    std::vector<const ClientNode *> work{&n};
    auto owned = [&](const ClientNode *o) {
        if (PyObject *py = o->self_py()) wrappers.push_back(py);
        else if (o->ref_count() == 1) work.push_back(o);
    };
    while (!work.empty()) {
        const ClientNode *c = work.back();
        work.pop_back();
        refs.values.push_back(&c->host);
        refs.values.push_back(&c->pid);
        refs.lists.push_back(c->contexts.get());
        for (const Ref<ClientNode> &child : c->children) owned(child.get());
        if (const ClientNode *p = c->held_parent()) owned(p);
    }
}

/// Adds what a tree of clients owns: its root, as the root's Python object or what the root owns.
void held_by_tree(const ClientsTree &t, kiv::py::HeldRefs &refs, std::vector<PyObject *> &wrappers) {
    if (const ClientNode *root = t.root.get()) {
        if (PyObject *py = root->self_py()) wrappers.push_back(py);
        else if (root->ref_count() == 1) held_by_node(*root, refs, wrappers);
    }
}

int traverse_node(const ClientNode *n, visitproc visit, void *arg) {
    kiv::py::HeldRefs refs;
    std::vector<PyObject *> wrappers;
    held_by_node(*n, refs, wrappers);
    for (PyObject *w : wrappers) Py_VISIT(w);
    return kiv::py::traverse_held(refs, visit, arg);
}

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return traverse_node(nb::inst_ptr<ClientNode>(self), visit, arg);
}

PyType_Slot node_gc_slots[] = {
    {Py_tp_traverse, (void *)node_traverse},
    {0, nullptr},
};

// A termination sequence holds nodes, whose stacks may hold the sequence itself (a context that refers
// to it): the collector sees the nodes and the contexts handed out, and clearing lets go of them.
int sequence_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    kiv::py::HeldRefs refs;
    std::vector<PyObject *> wrappers;
    nb::inst_ptr<TerminateSequence>(self)->for_each_held([&](const ClientNode *n, const Value &handed) {
        refs.values.push_back(&handed);
        if (!n) return;
        if (PyObject *py = n->self_py()) wrappers.push_back(py);
        else if (n->ref_count() == 1) held_by_node(*n, refs, wrappers);
    });
    for (PyObject *w : wrappers) Py_VISIT(w);
    return kiv::py::traverse_held(refs, visit, arg);
}

int sequence_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<TerminateSequence>(self)->clear();
    return 0;
}

PyType_Slot sequence_gc_slots[] = {
    {Py_tp_traverse, (void *)sequence_traverse},
    {Py_tp_clear, (void *)kiv::py::guarded_clear<sequence_clear>},
    {0, nullptr},
};

/// The server object that owns each server's tree of clients, for the trees' Python objects that
/// `_clients` makes: such an object holds its server alive (through the binding library's record of
/// the reference, which the collector cannot see), so it reports that server instead. An entry stays
/// after its server is gone: it is read only for an object of a tree, which keeps the tree's server
/// alive, and only `_clients` makes one, writing the entry first.
std::unordered_map<const ClientsTree *, PyObject *> &tree_owners() {
    static auto *m = new std::unordered_map<const ClientsTree *, PyObject *>();
    return *m;
}

// A tree made from Python is reported to the collector with what it holds, so that a ring through
// it (a pushed context that refers to the tree) is freed; clearing lets go of its clients. A server's
// tree, shown through `_clients`, is its server's: its Python object reports the server, which
// reports and clears the tree itself.
int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const ClientsTree *t = nb::inst_ptr<ClientsTree>(self);
    if (!nb::inst_state(self).second) {
        auto it = tree_owners().find(t);
        if (it != tree_owners().end()) Py_VISIT(it->second);
        return 0;
    }
    kiv::py::HeldRefs refs;
    std::vector<PyObject *> wrappers;
    held_by_tree(*t, refs, wrappers);
    for (PyObject *w : wrappers) Py_VISIT(w);
    return kiv::py::traverse_held(refs, visit, arg);
}

/// Lets go of the clients of `t`; dropped through the release pool, so no finaliser runs inside the
/// collector's clear.
void drop_clients(ClientsTree &t) {
    Ref<ClientNode> gone = std::move(t.root);
    t.root = Ref<ClientNode>();
    t.size = 0;
}

int tree_clear(PyObject *self) {
    if (nb::inst_ready(self) && nb::inst_state(self).second) drop_clients(*nb::inst_ptr<ClientsTree>(self));
    return 0;
}

PyType_Slot tree_gc_slots[] = {
    {Py_tp_traverse, (void *)tree_traverse},
    {Py_tp_clear, (void *)kiv::py::guarded_clear<tree_clear>},
    {0, nullptr},
};

/// The collector sees the instance dictionary, `verbose` (any object a caller gave), the attached
/// handler and the run's trees; clearing drops the dictionary, `verbose` and the clients (the
/// handler stays, for `terminate_server` to remove from its logger).
int runner_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    PyTypeObject *t = Py_TYPE(self);
    if (!PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) && t->tp_dictoffset > 0)
        Py_VISIT(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + t->tp_dictoffset));
    if (!nb::inst_ready(self)) return 0;
    KivRunner *r = nb::inst_ptr<KivRunner>(self);
    Py_VISIT(r->verbose.ptr());
    Py_VISIT(r->handler.ptr());
    // The run's tree and the clients' stacks: a ring through them and back to this object is freed.
    const ServerState &st = r->core.state;
    kiv::py::HeldRefs refs;
    std::vector<PyObject *> wrappers;
    refs.elements.push_back(st.report.get());
    refs.values.push_back(&st.unittest);
    for (const auto &[e, c] : st.counted)
        for (const Ref<Element> *x : {&c.context, &c.script_summary, &c.suite_summary})
            refs.elements.push_back(x->get());
    held_by_tree(st.clients, refs, wrappers);
    for (PyObject *w : wrappers) Py_VISIT(w);
    return kiv::py::traverse_held(refs, visit, arg);
}

int runner_clear(PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    if (!PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) && t->tp_dictoffset > 0)
        Py_CLEAR(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + t->tp_dictoffset));
    if (!nb::inst_ready(self)) return 0;
    KivRunner *r = nb::inst_ptr<KivRunner>(self);
    nb::object gone = std::exchange(r->verbose, nb::bool_(false));
    drop_clients(r->core.clients);  // a ring through a client's stack of contexts (the server pushed on it)
    return 0;
}

PyType_Slot runner_gc_slots[] = {
    {Py_tp_traverse, (void *)runner_traverse},
    {Py_tp_clear, (void *)kiv::py::guarded_clear<runner_clear>},
    {0, nullptr},
};

void make_orphan_free_server(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] = "The interpreter's SimpleXMLRPCServer that ends its process once the process that "
                    "started it is gone.";
    ns["__init__"] = kiv::py::function(
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            nb::object base = nb::module_::import_("xmlrpc.server").attr("SimpleXMLRPCServer");
            base.attr("__init__")(self, *args, **kwargs);
            self.attr(kLastCheck) = nb::module_::import_("time").attr("time")();
            self.attr(kServerLog) = nb::module_::import_("logging").attr("getLogger")("tavrin.kivreport.kivrunner");
            // The parent seen now is the one watched; a process whose parent is init already has
            // no owner to lose.
            nb::object ppid = nb::module_::import_("os").attr("getppid")();
            self.attr(kWatchedParent) = nb::cast<long>(ppid) == 1 ? nb::none() : ppid;
        },
        nb::is_method(), nb::name("__init__"),
        "Passes every argument to SimpleXMLRPCServer; then records the time of the last orphan check "
        "and the module's logger.");
    ns["service_actions"] = kiv::py::function(
        [](nb::handle self) {
            nb::object now = nb::module_::import_("time").attr("time")();
            nb::object interval = nb::module_::import_("tavrin.kivreport.kivrunner").attr("ORPHAN_CHECK_INTERVAL");
            double elapsed = nb::cast<double>(now) - nb::cast<double>(self.attr(kLastCheck));
            if (!(elapsed > nb::cast<double>(interval))) return;  // exactly the interval: not yet
            self.attr(kLastCheck) = now;
            nb::object watched = nb::getattr(self, kWatchedParent, nb::none());
            nb::module_ os = nb::module_::import_("os");
            if (watched.is_none() || os.attr("getppid")().equal(watched)) return;
            self.attr(kServerLog).attr("debug")("exiting orphan KivReport server process %s", os.attr("getpid")());
            nb::module_::import_("sys").attr("exit")(0);
        },
        nb::is_method(), nb::name("service_actions"),
        "The serve loop's hook: at most once per ORPHAN_CHECK_INTERVAL seconds, ends the process "
        "(status 0) when its parent is no longer the one it had at construction.");
    kiv::py::make_class(m, "OrphanFreeSimpleXMLRPCServer",
                        nb::make_tuple(nb::module_::import_("xmlrpc.server").attr("SimpleXMLRPCServer")), ns);
}

// ---------------------------------------------------------------------------------------------
// Program mode

int program_main(nb::object argv) {
    nb::module_ argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")();
    parser.attr("add_argument")("-v", "--verbose", "action"_a = "store_true", "help"_a = "Increase output verbosity");
    parser.attr("add_argument")("-p", "--port", "help"_a = "Port to be used by the server");
    parser.attr("add_argument")("-d", "--logsdir", "help"_a = "Path to the logfile directory");
    parser.attr("add_argument")("-f", "--logfilename", "help"_a = "Filename of the KivReport log");
    nb::tuple parsed = nb::cast<nb::tuple>(parser.attr("parse_known_args")(argv));
    nb::object args = parsed[0];
    bool verbose = nb::cast<bool>(args.attr("verbose"));
    nb::object port_text = args.attr("port");
    int port = 0;
    // A port that no server can listen on is a bad command line (one line, status 2), refused before
    // anything is set up or written.
    if (!port_text.is_none() && nb::len(port_text) > 0) port = kiv::py::program::port_number(parser, port_text);
    auto text_or_none = [](nb::object v) { return !v.is_none() && nb::len(v) > 0 ? v : nb::none(); };
    nb::object logsdir = text_or_none(args.attr("logsdir"));
    nb::object logfilename = text_or_none(args.attr("logfilename"));
    nb::object exit = nb::module_::import_("builtins").attr("SystemExit");
    auto stop = [&](const char *msg) {
        PyErr_SetObject(exit.ptr(), nb::str(msg).ptr());
        throw nb::python_error();
    };
    if (port == 0) stop("Port is not provided. Use -p or --port <value>");
    if (logsdir.is_none()) stop("Logs directory path not provided. Use -d or --logsdir <value>");
    if (logfilename.is_none()) stop("Log file name not provided. Use -f or --logfilename <value>");
    nb::module_ pkg = nb::module_::import_("tavrin.kivreport");
    if (nb::hasattr(pkg, "setup_logger")) pkg.attr("setup_logger")(logsdir);
    nb::object cls = nb::module_::import_("tavrin.kivreport.kivrunner").attr("KivRunner");
    nb::object runner =
        cls("logsdir"_a = logsdir, "verbose"_a = verbose, "port"_a = port, "logfilename"_a = logfilename);
    kiv::py::HoldingNothing serving;  // what each request lets go of is released after it
    runner.attr("run_server")();
    return 0;
}

}  // namespace

NB_MODULE(kivrunner, m) {
    kiv::py::init_common();
    // The element module owns the shared reference counting of elements.
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.toplevel.kivreport_top");
    nb::module_::import_(kiv::py::kServerErrorsModule);
    nb::module_::import_(kiv::py::kArgumentErrorsModule);
    nb::module_::import_("tavrin.log");
    // The log view installs the template port that generate_html_logs renders through.
    nb::module_::import_("tavrin.kivreport.logview.logviewbuilder");
    set_context_port(&g_ctx_port);
    kiv::py::install_junit_writer();
    kiv::py::install_vanta_port();
    set_default_output(&write_sys_stdout);

    m.attr("ORPHAN_CHECK_INTERVAL") = ServerProcess::kOrphanCheckInterval;
    {
        // The package read the parent before its slow imports: earlier than the core could.
        nb::object started = nb::getattr(nb::module_::import_("tavrin.kivreport"), "_STARTED", nb::none());
        if (!started.is_none()) kiv::server::note_first_parent(nb::cast<long>(started[0]), nb::cast<long>(started[1]));
    }
    m.attr("multiprocessing") = nb::module_::import_("multiprocessing").attr("get_context")("fork");
    {
        nb::object base = nb::module_::import_("xmlrpc.server").attr("SimpleXMLRPCRequestHandler");
        nb::dict ns;
        ns["rpc_paths"] = nb::make_tuple("/RPC2");
        ns["__doc__"] = "Request handler of the report server: only /RPC2 is served.";
        kiv::py::make_class(m, "RequestHandler", nb::make_tuple(base), ns);
    }

    py::class_<ClientNode>(
        m, "ClientNode",
        nb::intrusive_ptr<ClientNode>([](ClientNode *o, PyObject *po) noexcept { o->set_self_py(po); }),
        nb::type_slots(node_gc_slots), "One registered client process and its stack of open contexts.")
        .def(
            "__init__",
            [](ClientNode *self, nb::handle host, nb::handle pid, nb::handle parent) {
                ClientNode *p = nullptr;
                if (!parent.is_none() && (!nb::try_cast<ClientNode *>(parent, p) || !p))
                    throw nb::type_error("parent must be a ClientNode or None");
                new (self) ClientNode(client_id("ClientNode", "host", host), client_id("ClientNode", "pid", pid), p);
            },
            "host"_a.none(), "pid"_a.none(), "parent"_a.none() = nb::none())
        .def_prop_ro("host", [](ClientNode &n) { return from_value(n.host); })
        .def_prop_ro("pid", [](ClientNode &n) { return from_value(n.pid); })
        .def_prop_ro("parent",
                     [](ClientNode &n) -> nb::object {
                         return n.parent() ? nb::cast(n.parent(), nb::rv_policy::reference) : nb::none();
                     })
        .def_prop_ro(
            "ctx_stack", [](ClientNode &n) { return kiv::py::field_from_value(Value(n.contexts)); },
            "The node's own stack of contexts (top last): changes to it change the stack.")
        .def_rw("terminated", &ClientNode::terminated)
        .def_prop_ro("children",
                     [](ClientNode &n) {
                         nb::list l;
                         for (auto &c : n.children) l.append(nb::cast(c.get(), nb::rv_policy::reference));
                         return l;
                     })
        .def(
            "set_parent",
            [](ClientNode &n, nb::handle node) {
                ClientNode *p = nullptr;
                if (!nb::try_cast<ClientNode *>(node, p) || !p) throw nb::type_error();
                n.set_parent(p);
            },
            "node"_a.none())
        .def(
            "add_child",
            [](ClientNode &n, nb::handle child) {
                ClientNode *c = nullptr;
                if (!nb::try_cast<ClientNode *>(child, c) || !c) throw nb::type_error();
                n.add_child(Ref<ClientNode>(c));
            },
            "child"_a.none())
        .def(
            "add_ctx", [](ClientNode &n, nb::handle ctx) { n.add_ctx(to_value(ctx)); }, "ctx"_a.none())
        .def("cur_ctx", [](ClientNode &n) { return from_value(n.cur_ctx()); })
        .def("pop_ctx", [](ClientNode &n) { return from_value(n.pop_ctx()); })
        .def(
            "terminate",
            [](ClientNode &n, bool with_children) { return TerminateSequence(Ref<ClientNode>(&n), with_children); },
            "_terminate_children"_a = true)
        .def("__repr__", &ClientNode::repr)
        .def(
            "__str__",
            [](ClientNode &n, int level, nb::handle recursive) {
                return n.tree_text(level, PyObject_IsTrue(recursive.ptr()) == 1);
            },
            "level"_a = 0, "recursive"_a = 1);

    py::class_<TerminateSequence>(m, "_TerminateSequence", nb::type_slots(sequence_gc_slots),
                                  "Lazy termination sequence of a client node.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](TerminateSequence &s) {
            auto pair = s.next();
            if (!pair) throw nb::stop_iteration();
            return nb::make_tuple(nb::cast(pair->first.get(), nb::rv_policy::reference), from_value(pair->second));
        });

    py::class_<ClientsTree>(m, "ClientsTree", nb::type_slots(tree_gc_slots),
                            "The tree of registered clients of one server.")
        .def(nb::init<bool>(), "verbose"_a = false)
        .def_prop_ro("root",
                     [](ClientsTree &t) -> nb::object {
                         return t.root ? nb::cast(t.root.get(), nb::rv_policy::reference) : nb::none();
                     })
        .def_ro("size", &ClientsTree::size)
        .def_rw("verbose", &ClientsTree::verbose)
        .def("__str__", &ClientsTree::text)
        .def("get_num_ctxs", &ClientsTree::get_num_ctxs)
        .def(
            "_get_num_ctxs", [](ClientsTree &, ClientNode &n) { return ClientsTree::num_ctxs(n); }, "node"_a)
        .def(
            "add_client",
            [](ClientsTree &t, nb::handle h, nb::handle p, nb::handle ph, nb::handle pp) {
                Ref<ClientNode> n =
                    t.add_client(client_id("add_client", "host", h), client_id("add_client", "pid", p),
                                 client_id("add_client", "parenthost", ph), client_id("add_client", "parentpid", pp));
                return nb::cast(n.get(), nb::rv_policy::reference);
            },
            "host"_a.none(), "pid"_a.none(), "parenthost"_a.none(), "parentpid"_a.none())
        .def(
            "find_client",
            [](ClientsTree &t, nb::handle h, nb::handle p) -> nb::object {
                Held<ClientNode> n =
                    t.find_client(client_id("find_client", "host", h), client_id("find_client", "pid", p));
                return n ? nb::cast(n.get(), nb::rv_policy::reference) : nb::none();
            },
            "host"_a.none(), "pid"_a.none())
        .def(
            "_find_client",
            [](ClientsTree &, ClientNode *cur, nb::handle h, nb::handle p) -> nb::object {
                Held<ClientNode> n = ClientsTree::find_in(cur, client_id("_find_client", "host", h),
                                                          client_id("_find_client", "pid", p));
                return n ? nb::cast(n.get(), nb::rv_policy::reference) : nb::none();
            },
            "cur"_a, "host"_a.none(), "pid"_a.none())
        .def(
            "get_client_ctx",
            [](ClientsTree &t, nb::handle h, nb::handle p) {
                return from_value(
                    t.get_client_ctx(client_id("get_client_ctx", "host", h), client_id("get_client_ctx", "pid", p)));
            },
            "host"_a.none(), "pid"_a.none())
        .def(
            "push_client_ctx",
            [](ClientsTree &t, nb::handle h, nb::handle p, nb::handle ctx) {
                t.push_client_ctx(client_id("push_client_ctx", "host", h), client_id("push_client_ctx", "pid", p),
                                  to_value(ctx));
            },
            "host"_a.none(), "pid"_a.none(), "ctx"_a.none())
        .def(
            "pop_client_ctx",
            [](ClientsTree &t, nb::handle h, nb::handle p) {
                return from_value(
                    t.pop_client_ctx(client_id("pop_client_ctx", "host", h), client_id("pop_client_ctx", "pid", p)));
            },
            "host"_a.none(), "pid"_a.none())
        .def(
            "terminate_client",
            [](ClientsTree &t, nb::handle h, nb::handle p) {
                return t.terminate_client(client_id("terminate_client", "host", h),
                                          client_id("terminate_client", "pid", p));
            },
            "host"_a.none(), "pid"_a.none())
        .def("is_empty", &ClientsTree::is_empty);

    m.attr("BADGE_IMAGE_URL") = writers::badge_image_url();
    kiv::py::def(m, "pad_number", &pad_number, "number"_a, "The number's text, padded with zeros to three characters.");

    auto cls = py::class_<KivRunner>(m, "KivRunner", nb::dynamic_attr(), nb::type_slots(runner_gc_slots),
                                     "The report server object.");
    cls.def(
           "__init__",
           [](KivRunner *self, nb::handle logsdir, nb::handle logfilename, nb::object verbose, std::string hostname,
              int port) {
               // Paths as the interpreter's path functions take them: text or path objects.
               nb::object fspath = nb::module_::import_("os").attr("fspath");
               auto text = [&](nb::handle v) { return nb::cast<std::string>(fspath(v)); };
               new (self) KivRunner(verbose, text(logsdir), text(logfilename), std::move(hostname), port);
           },
           "logsdir"_a, "logfilename"_a, "verbose"_a = false, "hostname"_a = "127.0.0.1", "port"_a = 0)
        .def("start_server", &KivRunner::start_server, "Forks the server process; returns (pid, port, host).")
        .def(
            "run_server",
            [](KivRunner &r) {
                kiv::py::KeepingInterrupts keeping;
                // Let go of while the loop waits, so that the process's other threads run (a server
                // serving in a thread of the harness); taken back for each request.
                kiv::py::InterpreterLock lock;
                r.process.run(r.core, &lock);
            },
            "Serves requests in this process until it ends.")
        .def("terminate_server", &KivRunner::terminate_server,
             "Ends the server process; removes this object's handler.")
        .def_prop_ro("port", [](KivRunner &r) { return r.process.port(); })
        .def_prop_ro("host", [](KivRunner &r) { return r.process.host(); })
        .def_prop_ro("pid", &server_pid)
        .def_prop_rw(
            "_port", [](KivRunner &r) { return r.process.port(); }, [](KivRunner &r, int v) { r.process.set_port(v); })
        .def_prop_ro("_hostname", [](KivRunner &r) { return r.process.host(); })
        .def_prop_ro("_serverpid", &server_pid)
        .def_prop_ro("_svr_process",
                     [](KivRunner &r) -> nb::object {
                         auto pid = r.process.pid();
                         return pid ? nb::cast(*pid) : nb::none();
                     })
        .def_prop_ro("_verbose", [](KivRunner &r) { return r.verbose; })
        .def_prop_ro("_logfilename", [](KivRunner &r) { return r.logfilename; })
        .def_prop_ro("_logfile", [](KivRunner &r) { return r.logfile; })
        .def_prop_rw(
            "_unittest", [](KivRunner &r) { return from_value(r.core.state.unittest); },
            [](KivRunner &r, nb::handle v) { r.core.state.unittest = to_value(v); })
        .def_prop_rw(
            "_strictness", [](KivRunner &r) { return int(r.core.state.strictness); },
            [](KivRunner &r, int v) { r.core.state.strictness = v == 0 ? Mode::Lenient : Mode::Strict; })
        .def_prop_ro(
            "_clients",
            [](nb::handle self) {
                ClientsTree *t = &nb::inst_ptr<KivRunner>(self)->core.clients;
                tree_owners()[t] = self.ptr();
                return t;
            },
            nb::rv_policy::reference_internal)
        .def_prop_ro("_kivreport",
                     [](KivRunner &r) { return from_value(Value(ElementRef{Ref<Object>(r.core.state.report.get())})); })
        .def(
            "_get_current_context",
            [](KivRunner &r, nb::handle h, nb::handle p) {
                return from_value(r.core.clients.get_client_ctx(client_id("_get_current_context", "clienthost", h),
                                                                client_id("_get_current_context", "pid", p)));
            },
            "clienthost"_a.none(), "pid"_a.none())
        .def(
            "_push_context",
            [](KivRunner &r, nb::handle ctx, nb::handle h, nb::handle p) {
                r.core.clients.push_client_ctx(client_id("_push_context", "clienthost", h),
                                               client_id("_push_context", "pid", p), to_value(ctx));
            },
            "ctx"_a.none(), "clienthost"_a.none(), "pid"_a.none())
        .def(
            "_pop_context",
            [](KivRunner &r, nb::handle h, nb::handle p) {
                return from_value(r.core.clients.pop_client_ctx(client_id("_pop_context", "clienthost", h),
                                                                client_id("_pop_context", "pid", p)));
            },
            "clienthost"_a.none(), "pid"_a.none())
        .def(
            "_is_leaf_ctx", [](KivRunner &, nb::handle ctx) { return Policy::is_leaf_ctx(to_value(ctx)); },
            "cur_ctx"_a.none())
        .def(
            "_stop_ctx",
            [](KivRunner &r, nb::handle ctx, nb::handle h, nb::handle p) {
                r.core.policy.stop_ctx(to_value(ctx), client_id("_stop_ctx", "clienthost", h),
                                       client_id("_stop_ctx", "pid", p));
            },
            "ctx"_a.none(), "clienthost"_a.none(), "pid"_a.none())
        .def(
            "_handle_invalid_request",
            [](KivRunner &r, nb::handle request_type, nb::kwargs kw) -> nb::object {
                auto type = request_type_of_py(request_type);
                if (!type) return nb::none();
                InvalidRequest req = invalid_request_of(*type, kw, *type == RequestType::DuplicateId);
                req.clienthost = opt_value(kw, "clienthost");
                req.pid = kw.contains("pid") ? opt_value(kw, "pid") : opt_value(kw, "client_pid");
                r.core.policy.handle_invalid_request(*type, req);
                return nb::none();
            },
            "request_type"_a.none(), "kwargs"_a)
        .def(
            "_error_msg",
            [](KivRunner &r, nb::handle err_type, nb::handle log_error, nb::handle host, nb::handle pid,
               nb::kwargs kw) {
                bool log = PyObject_IsTrue(log_error.ptr()) == 1;
                auto type = request_type_of_py(err_type);
                if (!type) {
                    std::string msg = "Unknown error.";
                    if (log) r.core.state.log.warning(msg);
                    return msg;
                }
                InvalidRequest req = invalid_request_of(*type, kw, false);
                req.clienthost = to_value(host);
                req.pid = to_value(pid);
                return r.core.policy.error_msg(*type, req, log);
            },
            "err_type"_a.none(), "log_error"_a.none() = true, "clienthost"_a.none() = nb::none(),
            "pid"_a.none() = nb::none(), "kwargs"_a)
        .def(
            "_handle_unexpected_stop",
            [](KivRunner &r, nb::handle host, nb::handle pid, nb::handle received, nb::handle cur) {
                std::optional<Value> cur_ctx;
                if (!cur.is_none()) cur_ctx = to_value(cur);
                r.core.policy.handle_unexpected_stop(to_value(host), to_value(pid), received_of_py(received, false),
                                                     cur_ctx);
            },
            "clienthost"_a.none(), "pid"_a.none(), "received_ctx"_a.none(), "cur_ctx"_a.none() = nb::none())
        .def(
            "_is_ancestor",
            [](KivRunner &, nb::handle a, nb::handle b) {
                Received ra = received_of_py(a, false), rb = received_of_py(b, false);
                return Policy::is_ancestor(&ra, &rb);
            },
            "elt1"_a.none(), "elt2"_a.none())
        .def(
            "_is_descendant",
            [](KivRunner &, nb::handle a, nb::handle b) {
                Received ra = received_of_py(a, false), rb = received_of_py(b, false);
                return Policy::is_descendant(&ra, &rb);
            },
            "elt1"_a.none(), "elt2"_a.none())
        .def_prop_ro(
            "_error_msgs",
            [](KivRunner &) {
                nb::dict d;
                for (size_t i = 0; i < kRequestTypes; ++i) {
                    std::string_view key = request_type_name(RequestType(i)), tpl = error_template(RequestType(i));
                    d[nb::str(key.data(), key.size())] = nb::str(tpl.data(), tpl.size());
                }
                return d;
            },
            "Message templates of rejected requests, by kind (a copy: the server formats from its own table).");

    // Class fields that an object sees until it assigns its own value (the constructor and the
    // server-life operations assign them).
    cls.attr("_isserverstarted") = false;
    cls.attr("_log") = nb::none();
    cls.attr("_logsdir") = nb::none();
    {
        // The folder of the command-line clients' launcher files, which the programs start by path
        // (an extension module cannot be run as a file); it ends with a separator.
        nb::module_ os = nb::module_::import_("os");
        nb::object pkgdir = os.attr("path").attr("dirname")(nb::module_::import_("tavrin.kivreport").attr("__file__"));
        cls.attr("_serverlocation") = os.attr("path").attr("join")(pkgdir, "launchers", "");
    }

    {
        // The owner's server-life operations are traced like the remote methods.
        nb::object log_it = nb::module_::import_("tavrin.kivreport.toplevel.decorators").attr("log_it");
        for (const char *n : {"run_server", "terminate_server"}) cls.attr(n) = log_it(cls.attr(n));
    }

    // Methods that need an optional package exist only when it imports; told to the core before any
    // server object registers its methods.
    set_available(Needs::TestManagement, test_management_imports());
    // Every remote method is also a method of the class, with the signature and help of its row:
    // one registry, two doors.
    for (const MethodTable *table : default_areas())
        for (const MethodRow &row : *table) {
            if (!row.served()) continue;
            if (std::string td = request_type_name(row); !td.empty()) m.attr(td.c_str()) = request_type(row, m);
            std::string sig = python_signature(row), doc = help_text(row);
            cls.attr(row.name.c_str()) = kiv::py::function(
                [&row](nb::handle self, nb::args args, nb::kwargs kwargs) {
                    return call_from_python(nb::cast<KivRunner &>(self), row, args, kwargs);
                },
                nb::is_method(), nb::sig(sig.c_str()), doc.c_str());
        }
    {
        // Only the interpreter has element trees: a Python caller gets the tree the report root
        // builds (and keeps as its last built tree); remote callers get the core's answer.
        const MethodRow *row = nullptr;
        for (const MethodRow &r : writers_methods())
            if (r.name == "generate_resultsdetails_dom") row = &r;
        std::string sig = python_signature(*row), doc = help_text(*row);
        cls.attr("generate_resultsdetails_dom") = kiv::py::function(
            [](nb::handle self, nb::handle) { return self.attr("_kivreport").attr("generate_dom")(); }, nb::is_method(),
            nb::arg("pid").none(), nb::sig(sig.c_str()), doc.c_str());
    }
    {
        nb::dict ns;
        ns["Strict"] = 1;
        ns["Lenient"] = 0;
        ns["__qualname__"] = "KivRunner.Mode";
        ns["__module__"] = "tavrin.kivreport.kivrunner";
        cls.attr("Mode") = nb::module_::import_("builtins").attr("type")("Mode", nb::make_tuple(), ns);
    }

    make_orphan_free_server(m);

    kiv::py::def(
        m, "main", [](nb::object argv) { return program_main(argv); }, "argv"_a.none() = nb::none(),
        "Program mode: serves one report server in the foreground (-p PORT -d LOGSDIR -f LOGFILENAME [-v]).");
}
