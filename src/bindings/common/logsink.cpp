#include "common/logsink.h"

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/release.h"

namespace kiv::py {

namespace {

/// Lets the name tables be searched with the record's logger name as it comes, with no key copy.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V> using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct LoggerEntry {
    nb::object logger;
    nb::object cache;  // the logger's own `_cache` dict of isEnabledFor answers, cleared by logging
};

NameMap<LoggerEntry> &loggers() {
    static auto *m = new NameMap<LoggerEntry>();  // never destroyed: emptied at exit instead
    return *m;
}

/// Set once the interpreter runs its exit functions. From then on nothing of the logging tree is
/// kept: the caches are emptied while the interpreter can still free what they held (a handler
/// reaching the main module would otherwise keep its objects alive past the end, reported as
/// leaks), and records take the interpreter's road, looked up afresh.
bool g_exiting = false;

LoggerEntry entry(std::string_view name) {
    auto &m = loggers();
    auto it = m.find(name);
    if (it != m.end()) return it->second;
    nb::object lg = nb::module_::import_("logging").attr("getLogger")(nb::str(name.data(), name.size()));
    nb::object cache = nb::getattr(lg, "_cache", nb::none());
    if (!cache.is_none() && !PyDict_Check(cache.ptr())) cache = nb::none();
    LoggerEntry e{lg, cache};
    if (!g_exiting) m.emplace(std::string(name), e);
    return e;
}

nb::object *g_task_log_handler_type = nullptr;

nb::handle task_log_handler_type() {
    static bool tried = false;
    if (!tried && !g_exiting) {
        try {
            g_task_log_handler_type = new nb::object(nb::module_::import_("tavrin.log").attr("TaskLogHandler"));
        } catch (nb::python_error &) {
            // An interrupt leaves the class to be looked for again; with no task-log handler class,
            // every record takes the interpreter's road.
            before_going_on();
        }
        tried = true;
    }
    return g_task_log_handler_type ? g_task_log_handler_type->ptr() : nullptr;
}

}  // namespace

nb::object python_logger(std::string_view name) { return entry(name).logger; }

bool python_logger_enabled(std::string_view name, log::Level level) {
    LoggerEntry e = entry(name);
    nb::object disabled = nb::getattr(e.logger, "disabled", nb::bool_(false));
    if (PyObject_IsTrue(disabled.ptr()) == 1) return false;
    if (!e.cache.is_none()) {
        nb::int_ key{int(level)};
        PyObject *hit = PyDict_GetItemWithError(e.cache.ptr(), key.ptr());
        if (hit) return hit == Py_True;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return nb::bool_(e.logger.attr("isEnabledFor")(int(level))).operator bool();
}

namespace {

PyObject *interned(const char *text) { return PyUnicode_InternFromString(text); }  // kept for the process

/// Attribute names read on the way to a route, interned once.
struct Names {
    PyObject *filters = interned("filters"), *handlers = interned("handlers"), *level = interned("level"),
             *propagate = interned("propagate"), *parent = interned("parent"), *writer = interned("_writer"),
             *formatter = interned("formatter"), *default_formatter = interned("_default_formatter");
};
const Names &names() {
    static const Names *n = new Names();
    return *n;
}

/// The reads of the logging tree that decide a route, kept so that the route can be checked later:
/// it stands while every read gives the same object again, every list read holds the same items,
/// and every object read has the same type. So a handler added, removed or closed, a level, a
/// formatter, a filter or `propagate` changed, a logger re-parented: each makes the route be
/// worked out again, however it was done (a method of the logging module or a plain assignment).
class RouteInputs {
public:
    nb::object attr(nb::handle obj, PyObject *name) {
        nb::object v = nb::steal(PyObject_GetAttr(obj.ptr(), name));
        if (!v.is_valid()) throw nb::python_error();
        reads_.push_back({nb::borrow(obj), name, v});
        return v;
    }
    /// A list read through `attr`, whose items decide the route too.
    nb::handle list(nb::handle obj, PyObject *name) {
        nb::object l = attr(obj, name);
        if (!PyList_Check(l.ptr())) return l;  // unusual, but then only its identity is kept
        std::vector<nb::object> items;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i)
            items.push_back(nb::borrow(PyList_GET_ITEM(l.ptr(), i)));
        lists_.push_back({l, std::move(items)});
        return l;
    }
    void type_of(nb::handle obj) { types_.push_back({nb::borrow(obj), nb::borrow((PyObject *)Py_TYPE(obj.ptr()))}); }

    bool unchanged() const {
        for (const Read &r : reads_) {
            PyObject *v = PyObject_GetAttr(r.obj.ptr(), r.name);
            if (!v) {
                drop_error();
                return false;
            }
            bool same = v == r.value.ptr();
            Py_DECREF(v);
            if (!same) return false;
        }
        for (const List &l : lists_) {
            if (PyList_GET_SIZE(l.list.ptr()) != Py_ssize_t(l.items.size())) return false;
            for (size_t i = 0; i < l.items.size(); ++i)
                if (PyList_GET_ITEM(l.list.ptr(), Py_ssize_t(i)) != l.items[i].ptr()) return false;
        }
        for (const auto &[obj, type] : types_)
            if ((PyObject *)Py_TYPE(obj.ptr()) != type.ptr()) return false;
        return true;
    }
    void clear() {
        reads_.clear();
        lists_.clear();
        types_.clear();
    }

private:
    struct Read {
        nb::object obj;
        PyObject *name;
        nb::object value;  // held, so no other object can take its address while the route stands
    };
    struct List {
        nb::object list;
        std::vector<nb::object> items;
    };
    std::vector<Read> reads_;
    std::vector<List> lists_;
    std::vector<std::pair<nb::object, nb::object>> types_;
};

bool route_of(std::string_view name, log::Level level, std::vector<log::TaskLogWriter *> &out, RouteInputs &in) {
    nb::handle tlh = task_log_handler_type();
    if (!tlh) return false;
    const Names &n = names();
    nb::object node = entry(name).logger;
    bool any = false;
    for (int hops = 0; node.is_valid() && !node.is_none() && hops < 64; ++hops) {
        if (PyObject_IsTrue(in.list(node, n.filters).ptr())) return false;
        nb::object handlers = nb::borrow(in.list(node, n.handlers));
        for (nb::handle h : handlers) {
            int lvl = nb::cast<int>(in.attr(h, n.level));
            if (int(level) < lvl) continue;
            in.type_of(h);
            if (!PyObject_IsInstance(h.ptr(), tlh.ptr())) return false;
            // A handler whose formatter or filters were changed writes through Python.
            in.attr(h, n.formatter);
            in.attr(h, n.default_formatter);
            in.list(h, n.filters);
            nb::object writer = in.attr(h, n.writer);
            if (!PyObject_IsTrue(h.attr("_fast_ok")().ptr())) return false;
            log::TaskLogWriter *w = nullptr;
            if (!nb::try_cast<log::TaskLogWriter *>(writer, w) || !w) return false;
            out.push_back(w);
            any = true;
        }
        if (!PyObject_IsTrue(in.attr(node, n.propagate).ptr())) break;
        node = in.attr(node, n.parent);
    }
    return any;
}

/// The route of records of one logger at one level, kept across records and requests while the
/// logging tree it was worked out from is unchanged.
struct CachedRoute {
    bool known = false;
    bool native = false;
    bool enabled = false;
    uint64_t checked = 0;  // batch in which the inputs were last found unchanged (0: none)
    uint64_t enabled_checked = 0;  // batch of the `enabled` answer
    std::vector<log::TaskLogWriter *> writers;
    RouteInputs inputs;
};

int level_slot(log::Level level) {
    int i = int(level) / 10 - 1;
    return i < 0 ? 0 : i > 4 ? 4 : i;
}

NameMap<std::array<CachedRoute, 5>> *g_routes = new NameMap<std::array<CachedRoute, 5>>();  // outlives teardown

/// The task-log writers of a record when it may take the fast road, else null. Within one batch
/// (one request of the server) a route is checked once; outside batches, at every record, since
/// the interpreter may change the logging tree between any two of them.
CachedRoute &route_entry(std::string_view name, log::Level level) {
    auto it = g_routes->find(name);
    if (it == g_routes->end()) it = g_routes->emplace(std::string(name), std::array<CachedRoute, 5>{}).first;
    return it->second[size_t(level_slot(level))];
}

const std::vector<log::TaskLogWriter *> *cached_task_log_route(std::string_view name, log::Level level) {
    if (g_exiting) return nullptr;
    CachedRoute &c = route_entry(name, level);
    uint64_t epoch = log::batch_epoch();
    if (c.known && epoch != 0 && c.checked == epoch) return c.native ? &c.writers : nullptr;
    if (!c.known || !c.inputs.unchanged()) {
        c.known = false;
        c.writers.clear();
        c.inputs.clear();
        c.native = route_of(name, level, c.writers, c.inputs);
        c.known = true;
    }
    c.checked = epoch;
    return c.native ? &c.writers : nullptr;
}

}  // namespace

bool task_log_route(std::string_view name, log::Level level, std::vector<log::TaskLogWriter *> &out) {
    RouteInputs scratch;
    return route_of(name, level, out, scratch);
}

void forget_task_log_routes() { g_routes->clear(); }

void emit_record(std::string_view name, log::Level level, nb::handle fmt, nb::handle arg, std::string_view formatted) {
    if (const auto *writers = cached_task_log_route(name, level)) {
        std::string line;
        log::format_task_line(line, name, level, formatted);
        for (log::TaskLogWriter *w : *writers) w->write(line);
        return;
    }
    nb::object lg = entry(name).logger;
    // A record of the core that takes the interpreter's road is redacted as the task log's writer
    // would: its other handlers get no more of a request's secrets than the task log does.
    std::string hidden;
    nb::object hidden_arg;
    if (!fmt.is_valid()) {
        if (log::append_task_text(hidden, formatted)) formatted = hidden;
    } else if (arg.is_valid() && PyUnicode_Check(arg.ptr())) {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(arg.ptr(), &n);
        if (!utf8) drop_error();  // a lone surrogate: the task log's writer still redacts what it writes
        else if (log::append_task_text(hidden, std::string_view(utf8, size_t(n)))) {
            hidden_arg = nb::str(hidden.data(), hidden.size());
            arg = hidden_arg;
        }
    }
    // The Python text is made only here: records that the core writes itself never need it.
    if (!fmt.is_valid()) lg.attr("log")(int(level), nb::str(formatted.data(), formatted.size()));
    else if (arg.is_valid()) lg.attr("log")(int(level), fmt, arg);
    else lg.attr("log")(int(level), fmt);
}

namespace {

class PySink final : public log::Sink {
public:
    bool enabled(std::string_view name, log::Level level) override {
        nb::gil_scoped_acquire gil;
        try {
            // Within one request of the server the answer cannot change: asked once per batch.
            uint64_t epoch = log::batch_epoch();
            if (!epoch || g_exiting) return python_logger_enabled(name, level);
            CachedRoute &c = route_entry(name, level);
            if (c.enabled_checked != epoch) {
                c.enabled = python_logger_enabled(name, level);
                c.enabled_checked = epoch;
            }
            return c.enabled;
        } catch (nb::python_error &e) {
            // A log line never fails its caller: an interrupt that lands in it is kept for the serve
            // loop or comes again at the interpreter's next check.
            if (!defer_interrupt()) e.discard_as_unraisable("kivreport log sink");
            return false;
        } catch (const Interrupt &) {
            defer_interrupt();
            return false;
        }
    }
    void emit(std::string_view name, log::Level level, std::string_view message) override {
        nb::gil_scoped_acquire gil;
        try {
            emit_record(name, level, nb::handle(), nb::handle(), message);
        } catch (nb::python_error &e) {
            // A log line never fails its caller: an interrupt that lands in it is kept for the serve
            // loop or comes again at the interpreter's next check.
            if (!defer_interrupt()) e.discard_as_unraisable("kivreport log sink");
        } catch (const Interrupt &) {
            defer_interrupt();
        }
    }
};

}  // namespace

void install_log_sink() {
    static PySink *sink = nullptr;
    if (sink) return;
    sink = new PySink();
    log::set_sink(sink);
    // Cached routes and loggers hold logging objects and task-log writers: they are let go while
    // the interpreter can still free them, and nothing is cached after.
    nb::module_::import_("atexit").attr("register")(kiv::py::function([] {
        g_exiting = true;
        forget_task_log_routes();
        loggers().clear();
        delete std::exchange(g_task_log_handler_type, nullptr);
    }));
}

}  // namespace kiv::py
