// Renders the log view's templates with Jinja2: a package loader on the template folder, an
// environment that escapes every value, and the page streamed piece by piece to the core's writer,
// so a large page is never held whole. The one text marked safe is a section's log slice, which
// the core has already escaped exactly as the markup library would; it is read only when the
// template reads it, so one slice at a time is held. The template itself gets a short placeholder
// for a slice (markup of a form no escaped text can take), which the page writer replaces with the
// slice's bytes: the largest texts of the page never become Python objects, so they are not decoded
// and copied by the interpreter three times over on their way to the file.
#include "common/template_renderer.h"
#include "common/release.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/common.h"
#include "common/convert.h"
#include "common/texts.h"
#include "errors/errors.h"
#include "logview/logview.h"
#include "value/recursion.h"

namespace kiv::py {

namespace {

namespace nb = nanobind;

/// A Python error as the core's error of the same class (builtins by their bare name), so that a
/// remote caller gets a fault that names it and a Python caller the builtin class again.
[[noreturn]] void rethrow_as_core(nb::python_error &e) {
    before_going_on();
    nb::handle type = e.type();
    std::string module = nb::cast<std::string>(nb::getattr(type, "__module__", nb::str("builtins")));
    std::string name = nb::cast<std::string>(nb::getattr(type, "__qualname__", nb::str("Exception")));
    std::string message = nb::cast<std::string>(nb::str(e.value()));
    throw RemoteError(module == "builtins" ? name : module + "." + name, message);
}

/// A section's log entry as the template reads it: a read-only mapping of "data" (the slice's
/// escaped text as markup), "height" and "note", also readable as attributes. The slice is read on
/// the first read of any of them.
struct LogEntryView {
    std::shared_ptr<logview::PageLogs> logs;
    size_t slot;
    const logview::LogEntry &entry() const { return logs->entry(slot); }
};

constexpr const char *kLogEntryKeys[] = {"data", "height", "note"};

nb::object markup(const std::string &escaped) {
    return nb::module_::import_("markupsafe").attr("Markup")(nb::str(escaped.data(), escaped.size()));
}

nb::object log_item(const LogEntryView &e, std::string_view key) {
    const logview::LogEntry &entry = e.entry();
    if (key == "data") return markup(entry.html);
    if (key == "height") return nb::int_(entry.height);
    if (key == "note") return nb::str(entry.note.data(), entry.note.size());
    throw nb::key_error(std::string(key).c_str());
}

nb::dict log_dict(const LogEntryView &e) {
    nb::dict d;
    for (const char *key : kLogEntryKeys) d[key] = log_item(e, key);
    return d;
}

/// The page's values as Python objects for the template. The page shares its lists and dictionaries
/// with the tree (a test's run time, a result's value), so they are read and never changed. Making a
/// Python object may run Python code (a class loaded on first use, an import hook, a finaliser) that
/// changes or drops what is being read: each container is held while it is read, sized and indexed
/// again at each item, and each item copied before it converts. A list or dictionary met again gives
/// the one Python object again, so one that holds itself reads as the interpreter's own would. The
/// log slices that the page's entries read go to `logs`.
class PageReader {
public:
    explicit PageReader(std::shared_ptr<logview::PageLogs> &logs) : logs_(logs) {}

    nb::object read(Value v) {
        if (v.kind() == Kind::Foreign)
            if (const auto *slot = dynamic_cast<const logview::LogSlot *>(&v.as_foreign())) {
                logs_ = slot->logs;
                return nb::cast(LogEntryView{slot->logs, slot->slot});
            }
        if (!v.is_list() && !v.is_dict()) return from_value(std::move(v));
        const Object *key = v.is_list() ? static_cast<const Object *>(&v.as_list()) : &v.as_dict();
        if (auto found = seen_.find(key); found != seen_.end()) return found->second.second;
        RecursionGuard guard(" while reading the log view's page");
        if (v.is_dict()) {
            const Dict &src = v.as_dict();
            nb::dict out;
            seen_.emplace(key, std::make_pair(v, out));
            for (size_t i = 0; i < src.items.size(); ++i) {
                std::string name(src.items[i].first);
                Value item = src.items[i].second;
                nb::object converted = read(std::move(item));
                out[nb::str(name.data(), name.size())] = converted;
            }
            return out;
        }
        const List &src = v.as_list();
        nb::list out;
        // A tuple is made once its items are: it can only hold itself through a list, which ends the cycle.
        if (!src.is_tuple) seen_.emplace(key, std::make_pair(v, out));
        for (size_t i = 0; i < src.items.size(); ++i) {
            Value item = src.items[i];
            out.append(read(std::move(item)));
        }
        if (!src.is_tuple) return out;
        nb::object tuple = nb::steal(PyList_AsTuple(out.ptr()));
        if (!tuple.is_valid()) throw nb::python_error();
        seen_.emplace(key, std::make_pair(v, tuple));
        return tuple;
    }

private:
    std::shared_ptr<logview::PageLogs> &logs_;
    /// Each container read so far, held (so that its address names it for the whole read), with its
    /// Python object.
    std::unordered_map<const Object *, std::pair<Value, nb::object>> seen_;
};

/// The placeholders of one page's log slices: "<\0" (which escaped text never holds, as it holds no
/// "<"), a mark drawn for the page, the slot's number and "\0>".
class SlicePlaceholders {
public:
    SlicePlaceholders() {
        uint64_t drawn;
        try {
            std::random_device rd;
            drawn = (uint64_t(rd()) << 32) | rd();
        } catch (const std::exception &) {  // no source of randomness: the mark only needs to vary
            drawn = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        prefix_ = "<";
        prefix_ += '\0';
        prefix_ += "log-slice-" + std::to_string(drawn) + ":";
    }
    nb::object markup_for(size_t slot) const {
        std::string text = prefix_ + std::to_string(slot);
        text += '\0';
        text += '>';
        return markup(text);
    }
    /// Writes `piece`, each placeholder of a slot of `logs` in it as the slot's escaped text.
    void write(std::string_view piece, logview::PageLogs *logs, const logview::PageWriter &out) const {
        for (;;) {
            size_t at = logs ? piece.find(prefix_) : std::string_view::npos;
            if (at == std::string_view::npos) break;
            size_t digits = at + prefix_.size(), end = digits;
            size_t slot = 0;
            while (end < piece.size() && end - digits < 19 && piece[end] >= '0' && piece[end] <= '9')
                slot = slot * 10 + size_t(piece[end++] - '0');
            if (end == digits || piece.substr(end, 2) != std::string_view("\0>", 2) || slot >= logs->size()) {
                out(piece.substr(0, digits));  // not a placeholder after all: its text as it is
                piece.remove_prefix(digits);
                continue;
            }
            if (at) out(piece.substr(0, at));
            if (const std::string &html = logs->entry(slot).html; !html.empty()) out(html);
            piece.remove_prefix(end + 2);
        }
        if (!piece.empty()) out(piece);
    }

private:
    std::string prefix_;
};

/// Sets `env.<name>`, the environment's reader of `obj.attr` or `obj[item]`, to one that gives
/// the placeholder for a log entry's "data" and reads everything else as before.
void read_data_as_placeholder(nb::object env, const char *name, const SlicePlaceholders &marks) {
    nb::object before = env.attr(name);
    env.attr(name) = kiv::py::function([before, marks](nb::handle obj, nb::handle key) -> nb::object {
        if (nb::isinstance<LogEntryView>(obj) && PyUnicode_Check(key.ptr()) && nb::str(key).equal(nb::str("data")))
            return marks.markup_for(nb::cast<const LogEntryView &>(obj).slot);
        return before(obj, key);
    });
}

class JinjaRenderer final : public logview::TemplateRenderer {
public:
    void render(std::string_view package, std::string_view folder, std::string_view name, Value vars,
                const logview::PageWriter &write) override {
        nb::gil_scoped_acquire gil;
        // The page makes many short-lived objects and no garbage worth a collection, while every
        // collection it set off would walk the whole element tree: collecting waits for the end.
        struct NoCollection {
            int was = PyGC_Disable();
            ~NoCollection() {
                if (was) PyGC_Enable();
            }
        } no_collection;
        try {
            nb::module_ jinja2 = nb::module_::import_("jinja2");
            nb::object loader = jinja2.attr("PackageLoader")(nb::str(package.data(), package.size()),
                                                             nb::str(folder.data(), folder.size()));
            nb::object env = jinja2.attr("Environment")(nb::arg("loader") = loader, nb::arg("autoescape") = true);
            SlicePlaceholders marks;
            // Instance attributes, dropped again below: they refer to the environment, which
            // refers to them.
            read_data_as_placeholder(env, "getattr", marks);
            read_data_as_placeholder(env, "getitem", marks);
            struct Restore {
                nb::object env;
                ~Restore() {
                    PyObject_DelAttrString(env.ptr(), "getattr");
                    PyObject_DelAttrString(env.ptr(), "getitem");
                    try {
                        drop_error();
                    } catch (...) {
                        defer_interrupt();
                    }
                }
            } restore{env};
            nb::object tmpl = env.attr("get_template")(nb::str(name.data(), name.size()));
            std::shared_ptr<logview::PageLogs> logs;
            nb::object page = PageReader(logs).read(std::move(vars));  // the Python copy is what the template reads
            nb::object pieces = tmpl.attr("generate")(**nb::cast<nb::dict>(page));
            for (nb::handle piece : pieces) {
                Py_ssize_t n = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(piece.ptr(), &n);
                if (utf8) {
                    marks.write(std::string_view(utf8, size_t(n)), logs.get(), write);
                    continue;
                }
                // A lone surrogate cannot be UTF-8; it is written as U+FFFD like every bad character.
                drop_error();
                write(text(piece));
            }
        } catch (nb::python_error &e) {
            rethrow_as_core(e);
        }
    }
};

JinjaRenderer g_renderer;

}  // namespace

void install_template_renderer(nb::module_ &scope) {
    nb::module_::import_("jinja2");
    if (!nb::type<LogEntryView>().is_valid()) {
        py::class_<LogEntryView> cls(scope, "_LogEntry",
                                     "A section's log entry on the log view's page: \"data\" (the slice as "
                                     "escaped markup), \"height\" and \"note\", as keys or attributes.");
        cls.def_prop_ro("data", [](const LogEntryView &e) { return log_item(e, "data"); })
            .def_prop_ro("height", [](const LogEntryView &e) { return log_item(e, "height"); })
            .def_prop_ro("note", [](const LogEntryView &e) { return log_item(e, "note"); })
            .def("__getitem__", [](const LogEntryView &e, const std::string &key) { return log_item(e, key); })
            .def("__iter__", [](const LogEntryView &) { return nb::iter(nb::make_tuple("data", "height", "note")); })
            .def("__len__", [](const LogEntryView &) { return std::size(kLogEntryKeys); })
            .def("__contains__",
                 [](const LogEntryView &, nb::handle key) {
                     for (const char *k : kLogEntryKeys)
                         if (key.equal(nb::str(k))) return true;
                     return false;
                 })
            .def("keys", [](const LogEntryView &) { return nb::make_tuple("data", "height", "note"); })
            .def("__eq__", [](const LogEntryView &e, nb::handle other) { return log_dict(e).equal(other); })
            .def("__repr__", [](const LogEntryView &e) { return nb::repr(log_dict(e)); });
        nb::module_::import_("collections.abc").attr("Mapping").attr("register")(cls);
    }
    logview::set_template_renderer(&g_renderer);
}

}  // namespace kiv::py
