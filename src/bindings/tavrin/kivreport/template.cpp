// tavrin.kivreport.template: the smallest element class.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"

namespace nb = nanobind;
using namespace kiv;

namespace {

class SampleClass : public Element {
public:
    static const ClassInfo &class_info() {
        static const ClassInfo *info = make_class_info("SampleClass", "tavrin.kivreport.template", &Element::class_info());
        return *info;
    }
    explicit SampleClass(const ClassInfo *info = &class_info()) : Element(info) { set(sym::tag, Value("sometag")); }
};

}  // namespace

NB_MODULE(template, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    py::bind_element<SampleClass, Element>(m, "SampleClass", "The smallest element class.")
        .def("some_method", [](SampleClass &) {});
}
