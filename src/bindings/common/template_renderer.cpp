// Renders the log view's templates with Jinja2: a package loader on the template folder, an
// environment that escapes every value (nothing a client sent is ever marked safe), and the page
// streamed piece by piece to the core's writer, so a large page is never held whole.
#include "common/template_renderer.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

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

/// Converts the page's values to Python, dropping each core value once its Python copy exists, so
/// that the page's log text is held twice only one slice at a time.
nb::object take(Value &v) {
    nb::object out;
    if (v.is_dict()) {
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

void install_template_renderer() {
    nb::module_::import_("jinja2");
    logview::set_template_renderer(&g_renderer);
}

}  // namespace kiv::py
