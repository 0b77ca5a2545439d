// The signal handler removes the temporary files in the table, then lets the signal end the process
// as it would have. It may run in any thread at any point, so the table is fixed in size, every slot
// holds its own copy of the path, and a slot is read only while marked whole.
#include "os/temp_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kiv {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr size_t kSlots = 32;

enum State : int { Free, Busy, Armed };

struct Slot {
    std::atomic<int> state{Free};
    pid_t owner;  ///< the process that made the file
    char path[PATH_MAX];
};

Slot g_slots[kSlots];

void remove_and_end(int sig) {
    int saved = errno;
    const pid_t self = ::getpid();
    for (Slot &s : g_slots)
        if (s.state.load(std::memory_order_acquire) == Armed && s.owner == self) ::unlink(s.path);
    errno = saved;
    // The handler was reset to the default on entry; the signal, pending until it returns, ends the process.
    ::raise(sig);
}

/// Takes over each signal that is at its default, once per process (a forked child that sets one to
/// its default again gets it taken over at its next file).
void take_over_default_signals() {
    for (int sig : kSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) continue;
        struct sigaction mine {};
        mine.sa_handler = remove_and_end;
        sigemptyset(&mine.sa_mask);
        mine.sa_flags = SA_RESETHAND | SA_RESTART;
        ::sigaction(sig, &mine, nullptr);
    }
}

/// Blocks the signals for its life: a file is made and entered, or forgotten, as one step.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kSignals) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

}  // namespace

int make_temp_file(std::string &tmpl, int suffix_len) {
    take_over_default_signals();
    SignalsHeld held;
    int fd = ::mkstemps(tmpl.data(), suffix_len);
    if (fd < 0 || tmpl.size() >= PATH_MAX) return fd;
    for (Slot &s : g_slots) {
        int expected = Free;
        if (!s.state.compare_exchange_strong(expected, Busy, std::memory_order_acq_rel)) continue;
        std::memcpy(s.path, tmpl.c_str(), tmpl.size() + 1);
        s.owner = ::getpid();
        s.state.store(Armed, std::memory_order_release);
        break;
    }
    return fd;  // with every slot taken, the file is made all the same, only not removed by a signal
}

void forget_temp_file(const std::string &path) {
    SignalsHeld held;
    for (Slot &s : g_slots) {
        if (s.state.load(std::memory_order_acquire) != Armed || std::strcmp(s.path, path.c_str()) != 0) continue;
        int expected = Armed;
        if (s.state.compare_exchange_strong(expected, Free, std::memory_order_acq_rel)) return;
    }
}

}  // namespace kiv
