// tavrin.kivreport.toplevel.plainlist: values written as sibling elements of one tag.
#include <nanobind/nanobind.h>

#include "common/element_binding.h"
#include "elements/toplevel/plainlist.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

NB_MODULE(plainlist, m) {
    py::init_common();
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    // `extend` takes any Python iterable, so it is bound here rather than declared in the core.
    py::bind<PlainList>(m).def(
        "extend",
        [](PlainList &l, nb::handle xs) {
            std::vector<Value> add;
            for (nb::handle x : xs) add.push_back(py::py_to_field(x));
            List &items = l.items();
            for (auto &x : add) items.items.push_back(std::move(x));
        },
        "object"_a, "Adds every value of the iterable, in its order, at the end.");
}
