#include "common/logsink.h"

#include <functional>
#include <string>
#include <unordered_map>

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
    static auto *m = new NameMap<LoggerEntry>();  // outlives interpreter teardown
    return *m;
}

LoggerEntry &entry(std::string_view name) {
    auto &m = loggers();
    auto it = m.find(name);
    if (it != m.end()) return it->second;
    nb::object lg = nb::module_::import_("logging").attr("getLogger")(nb::str(name.data(), name.size()));
    nb::object cache = nb::getattr(lg, "_cache", nb::none());
    if (!cache.is_none() && !PyDict_Check(cache.ptr())) cache = nb::none();
    return m.emplace(std::string(name), LoggerEntry{lg, cache}).first->second;
}

nb::handle task_log_handler_type() {
    static nb::object *type = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            type = new nb::object(nb::module_::import_("tavrin.log").attr("TaskLogHandler"));
        } catch (nb::python_error &) {
            type = nullptr;  // no task-log handler class: every record takes the interpreter's road
        }
    }
    return type ? type->ptr() : nullptr;
}

class PySink final : public log::Sink {
public:
    bool enabled(std::string_view name, log::Level level) override {
        nb::gil_scoped_acquire gil;
        try {
            return python_logger_enabled(name, level);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("kivreport log sink");
            return false;
        }
    }
    void emit(std::string_view name, log::Level level, std::string_view message) override {
        nb::gil_scoped_acquire gil;
        try {
            emit_record(name, level, nb::handle(), nb::handle(), message);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("kivreport log sink");
        }
    }
};

}  // namespace

void install_log_sink() {
    static PySink *sink = nullptr;
    if (sink) return;
    sink = new PySink();
    log::set_sink(sink);
}

nb::handle python_logger(std::string_view name) { return entry(name).logger; }

bool python_logger_enabled(std::string_view name, log::Level level) {
    LoggerEntry &e = entry(name);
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

bool task_log_route(std::string_view name, log::Level level, std::vector<log::TaskLogWriter *> &out) {
    nb::handle tlh = task_log_handler_type();
    if (!tlh) return false;
    nb::handle node = entry(name).logger;
    bool any = false;
    for (int hops = 0; node.is_valid() && !node.is_none() && hops < 64; ++hops) {
        if (PyObject_IsTrue(nb::object(node.attr("filters")).ptr())) return false;
        for (nb::handle h : node.attr("handlers")) {
            int lvl = nb::cast<int>(h.attr("level"));
            if (int(level) < lvl) continue;
            if (!PyObject_IsInstance(h.ptr(), tlh.ptr())) return false;
            // A handler whose formatter or filters were changed writes through Python.
            if (!PyObject_IsTrue(h.attr("_fast_ok")().ptr())) return false;
            log::TaskLogWriter *w = nullptr;
            if (!nb::try_cast<log::TaskLogWriter *>(h.attr("_writer"), w) || !w) return false;
            out.push_back(w);
            any = true;
        }
        if (!PyObject_IsTrue(node.attr("propagate").ptr())) break;
        node = node.attr("parent");
    }
    return any;
}

namespace {

/// The route of the last record of each logger in the current batch: the logging configuration
/// does not change between the lines that one request writes.
struct CachedRoute {
    uint64_t epoch = 0;
    log::Level level{};
    bool native = false;
    std::vector<log::TaskLogWriter *> writers;
};

/// The task-log writers of a record when it may take the fast road, else null. Outside a batch the
/// route is worked out afresh into `scratch`.
const std::vector<log::TaskLogWriter *> *cached_task_log_route(std::string_view name, log::Level level,
                                                                std::vector<log::TaskLogWriter *> &scratch) {
    uint64_t epoch = log::batch_epoch();
    if (epoch == 0) return task_log_route(name, level, scratch) ? &scratch : nullptr;
    static auto *cache = new NameMap<CachedRoute>();  // outlives teardown
    auto it = cache->find(name);
    if (it == cache->end()) it = cache->emplace(std::string(name), CachedRoute{}).first;
    CachedRoute &c = it->second;
    if (c.epoch != epoch || c.level != level) {
        c.writers.clear();
        c.native = task_log_route(name, level, c.writers);
        c.epoch = epoch;
        c.level = level;
    }
    return c.native ? &c.writers : nullptr;
}

}  // namespace

void emit_record(std::string_view name, log::Level level, nb::handle fmt, nb::handle arg, std::string_view formatted) {
    std::vector<log::TaskLogWriter *> scratch;
    if (const auto *writers = cached_task_log_route(name, level, scratch)) {
        std::string line;
        log::format_task_line(line, name, level, formatted);
        for (log::TaskLogWriter *w : *writers) w->write(line);
        return;
    }
    nb::handle lg = entry(name).logger;
    // The Python text is made only here: records that the core writes itself never need it.
    if (!fmt.is_valid()) lg.attr("log")(int(level), nb::str(formatted.data(), formatted.size()));
    else if (arg.is_valid()) lg.attr("log")(int(level), fmt, arg);
    else lg.attr("log")(int(level), fmt);
}

}  // namespace kiv::py
