// The server's life as a process: the shared page through which a forked server publishes its port
// and signals that it serves, the fork that starts it, the wait for that signal, the serve body
// with its orphan check, and termination. The hosting runtime takes part through ProcessHooks.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/waits.h"
#include "log/log.h"

namespace kiv::server {

class Runner;

/// What the hosting runtime does around a fork and while its thread waits for the child (the
/// interpreter's fork protocol, its other threads and its signal checks). Implemented by the binding
/// layer; the defaults do nothing and sleep plainly, which is all a core used alone needs.
class ProcessHooks {
public:
    virtual ~ProcessHooks() = default;
    /// Right before fork(), in the forking thread.
    virtual void before_fork() {}
    /// Right after fork(), in the parent (also when the fork failed).
    virtual void after_fork_parent() {}
    /// Right after fork(), in the child, before anything else runs there.
    virtual void after_fork_child() {}
    /// Sleeps `d`, letting the host's other threads run meanwhile.
    virtual void sleep(std::chrono::milliseconds d);
    /// Throws when the host was asked to stop what it is doing (an interrupt); the start is abandoned.
    virtual void check_interrupt() {}
};

/// One server object's process: in the owner, the handle of the forked server child; in the child
/// (or in the foreground, in program mode), the serve body. The port lives in memory shared with
/// every process forked after construction, so what the child publishes is what the owner reads.
/// Records `ppid` as the parent that process `pid` had at its first step, when a host read it earlier
/// than the core was loaded (which reads it then). A server in program mode watches that parent; a
/// process forked since watches its own.
void note_first_parent(long pid, long ppid);

class ServerProcess {
public:
    /// Seconds between two orphan checks of a serving process.
    static constexpr int kOrphanCheckInterval = 10;
    /// Seconds `start` waits for the child to serve before it gives up.
    static constexpr int kStartAttempts = 30;

    /// `hooks` is not owned and may be null (the plain defaults). Throws std::system_error when the
    /// shared page cannot be mapped.
    ServerProcess(std::string host, int port, ProcessHooks *hooks = nullptr);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    const std::string &host() const { return host_; }
    /// The shared port: the constructor's port until a server publishes the one it bound.
    int port() const;
    void set_port(int port);
    /// The server child's pid once a start succeeded (kept after termination); none before.
    std::optional<long> pid() const { return pid_; }
    bool started() const { return started_; }

    /// True from the entry of `start` until it returns or throws (in a forked child: for good).
    bool starting() const { return starting_; }
    /// Throws ServerError(InvalidOperationError) while a start is in progress: what runs inside a
    /// start (an at-fork hook, the flush before the fork, a signal handler, a thread while the start
    /// waits) may neither start a second server nor end the one being started. `what` is the refused
    /// operation, as "started" or "terminated".
    void refuse_while_starting(std::string_view what) const;

    /// Forks a server child that runs `body` (which serves through `run`) and returns once the child
    /// serves. A second call while started only warns; one while starting is refused. Throws
    /// ServerError(ServerNotStarted) at once when the child dies first, or after kStartAttempts
    /// seconds; the child is then ended and reaped, and the object is as if never started. What
    /// `check_interrupt` throws passes through after the same clean-up. In the child, `body`'s
    /// failure ends the process with status 1.
    void start(const std::function<void()> &body);
    /// The serve body: logs the start, binds host and port, publishes the bound port, signals that
    /// it serves, and serves `runner` until the process ends. Watches the owner recorded at the fork,
    /// else (program mode) the parent that this process had when the core was loaded (or, in a
    /// process forked since, its parent now), unless that is init. `host_lock`, held by the caller, is
    /// released while the loop waits for requests.
    void run(Runner &runner, HostLock *host_lock = nullptr);
    /// Ends the server child: the terminate signal, a bounded wait, then a kill; reaps it. Logs
    /// what it did; never throws for a child that is gone. Idempotent. Refused while starting.
    void terminate();

private:
    struct Shared;
    struct Unmap {
        void operator()(Shared *p) const;
    };
    /// Ends a child that did not start and forgets it.
    void abandon(long child);

    std::string host_;
    std::unique_ptr<Shared, Unmap> shared_;
    ProcessHooks default_hooks_;
    ProcessHooks *hooks_;
    std::optional<long> pid_;
    long child_ = 0;  ///< the last forked child, until reaped
    bool started_ = false;
    bool starting_ = false;
    /// In a forked server child: the owner's pid, which the orphan check watches; -1 elsewhere.
    long owner_ = -1;
    log::Logger log_{"tavrin.kivreport.kivrunner"};
};

}  // namespace kiv::server
