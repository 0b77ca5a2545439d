// The test-management port over the package tavrin.halvren.vanta: record classes from the package,
// the write and upload functions from its utils module. The package's errors come back to the core
// as RemoteError, so that the core can log or answer them without holding Python objects.
#include "common/vanta_port.h"

#include <nanobind/stl/string.h>

#include <string>

#include "common/common.h"
#include "common/convert.h"
#include "common/release.h"
#include "errors/errors.h"
#include "os/temp_files.h"
#include "server/vanta.h"

namespace kiv::py {

namespace {

using namespace nb::literals;
using kiv::server::VantaRecord;

/// The error's class as the core names it: a builtin by its name, any other by its dotted path.
std::string type_path(nb::handle type) {
    std::string module = nb::cast<std::string>(nb::str(nb::getattr(type, "__module__", nb::str("builtins"))));
    std::string name = nb::cast<std::string>(nb::str(nb::getattr(type, "__qualname__", nb::str("Exception"))));
    return module == "builtins" ? name : module + "." + name;
}

/// Runs `fn` with the interpreter lock; an error it raises leaves as RemoteError, so that a remote
/// caller's fault and the task log's line are one line of its class and text, as on every other
/// path. An interrupt leaves as the interrupt: no failure path of the upload answers it.
template <class F> auto guarded(F &&fn) {
    nb::gil_scoped_acquire gil;
    try {
        return fn();
    } catch (nb::python_error &e) {
        before_going_on();
        std::string path = type_path(e.type());
        std::string text = nb::cast<std::string>(nb::str(e.value()));
        throw RemoteError(path, text);
    }
}

/// What the package's writer makes its temporary file with: `make(folder, prefix, suffix)` gives
/// (descriptor, path) as `tempfile.mkstemp` does, and `forget(path)` says that the file is renamed
/// or removed. The file is then one of the core's own, which a signal that ends the process removes.
nb::object temp_files() {
    nb::object make = py::function(
        [](const std::string &folder, const std::string &prefix, const std::string &suffix) {
            std::string path = folder + "/" + prefix + "XXXXXX" + suffix;
            int fd = make_temp_file(path, int(suffix.size()));
            if (fd < 0) {
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, folder.c_str());
                throw nb::python_error();
            }
            return nb::make_tuple(fd, path);
        },
        nb::arg("folder"), nb::arg("prefix"), nb::arg("suffix"));
    nb::object forget = py::function([](const std::string &path) { forget_temp_file(path); }, nb::arg("path"));
    return nb::module_::import_("types").attr("SimpleNamespace")("make"_a = make, "forget"_a = forget);
}

nb::dict keywords(const Dict &fields) {
    Ref<Dict> d(new Dict(fields));
    return nb::cast<nb::dict>(from_value(Value(d)));
}

class PyVantaPort final : public server::VantaPort {
public:
    Value make_record(VantaRecord kind, const Dict &fields) override {
        return guarded([&] {
            const char *name = kind == VantaRecord::Global   ? "GlobalRecord"
                               : kind == VantaRecord::Result ? "ResultRecord"
                                                             : "SummaryRecord";
            nb::object cls = nb::module_::import_("tavrin.halvren.vanta").attr(name);
            return to_value(cls(**keywords(fields)));
        });
    }
    void write_file(const std::string &logsdir, const std::string &prefix, const Value &global, const Value &results,
                    const Value &summary) override {
        guarded([&] {
            nb::object write = nb::module_::import_("tavrin.halvren.vanta.utils").attr("write_vanta_file");
            write(logsdir, prefix, from_value(global), from_value(results), from_value(summary),
                  "temp_files"_a = temp_files());
            return 0;
        });
    }
    void call_importer(const std::vector<Value> &args, const Dict &extra) override {
        guarded([&] {
            nb::object call = nb::module_::import_("tavrin.halvren.vanta.utils").attr("call_importer");
            nb::list pos;
            for (const Value &a : args) pos.append(from_value(a));
            call(*nb::tuple(pos), **keywords(extra));
            return 0;
        });
    }
};

}  // namespace

void install_vanta_port() {
    static PyVantaPort port;
    server::set_vanta_port(&port);
}

}  // namespace kiv::py
