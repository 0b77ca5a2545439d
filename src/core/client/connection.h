// The client's side of the wire: one persistent keep-alive HTTP connection to an XML-RPC server.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "rpc/xmlrpc.h"
#include "value/value.h"

namespace kiv::client {

/// The request did not get an XML-RPC answer: no connection, a broken transfer, an HTTP error
/// status, or a body that is not an XML-RPC response.
class TransportError : public std::runtime_error {
public:
    enum class Kind { Connect, Transfer, HttpStatus, Protocol };
    TransportError(Kind kind, std::string text, long status = 0)
        : std::runtime_error(std::move(text)), kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    long status() const { return status_; }  ///< the HTTP status for HttpStatus

private:
    Kind kind_;
    long status_;
};

/// POSTs method calls to `http://host:port/RPC2` over one keep-alive connection. Not thread-safe:
/// one process, one thread. After a fork the child never touches the parent's connection; it
/// opens its own on first use.
class Connection {
public:
    Connection(std::string host, std::string port);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /// One XML-RPC call. A fault comes back as a response with `fault` set; anything else that
    /// goes wrong throws TransportError.
    rpc::Response call(std::string_view method, const std::vector<Value> &params);
    /// Sends a `methodCall` document already encoded; touches no value of the caller, so it may
    /// run while the caller's interpreter does other work.
    rpc::Response post(std::string body);
    const std::string &url() const { return url_; }

private:
    void *handle();  // CURL*, made on first use in the owning process
    std::string url_;
    void *curl_ = nullptr;
    void *headers_ = nullptr;
    pid_t owner_ = 0;
    std::string request_, response_;
};

}  // namespace kiv::client
