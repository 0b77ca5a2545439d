// tavrin.kivreport.toplevel.kivreport_top: the report root of the detailed results.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/element_binding.h"
#include "elements/toplevel/kivreport_top.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

NB_MODULE(kivreport_top, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    // The root builds and keeps an element tree of the interpreter's own: Python-only operations.
    py::bind<KivReport>(m)
        .def("generate_dom",
             [](KivReport &r) {
                 // A failed build leaves the kept tree as it was.
                 py::EtSink sink{nb::none()};
                 py::DirectCall direct(&r, "generate_dom");
                 r.generate_dom(sink);
                 nb::object root = sink.first_started();
                 r.set(sym::dom_root, py::py_to_field(root));
                 return root;
             })
        .def("get_dom", [](KivReport &r) { return py::field_to_py(r.get(sym::dom_root)); })
        .def(
            "_pretty_xml", [](KivReport &r) { return r.pretty_xml(); },
            "The detailed results as pretty-printed text, written straight from the tree.")
        .def(
            "_write_pretty", [](KivReport &r, const std::string &path) { r.write_pretty(path); }, "path"_a,
            "Writes the detailed results to `path`, replacing it only once complete.");
}
