// The HTTP layer on both ends: the request stream without a socket, the server over real sockets
// (pipelining, split requests, timeouts, caps, descriptor exhaustion, ports), and the client's
// connection with the ping that travels with each call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "client/connection.h"
#include "errors/interrupt.h"
#include "http/http_server.h"
#include "http/request_stream.h"
#include "http/response_reader.h"
#include "log/log.h"
#include "rpc/xmlrpc.h"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

// Builds a complete request whose Content-Length is taken from `body`, so the two agree whatever
// the body holds. `headers` is pasted in before that line and must consist of whole lines, each
// with its own "\r\n"; without the line end the length would run into the previous field.
std::string request(std::string_view body, std::string_view headers = "", std::string_view target = "/RPC2",
                    std::string_view method = "POST", std::string_view version = "HTTP/1.1") {
    return std::string(method) + " " + std::string(target) + " " + std::string(version) +
           "\r\nHost: x\r\nContent-Type: text/xml\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string gzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper, which is the form that Content-Encoding: gzip names.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the result can have, so one deflate call with Z_FINISH
    // completes the stream; the string is then cut to the bytes really written.
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

/// The responses in `bytes`, in order.
std::vector<http::Response> responses_in(std::string_view bytes) {
    http::ResponseReader reader(1 << 20);
    std::vector<http::Response> out;
    while (!bytes.empty()) {
        // feed tells how many bytes it took, and what is left belongs to the next response. If the
        // bytes run out in the middle of a response the loop ends and that unfinished one is not
        // reported, so a count check also catches a reply cut short.
        bytes.remove_prefix(reader.feed(bytes));
        if (!reader.ready()) break;
        out.push_back(reader.take());
    }
    return out;
}

/// A handler that records what it is given and answers with the body, prefixed.
struct Echo {
    std::vector<std::string> seen;  // "METHOD target body"
    // The lambda holds `this`, so a copied Echo would still record into the original. It must also
    // outlive whatever stream or server calls the handler.
    http::Handler handler = [this](std::string_view m, std::string_view t, std::string_view b) {
        seen.push_back(std::string(m) + " " + std::string(t) + " " + std::string(b));
        // The request is recorded before the throw, so a failing handler still shows up in `seen`.
        // The refusal table tells "refused before the handler" from "failed in the handler" by
        // this.
        if (b == "throw") throw std::runtime_error("handler failed");
        return http::Reply{200, "echo:" + std::string(b), "text/xml"};
    };
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The request stream alone

TEST(HttpStream, PipelinedRequestsAreAnsweredInOrderAndSplitRequestsWhole) {
    std::string three = request("one") + request("two", "", "/other") + request("three");
    // The offsets just past the last byte of each request, as running totals: the first size, the
    // first two together, then everything.
    size_t ends[] = {request("one").size(), request("one").size() + request("two", "", "/other").size(), three.size()};
    // The same input is fed whole, byte by byte and in pieces of 7, which lets cuts fall inside
    // request lines, headers and bodies.
    for (size_t piece : {three.size(), size_t(1), size_t(7)}) {
        SCOPED_TRACE(piece);
        Echo echo;
        http::RequestStream s(http::StreamLimits{}, echo.handler);
        for (size_t at = 0; at < three.size(); at += piece) {
            s.feed(std::string_view(three).substr(at, piece));
            // A request is handed on exactly when its last byte is in.
            size_t in = std::min(at + piece, three.size());
            // Counts the requests that end within the first `in` bytes. With the whole input as
            // one piece that is three after a single feed; byte by byte the count must step up
            // exactly at each offset in `ends`.
            EXPECT_EQ(echo.seen.size(),
                      size_t(std::count_if(std::begin(ends), std::end(ends), [&](size_t e) { return e <= in; })));
        }
        EXPECT_EQ(echo.seen, (std::vector<std::string>{"POST /RPC2 one", "POST /other two", "POST /RPC2 three"}));
        auto replies = responses_in(s.out());
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[0].body, "echo:one");
        EXPECT_EQ(replies[1].body, "echo:two");
        EXPECT_EQ(replies[2].body, "echo:three");
        EXPECT_TRUE(replies[2].keep_alive);
        EXPECT_FALSE(s.closing());
        EXPECT_EQ(s.answered(), 3u);
    }
}

// A peer that pipelines requests faster than it reads their replies cannot make them pile up: the
// stream stops taking requests while replies wait, and goes on, in order, once they are written.
TEST(HttpStream, WaitingRepliesHoldBackFurtherRequests) {
    size_t handled = 0;
    http::Handler big = [&](std::string_view, std::string_view, std::string_view body) {
        ++handled;
        // A reply of 100 KiB filled with the request's letter, so ten requests make about 1 MB and
        // each reply shows which request it answers.
        return http::Reply{200, std::string(100u << 10, body[0]), "text/xml"};
    };
    http::RequestStream s(http::StreamLimits{}, big);
    std::string input;
    for (char c = 'a'; c <= 'j'; ++c) input += request(std::string(1, c));
    std::string_view rest = input;
    std::string written;
    int rounds = 0;
    while (!rest.empty()) {
        // feed may take less than it is offered; the rest is offered again. Clearing the output
        // below plays the part of a socket that has written it, and without that the stream would
        // have no reason to go on.
        rest.remove_prefix(s.feed(rest));
        // The mark may be passed by one reply, because a request is taken while the output is
        // still below it. 110 KiB leaves room for the 100 KiB body and its headers.
        EXPECT_LE(s.out().size(), http::RequestStream::kOutHighWater + (110u << 10));
        written += s.out();
        s.out().clear();
        ++rounds;
    }
    // More than one round proves that the stream did hold requests back; otherwise the bound above
    // might never have been put to the test.
    EXPECT_GT(rounds, 1);
    auto replies = responses_in(written);
    ASSERT_EQ(replies.size(), 10u);
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].body[0], char('a' + i));
    EXPECT_EQ(handled, 10u);
}

TEST(HttpStream, RefusalsCarryTheirStatus) {
    // The first number caps the body at 100 bytes, the second the head at 200. The cases below go
    // just or well beyond one of them.
    http::StreamLimits limits{100, 200};
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        bool closes;
        bool handled;
    };
    // Chunk sizes are hexadecimal: 80 announces 128 bytes, more than the cap of 100, and no
    // Content-Length gives the size away beforehand.
    std::string chunked = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
                          std::string(128, 'x') + "\r\n0\r\n\r\n";
    // `closes` follows from whether the end of the request is known. A body that was read whole
    // but cannot be decoded, or whose handler fails, leaves the stream at the start of the next
    // request, so it goes on. An oversized or malformed request closes it. The 1000 letters shrink
    // to far less than 100 bytes, so only the decoded size breaks the cap; cutting gzip data to 12
    // bytes leaves its 10-byte header and two bytes of data.
    std::vector<Case> cases = {
        {"body beyond the cap", request(std::string(101, 'b')), 413, true, false},
        {"chunked body beyond the cap", chunked, 413, true, false},
        {"header block beyond the cap", request("b", "X-Long: " + std::string(300, 'h') + "\r\n"), 413, true, false},
        {"gzip body beyond the cap once decoded", request(gzip(std::string(1000, 'z')), "Content-Encoding: gzip\r\n"),
         413, false, false},
        {"corrupt gzip body", request("not gzip at all", "Content-Encoding: gzip\r\n"), 400, false, false},
        {"gzip body cut short", request(gzip("hello").substr(0, 12), "Content-Encoding: gzip\r\n"), 400, false, false},
        {"unknown content coding", request("b", "Content-Encoding: br\r\n"), 415, false, false},
        {"two codings", request("b", "Content-Encoding: gzip, gzip\r\n"), 415, false, false},
        {"malformed request line", "POST\r\n\r\n", 400, true, false},
        {"not HTTP at all", "<methodCall>\r\n\r\n", 400, true, false},
        {"unknown method", request("b", "", "/RPC2", "BREW"), 400, true, false},
        {"tunnel request", "CONNECT x:1 HTTP/1.1\r\nHost: x\r\n\r\n", 501, true, false},
        {"handler failure", request("throw"), 500, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Echo echo;
        http::RequestStream s(limits, echo.handler);
        s.feed(c.bytes);
        auto replies = responses_in(s.out());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(s.closing(), c.closes);
        EXPECT_EQ(replies[0].keep_alive, !c.closes);
        EXPECT_EQ(echo.seen.size(), c.handled ? 1u : 0u);
        if (!c.closes) {  // the connection goes on with the next request
            // Drops the refusal already checked, so the next look at the output finds just the
            // answer to the new request.
            s.out().clear();
            s.feed(request("next"));
            ASSERT_EQ(responses_in(s.out()).size(), 1u);
            EXPECT_EQ(responses_in(s.out())[0].body, "echo:next");
        }
    }
}

/// A request whose request line and header lines, with their line ends and the empty line that
/// ends them, are exactly `head` bytes: a padding field (with `blanks` of white space around its
/// value) makes up the size.
std::string request_with_head(size_t head, std::string_view method, size_t blanks, std::string_view body) {
    // Content-Length is left out for an empty body, so such a request ends with its empty line.
    // The padding field comes last and is still open here, waiting for its value.
    std::string start = std::string(method) + " /RPC2 HTTP/1.1\r\nHost: x\r\n" +
                        (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "X-Pad:";
    std::string around(blanks, ' ');
    std::string end = "\r\n\r\n";
    // Everything in the head but the padding letters. For a POST with body "b" and 40 blanks this
    // is 55 + 80 + 4 = 139, which leaves 161 letters for a head of 300. `head` must not be smaller
    // than this sum, or the unsigned subtraction below wraps around.
    size_t fixed = start.size() + 2 * around.size() + end.size();
    return start + around + std::string(head - fixed, 'p') + around + end + std::string(body);
}

TEST(HttpStream, TheHeadCapCountsEveryByteBeforeTheBody) {
    constexpr size_t kCap = 300;
    http::StreamLimits limits{100, kCap};
    // A request without a body is complete with its head: it is answered with no further byte.
    for (std::string_view method : {"POST", "GET", "OPTIONS"})
        for (std::string_view body : {"b", ""})
            for (size_t blanks : {size_t(0), size_t(1), size_t(40)})
                for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(64)})
                    for (size_t head : {kCap - 1, kCap, kCap + 1}) {
                        SCOPED_TRACE(std::string(method) + " body " + std::string(body) + " blanks " +
                                     std::to_string(blanks) + " piece " + std::to_string(piece) + " head " +
                                     std::to_string(head));
                        std::string bytes = request_with_head(head, method, blanks, body);
                        // Checks the helper itself: the first empty line must end exactly at
                        // `head`, or the sizes around the cap would prove nothing.
                        ASSERT_EQ(bytes.find("\r\n\r\n") + 4, head);
                        Echo echo;
                        http::RequestStream s(limits, echo.handler);
                        std::string_view rest = bytes;
                        // Stops at a refusal, since a closed stream takes no more input and the
                        // remaining bytes would keep the loop going.
                        while (!rest.empty() && !s.closing()) {
                            // A piece of 0 stands for all that is left in one go.
                            size_t n = piece ? std::min(piece, rest.size()) : rest.size();
                            size_t taken = s.feed(rest.substr(0, n));
                            // Guards the loop: a feed that took nothing from an open stream would
                            // repeat forever.
                            ASSERT_GT(taken, 0u);
                            rest.remove_prefix(taken);
                        }
                        auto replies = responses_in(s.out());
                        ASSERT_EQ(replies.size(), 1u);
                        // The cap is inclusive: heads of 299 and 300 bytes pass and 301 is
                        // refused, however the bytes are split and however many of them are blanks
                        // around the field's value.
                        EXPECT_EQ(replies[0].status, head <= kCap ? 200 : 413);
                        EXPECT_EQ(echo.seen.size(), head <= kCap ? 1u : 0u);
                    }
}

TEST(HttpStream, BodiesTargetsAndConnectionHeaders) {
    Echo echo;
    http::RequestStream s(http::StreamLimits{}, echo.handler);
    // Four requests in one feed, each with its own twist: a coding name in capitals, a query that
    // must reach the handler as part of the target, a HEAD, and a client that asks for leave
    // before sending its body.
    s.feed(request(gzip("zipped call"), "Content-Encoding: GZIP\r\n") + request("q", "", "/RPC2?x=1") +
           request("h", "", "/RPC2", "HEAD") + request("e", "Expect: 100-continue\r\n"));
    EXPECT_EQ(echo.seen,
              (std::vector<std::string>{"POST /RPC2 zipped call", "POST /RPC2?x=1 q", "HEAD /RPC2 h", "POST /RPC2 e"}));
    // The interim answer comes before the request's own, and a HEAD reply has no body.
    std::string out = s.out();
    // The length 6 is that of "echo:h". The HEAD reply still announces it, but the next bytes
    // after its empty line already belong to the interim answer of the following request.
    EXPECT_NE(out.find("Content-Length: 6\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(out.find("echo:h"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 6), "echo:e");

    struct Case {
        const char *what;
        std::string bytes;
        bool closes;
        const char *header;
    };
    // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 ends it unless asked to
    // keep it, so the rows cover each default being overridden and the 1.0 default itself.
    std::vector<Case> cases = {
        {"close asked for", request("c", "Connection: close\r\n"), true, "Connection: close"},
        {"HTTP/1.0", request("c", "", "/RPC2", "POST", "HTTP/1.0"), true, "Connection: close"},
        {"HTTP/1.0 keep-alive", request("c", "Connection: keep-alive\r\n", "/RPC2", "POST", "HTTP/1.0"), false,
         "Connection: keep-alive"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Echo e;
        http::RequestStream t(http::StreamLimits{}, e.handler);
        // A second request follows directly in the same bytes, so a stream that ought to close has
        // something it must leave alone.
        t.feed(c.bytes + request("after"));
        EXPECT_EQ(t.closing(), c.closes);
        EXPECT_NE(t.out().find(c.header), std::string::npos);
        EXPECT_EQ(e.seen.size(), c.closes ? 1u : 2u);  // nothing is read after the last request
    }
}

TEST(HttpStream, ABodyWrittenInPlaceGetsItsLengthAndAFailedOneNothingOfIt) {
    // The writer sees the request's body; what it writes is the reply's body, whatever its size.
    http::Handler handler = [](std::string_view, std::string_view, std::string_view b) {
        http::Reply r{200, {}, "text/xml"};
        // `b` is a view that is copied into the closure, not the characters behind it. The writer
        // therefore has to run while the request's body is still in place.
        r.write_body = [b](std::string &out) {
            out += "partial";
            // Throws after "partial" is already in the output, so the stream has to take those
            // bytes back before it can answer 500.
            if (b == "throw") throw std::runtime_error("writer failed");
            // Adds 3 MiB of filler for "big" and nothing for the others, so the length field is
            // tried with both short and long numbers.
            out.append(b == "big" ? size_t(3) << 20 : size_t(0), 'x');
            out += b;
        };
        return r;
    };
    http::RequestStream s({}, handler);
    // "big" goes last because its reply is far beyond the high-water mark; a request behind it
    // would be held back and the check that all input was taken would fail.
    std::string in = request("small") + request("throw") + request("") + request("big");
    ASSERT_EQ(s.feed(in), in.size());
    // The length is known only once the writer is done, so the field has a fixed width of 20,
    // enough for the digits of any 64-bit number. "partialsmall" has 12 bytes: 18 blanks and two
    // digits.
    const std::string length_12 = "Content-Length: " + std::string(18, ' ') + "12\r\n";
    EXPECT_NE(s.out().find(length_12), std::string::npos) << "blanks before the digits";
    // The helper responses_in has a limit of 1 MiB, too little for the 3 MiB reply, so this test
    // reads with a larger one.
    http::ResponseReader reader(8 << 20);
    std::vector<http::Response> all;
    for (std::string_view rest = s.out(); !rest.empty();) {
        rest.remove_prefix(reader.feed(rest));
        if (!reader.ready()) break;
        all.push_back(reader.take());
    }
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].status, 200);
    EXPECT_EQ(all[0].body, "partialsmall");
    EXPECT_EQ(all[1].status, 500);
    EXPECT_EQ(all[1].body.find("partial"), std::string::npos);
    EXPECT_EQ(all[2].body, "partial");
    EXPECT_EQ(all[3].body, "partial" + std::string(size_t(3) << 20, 'x') + "big");

    http::RequestStream head({}, handler);
    std::string asked = request("small", "", "/RPC2", "HEAD");
    ASSERT_EQ(head.feed(asked), asked.size());
    // The output ends with the length line and the empty line: the length is still that of the
    // written body, but the body itself is left out.
    EXPECT_TRUE(head.out().ends_with(length_12 + "\r\n")) << head.out();
}

TEST(HttpStream, TimeOutAnswersOnlyAHalfSentRequest) {
    Echo echo;
    http::RequestStream idle(http::StreamLimits{}, echo.handler);
    // No request has begun, so there is nothing to answer: the stream closes without writing a
    // byte.
    idle.time_out();
    EXPECT_TRUE(idle.closing());
    EXPECT_TRUE(idle.out().empty());

    http::RequestStream half(http::StreamLimits{}, echo.handler);
    // The first three lines take 21 + 9 + 24 = 54 bytes, so 60 ends inside the name of the
    // Content-Length field. The stream has the start of a head and does not yet know of any body.
    half.feed(request("0123456789").substr(0, 60));
    EXPECT_TRUE(half.mid_request());
    half.time_out();
    auto replies = responses_in(half.out());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 408);
    EXPECT_TRUE(half.closing());
    half.feed("rest of the body");  // late bytes are not taken as a request
    EXPECT_TRUE(echo.seen.empty());
}

// ---------------------------------------------------------------------------------------------
// The server over real sockets

namespace {

/// A server serving in a thread of its own until the object goes.
struct Running {
    // Set by the destructor in the test's thread and read in the server's, hence atomic.
    std::atomic<bool> stopping{false};
    std::unique_ptr<http::Server> server;
    std::thread thread;
    int port = 0;

    Running(http::Options o, http::Handler h) {
        // The callback runs on the server's ticks, so a short tick lets the server notice
        // `stopping` within about 20 ms and keeps the tests quick.
        o.tick_s = 0.02;
        server = std::make_unique<http::Server>(o, std::move(h), [this] {
            if (stopping) server->stop();
        });
        // Binding happens before the thread starts, so `port` is known when the constructor
        // returns and a test can dial straight away.
        port = server->bind();
        thread = std::thread([this] { server->run(); });
    }
    ~Running() {
        // The flag goes first, or join would wait for a loop that nobody ends. Joining before the
        // members are destroyed keeps the server alive as long as its thread uses it. Tests
        // declare the handler's owner before this object, so it is still there as well.
        stopping = true;
        thread.join();
    }
};

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // Without this the kernel may gather small writes into larger segments, and the tests that
    // send a request in pieces would no longer split it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reply that never comes ends the read after five seconds, so the test fails instead of
    // hanging.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
        // SIGPIPE would end the whole test process. A failed send is dropped quietly, since the
        // tests judge by what they read back.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(size_t(n));
    }
}

/// Reads until `count` responses are in or the peer ends; `ended` tells whether it ended.
std::vector<http::Response> read_responses(int fd, size_t count, bool *ended = nullptr) {
    http::ResponseReader reader(1 << 24);
    std::vector<http::Response> out;
    std::string in;
    char buf[65536];
    if (ended) *ended = false;
    while (out.size() < count) {
        // Bytes already received are used up before the next recv. Several responses can arrive in
        // one read, and blocking while one of them waits in `in` could last until the timeout.
        // Bytes beyond the last response asked for are dropped on return, so a test asks for all
        // it expects in one call.
        if (!in.empty()) {
            in.erase(0, reader.feed(in));
            if (reader.ready()) {
                out.push_back(reader.take());
                continue;
            }
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            // Only a clean end of the connection counts as ended; a timeout or an error gives a
            // negative count and leaves the flag false.
            if (ended) *ended = n == 0;
            break;
        }
        in.append(buf, size_t(n));
    }
    return out;
}

bool ends_without_bytes(int fd) {
    char c;
    // True only for a clean end: a byte that arrives, a reset or the five-second timeout all give
    // false.
    return ::recv(fd, &c, 1, 0) == 0;
}

// Closes its descriptor when it goes. A test that closes it earlier has to set `fd` to -1, because
// the same number may belong to another connection by then.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

/// A log sink that keeps the warnings of the process.
struct WarningSink : log::Sink {
    // Messages are emitted in the server's thread, so the list is guarded; the test reads it after
    // that thread has been joined.
    std::mutex m;
    std::vector<std::string> lines;
    int pipe_fd = -1;  // when set, warnings go there too
    bool enabled(std::string_view, log::Level level) override { return level >= log::Level::Warning; }
    void emit(std::string_view, log::Level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(message);
        if (pipe_fd >= 0) {
            std::string line = std::string(message) + "\n";
            (void)!::write(pipe_fd, line.data(), line.size());
        }
    }
};

}  // namespace

TEST(HttpServer, PipelinedAndSplitRequestsOverOneConnection) {
    Echo echo;
    Running srv(http::Options{}, echo.handler);
    Fd c(dial(srv.port));
    send_all(c.fd, request("a") + request("b") + request("c"));
    auto replies = read_responses(c.fd, 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].body + replies[1].body + replies[2].body, "echo:aecho:becho:c");

    // The same connection, a request in many small writes with pauses between them.
    std::string r = request("split");
    // Three bytes at a time, with pauses, so that the server has to put the request together from
    // many short reads.
    for (size_t at = 0; at < r.size(); at += 3) {
        send_all(c.fd, std::string_view(r).substr(at, 3));
        std::this_thread::sleep_for(1ms);
    }
    replies = read_responses(c.fd, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "echo:split");
}

TEST(HttpServer, PipelinedRequestsWithLargeRepliesToASlowReader) {
    http::Handler big = [](std::string_view, std::string_view, std::string_view body) {
        // Forty replies of 200 KiB are nearly 8 MB, more than the sockets are expected to hold
        // while nobody reads. The requests are small enough to be sent in full before the first
        // read.
        return http::Reply{200, std::string(200u << 10, body[0]), "text/xml"};
    };
    Running srv(http::Options{}, big);
    Fd c(dial(srv.port));
    std::string all;
    for (int i = 0; i < 40; ++i) all += request(std::string(1, char('A' + i)));
    send_all(c.fd, all);
    std::this_thread::sleep_for(200ms);  // replies fill the socket; the server must wait, not drop
    auto replies = read_responses(c.fd, 40);
    ASSERT_EQ(replies.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(replies[size_t(i)].body.size(), 200u << 10);
        EXPECT_EQ(replies[size_t(i)].body[0], char('A' + i));
    }
}

TEST(HttpServer, ABodyAfterALongPauseMeetsTheTimeoutWhileOthersAreServed) {
    Echo echo;
    http::Options o;
    o.timeout_s = 0.3;
    Running srv(o, echo.handler);
    Fd slow(dial(srv.port)), idle(dial(srv.port));
    std::string r = request("late body");
    // All but the last four bytes: the head is complete and the server is waiting for the rest of
    // the body.
    send_all(slow.fd, r.substr(0, r.size() - 4));
    // Meanwhile another client is answered at once.
    Fd other(dial(srv.port));
    send_all(other.fd, request("quick"));
    ASSERT_EQ(read_responses(other.fd, 1).size(), 1u);
    std::this_thread::sleep_for(700ms);
    // Sent well after the 0.3 s limit. The connection may be gone already, in which case the send
    // fails quietly; either way these bytes must not complete the request.
    send_all(slow.fd, r.substr(r.size() - 4));
    bool ended = false;
    // Asks for two responses although one is expected, so that the read goes on to the end of the
    // connection and `ended` can be checked.
    auto replies = read_responses(slow.fd, 2, &ended);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 408);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(ends_without_bytes(idle.fd));  // an idle connection ends quietly
    EXPECT_EQ(echo.seen, (std::vector<std::string>{"POST /RPC2 quick"}));
}

TEST(HttpServer, ConnectionsBeyondTheCapAreRefused) {
    Echo echo;
    http::Options o;
    o.max_connections = 2;
    WarningSink sink;
    log::set_sink(&sink);
    {
        // The inner block ends the server and joins its thread before the sink is taken away and
        // its lines are read.
        Running srv(o, echo.handler);
        // `b` sends nothing but still takes up a place, so these two fill the cap of 2.
        Fd a(dial(srv.port)), b(dial(srv.port));
        send_all(a.fd, request("a"));
        ASSERT_EQ(read_responses(a.fd, 1).size(), 1u);
        for (int i = 0; i < 3; ++i) {
            Fd refused(dial(srv.port));
            send_all(refused.fd, request("c"));
            auto replies = read_responses(refused.fd, 1);
            // A server that closes a connection with the client's request unread may cause a
            // reset, which can discard the 503 on its way. An empty result is therefore accepted
            // and the status is checked only if a reply arrived.
            if (!replies.empty()) {
                EXPECT_EQ(replies[0].status, 503);
            }
        }
        ::close(b.fd);
        b.fd = -1;
        // Gives the server time to see that `b` has ended and to free its place before `d` asks
        // for it.
        std::this_thread::sleep_for(50ms);
        Fd d(dial(srv.port));
        send_all(d.fd, request("d"));
        auto replies = read_responses(d.fd, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, "echo:d");
    }
    log::set_sink(nullptr);
    EXPECT_EQ(sink.lines.size(), 1u);  // one warning for the whole episode
    EXPECT_EQ(echo.seen, (std::vector<std::string>{"POST /RPC2 a", "POST /RPC2 d"}));
}

// With the descriptor limit reached the server neither spins nor floods its log: accepting rests
// a moment at a time, open connections are served, and it recovers once descriptors are free.
TEST(HttpServer, RunningOutOfDescriptorsPausesAccepting) {
    // Two pipes out of the child process: one carries the port it bound, the other its warnings as
    // lines of text.
    int ports[2], warnings[2];
    ASSERT_EQ(::pipe(ports), 0);
    ASSERT_EQ(::pipe(warnings), 0);
    // The lowered descriptor limit applies to a whole process, so the server runs in a child and
    // the test keeps enough descriptors to open 120 connections.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ports[0]);
        ::close(warnings[0]);
        rlimit low{48, 48};
        setrlimit(RLIMIT_NOFILE, &low);
        static WarningSink sink;
        sink.pipe_fd = warnings[1];
        log::set_sink(&sink);
        http::Options o;
        o.max_connections = 1000;  // beyond the limit: the descriptors run out first
        o.accept_pause_s = 0.1;
        http::Handler h = [](std::string_view, std::string_view, std::string_view) {
            return http::Reply{200, "served", "text/plain"};
        };
        http::Server server(o, h, nullptr);
        int port = server.bind();
        (void)!::write(ports[1], &port, sizeof port);
        server.run();
        // Leaves without running the exit handlers or flushing buffers inherited from the test
        // process. In this test the server is not asked to stop; the parent kills the child.
        _exit(0);
    }
    ::close(ports[1]);
    ::close(warnings[1]);
    int port = 0;
    // Waits until the child has bound its port. The parent has closed its own write end, so a
    // child that dies early makes this read end short instead of blocking.
    ASSERT_EQ(::read(ports[0], &port, sizeof port), ssize_t(sizeof port));
    std::vector<int> held;
    for (int i = 0; i < 120; ++i) held.push_back(dial(port));  // far more than the child can take
    Fd first(held[0]);
    // The descriptor now belongs to `first`; the marker keeps the loop below from closing it a
    // second time.
    held[0] = -1;
    send_all(first.fd, request("x"));
    auto early = read_responses(first.fd, 1);  // an open connection is still served
    ASSERT_EQ(early.size(), 1u);
    // Room for about ten pauses of 0.1 s with descriptors exhausted, which is what the limit of 20
    // warning lines is measured against.
    std::this_thread::sleep_for(1s);
    for (int fd : held)
        if (fd >= 0) ::close(fd);
    // About three accept pauses, so that the server has closed the dropped connections and is
    // accepting again.
    std::this_thread::sleep_for(300ms);
    Fd later(dial(port));
    send_all(later.fd, request("y"));
    auto replies = read_responses(later.fd, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child is dead by now, so its end of the pipe is closed and the loop below reads up to
    // the end of the data. With the child alive it would wait for more.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(warnings[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(warnings[0]);
    ::close(ports[0]);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "served");
    size_t lines = size_t(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u) << text;  // about one per pause of 0.1 s, not one per attempt
    EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
}

TEST(HttpServer, StoppedByAHandlerItStillSendsThatReply) {
    // The handler needs the server and the server needs the handler, so the pointer is filled in
    // after construction. It is not read before run() handles a request.
    http::Server *server = nullptr;
    http::Handler h = [&](std::string_view, std::string_view, std::string_view body) {
        // Stops the server before the reply even exists, so the loop has to finish this exchange
        // before it returns.
        server->stop();
        return http::Reply{200, "bye " + std::string(body), "text/plain"};
    };
    http::Server s(http::Options{}, h, nullptr);
    server = &s;
    int port = s.bind();
    std::thread loop([&] { s.run(); });
    Fd c(dial(port));
    send_all(c.fd, request("now"));
    auto replies = read_responses(c.fd, 1);
    loop.join();  // run() has returned
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "bye now");
}

TEST(HttpServer, AnInterruptInAHandlerOrAWriterIsAnsweredThenEndsTheServer) {
    // Nothing may leave through the event loop: the stream keeps the interrupt and closes, and the
    // server ends its loop with it once the reply is out.
    for (bool in_writer : {false, true}) {
        http::Handler h = [&](std::string_view, std::string_view, std::string_view) {
            // Throws either from the handler itself or, below, from the writer that runs after the
            // handler has returned; both ways must end alike.
            if (!in_writer) throw Interrupt(nullptr, "");
            http::Reply r{200, {}, "text/plain"};
            r.write_body = [](std::string &) { throw Interrupt(nullptr, ""); };
            return r;
        };
        http::RequestStream stream({}, h);
        // The stream is tried without a server first. The second request is there to show that
        // nothing is taken once an interrupt is kept.
        std::string in = request("a") + request("b");
        stream.feed(in);
        EXPECT_TRUE(stream.interrupt() && stream.closing());
        auto answered = responses_in(stream.out());
        ASSERT_EQ(answered.size(), 1u) << "the request after it is not taken";
        EXPECT_EQ(answered[0].status, 500);

        http::Server s(http::Options{}, h, nullptr);
        int port = s.bind();
        // Written by the loop's thread and read only after the join, so a plain bool is enough.
        bool ended_with_it = false;
        std::thread loop([&] {
            // The interrupt is meant to leave run(), and an exception that leaves a thread's
            // function would terminate the process, so it has to be caught here.
            try {
                s.run();
            } catch (const Interrupt &) {
                ended_with_it = true;
            }
        });
        Fd c(dial(port));
        send_all(c.fd, request("now"));
        auto replies = read_responses(c.fd, 1);
        loop.join();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 500);
        EXPECT_TRUE(ended_with_it);
    }
}

TEST(HttpServer, PortsOutOfRangeAndBindFailures) {
    for (long bad : {-1L, 65536L, 70000L}) EXPECT_THROW(http::check_port(bad), std::overflow_error) << bad;
    // Port 0 is valid and asks the system for a free port; 65535 is the highest there is.
    EXPECT_NO_THROW(http::check_port(0));
    EXPECT_NO_THROW(http::check_port(65535));
    http::Handler h = [](std::string_view, std::string_view, std::string_view) { return http::Reply{}; };

    http::Server first(http::Options{}, h, nullptr);
    http::Options taken;
    // The first server is bound and never run: holding the port is enough to make the second bind
    // fail.
    taken.port = first.bind();
    http::Server second(taken, h, nullptr);
    try {
        second.bind();
        ADD_FAILURE() << "bound a port in use";
    } catch (const http::BindError &e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
        // The message must name the address that was tried, host and port, and not just the
        // system's reason.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(taken.port)), std::string::npos);
    }
    http::Options nowhere;
    // Names under .invalid are reserved and do not resolve, so this fails in the name lookup,
    // before there is an address to bind.
    nowhere.host = "nohost.invalid";
    http::Server third(nowhere, h, nullptr);
    try {
        third.bind();
        ADD_FAILURE() << "resolved an invalid name";
    } catch (const http::BindError &e) {
        // Lookup failures have their own error category, as their codes are not errno values;
        // categories are told apart by address. The next check makes sure the message was not
        // built from an errno of 0, which reads "Success".
        EXPECT_EQ(&e.code().category(), &http::resolver_category());
        EXPECT_EQ(std::string(e.what()).find("Success"), std::string::npos) << e.what();
    }
    http::Options wide;
    wide.port = 70000;
    // The check covers construction and bind together, so it holds whichever of the two refuses
    // the port.
    EXPECT_THROW(http::Server(wide, h, nullptr).bind(), std::overflow_error);
}

// ---------------------------------------------------------------------------------------------
// The client's connection

namespace {

std::string method_of(std::string_view body) { return rpc::parse_call(body).method; }

// Writes a call without parameters, using the program's own encoder; method_of reads the name back
// with its parser.
std::string call_body(std::string_view method) {
    std::string body;
    rpc::encode_call(body, method, {});
    return body;
}

std::string answer(const Value &v) {
    std::string out;
    rpc::encode_response(out, v);
    return out;
}

/// An XML-RPC server that answers each method with its own name and records the names.
struct NameServer {
    std::mutex m;
    std::vector<std::string> calls;
    // Lets a test replace single answers. It is asked after the name is recorded, and a reply with
    // status 0 means "no opinion" and falls through to the normal answer.
    std::function<http::Reply(const std::string &)> special;
    http::Handler handler = [this](std::string_view, std::string_view, std::string_view body) {
        std::string name = method_of(body);
        {
            std::lock_guard<std::mutex> lock(m);
            calls.push_back(name);
        }
        if (special) {
            http::Reply r = special(name);
            if (r.status) return r;
        }
        return http::Reply{200, answer(Value(name)), "text/xml"};
    };
    // Returns a copy made under the lock, so a test can compare it while the server's thread goes
    // on recording.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

/// A server that handles the connections it accepts one after the other with `script`, which
/// gets the descriptor of each; for the ways a peer may end a connection.
struct Scripted {
    int listener = -1, port = 0;
    std::thread thread;
    Scripted(int connections, std::function<void(int, int)> script) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener, 8);
        // The zeroed address asks for port 0, so the system picks a free one, and getsockname
        // reads back which.
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        // The script is captured by copy, because the constructor's parameter is gone long before
        // the thread has finished with it.
        thread = std::thread([this, connections, script] {
            for (int i = 0; i < connections; ++i) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                timeval tv{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                // Returning from the script is how it ends a connection, since the descriptor is
                // closed right after.
                script(i, fd);
                ::close(fd);
            }
        });
    }
    ~Scripted() {
        // The thread ends after it has accepted `connections` clients, and accept has no timeout.
        // A test has to open that many connections, or this join waits forever.
        thread.join();
        ::close(listener);
    }
};

/// Reads requests off `fd` until `count` have been answered by `stream`; returns their methods.
std::vector<std::string> serve_requests(int fd, size_t count, const char *extra_header = "") {
    std::vector<std::string> names;
    http::Handler h = [&](std::string_view, std::string_view, std::string_view body) {
        names.push_back(method_of(body));
        return http::Reply{200, answer(Value(names.back())), "text/xml"};
    };
    http::RequestStream stream(http::StreamLimits{}, h);
    char buf[4096];
    while (names.size() < count) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // One read may bring more requests than `count`, and the handler then records them all;
        // the surplus is cut away below.
        stream.feed(std::string_view(buf, size_t(n)));
    }
    // Only the answers asked for: a request beyond them stays unanswered.
    auto replies = responses_in(stream.out());
    // The responses are written anew and not copied from the stream, so that `extra_header` can be
    // put in, for instance to announce that the connection will close.
    std::string out;
    for (size_t i = 0; i < count && i < replies.size(); ++i)
        out += "HTTP/1.1 200 OK\r\n" + std::string(extra_header) +
               "Content-Length: " + std::to_string(replies[i].body.size()) + "\r\n\r\n" + replies[i].body;
    send_all(fd, out);
    // The list returned names only requests that were due an answer, even if a later one had
    // already been read.
    names.resize(std::min(names.size(), count));
    return names;
}

}  // namespace

TEST(ClientConnection, PingAndCallAreAnsweredInOrderAndAnUncalledReadStaysInStep) {
    NameServer names;
    Running srv(http::Options{}, names.handler);
    client::Connection c("127.0.0.1", std::to_string(srv.port));
    uint64_t unused = c.send_ping();  // a method read and never called
    uint64_t ticket = c.send_ping();
    // Replies come back in the order of the requests, so the client has to read the answer to the
    // unused ping before it reaches that of `ticket` and then that of the call.
    client::PingedCall r = c.call_after_ping(ticket, call_body("echo"));
    EXPECT_TRUE(r.ping.ok());
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->value.as_text(), "echo");
    EXPECT_EQ(c.post(call_body("after")).value.as_text(), "after");
    EXPECT_EQ(names.seen(), (std::vector<std::string>{"test_connection", "test_connection", "echo", "after"}));
    // The earlier read's ping was answered on the way; its call, if it comes, goes without another.
    client::PingedCall late = c.call_after_ping(unused, call_body("late"));
    EXPECT_TRUE(late.ping.ok());
    EXPECT_EQ(late.response->value.as_text(), "late");
    // Four requests before and "late" alone make five; a repeated ping would make six.
    EXPECT_EQ(names.seen().size(), 5u);
}

TEST(ClientConnection, AFailedPingFailsTheCallWhichStillReachesTheServer) {
    NameServer names;
    std::atomic<int> pings{0};
    names.special = [&](const std::string &name) {
        // The counter moves only for pings, because the name is tested first, so exactly the first
        // ping fails and the one in the later call succeeds.
        if (name == "test_connection" && pings++ == 0) return http::Reply{500, "down", "text/plain"};
        return http::Reply{0, "", nullptr};
    };
    Running srv(http::Options{}, names.handler);
    client::Connection c("127.0.0.1", std::to_string(srv.port));
    client::PingedCall r = c.call_after_ping(c.send_ping(), call_body("start_testcase"));
    ASSERT_TRUE(r.ping.error);
    EXPECT_EQ(r.ping.error->kind(), client::TransportError::Kind::HttpStatus);
    EXPECT_EQ(r.ping.error->status(), 500);
    // The server did run the call, as the recorded names below show, but its answer is not handed
    // out. It still has to be read off the connection, or the next call would receive it as its
    // own.
    EXPECT_FALSE(r.response);
    // The connection is still in step: the next call gets its own answer.
    EXPECT_EQ(c.call_after_ping(c.send_ping(), call_body("next")).response->value.as_text(), "next");
    EXPECT_EQ(names.seen(), (std::vector<std::string>{"test_connection", "start_testcase", "test_connection", "next"}));
}

TEST(ClientConnection, AConnectionClosedBetweenThePingAndTheCall) {
    // First connection: the ping is answered, then the server ends the connection without reading
    // on. The call goes once more, alone, on a new connection.
    std::vector<std::vector<std::string>> seen(2);
    {
        // Filled in the server's thread and compared after the block, where the destructor of
        // `srv` has joined that thread.
        Scripted srv(2, [&](int i, int fd) { seen[size_t(i)] = serve_requests(fd, 1); });
        client::Connection c("127.0.0.1", std::to_string(srv.port));
        uint64_t ticket = c.send_ping();
        // Time for the server to answer the ping and close, so that the call meets a connection
        // that has already ended.
        std::this_thread::sleep_for(50ms);
        client::PingedCall r = c.call_after_ping(ticket, call_body("stop_testcase"));
        EXPECT_TRUE(r.ping.ok());
        ASSERT_TRUE(r.response) << (r.error ? r.error->what() : "");
        EXPECT_EQ(r.response->value.as_text(), "stop_testcase");
    }
    EXPECT_EQ(seen[0], (std::vector<std::string>{"test_connection"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"stop_testcase"}));

    // The server ends the connection before answering either: both go once more, together.
    std::vector<std::vector<std::string>> again(2);
    {
        Scripted srv(2, [&](int i, int fd) {
            // The first connection is read once and then closed with no answer; the second one
            // answers both requests.
            if (i == 0) {
                char buf[4096];
                (void)!::recv(fd, buf, sizeof buf, 0);
                return;
            }
            again[1] = serve_requests(fd, 2);
        });
        client::Connection c("127.0.0.1", std::to_string(srv.port));
        client::PingedCall r = c.call_after_ping(c.send_ping(), call_body("stop_testcase"));
        EXPECT_TRUE(r.ping.ok());
        ASSERT_TRUE(r.response) << (r.error ? r.error->what() : "");
        EXPECT_EQ(r.response->value.as_text(), "stop_testcase");
    }
    EXPECT_EQ(again[1], (std::vector<std::string>{"test_connection", "stop_testcase"}));
}

TEST(ClientConnection, AServerThatEndsEveryConnectionAfterOneAnswer) {
    // Five connections for five requests: the registration, then a ping and a call for each of two
    // methods. The scripted server waits for exactly that many.
    std::vector<std::vector<std::string>> seen(5);
    {
        Scripted srv(5, [&](int i, int fd) { seen[size_t(i)] = serve_requests(fd, 1, "Connection: close\r\n"); });
        client::Connection c("127.0.0.1", std::to_string(srv.port));
        EXPECT_EQ(c.post(call_body("register_client")).value.as_text(), "register_client");
        for (const char *name : {"start_testcase", "stop_testcase"}) {
            client::PingedCall r = c.call_after_ping(c.send_ping(), call_body(name));
            EXPECT_TRUE(r.ping.ok());
            ASSERT_TRUE(r.response) << (r.error ? r.error->what() : "");
            EXPECT_EQ(r.response->value.as_text(), name);
        }
    }
    // One request per connection: the call was never written behind the ping.
    for (auto &s : seen) EXPECT_EQ(s.size(), 1u);
    // Connection 1 carried the ping and connection 2 the call that belongs to it, in that order.
    EXPECT_EQ(seen[1][0] + seen[2][0], "test_connectionstart_testcase");
}

TEST(ClientConnection, NoServerIsAConnectFailure) {
    // Binds to a port of the system's choice, notes its number and closes the socket without ever
    // listening, so that a connection attempt there is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    ::close(fd);  // a port nothing listens on
    // Stands outside the try block, so creating the object must not throw; the failure has to come
    // from the first ping.
    client::Connection c("127.0.0.1", std::to_string(ntohs(a.sin_port)));
    try {
        c.send_ping();
        ADD_FAILURE() << "pinged nobody";
    } catch (const client::TransportError &e) {
        EXPECT_EQ(e.kind(), client::TransportError::Kind::Connect);
        // The system's error number is kept next to the kind, so a caller can tell a refused
        // connection from other causes.
        EXPECT_EQ(e.sys_errno(), ECONNREFUSED);
    }
}
