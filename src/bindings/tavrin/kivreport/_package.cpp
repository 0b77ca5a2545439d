// tavrin.kivreport._package: the package-level containers and utilities that are native, handed on
// by the package's __init__ files where they belong.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <system_error>

#include "common/common.h"
#include "common/convert.h"
#include "common/element_binding.h"
#include "common/texts.h"
#include "common/xmltree.h"
#include "xml/writer.h"
#include "element/containers.h"
#include "element/utils.h"
#include "log/log.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

namespace {

Dict kwargs_dict(const nb::kwargs &kw) {
    Value v = py::py_to_field(kw);
    return v.is_dict() ? v.as_dict() : Dict();
}

nb::object element_or_false(Element *e) { return e ? nb::cast(e) : nb::object(nb::none()); }

std::string text_arg(nb::handle h) { return PyUnicode_Check(h.ptr()) ? py::text(h) : std::string(); }

}  // namespace

NB_MODULE(_package, m) {
    py::init_common();
    // Text forms through the core, so they can be compared with the interpreter's own.
    m.def("_value_str", [](nb::handle v) { return kiv::py::to_value(v).str(); }, "value"_a.none());
    m.def("_value_repr", [](nb::handle v) { return kiv::py::to_value(v).repr(); }, "value"_a.none());

    // --- utilities ------------------------------------------------------------------------------
    m.def("_now", []() { return py::from_value(Value(now())); }, "The current local date-time with microseconds.");
    m.def("_set_time", [](nb::handle t) {
        if (t.is_none()) return set_fixed_time(std::nullopt);
        Value v = py::to_value(t);
        if (v.kind() != Kind::DateTime) throw nb::type_error("expected a datetime or None");
        set_fixed_time(v.as_datetime());
    }, "time"_a.none(), "Fixes the core's clock at `time` (None: the real clock again); for tests.");
    m.def("get_file_size", [](const std::string &path) { return get_file_size(path); }, "path"_a,
          "Size in bytes of the file at `path`; OSError when it cannot be examined.");
    m.def("get_file_name", [](nb::handle path) { return get_file_name(path.is_none() ? "" : py::text(path)); },
          "path"_a.none(), "Name of the file at `path` (the part after the last '/').");
    m.def("format_timedelta", [](nb::handle span) {
        Value v = py::to_value(span);
        if (v.kind() != Kind::TimeSpan) throw nb::type_error("expected a timedelta");
        return format_timedelta(v.as_timespan());
    }, "value"_a, "Text of a time span in the reports.");
    m.def("get_ppid", [](nb::handle pid) {
        std::string text = PyLong_Check(pid.ptr()) && !PyBool_Check(pid.ptr()) ? py::text(pid)
                           : PyUnicode_Check(pid.ptr())                          ? py::text(pid)
                                                                                 : throw nb::type_error("pid must be an integer or decimal text");
        try {
            return get_ppid(text);
        } catch (const std::invalid_argument &e) {
            throw nb::value_error(e.what());
        }
    }, "pid"_a, "Parent process id of `pid`, as decimal text.");

    // --- XML writers, for element trees and element-tree elements --------------------------------
    m.def("_pretty_xml", [](Element &e) {
        xml::Output out;
        xml::PrettyWriter w(out);
        e.generate_dom(w);
        return out.take();
    }, "element"_a, "The pretty-printed document of `element` and its subtree.");
    m.def("_compact_xml", [](Element &e) {
        xml::Output out;
        xml::CompactWriter w(out);
        e.generate_dom(w);
        return out.take();
    }, "element"_a, "The element-tree serialisation of `element` and its subtree.");
    m.def("_pretty_children", [](nb::handle holder) {
        xml::Output out;
        xml::PrettyWriter w(out);
        py::replay_children(holder, w);
        return out.take();
    }, "holder"_a, "The pretty-printed document of the one child of element-tree element `holder`.");

    // --- task log ------------------------------------------------------------------------------
    nb::class_<log::TaskLogWriter>(m, "_TaskLogWriter", "An open task-log file; each write is appended and flushed.")
        .def(nb::init<const std::string &>(), "path"_a)
        .def("write", [](log::TaskLogWriter &w, nb::handle data) { w.write(py::text(data)); }, "data"_a)
        .def("close", &log::TaskLogWriter::close)
        .def_prop_ro("closed", &log::TaskLogWriter::closed)
        .def_prop_ro("path", &log::TaskLogWriter::path);
    m.attr("TASK_LOG_FORMAT") = log::kTaskLogFormat;

    // --- containers -----------------------------------------------------------------------------
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");
    nb::module_::import_("tavrin.kivreport.toplevel.plainlist");

    py::bind_element<LogFile, Element>(m, "LogFile", "Log-file pointer: path and slice of an element's log.");
    py::bind_element<XRef, Element>(m, "XRef", "Cross reference of an init-info record.");
    py::bind_element<Id, Element>(m, "Id", "Identity of a test case or subtest.")
        .def("set_args", [](Id &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); });
    py::bind_element<Script, Element>(m, "Script", "Script record of a test script.");
    py::bind_element<InitInfo, Element>(m, "InitInfo", "Init-info of test cases, subtests and test groups.")
        .def("set_args", [](InitInfo &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); });
    py::bind_element<RunInfo, Element>(m, "RunInfo", "Run-info of sections, test cases and their kin.")
        .def("set_args", [](RunInfo &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); });
    py::bind_element<Brix, Element>(m, "Brix", "Product-family tree of the suite.")
        .def("set_args", [](Brix &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); })
        .def("add_packages", [](Brix &e, nb::handle p) { e.add_packages(py::py_to_field(p)); }, "packages"_a);
    py::bind_element<ReportParams, Element>(m, "Report", "Report switches of the suite.");
    py::bind_element<Params, Element>(m, "Params", "Parameters of the suite.");
    py::bind_element<SuiteInitInfo, Element>(m, "TsInitInfo", "Init-info of the test suite.")
        .def("set_args", [](SuiteInitInfo &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); });
    py::bind_element<VantaRecord, Element>(m, "Vanta", "Test-management record of the suite.")
        .def("set_args", [](VantaRecord &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); });
    py::bind_element<ScriptInitInfo, Element>(m, "TestScriptInitInfo", "Init-info of a test script.")
        .def("__init__", [](nb::handle self, const std::string &logfilepath) {
            py::construct_element<ScriptInitInfo>(self, logfilepath);
        }, "logfilepath"_a = "");
    py::bind_element<TestSuite, Element>(m, "TestSuite", "The run's test suite.")
        .def("set_args", [](TestSuite &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); })
        .def("get_infrahandler", [](TestSuite &e, nb::handle tag, nb::handle name) {
            return element_or_false(e.get_infrahandler(text_arg(tag), text_arg(name)));
        }, "tag"_a.none(), "name"_a.none());
    py::bind_element<TestScript, Element>(m, "TestScript", "A test script run as a job.")
        .def("__init__", [](nb::handle self, const std::string &logfilepath, nb::handle mode) {
            py::construct_element<TestScript>(self, logfilepath, py::logging_mode_from_py(mode));
        }, "logfilepath"_a, "logging_mode"_a.none())
        .def("set_args", [](TestScript &e, nb::kwargs kw) { e.set_args(kwargs_dict(kw)); })
        .def("get_testcase", [](TestScript &e, nb::handle id) { return element_or_false(e.get_testcase(text_arg(id))); }, "tcid"_a.none())
        .def("get_testsegment", [](TestScript &e, nb::handle id) { return element_or_false(e.get_testsegment(text_arg(id))); }, "sectionid"_a.none())
        .def("get_subtest", [](TestScript &e, nb::handle id) { return element_or_false(e.get_subtest(text_arg(id))); }, "subtcid"_a.none())
        .def("get_infrahandler", [](TestScript &e, nb::handle tag, nb::handle name) {
            return element_or_false(e.get_infrahandler(text_arg(tag), text_arg(name)));
        }, "tag"_a.none(), "name"_a.none());
}
