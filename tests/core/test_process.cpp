// The server process control of the core alone: a forked child that publishes its port and serves,
// start-up failures that leave nothing running, the host's hooks around the fork, and termination.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "server/process.h"
#include "server/runner.h"

using namespace kiv;
using namespace kiv::server;

namespace {

/// One HTTP POST of an XML-RPC call to 127.0.0.1:port; the whole answer (empty when refused).
std::string post(int port, const std::string &body) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: text/xml\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(fd, req.data(), req.size(), 0) == ssize_t(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
        }
    }
    close(fd);
    return answer;
}

const std::string kProbe = "<?xml version='1.0'?><methodCall><methodName>test_connection</methodName></methodCall>";

bool alive(long pid) { return kill(pid_t(pid), 0) == 0; }

/// Whether this process has no child left, running or unreaped.
bool no_children() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

/// Records the hooks the process control calls in the owner; can refuse to go on waiting.
struct RecordingHooks : ProcessHooks {
    std::vector<std::string> calls;
    int interrupt_after = -1;  ///< throw at this many interrupt checks; -1: never
    void before_fork() override { calls.push_back("before_fork"); }
    void after_fork_parent() override { calls.push_back("after_fork_parent"); }
    void check_interrupt() override {
        if (interrupt_after >= 0 && interrupt_after-- == 0) throw std::runtime_error("interrupted");
    }
};

}  // namespace

TEST(ServerProcess, ForkedChildPublishesItsPortServesAndIsTerminated) {
    Runner runner;
    RecordingHooks hooks;
    ServerProcess proc("127.0.0.1", 0, &hooks);
    EXPECT_EQ(proc.port(), 0);
    EXPECT_FALSE(proc.pid());
    proc.start([&] { proc.run(runner); });
    ASSERT_TRUE(proc.pid());
    long pid = *proc.pid();
    EXPECT_TRUE(proc.started());
    EXPECT_NE(proc.port(), 0);  // the child's bound port, read through the shared page
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"before_fork", "after_fork_parent"}));
    std::string answer = post(proc.port(), kProbe);
    EXPECT_NE(answer.find("<boolean>1</boolean>"), std::string::npos) << answer;
    proc.start([] { FAIL() << "a second start forks nothing"; });
    EXPECT_EQ(hooks.calls.size(), 2u);
    proc.terminate();
    EXPECT_FALSE(alive(pid));  // reaped, not a zombie
    EXPECT_FALSE(proc.started());
    EXPECT_EQ(proc.pid(), pid);  // kept, as the owner reads it afterwards
    proc.terminate();  // nothing left to end
}

TEST(ServerProcess, FailedStartsLeaveNothingRunning) {
    // A child that fails before it serves: reported at once, not after the thirty seconds.
    ServerProcess proc("127.0.0.1", 0);
    auto t0 = std::chrono::steady_clock::now();
    try {
        proc.start([] { throw std::runtime_error("cannot bind"); });
        ADD_FAILURE();
    } catch (const ServerError &e) {
        EXPECT_EQ(e.code(), int(FaultCode::ServerNotStarted));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(proc.started());
    EXPECT_FALSE(proc.pid());
    EXPECT_TRUE(no_children());

    // An interrupt while waiting: the child is ended and reaped, the interrupt goes on to the caller.
    RecordingHooks hooks;
    hooks.interrupt_after = 2;
    ServerProcess waiting("127.0.0.1", 0, &hooks);
    EXPECT_THROW(waiting.start([] { pause(); }), std::runtime_error);
    EXPECT_FALSE(waiting.started());
    EXPECT_FALSE(waiting.pid());
    EXPECT_TRUE(no_children());
    waiting.terminate();  // no child to signal: a pid was never recorded
}

TEST(ServerProcess, AStartOrATerminationFromInsideAStartIsRefused) {
    // What runs around the fork may call back into the same object: it must neither fork a second
    // server (which would fail to bind the first one's port) nor forget the one being started.
    struct Reentering : ProcessHooks {
        ServerProcess *proc = nullptr;
        std::vector<int> refused;  ///< the fault code of each refused call
        void before_fork() override { attempt(); }
        void after_fork_parent() override { attempt(); }
        void attempt() {
            for (int which = 0; which < 2; ++which) try {
                    if (which == 0) proc->start([] { _exit(3); });
                    else proc->terminate();
                } catch (const ServerError &e) {
                    refused.push_back(e.code());
                }
        }
    } hooks;
    Runner runner;
    ServerProcess proc("127.0.0.1", 0, &hooks);
    hooks.proc = &proc;
    proc.start([&] { proc.run(runner); });
    int code = int(FaultCode::InvalidOperationError);
    EXPECT_EQ(hooks.refused, (std::vector<int>{code, code, code, code}));
    ASSERT_TRUE(proc.started());
    EXPECT_NE(post(proc.port(), kProbe).find("<boolean>1</boolean>"), std::string::npos);
    EXPECT_FALSE(proc.starting());
    hooks.proc = nullptr;
    long pid = *proc.pid();
    proc.terminate();
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(no_children());  // the one server, and no other
}
