// What a native wait asks of the host that embeds the core (the interpreter): to let the host's other
// threads run while the wait blocks, and to run the host's signal handlers when a signal cuts the wait
// short, so that a Ctrl-C ends it as it ends the host's own waits.
#pragma once

namespace kiv {

/// The host's lock, which the calling thread holds while it runs code that may call the host and
/// lets go of while it blocks. Both are called in the waiting thread, in pairs: `release` first.
class HostLock {
public:
    virtual ~HostLock() = default;
    virtual void release() = 0;
    virtual void acquire() = 0;
};

/// For its scope, a host lock switched the other way: taken back when `Take` (a released lock, for
/// work that may call the host), else released (a held lock, for a wait). Null: nothing to switch.
template <bool Take> class HostLockSwitched {
public:
    explicit HostLockSwitched(HostLock *lock) : lock_(lock) { flip(Take); }
    ~HostLockSwitched() { flip(!Take); }
    HostLockSwitched(const HostLockSwitched &) = delete;
    HostLockSwitched &operator=(const HostLockSwitched &) = delete;

private:
    void flip(bool take) {
        if (!lock_) return;
        if (take) lock_->acquire();
        else lock_->release();
    }
    HostLock *lock_;
};
using HostLockHeld = HostLockSwitched<true>;
using HostLockReleased = HostLockSwitched<false>;

/// Called by a wait that a signal cut short (EINTR), before it waits again: runs the host's signal
/// handlers, from any thread and whether or not it holds the host's lock. What they raise is thrown,
/// and ends the wait: the waiting code leaves its connection as it would after a failed transfer.
/// Without a hook nothing runs, and the wait goes on.
void on_interrupted_wait();

/// Installed by the binding layer, once.
void set_interrupted_wait_hook(void (*hook)());

}  // namespace kiv
