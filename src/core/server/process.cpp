// Starting, serving and ending the server process.
#include "server/process.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "errors/errors.h"
#include "server/runner.h"

namespace kiv::server {

/// The page shared with forked children. Each field is read and written whole.
struct ServerProcess::Shared {
    std::atomic<int32_t> port;
    std::atomic<int32_t> serving;  ///< 1 once a child has bound and is about to serve
};

void ServerProcess::Unmap::operator()(Shared *p) const { munmap(p, sizeof(Shared)); }

void ProcessHooks::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace {

/// How often the owner looks for the child's signal while it waits.
constexpr std::chrono::milliseconds kPoll{5};
/// How long `terminate` waits after the terminate signal, and after the kill.
constexpr std::chrono::milliseconds kTermWait{5000}, kTermPoll{10};

bool reaped(long child) { return waitpid(pid_t(child), nullptr, WNOHANG) == pid_t(child); }

std::string pid_text(const std::optional<long> &pid) { return pid ? std::to_string(*pid) : std::string("None"); }

/// This process's parent as it was when the core was loaded, the earliest step of a program that
/// the core sees: a program's start (an interpreter's imports) takes long enough for the process that
/// started it to end meanwhile, and the parent read when the server serves would then be init, never
/// watched. Kept with the pid that read it, since a process forked later has a parent of its own.
struct FirstParent {
    long pid = long(getpid()), ppid = long(getppid());
};
FirstParent g_first_parent;

/// The parent that a server in program mode watches: the one this process had at its first step.
long starting_parent() { return g_first_parent.pid == long(getpid()) ? g_first_parent.ppid : long(getppid()); }

}  // namespace

ServerProcess::ServerProcess(std::string host, int port, ProcessHooks *hooks)
    : host_(std::move(host)), hooks_(hooks ? hooks : &default_hooks_) {
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map the shared port");
    shared_.reset(new (mem) Shared{});
    shared_->port = port;
}

ServerProcess::~ServerProcess() = default;

int ServerProcess::port() const { return shared_->port; }
void ServerProcess::set_port(int port) { shared_->port = port; }

void note_first_parent(long pid, long ppid) {
    if (pid == long(getpid())) g_first_parent = {pid, ppid};
}

void ServerProcess::abandon(long child) {
    kill(pid_t(child), SIGKILL);
    waitpid(pid_t(child), nullptr, 0);
    child_ = 0;
    started_ = false;
}

void ServerProcess::refuse_while_starting(std::string_view what) const {
    if (starting_)
        throw ServerError(FaultCode::InvalidOperationError, "The KivReport server is being started; it cannot be " +
                                                                std::string(what) + " until that start has returned.");
}

void ServerProcess::start(const std::function<void()> &body) {
    refuse_while_starting("started");
    if (started_) {
        log_.warning("Server has already been started with pid " + pid_text(pid_) + ".");
        return;
    }
    // Cleared on every way out in this process; the forked child never returns through here.
    starting_ = true;
    struct Clear {
        bool &flag;
        ~Clear() { flag = false; }
    } clear{starting_};
    shared_->serving = 0;
    long owner = long(getpid());
    hooks_->before_fork();
    // Output buffered in this process would otherwise be written by the child as well.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        hooks_->after_fork_child();
        // Termination by signal is the owner's way to end the server: no handler in between.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        owner_ = owner;
        // Whatever ends the body ends this process: no code of the owner's past the fork runs in it.
        try {
            body();
        } catch (const std::exception &e) {
            try {
                log_.error(std::string("KivReport server process failed: ") + e.what());
            } catch (...) {
                std::_Exit(1);
            }
            std::fflush(nullptr);
            _exit(1);
        } catch (...) {
            std::fflush(nullptr);
            _exit(1);
        }
        std::fflush(nullptr);
        _exit(0);
    }
    int fork_errno = errno;
    hooks_->after_fork_parent();
    if (child < 0) throw std::system_error(fork_errno, std::generic_category(), "fork failed");
    started_ = true;
    child_ = long(child);
    // Poll finely for the signal; attempts, warnings and the limit keep their meaning in seconds.
    auto t0 = std::chrono::steady_clock::now();
    int attempt = 1;
    while (!shared_->serving) {
        if (reaped(child_)) {
            child_ = 0;
            started_ = false;
            log_.error("KivReport server process " + std::to_string(child) + " ended before serving.");
            throw ServerError(FaultCode::ServerNotStarted, faultmsg::server_not_started());
        }
        try {
            hooks_->sleep(kPoll);
            hooks_->check_interrupt();
        } catch (...) {
            abandon(child);
            throw;
        }
        int elapsed = int(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (elapsed + 1 > attempt) {
            ++attempt;
            if (attempt > kStartAttempts) {
                log_.error("KivReport server could not start after 30 attempts.");
                abandon(child);
                throw ServerError(FaultCode::ServerNotStarted, faultmsg::server_not_started());
            }
            if (attempt > 5)
                log_.warning("Attempt " + std::to_string(attempt) + " out of 30 to launch KivReport server");
        }
    }
    pid_ = long(child);
    log_.debug("KivReport Server has been started on host " + host_ + " with pid " + std::to_string(child));
    log_.debug("KivReport server has been invoked from pid " + std::to_string(long(getpid())));
}

void ServerProcess::run(Runner &runner, HostLock *host_lock) {
    log_.info("Starting KivReport XML-RPC server-------------------");
    ServeOptions o;
    o.host = host_;
    o.port = port();
    long ppid = starting_parent();
    o.watch_ppid = owner_ >= 0 ? owner_ : ppid == 1 ? 0 : ppid;
    o.orphan_interval_s = kOrphanCheckInterval;
    o.check_interrupt = [this] { hooks_->check_interrupt(); };
    o.host_lock = host_lock;
    runner.serving.serve(o, [this](int bound) {
        shared_->port = bound;
        // Logged before the starter is told: it may terminate the server as soon as it knows.
        log_.info("KivReport server (port " + std::to_string(bound) + ") ready to receive requests------------");
        shared_->serving = 1;
    });
}

void ServerProcess::terminate() {
    refuse_while_starting("terminated");
    std::string pid = pid_text(pid_);
    log_.debug("Terminate server invoked on pid " + pid);
    if (child_) {
        kill(pid_t(child_), SIGTERM);
        bool gone = false;
        for (auto waited = std::chrono::milliseconds(0); !gone && waited < kTermWait; waited += kTermPoll) {
            gone = reaped(child_);
            if (!gone) hooks_->sleep(kTermPoll);
        }
        if (!gone) {
            kill(pid_t(child_), SIGKILL);
            for (auto waited = std::chrono::milliseconds(0); !gone && waited < kTermWait; waited += kTermPoll) {
                gone = reaped(child_);
                if (!gone) hooks_->sleep(kTermPoll);
            }
        }
        child_ = 0;
        if (gone) log_.debug("KivReport server (pid " + pid + ") terminated.");
        else log_.error("KivReport server (pid " + pid + ") could not be terminated... caught error: not reaped");
    }
    started_ = false;
}

}  // namespace kiv::server
