// tavrin.kivreport.exceptions.kivreport_errors: the server errors, which travel as XML-RPC faults.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>

#include "common/common.h"
#include "common/texts.h"
#include "errors/errors.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kiv;
using kiv::py::text;

namespace {

nb::object g_base;  // KivReportError, set once at load

/// Stores `message` (or the default text when it is not true) and initialises the fault base.
void finish(nb::handle self, nb::handle message, const std::function<std::string()> &default_text) {
    nb::object msg;
    if (PyObject_IsTrue(message.ptr()) == 1) {
        msg = nb::borrow(message);
    } else {
        if (PyErr_Occurred()) throw nb::python_error();
        std::string t = default_text();
        msg = nb::str(t.c_str(), t.size());
    }
    nb::setattr(self, "message", msg);
    g_base.attr("__init__")(self, msg);
}

nb::object percent(const char *fmt, nb::handle arg) { return nb::str(fmt).attr("__mod__")(arg); }

}  // namespace

NB_MODULE(kivreport_errors, m) {
    kiv::py::init_common();
    nb::object xmlrpc_client = nb::module_::import_("xmlrpc.client");
    nb::object attrdict = nb::module_::import_("tavrin.datastructures").attr("AttrDict");

    nb::dict faults;
    for (int code = kFirstFaultCode; code <= kLastFaultCode; ++code)
        faults[nb::int_(code)] = nb::str(std::string(fault_class_name(code)).c_str());
    m.attr("KivReportFaults") = faults;
    nb::list pairs;
    for (auto [code, name] : faults) pairs.append(nb::make_tuple(name, code));
    nb::object codes = attrdict(pairs);
    m.attr("KivReportFaultCodes") = codes;

    {
        nb::dict ns;
        ns["__init__"] = nb::cpp_function(
            [](nb::handle self, nb::handle faultString) {
                nb::object codes = nb::module_::import_("tavrin.kivreport.exceptions.kivreport_errors")
                                       .attr("KivReportFaultCodes");
                nb::object code = nb::getattr(codes, nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
                nb::module_::import_("xmlrpc.client").attr("Fault").attr("__init__")(self, code, faultString);
            },
            nb::is_method(), "faultString"_a.none() = nb::none());
        ns["__repr__"] = nb::cpp_function([](nb::handle self) { return percent("%r", self.attr("faultString")); },
                                          nb::is_method());
        ns["__doc__"] = "Base of the report server's errors; an XML-RPC fault with a fixed code.";
        g_base = kiv::py::make_class(m, "KivReportError", nb::make_tuple(xmlrpc_client.attr("Fault")), ns);
    }
    nb::tuple bases = nb::make_tuple(g_base);
    auto make = [&](const char *name, nb::object init, const char *doc) {
        nb::dict ns;
        ns["__init__"] = init;
        ns["__doc__"] = doc;
        kiv::py::make_class(m, name, bases, ns);
    };

    make("TestscriptNotFound",
         nb::cpp_function([](nb::handle self, nb::handle message) { finish(self, message, faultmsg::testscript_not_found); },
                          nb::is_method(), "message"_a.none() = nb::none()),
         "No enclosing test script.");
    make("TestcaseNotFound",
         nb::cpp_function(
             [](nb::handle self, nb::handle tcid, nb::handle message) {
                 finish(self, message, [&] { return text(percent("Testcase with ID %s not found", tcid)); });
             },
             nb::is_method(), "tcid"_a.none() = 0, "message"_a.none() = nb::none()),
         "No test case with the given id.");
    make("SubTestNotFound",
         nb::cpp_function(
             [](nb::handle self, nb::handle subtcid, nb::handle message) {
                 finish(self, message, [&] { return text(percent("Subtest with ID %s not found", subtcid)); });
             },
             nb::is_method(), "subtcid"_a.none() = 0, "message"_a.none() = nb::none()),
         "No subtest with the given id.");
    make("InvalidOptionError",
         nb::cpp_function([](nb::handle self, nb::handle message) { finish(self, message, faultmsg::invalid_option); },
                          nb::is_method(), "message"_a.none() = nb::none()),
         "An option outside its allowed values.");
    make("UnknownParentPIDError",
         nb::cpp_function(
             [](nb::handle self, nb::handle pid, nb::handle ppid, nb::handle host, nb::handle message) {
                 finish(self, message, [&] {
                     std::string h = text(host), pp = text(ppid), p = text(pid);
                     return faultmsg::unknown_parent_pid(p, pp, h);
                 });
             },
             nb::is_method(), "pid"_a.none() = 0, "ppid"_a.none() = 0, "host"_a.none() = nb::none(), "message"_a.none() = nb::none()),
         "The parent process of a client is not registered.");
    make("UnknownParentClientError",
         nb::cpp_function(
             [](nb::handle self, nb::handle host, nb::handle pid, nb::handle parenthost, nb::handle parentpid,
                nb::handle message) {
                 finish(self, message, [&] {
                     std::string ph = text(parenthost), pp = text(parentpid), h = text(host), p = text(pid);
                     return faultmsg::unknown_parent_client(h, p, ph, pp);
                 });
             },
             nb::is_method(), "host"_a.none() = nb::none(), "pid"_a.none() = 0, "parenthost"_a.none() = nb::none(), "parentpid"_a.none() = 0,
             "message"_a.none() = nb::none()),
         "The parent client of a client is not registered or was terminated.");
    make("UnknownPIDError",
         nb::cpp_function(
             [](nb::handle self, nb::handle pid, nb::handle message) {
                 finish(self, message, [&] { return faultmsg::unknown_pid(text(pid)); });
             },
             nb::is_method(), "pid"_a.none() = 0, "message"_a.none() = nb::none()),
         "No registered client with the given pid.");
    make("UnknownClientError",
         nb::cpp_function(
             [](nb::handle self, nb::handle host, nb::handle pid, nb::handle message) {
                 finish(self, message, [&] {
                     std::string h = text(host), p = text(pid);
                     return faultmsg::unknown_client(h, p);
                 });
             },
             nb::is_method(), "host"_a.none() = nb::none(), "pid"_a.none() = 0, "message"_a.none() = nb::none()),
         "A client that is not registered or was terminated.");
    make("NoConnectionError",
         nb::cpp_function(
             [](nb::handle self, nb::handle port, nb::handle client_pid, nb::handle message) {
                 finish(self, message, [&] {
                     std::string c = text(client_pid), p = text(port);
                     return faultmsg::no_connection(p, c);
                 });
             },
             nb::is_method(), "port"_a.none() = 0, "client_pid"_a.none() = 0, "message"_a.none() = nb::none()),
         "The client cannot reach the server.");
    make("ServerNotStarted",
         nb::cpp_function([](nb::handle self, nb::handle message) { finish(self, message, faultmsg::server_not_started); },
                          nb::is_method(), "message"_a.none() = nb::none()),
         "The server process did not report its port in time.");
    make("InvalidOperationError",
         nb::cpp_function(
             [](nb::handle self, nb::handle host, nb::handle pid, nb::handle msg, nb::handle message) {
                 finish(self, message, [&] {
                     std::string p = text(pid), h = text(host), t = text(msg);
                     return faultmsg::invalid_operation(h, p, t);
                 });
             },
             nb::is_method(), "host"_a.none() = nb::none(), "pid"_a.none() = 0, "msg"_a.none() = nb::none(), "message"_a.none() = nb::none()),
         "A request in the wrong context.");

    // The stored class must not outlive the interpreter.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { g_base.reset(); }));
}
