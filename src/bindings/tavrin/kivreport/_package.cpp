// tavrin.kivreport._package: the package-level containers and utilities that are native, handed on
// by the package's __init__ files where they belong.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <system_error>

#include "common/common.h"
#include "common/convert.h"
#include "common/element_binding.h"
#include "common/release.h"
#include "common/texts.h"
#include "common/xmltree.h"
#include "elements/initinfo.h"
#include "elements/initinfo/id.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testscriptinitinfo/script.h"
#include "elements/testsuite.h"
#include "elements/tsinitinfo.h"
#include "elements/tsinitinfo/brixtree.h"
#include "elements/tsinitinfo/params.h"
#include "elements/tsinitinfo/params/report.h"
#include "elements/vanta.h"
#include "log/log.h"
#include "os/files.h"
#include "os/proc.h"
#include "value/clock.h"
#include "xml/writer.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;

namespace {

/// The document of `e` and its subtree as writer `W` gives it.
template <class W> std::string xml_of(Element &e) {
    // The element drives the writer, which was built over `out`, so the text is taken after the
    // walk has returned. The writer type alone decides the layout.
    xml::Output out;
    W w(out);
    e.generate_dom(w);
    return out.take();
}

}  // namespace

// Runs when the interpreter first imports the module. The functions and the log writer are bound
// first, then the container classes, which wait for the import just before them.
NB_MODULE(_package, m) {
    py::init_common();
    // Text forms through the core, so they can be compared with the interpreter's own.
    kiv::py::def(
        m, "_value_str", [](nb::handle v) { return kiv::py::to_value(v).str(); }, "value"_a.none());
    kiv::py::def(
        m, "_value_repr", [](nb::handle v) { return kiv::py::to_value(v).repr(); }, "value"_a.none());

    // --- utilities ------------------------------------------------------------------------------
    kiv::py::def(
        m, "_now", []() { return py::from_value(Value(now())); }, "The current local date-time with microseconds.");
    kiv::py::def(
        m, "_set_time",
        [](nb::handle t) {
            // None is dealt with before the conversion, because the kind check below lets
            // date-times through and nothing else. It clears the fixed time instead of setting
            // one.
            if (t.is_none()) return set_fixed_time(std::nullopt);
            Value v = py::to_value(t);
            if (v.kind() != Kind::DateTime) throw nb::type_error("expected a datetime or None");
            set_fixed_time(v.as_datetime());
        },
        "time"_a.none(), "Fixes the core's clock at `time` (None: the real clock again); for tests.");
    // The path parameter is a `std::string`, which nanobind fills from a `str` alone: a
    // `pathlib.Path` is refused with TypeError before the core is called.
    kiv::py::def(
        m, "get_file_size", [](const std::string &path) { return get_file_size(path); }, "path"_a,
        "Size in bytes of the file at `path`; OSError when it cannot be examined.");
    // None is not an error here: the core is given an empty path in its place.
    kiv::py::def(
        m, "get_file_name", [](nb::handle path) { return get_file_name(path.is_none() ? "" : py::text(path)); },
        "path"_a.none(), "Name of the file at `path` (the part after the last '/').");
    kiv::py::def(
        m, "format_timedelta",
        [](nb::handle span) {
            Value v = py::to_value(span);
            // The kind is checked before the span is read, so a plain number of seconds is a
            // TypeError and is never taken for a span.
            if (v.kind() != Kind::TimeSpan) throw nb::type_error("expected a timedelta");
            return format_timedelta(v.as_timespan());
        },
        "value"_a, "Text of a time span in the reports.");
    kiv::py::def(
        m, "get_ppid",
        [](nb::handle pid) {
            // `bool` is a subclass of `int` in Python, so True would pass PyLong_Check; it is
            // excluded there and, being no `str` either, ends at the throw. An integer and a text
            // take the same way from here on, both handed to the core as text. Other types, None
            // included, do not get that far.
            std::string text = PyLong_Check(pid.ptr()) && !PyBool_Check(pid.ptr()) ? py::text(pid)
                               : PyUnicode_Check(pid.ptr())
                                   ? py::text(pid)
                                   : throw nb::type_error("pid must be an integer or decimal text");
            try {
                return get_ppid(text);
            } catch (const std::invalid_argument &e) {
                // What the core rejects as an invalid argument reaches Python as ValueError with
                // the core's own message. Other exceptions are not caught here and go on to the
                // binding layer.
                throw nb::value_error(e.what());
            }
        },
        "pid"_a, "Parent process id of `pid`, as decimal text.");

    // --- XML writers, for element trees and element-tree elements --------------------------------
    kiv::py::def(m, "_pretty_xml", &xml_of<xml::PrettyWriter>, "element"_a,
                 "The pretty-printed document of `element` and its subtree.");
    // Makes the same walk over the element as the pretty form above; the two differ in the writer
    // alone, so a change to an element's `generate_dom` shows in both.
    kiv::py::def(m, "_compact_xml", &xml_of<xml::CompactWriter>, "element"_a,
                 "The element-tree serialisation of `element` and its subtree.");
    kiv::py::def(
        m, "_pretty_children",
        [](nb::handle holder) {
            xml::Output out;
            xml::PrettyWriter w(out);
            // `holder` serves as a container and is not written itself: the replay sends events
            // for its children, not for the element it is given. To print a tree, its root is
            // therefore put under a holder first. Having exactly one child is the caller's part,
            // as the count is not checked: two children would be written one after the other.
            py::replay_children(holder, w);
            return out.take();
        },
        "holder"_a, "The pretty-printed document of the one child of element-tree element `holder`.");

    // --- task log ------------------------------------------------------------------------------
    py::class_<log::TaskLogWriter>(m, "_TaskLogWriter", "An open task-log file; each write is appended and flushed.")
        .def(nb::init<const std::string &>(), "path"_a)
        .def(
            "write", [](log::TaskLogWriter &w, nb::handle data) { w.write(py::text(data)); }, "data"_a)
        .def("close", &log::TaskLogWriter::close)
        .def_prop_ro("closed", &log::TaskLogWriter::closed)
        .def_prop_ro("path", &log::TaskLogWriter::path);
    // Python code reads the format from the core's constant, so there is no second copy to keep in
    // step.
    m.attr("TASK_LOG_FORMAT") = log::kTaskLogFormat;

    // --- containers -----------------------------------------------------------------------------
    nb::module_::import_("tavrin.kivreport.toplevel.kivreportelement");

    // The import above must stay ahead of these calls, so that what that module registers is in
    // place when the classes are bound.
    py::bind<Id>(m);
    py::bind<Script>(m);
    py::bind<InitInfo>(m);
    py::bind<RunInfo>(m);
    py::bind<Brix>(m);
    // Types whose headers lie deeper are bound before the one they lie under: Report, then Params,
    // then TsInitInfo, just as Id precedes InitInfo and Script precedes TestScriptInitInfo.
    py::bind<Report>(m);
    py::bind<Params>(m);
    py::bind<TsInitInfo>(m);
    py::bind<Vanta>(m);
    py::bind<TestScriptInitInfo>(m);
    py::bind<TestSuite>(m);
    py::bind<TestScript>(m);
}
