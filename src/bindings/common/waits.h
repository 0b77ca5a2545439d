// The interpreter's side of native waits: its lock, which a native wait lets go of while it blocks,
// and its signal handlers, which run when a signal cuts a native wait short.
#pragma once
#include "base/waits.h"
#include "common/common.h"

namespace kiv::py {

/// The interpreter's lock of the calling thread, as a native wait releases it while it blocks and
/// takes it back to go on (the interpreter's own waits do the same). Once the interpreter ends (its
/// exit functions have run), a thread that would take it back waits for the process to end instead:
/// the interpreter would end that thread by unwinding it through native frames, which cannot be
/// unwound (a destructor, the binding's dispatch), and the process would abort at exit.
class KIV_PY_API InterpreterLock final : public HostLock {
public:
    void release() override;
    void acquire() override;

private:
    PyThreadState *saved_ = nullptr;
};

/// `nb::gil_scoped_release` for a native wait: the interpreter's lock is taken back as
/// `InterpreterLock` takes it.
class KIV_PY_API Unlocked {
public:
    Unlocked() = default;
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    InterpreterLock lock_;
    HostLockReleased released_{&lock_};
};

/// Lets a native wait that a signal cut short run the interpreter's signal handlers (what they raise
/// ends the wait), and closes the way back to the interpreter's lock when it ends. Called once, by
/// `init_common`.
void install_wait_hooks();

}  // namespace kiv::py
