// tavrin.kivreport._package: the package-level containers and utilities that are native, handed on
// by the package's __init__ files where they belong.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/common.h"
#include "client/connection.h"
#include "common/convert.h"
#include "common/texts.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(_package, m) {
    kiv::py::init_common();
    // Text forms through the core, so they can be compared with the interpreter's own.
    m.def("_value_str", [](nb::handle v) { return kiv::py::to_value(v).str(); }, "value"_a.none());
    m.def(
        "get_ppid", [](nb::handle pid) { return kiv::client::parent_pid(std::stol(kiv::py::text(pid))); }, "pid"_a,
        "The parent process id of `pid` (an integer or decimal text), as decimal text.");
    m.def("_value_repr", [](nb::handle v) { return kiv::py::to_value(v).repr(); }, "value"_a.none());
}
