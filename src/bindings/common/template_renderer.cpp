// Renders the log view's templates with Jinja2: a package loader on the template folder, an
// environment that escapes every value, and the page streamed piece by piece to the core's writer,
// so a large page is never held whole. The one text marked safe is a section's log slice, which
// the core has already escaped exactly as the markup library would; it is read only when the
// template reads it, so one slice at a time is held.
#include "common/template_renderer.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <iterator>
#include <memory>

#include "common/common.h"
#include "common/convert.h"
#include "common/texts.h"
#include "errors/errors.h"
#include "logview/logview.h"

namespace kiv::py {

namespace {

namespace nb = nanobind;

/// A Python error as the core's error of the same class (builtins by their bare name), so that a
/// remote caller gets a fault that names it and a Python caller the builtin class again.
[[noreturn]] void rethrow_as_core(nb::python_error &e) {
    keep_interrupt(e);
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

/// Converts the page's values to Python, dropping each core value once its Python copy exists.
nb::object take(Value &v) {
    nb::object out;
    if (v.kind() == Kind::Foreign && dynamic_cast<const logview::LogSlot *>(&v.as_foreign())) {
        const auto &slot = static_cast<const logview::LogSlot &>(v.as_foreign());
        out = nb::cast(LogEntryView{slot.logs, slot.slot});
    } else if (v.is_dict()) {
        Dict &src = v.as_dict();
        nb::dict d;
        for (const auto &item : src.items) {
            Value *value = src.find(item.first);
            d[nb::str(item.first.data(), item.first.size())] = take(*value);
        }
        out = std::move(d);
    } else if (v.is_list() && !v.as_list().is_tuple) {
        nb::list l;
        for (Value &item : v.as_list().items) l.append(take(item));
        out = std::move(l);
    } else {
        out = from_value(v);
    }
    v = Value();
    return out;
}

class JinjaRenderer final : public logview::TemplateRenderer {
public:
    void render(std::string_view package, std::string_view folder, std::string_view name, Value vars,
                const logview::PageWriter &write) override {
        nb::gil_scoped_acquire gil;
        try {
            nb::module_ jinja2 = nb::module_::import_("jinja2");
            nb::object loader = jinja2.attr("PackageLoader")(nb::str(package.data(), package.size()),
                                                             nb::str(folder.data(), folder.size()));
            nb::object env = jinja2.attr("Environment")(nb::arg("loader") = loader, nb::arg("autoescape") = true);
            nb::object tmpl = env.attr("get_template")(nb::str(name.data(), name.size()));
            nb::object page = take(vars);  // the Python copy is what the template reads
            nb::object pieces = tmpl.attr("generate")(**nb::cast<nb::dict>(page));
            for (nb::handle piece : pieces) {
                Py_ssize_t n = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(piece.ptr(), &n);
                if (utf8) {
                    write(std::string_view(utf8, size_t(n)));
                    continue;
                }
                // A lone surrogate cannot be UTF-8; it is written as U+FFFD like every bad character.
                PyErr_Clear();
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
        nb::class_<LogEntryView> cls(scope, "_LogEntry",
                                     "A section's log entry on the log view's page: \"data\" (the slice as "
                                     "escaped markup), \"height\" and \"note\", as keys or attributes.");
        cls.def_prop_ro("data", [](const LogEntryView &e) { return log_item(e, "data"); })
            .def_prop_ro("height", [](const LogEntryView &e) { return log_item(e, "height"); })
            .def_prop_ro("note", [](const LogEntryView &e) { return log_item(e, "note"); })
            .def("__getitem__", [](const LogEntryView &e, const std::string &key) { return log_item(e, key); })
            .def("__iter__", [](const LogEntryView &) { return nb::iter(nb::make_tuple("data", "height", "note")); })
            .def("__len__", [](const LogEntryView &) { return std::size(kLogEntryKeys); })
            .def("__contains__", [](const LogEntryView &, nb::handle key) {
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
