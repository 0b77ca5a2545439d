// tavrin.kivreport.client: KivClient, through which one process of a run reports to the server.
// Calls go over the core's keep-alive connection (which also holds the connect procedure and the
// ping that travels with each call); any other XML-RPC proxy handed in as `wrapped` is used
// through the interpreter. This file converts values and errors and binds.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "common/common.h"
#include "common/convert.h"
#include "common/program.h"
#include "common/pyerrors.h"
#include "common/release.h"
#include "common/texts.h"
#include "common/waits.h"
#include "errors/errors.h"
#include "server/registry.h"
#include "value/recursion.h"

namespace nb = nanobind;
using namespace nb::literals;
using kiv::Value;
using kiv::client::Connection;
using kiv::client::TransportError;

namespace {

constexpr const char *kModule = "tavrin.kivreport.client";

std::string node_name() {
    utsname u{};
    uname(&u);
    return u.nodename;
}

nb::module_ self_module() { return nb::module_::import_(kModule); }
nb::object logger() { return self_module().attr("log"); }

/// Values as the interpreter's XML-RPC client unmarshals them: date-times and binary data come
/// back as its wrapper types.
nb::object from_wire(const Value &v) {
    switch (v.kind()) {
    case kiv::Kind::DateTime: {
        nb::object dt = kiv::py::from_value(v);
        return nb::module_::import_("xmlrpc.client").attr("DateTime")(dt);
    }
    case kiv::Kind::Bytes: {
        nb::object b = kiv::py::from_value(v);
        return nb::module_::import_("xmlrpc.client").attr("Binary")(b);
    }
    case kiv::Kind::List: {
        kiv::RecursionGuard guard(" while unmarshalling an answer");
        nb::list out;
        for (auto &item : v.as_list().items) out.append(from_wire(item));
        return out;
    }
    case kiv::Kind::Dict: {
        kiv::RecursionGuard guard(" while unmarshalling an answer");
        nb::dict out;
        for (auto &[k, item] : v.as_dict().items) out[nb::str(k.data(), k.size())] = from_wire(item);
        return out;
    }
    default: return kiv::py::from_value(v);
    }
}

/// Python value to request value; what XML-RPC cannot carry raises before anything is sent.
Value to_wire(nb::handle h) { return kiv::py::to_value(h, kiv::py::Conversion::Wire); }

/// The Python error that a failed transfer gives with the interpreter's own client.
nb::object transport_exception(const TransportError &e, const std::string &url) {
    nb::module_ xc = nb::module_::import_("xmlrpc.client");
    switch (e.kind()) {
    case TransportError::Kind::Connect:
    case TransportError::Kind::Transfer:
        // With the system's error number the interpreter picks the subclass (refused, reset, ...).
        if (e.sys_errno()) return nb::handle(PyExc_OSError)(e.sys_errno(), e.what());
        return nb::handle(e.kind() == TransportError::Kind::Connect ? PyExc_ConnectionRefusedError
                                                                    : PyExc_ConnectionError)(e.what());
    case TransportError::Kind::HttpStatus: return xc.attr("ProtocolError")(url, e.status(), "HTTP error", nb::dict());
    case TransportError::Kind::Protocol: break;
    }
    return xc.attr("ResponseError")(e.what());
}

[[noreturn]] void raise_object(nb::handle err) {
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_transport(const TransportError &e, const std::string &url) {
    raise_object(transport_exception(e, url));
}

/// A call that a signal handler starts on the connection that its thread waits on: refused as the
/// interpreter's own client refuses a request on a connection that waits for an answer.
[[noreturn]] void raise_busy(const kiv::client::Busy &e) {
    raise_object(nb::module_::import_("http.client").attr("CannotSendRequest")(e.what()));
}

nb::object fault_exception(const kiv::rpc::Fault &f) {
    return nb::module_::import_("xmlrpc.client").attr("Fault")(f.code, nb::str(f.message.c_str(), f.message.size()));
}

[[noreturn]] void raise_fault(const kiv::rpc::Fault &f) { raise_object(fault_exception(f)); }

/// `NoConnectionError` of a client, raised with the failed ping's error as its context.
[[noreturn]] void raise_no_connection(nb::handle client, nb::object cause) {
    nb::object cls = self_module().attr("NoConnectionError");
    nb::object err = cls(client.attr("_serverport"), client.attr("_pid"));
    PyException_SetContext(err.ptr(), cause.release().ptr());
    raise_object(err);
}

nb::object ping_exception(const kiv::client::PingOutcome &ping, const std::string &url) {
    return ping.fault ? fault_exception(*ping.fault) : transport_exception(*ping.error, url);
}

/// A native XML-RPC proxy: any public name is a remote method, as with the interpreter's proxy.
struct NativeProxy {
    std::string uri;
    std::unique_ptr<Connection> conn;

    NativeProxy(const std::string &host, const std::string &port)
        : uri("http://" + host + ":" + port), conn(std::make_unique<Connection>(host, port)) {}
    explicit NativeProxy(std::unique_ptr<Connection> c) : conn(std::move(c)) {
        uri = conn->url().substr(0, conn->url().size() - std::string_view("/RPC2").size());
    }

    static std::string body_of(const std::string &method, const std::vector<Value> &params) {
        std::string body;
        kiv::rpc::encode_call(body, method, params);  // may call into Python for foreign values
        return body;
    }

    // Each exchange takes the connection after letting go of the interpreter's lock: a thread that
    // waits for the connection never holds up the one that needs the interpreter to finish with it.

    /// One call; a fault is returned for the caller to map, transport failures raise.
    kiv::rpc::Response call(const std::string &method, const std::vector<Value> &params) {
        std::string body = body_of(method, params);
        try {
            kiv::py::Unlocked unlocked;
            return conn->post(body);
        } catch (const TransportError &e) {
            raise_transport(e, conn->url());
        } catch (const kiv::client::Busy &e) {
            raise_busy(e);
        }
    }

    /// Sends the ping of a remote method read through `client`; NoConnectionError when it cannot go.
    uint64_t ping(nb::handle client) {
        try {
            kiv::py::Unlocked unlocked;
            return conn->send_ping();
        } catch (const TransportError &e) {
            raise_no_connection(client, transport_exception(e, conn->url()));
        } catch (const kiv::client::Busy &e) {
            raise_busy(e);
        }
    }

    /// A call sent behind the ping of `ticket`: NoConnectionError (for `client`) when the ping
    /// failed, the transport's error when the call got no answer, else the call's response.
    kiv::rpc::Response call_pinged(nb::handle client, uint64_t ticket, const std::string &method,
                                   const std::vector<Value> &params) {
        std::string body = body_of(method, params);
        kiv::client::PingedCall r;
        try {
            kiv::py::Unlocked unlocked;
            r = conn->call_after_ping(ticket, body);
        } catch (const kiv::client::Busy &e) {
            raise_busy(e);
        }
        if (!r.ping.ok()) raise_no_connection(client, ping_exception(r.ping, conn->url()));
        if (r.error) raise_transport(*r.error, conn->url());
        return std::move(*r.response);
    }
};

struct ProxyMethod {
    nb::object proxy;  // NativeProxy
    std::string name;
    nb::object client;  // set when read through a client: the call goes behind that read's ping
    uint64_t ticket = 0;

    nb::object call(nb::args args) {
        nb::object held = proxy;  // the proxy stays while the call waits, whatever clears this method
        NativeProxy &p = nb::cast<NativeProxy &>(held);
        std::vector<Value> params;
        params.reserve(args.size());
        for (nb::handle a : args) params.push_back(to_wire(a));
        kiv::rpc::Response r = ticket ? p.call_pinged(client, ticket, name, params) : p.call(name, params);
        if (r.fault) raise_fault(*r.fault);
        return from_wire(r.value);
    }
};

/// Maps a fault to the system's error class of its code, raised with the fault's text alone, when
/// this module offers that class. Other codes (the base error's and unknown ones) give the plain
/// fault back.
[[noreturn]] void raise_mapped(int code, nb::handle fault_string, nb::handle original_fault) {
    std::string name(kiv::fault_class_name(code));
    nb::object err;
    if (!name.empty() && nb::hasattr(self_module(), name.c_str())) err = kiv::py::server_error(code, fault_string);
    else if (original_fault.is_valid()) err = nb::borrow(original_fault);
    else err = nb::module_::import_("xmlrpc.client").attr("Fault")(code, fault_string);
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

struct KivClient {};

/// The request parameters of a remote call: the keywords with the caller's identity as one
/// dictionary, then the positional arguments.
std::vector<Value> call_params(nb::args args, nb::kwargs kwargs, nb::handle pid, nb::handle host) {
    Value d = Value::dict();
    for (auto [k, v] : kwargs) d.as_dict().set(kiv::py::text(k), to_wire(v));
    d.as_dict().set("pid", to_wire(pid));
    d.as_dict().set("clienthost", to_wire(host));
    std::vector<Value> params;
    params.reserve(args.size() + 1);
    params.push_back(std::move(d));
    for (nb::handle a : args) params.push_back(to_wire(a));
    return params;
}

/// The function a remote method name yields: adds the caller's identity, sends one request and
/// raises the server's errors as their classes.
struct RemoteCall {
    nb::object client;
    std::string name;
    nb::object proxy;  // the native proxy that sent the ping of this read, if one did
    uint64_t ticket = 0;

    nb::object call(nb::args args, nb::kwargs kwargs) {
        // The server names things by a request's own texts: one with a lone surrogate would reach it as
        // U+FFFD and meet another id, so it is refused before anything is sent.
        for (nb::handle a : args) kiv::py::refuse_lone_surrogate(name, "argument", a);
        kiv::py::refuse_lone_surrogates_in(name, kwargs);
        nb::object pid = client.attr("_pid"), host = client.attr("_hostname");
        nb::object current = client.attr("xmlrpc");
        if (nb::isinstance<NativeProxy>(current)) {
            std::vector<Value> params = call_params(args, kwargs, pid, host);
            NativeProxy &p = nb::cast<NativeProxy &>(current);
            // A proxy replaced since the read has not seen this read's ping: it sends its own.
            uint64_t t = current.is(proxy) ? ticket : 0;
            kiv::rpc::Response r = t ? p.call_pinged(client, t, name, params) : p.call(name, params);
            if (r.fault) {
                nb::str text(r.fault->message.c_str(), r.fault->message.size());
                raise_mapped(r.fault->code, text, nb::handle());
            }
            return from_wire(r.value);
        }
        nb::dict d;
        for (auto [k, v] : kwargs) d[k] = v;
        d["pid"] = pid;
        d["clienthost"] = host;
        nb::object method = nb::getattr(current, name.c_str());
        nb::object fault_cls = nb::module_::import_("xmlrpc.client").attr("Fault");
        nb::object fault;
        try {
            return method(d, *args);
        } catch (nb::python_error &e) {
            if (!e.matches(fault_cls)) throw;
            fault = nb::borrow(e.value());
        }
        // Raised outside the handler, so the fault is attached neither as cause nor as context.
        raise_mapped(nb::cast<int>(fault.attr("faultCode")), fault.attr("faultString"), fault);
    }
};

/// Slots through which the collector sees the client and proxy that a method object holds (a
/// client keeping one of its own methods in an attribute makes a cycle); clearing leaves None.
template <class M> int method_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    M *m = nb::inst_ptr<M>(self);
    Py_VISIT(m->client.ptr());
    Py_VISIT(m->proxy.ptr());
    return 0;
}
template <class M> int method_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    M *m = nb::inst_ptr<M>(self);
    nb::object client = std::exchange(m->client, nb::none()), proxy = std::exchange(m->proxy, nb::none());
    return 0;
}
template <class M> PyType_Slot method_gc_slots[] = {
    {Py_tp_traverse, (void *)method_traverse<M>},
    {Py_tp_clear, (void *)kiv::py::guarded_clear<method_clear<M>>},
    {0, nullptr},
};

std::string client_text(nb::handle self) { return kiv::py::text(nb::repr(self)); }

/// The interpreter's truth test; an error of the test itself propagates.
bool truth(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void init_client(nb::handle self, nb::handle wrapped, nb::handle port, nb::handle servername, nb::handle ppid,
                 nb::handle phost) {
    // Real checks: a missing port or server name is refused whatever the interpreter's options.
    if (port.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "Port is a mandatory argument. Please use this syntax : port=<aPort>");
        throw nb::python_error();
    }
    if (servername.is_none()) {
        PyErr_SetString(PyExc_AssertionError,
                        "servername is a mandatory argument. Please use this syntax : servername=<servername>");
        throw nb::python_error();
    }
    nb::setattr(self, "_serverport", nb::str(port));
    nb::setattr(self, "_servername", servername);
    nb::setattr(self, "xmlrpc", wrapped);
    nb::str pid(std::to_string(getpid()).c_str());
    nb::setattr(self, "_pid", pid);
    nb::setattr(self, "_hostname", nb::str(node_name().c_str()));
    if (truth(ppid)) nb::setattr(self, "_ppid", nb::str(ppid));
    else nb::setattr(self, "_ppid", self_module().attr("get_ppid")(pid));
    if (truth(phost)) nb::setattr(self, "_phostname", phost);
    else nb::setattr(self, "_phostname", nb::str(node_name().c_str()));
}

void connect(nb::handle self) {
    std::string server = kiv::py::text(self.attr("_servername")), port = kiv::py::text(self.attr("_serverport"));
    kiv::client::Identity id{kiv::py::text(self.attr("_hostname")), kiv::py::text(self.attr("_pid")),
                             kiv::py::text(self.attr("_phostname")), kiv::py::text(self.attr("_ppid"))};
    // The pause is the interpreter's, so an interrupt (or a test's stand-in) ends the waiting; so
    // does one that a log line of the attempt met, which the log line cannot raise (it never fails
    // its caller) and keeps for the attempts instead.
    kiv::client::Pause pause = [](double seconds) {
        nb::gil_scoped_acquire locked;
        kiv::py::check_interrupts();
        nb::module_::import_("time").attr("sleep")(seconds);
    };
    std::string me = client_text(self);
    kiv::client::Registration reg;
    kiv::py::KeepingInterrupts keeping;
    try {
        kiv::py::Unlocked unlocked;
        reg = kiv::client::connect(server, port, id, me, pause);
    } catch (const kiv::client::NoServer &) {
        kiv::py::check_interrupts();
        nb::object cls = self_module().attr("NoConnectionError");
        raise_object(cls(self.attr("_serverport"), self.attr("_pid")));
    } catch (const TransportError &e) {
        kiv::py::check_interrupts();
        raise_transport(e, "http://" + server + ":" + port + "/RPC2");
    }
    kiv::py::check_interrupts();
    if (reg.refused) raise_fault(*reg.refused);  // the plain fault: the registration is not mapped
    nb::setattr(self, "xmlrpc", nb::cast(NativeProxy(std::move(reg.connection))));
}

nb::object client_getattr(nb::handle self, nb::str name) {
    std::string n = kiv::py::text(name);
    auto plain_missing = [&]() -> nb::object {
        PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'",
                     nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__").ptr(), name.ptr());
        throw nb::python_error();
    };
    // Private and special names are never remote: copying, pickling and introspection stay local.
    if (n.empty() || n[0] == '_') plain_missing();
    nb::dict attrs = nb::borrow<nb::dict>(self.attr("__dict__"));
    nb::object proxy = attrs.contains("xmlrpc") ? nb::object(attrs["xmlrpc"]) : nb::none();
    NativeProxy *native = nullptr;
    if (!nb::try_cast<NativeProxy *>(proxy, native)) native = nullptr;
    if (native) {
        // The ping goes now; its answer is read with the call's, and a failed ping raises there.
        uint64_t ticket = native->ping(self);
        if (n == "test_connection") return nb::cast(ProxyMethod{proxy, n, nb::borrow(self), ticket});
        return nb::cast(RemoteCall{nb::borrow(self), n, proxy, ticket});
    }
    nb::object result;
    if (n == "test_connection") {
        result = nb::getattr(proxy, "test_connection");
    } else {
        PyObject *probe = PyObject_GetAttr(proxy.ptr(), name.ptr());
        if (probe) {
            Py_DECREF(probe);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            plain_missing();
        } else {
            throw nb::python_error();
        }
        result = nb::cast(RemoteCall{nb::borrow(self), n});
    }
    nb::object ping_error;
    try {
        proxy.attr("test_connection")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        ping_error = nb::borrow(e.value());
    }
    if (ping_error.is_valid()) raise_no_connection(self, ping_error);
    return result;
}

/// A remote method declared on the class from its row, so that the class shows its signature and
/// purpose (stubs and type checkers read them). Read through a client it is what any other method
/// name is (client_getattr): the ping goes, and the call sends the request.
struct RemoteMethod {
    std::string name;
    std::string declaration;  ///< `def ...:` and its docstring, as a stub writes it
};

std::string declaration(const std::string &signature, const std::string &doc) {
    if (doc.empty()) return signature + ": ...";
    return signature + ":\n    \"\"\"" + doc + "\"\"\"";
}

/// Declares on `cls` every method that the client sends as a request; the other rows take values of
/// their own, which this generic call cannot send (test_connection, which the client sends bare, aside).
void declare_remote_methods(nb::handle cls) {
    using kiv::server::MethodRow;
    for (const kiv::server::MethodTable *table : kiv::server::default_areas())
        for (const MethodRow &row : *table) {
            std::string sig;
            if (row.shape == kiv::server::Shape::Request) sig = kiv::server::client_signature(row);
            else if (row.name == "test_connection") sig = kiv::server::python_signature(row);
            if (sig.empty() || row.name.starts_with('_') || nb::hasattr(cls, row.name.c_str())) continue;
            nb::setattr(cls, row.name.c_str(), nb::cast(RemoteMethod{row.name, declaration(sig, row.help)}));
        }
}

nb::object afterfork_registry() { return nb::module_::import_("multiprocessing.util").attr("_afterfork_registry"); }

void enable_forked(nb::handle self) {
    for (nb::handle item : afterfork_registry().attr("items")()) {
        if (nb::borrow<nb::tuple>(item)[1].is(self)) {
            logger().attr("debug")("KivClient auto-reconnect is already enabled");
            return;
        }
    }
    nb::module_::import_("multiprocessing.util")
        .attr("register_after_fork")(self, nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("forked"));
    logger().attr("debug")("Enabled KivClient auto-reconnect");
}

void disable_forked(nb::handle self) {
    nb::object registry = afterfork_registry();
    for (nb::handle item : registry.attr("items")()) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        if (pair[1].is(self)) {
            registry.attr("pop")(pair[0], nb::none());
            logger().attr("debug")("Disabled KivClient auto-reconnect");
            return;
        }
    }
    logger().attr("debug")("KivClient auto-reconnect was not enabled");
}

void forked(nb::handle instance) {
    nb::setattr(instance, "_ppid", instance.attr("_pid"));
    nb::setattr(instance, "_pid", nb::str(std::to_string(getpid()).c_str()));
    instance.attr("connect")();
}

nb::object create_from_cli(nb::handle) {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")();
    kiv::py::program::add_client_options(parser);
    nb::object opts = nb::borrow<nb::tuple>(parser.attr("parse_known_args")())[0];
    auto given = [&](const char *field) {
        nb::object v = opts.attr(field);
        return !v.is_none() && PyObject_IsTrue(v.ptr()) == 1 ? v : nb::object();
    };
    nb::object port = given("port"), servername = given("servername"), ppid = given("parentpid"),
               phost = given("parenthost");
    nb::object port_value = port.is_valid() ? nb::object(nb::int_(port)) : nb::object(nb::int_(0));
    if (!ppid.is_valid()) ppid = self_module().attr("get_ppid")(nb::int_(getpid()));
    if (!phost.is_valid()) phost = nb::str(node_name().c_str());
    return self_module().attr("KivClient")("port"_a = port_value,
                                           "servername"_a = servername.is_valid() ? servername : nb::none(),
                                           "ppid"_a = ppid, "phost"_a = phost);
}

}  // namespace

NB_MODULE(client, m) {
    kiv::py::init_common();
    m.attr("log") = nb::module_::import_("logging").attr("getLogger")(kModule);
    nb::module_ errors = nb::module_::import_(kiv::py::kServerErrorsModule);
    for (const char *name :
         {"NoConnectionError", "InvalidOperationError", "UnknownClientError", "UnknownParentClientError",
          "ServerNotStarted", "TestscriptNotFound", "TestcaseNotFound", "SubTestNotFound", "KivReportFaults"})
        m.attr(name) = errors.attr(name);
    m.attr("get_ppid") = nb::module_::import_("tavrin.kivreport.utils").attr("get_ppid");

    kiv::py::class_<NativeProxy>(m, "NativeServerProxy", "XML-RPC proxy over one keep-alive connection.")
        .def(nb::init<const std::string &, const std::string &>(), "host"_a, "port"_a)
        .def("__getattr__",
             [](nb::handle self, const std::string &name) {
                 if (name.empty() || name[0] == '_') throw nb::attribute_error(name.c_str());
                 return ProxyMethod{nb::borrow(self), name};
             })
        .def("__repr__", [](NativeProxy &p) { return "<NativeServerProxy for " + p.uri + "/RPC2>"; });
    kiv::py::class_<ProxyMethod>(m, "_ProxyMethod", nb::type_slots(method_gc_slots<ProxyMethod>))
        .def("__call__", &ProxyMethod::call)
        .def("__getattr__", [](ProxyMethod &pm, const std::string &name) {
            if (name.empty() || name[0] == '_') throw nb::attribute_error(name.c_str());
            return ProxyMethod{pm.proxy, pm.name + "." + name};
        });
    kiv::py::class_<RemoteCall>(m, "_RemoteCall", nb::type_slots(method_gc_slots<RemoteCall>))
        .def("__call__", &RemoteCall::call);

    kiv::py::class_<KivClient>(m, "KivClient", nb::dynamic_attr(), nb::is_weak_referenceable(),
                               "Reports one process of a run to the report server.")
        .def(
            "__init__",
            [](nb::handle self, nb::handle wrapped, nb::handle port, nb::handle servername, nb::handle ppid,
               nb::handle phost) {
                new (nb::inst_ptr<KivClient>(self)) KivClient();
                nb::inst_mark_ready(self);
                init_client(self, wrapped, port, servername, ppid, phost);
            },
            "wrapped"_a.none() = nb::none(), "port"_a.none() = nb::none(), "servername"_a.none() = nb::none(),
            "ppid"_a.none() = nb::none(), "phost"_a.none() = nb::none())
        .def("enable_forked", [](nb::handle self) { enable_forked(self); })
        .def("disable_forked", [](nb::handle self) { disable_forked(self); })
        .def_static(
            "create_from_cli", []() { return create_from_cli(nb::none()); },
            nb::sig("def create_from_cli() -> KivClient"))
        .def_static(
            "forked", [](nb::handle instance) { forked(instance); }, "instance"_a)
        .def("connect", [](nb::handle self) { connect(self); })
        .def("__repr__",
             [](nb::handle self) {
                 return "Client (host: " + kiv::py::text(self.attr("_hostname")) +
                        ", pid: " + kiv::py::text(self.attr("_pid")) + ", ppid: " + kiv::py::text(self.attr("_ppid")) +
                        ")";
             })
        .def("__getattr__", &client_getattr);
    kiv::py::class_<RemoteMethod>(m, "_RemoteMethod", "A remote method of the client, declared from its row.")
        .def(
            "__get__",
            [](nb::handle self, nb::handle client, nb::handle) -> nb::object {
                if (client.is_none()) return nb::borrow(self);
                return client_getattr(client, nb::str(nb::cast<RemoteMethod &>(self).name.c_str()));
            },
            "instance"_a.none(), "owner"_a.none() = nb::none())
        .def_prop_ro("__nb_signature__", [](const RemoteMethod &r) { return r.declaration; });
    declare_remote_methods(m.attr("KivClient"));
}
