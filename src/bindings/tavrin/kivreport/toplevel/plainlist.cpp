// tavrin.kivreport.toplevel.plainlist: values written as sibling elements of one tag.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "element/toplevel.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

NB_MODULE(plainlist, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    auto cls = py::bind_element<PlainList, Element>(m, "PlainList", "A list of texts written as sibling elements.");
    cls.def("__init__", [](nb::handle self, nb::handle tag, nb::kwargs) {
           py::construct_element<PlainList>(self, py::py_to_field(tag));
       }, "tag"_a.none(), "kwargs"_a)
        .def("__len__", [](PlainList &l) { return l.size(); })
        .def("append", [](PlainList &l, nb::handle x) { l.append(py::py_to_field(x)); }, "object"_a.none())
        .def("extend", [](PlainList &l, nb::handle xs) {
            std::vector<Value> add;
            for (nb::handle x : xs) add.push_back(py::py_to_field(x));
            List &items = l.items();
            for (auto &x : add) items.items.push_back(std::move(x));
        }, "object"_a);
}
