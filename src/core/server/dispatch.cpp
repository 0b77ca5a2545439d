// Calls of registered methods, with the call trace, and the XML-RPC request path: parse, look up,
// call, and answer with a result or a fault.
#include "server/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "errors/errors.h"
#include "errors/interrupt.h"
#include "errors/pytexts.h"
#include "log/trace.h"
#include "os/pages.h"
#include "server/runner.h"

namespace kiv::server {

namespace {

/// Streamed answers from this size on have their pages made ahead of the walk that writes them.
constexpr size_t kMakePagesFrom = size_t(16) << 20;

/// An operating-system error as the interpreter's own server answers it: the error number picks the
/// subclass of OSError, and the text is "[Errno N] message: 'path'".
std::string os_error_text(const std::system_error &e) {
    int code = e.code().value();
    const char *cls = code == ENOENT                    ? "FileNotFoundError"
                      : code == EACCES || code == EPERM ? "PermissionError"
                      : code == EISDIR                  ? "IsADirectoryError"
                      : code == ENOTDIR                 ? "NotADirectoryError"
                                                        : "OSError";
    std::string msg = e.code().message(), what = e.what(), suffix = ": " + msg;
    std::string text = std::string("<class '") + cls + "'>:[Errno " + std::to_string(code) + "] " + msg;
    if (what.size() > suffix.size() && what.ends_with(suffix))
        text += ": " + Value(what.substr(0, what.size() - suffix.size())).repr();
    return text;
}

/// What a call hides in every line written while it runs (its trace, its failure and fault lines,
/// the warnings of its handler): decided from the call's values before any of it runs, so that
/// working it out can fail only before the call does anything.
/// `plain` tells whether the trace hides nothing in the values, which it then writes as they are.
log::HiddenForms hidden_forms(const Params &params, const Named *named, bool &plain) {
    std::vector<std::string> values;
    plain = true;
    for (const Value &p : params) plain &= !log::secret_values(p, values);
    if (named && !named->empty()) {
        // The keywords as the trace writes them: one dictionary, whose secret-named keys hide their values.
        Value kw = Value::dict();
        for (auto &[k, v] : *named) kw.as_dict().set(k, v);
        plain &= !log::secret_values(kw, values);
    }
    return log::HiddenForms(values);
}

}  // namespace

std::string trace_arguments(const std::string &self_repr, const Params &params, const Named *named, bool plain) {
    std::string out = "Arguments are: (" + self_repr;
    auto put = [&](const Value &v) { plain ? v.append_repr(out) : log::append_redacted_repr(out, v); };
    for (auto &p : params) {
        out += ", ";
        put(p);
    }
    out += params.empty() ? ",), " : "), ";
    if (!named || named->empty()) return out + "{}";
    Value kw = Value::dict();
    for (auto &[k, v] : *named) kw.as_dict().set(k, v);
    put(kw);
    return out;
}

Value Dispatcher::invoke(const MethodRow &row, Params &params, const Named *named) {
    bool plain = false;
    log::HidingScope hiding(hidden_forms(params, named, plain));
    return invoke_hiding(row, params, named, plain);
}

Value Dispatcher::invoke_hiding(const MethodRow &row, Params &params, const Named *named, bool plain) {
    if (row.traced == Traced::No) {
        complete_call(row, params, named);
        return row.invoke(server_, row, params);
    }
    // The same logger and banners as the Python decorator's trace, so both doors read alike.
    static const log::Logger trace(log::kTraceLogger);
    bool on = trace.enabled(log::Level::Debug);
    if (on) {
        trace.debug(log::banner(log::kInLog, row.name));
        trace.debug(trace_arguments(self_repr, params, named, plain));
    }
    try {
        complete_call(row, params, named);
        Value v = row.invoke(server_, row, params);
        if (on) {
            trace.debug("Returning " + log::redacted_str(v));
            trace.debug(log::banner(log::kOutLog, row.name));
        }
        return v;
    } catch (const std::exception &e) {
        if (on) {
            trace.debug("Exception " + error_text(e));
            trace.debug(log::banner(log::kOutLog, row.name));
        }
        throw;
    }
}

Value Dispatcher::call(std::string_view name, Params params, const Named *named) {
    return call_in_place(name, params, named);
}

Value Dispatcher::call_in_place(std::string_view name, Params &params, const Named *named) {
    const MethodRow *m = methods.find(name);
    if (!m) throw RemoteError("AttributeError", pytext::no_attribute("KivRunner", name));
    return invoke(*m, params, named);
}

std::string Dispatcher::dispatch(std::string_view body, const rpc::Limits &limits) {
    std::string out;
    out.reserve(512);
    dispatch_into(out, body, limits);
    return out;
}

void Dispatcher::dispatch_into(std::string &out, std::string_view body, const rpc::Limits &limits) {
    const log::Logger &log = server_.state.log;
    const size_t start = out.size();
    rpc::Call c;
    // A fault often repeats what the request sent, in any form: the task log hides it (while the
    // request's forms are in force), the caller's answer keeps its text.
    auto note = [&](log::Level level, const std::string &line) {
        if (log.enabled(level)) log.log(level, line);
    };
    // A fault replaces whatever of an answer was written.
    auto fault = [&](int code, const std::string &text) {
        out.resize(start);
        rpc::encode_fault(out, code, text);
    };
    try {
        c = rpc::parse_call(body, limits);
    } catch (const rpc::ParseError &e) {
        note(log::Level::Warning, std::string("Refused a malformed request: ") + e.what());
        fault(1, std::string("<class 'xml.parsers.expat.ExpatError'>:") + e.what());
        return;
    }
    bool plain = false;
    log::HidingScope hiding(hidden_forms(c.params, nullptr, plain));
    try {
        if (c.method == "system.listMethods") {
            if (!c.params.empty()) raise_arity("system.listMethods", {}, 0, c.params.size());
            std::vector<std::string> names{"system.listMethods", "system.methodHelp", "system.methodSignature"};
            for (const MethodRow *m : methods.all())
                if (!is_refused_name(m->name)) names.push_back(m->name);
            std::sort(names.begin(), names.end());
            std::vector<Value> items(names.begin(), names.end());
            rpc::encode_response(out, Value::list(std::move(items)));
            return;
        }
        if (c.method == "system.methodHelp" || c.method == "system.methodSignature") {
            if (c.params.size() != 1) raise_arity(c.method, {"method_name"}, 1, c.params.size());
            if (c.method == "system.methodSignature") {
                rpc::encode_response(out, Value("signatures not supported"));
                return;
            }
            const MethodRow *m = c.params[0].is_text() ? methods.find(c.params[0].as_text()) : nullptr;
            rpc::encode_response(out, Value(m && !is_refused_name(m->name) ? help_text(*m) : std::string()));
            return;
        }
        const MethodRow *m = is_refused_name(c.method) ? nullptr : methods.find(c.method);
        if (!m) {
            note(log::Level::Warning, "Refused a call of method \"" + c.method + "\"");
            fault(1, "<class 'Exception'>:method \"" + c.method + "\" is not supported");
            return;
        }
        // A streamer sees no parameters, so a row that checks any is called through its handler instead.
        if (m->stream && m->traced == Traced::No && m->checks_nothing()) {
            complete_call(*m, c.params);
            // Room for an answer as large as the last one, so that a large answer is not copied
            // from one buffer to the next as it grows; only the pages written are touched.
            size_t &last = streamed_sizes_[m];
            out.reserve(out.size() + last + last / 8);
            const size_t begin = out.size();
            {
                // A large answer's new pages are made on another core while the walk writes.
                std::optional<PageMaker> pages;
                if (last >= kMakePagesFrom) pages.emplace(out.data() + begin, out.data() + begin + last);
                out += rpc::kResponseHead;
                rpc::Writer w(out);
                m->stream(server_, w);
                out += rpc::kResponseTail;
            }
            last = out.size() - begin;
            return;
        }
        Value result = invoke_hiding(*m, c.params, nullptr, plain);
        rpc::encode_response(out, result);
    } catch (...) {
        // Every error is answered with its fault, an interrupt too (the serve loop, which kept it,
        // ends once the answer is out).
        auto answer = [&](log::Level level, int code, const std::string &text, bool failed = false) {
            note(level, "Request " + c.method + (failed ? " failed" : " answered with fault " + std::to_string(code)) +
                            ": " + text);
            fault(code, text);
        };
        try {
            before_going_on();
            throw;
        } catch (const Interrupt &e) {
            answer(log::Level::Info, 1, e.class_text() + ":" + e.text());
        } catch (const ServerError &e) {
            answer(log::Level::Info, e.code(), e.message());
        } catch (const ArgumentError &e) {
            answer(log::Level::Info, 1,
                   "<class 'tavrin.kivreport.exceptions.argument_errors." + std::string(arg_error_name(e.kind())) +
                       "'>:" + e.text());
        } catch (const RemoteError &e) {
            answer(log::Level::Info, 1, "<class '" + e.type_path() + "'>:" + e.what());
        } catch (const std::system_error &e) {
            answer(log::Level::Info, 1, os_error_text(e));
        } catch (const std::exception &e) {
            answer(log::Level::Error, 1, std::string("<class 'Exception'>:") + e.what(), true);
        }
    }
}

}  // namespace kiv::server
