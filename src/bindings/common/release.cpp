// The release pool (see release.h). One pool and one depth per thread; touched only with the
// interpreter lock, except the list of the threads' pools, which a thread's end changes.
#include "common/release.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "value/recursion.h"

namespace kiv::py {

namespace {

/// What one thread let go of while its operations were open.
struct ThreadPool {
    int depth = 0;  ///< open native operations, plus one while the pool is being drained
    int idle = 0;  ///< the operations up to this depth hold nothing (`HoldingNothing`)
    std::vector<PyObject *> held;
    ThreadPool();
    ~ThreadPool();
};

/// The pools of the living threads, for a forked child to take over those of the threads that it
/// does not have. Never destroyed: a thread may end after the statics are gone.
std::mutex *g_pools_lock = new std::mutex();
std::vector<ThreadPool *> &pools() {
    static auto *p = new std::vector<ThreadPool *>();
    return *p;
}

/// This thread's pool, once made: a plain pointer, so that opening an operation costs no check of
/// a thread-local object's construction.
thread_local ThreadPool *t_pool = nullptr;

ThreadPool::ThreadPool() {
    std::lock_guard<std::mutex> l(*g_pools_lock);
    pools().push_back(this);
}

ThreadPool::~ThreadPool() {
    // A thread ends with its pool drained: its outermost operation returned.
    t_pool = nullptr;
    std::lock_guard<std::mutex> l(*g_pools_lock);
    auto &p = pools();
    p.erase(std::remove(p.begin(), p.end(), this), p.end());
}

[[gnu::noinline]] ThreadPool &make_pool() {
    thread_local ThreadPool p;  // destroyed, and taken off the list, when the thread ends
    t_pool = &p;
    return p;
}

ThreadPool &pool() {
    if (ThreadPool *p = t_pool) [[likely]]
        return *p;
    return make_pool();
}

/// What was let go of outside any operation (of any thread), or taken over from the threads that a
/// forked child does not have: released by the main thread's pending call, or by whichever thread
/// next closes its outermost operation.
std::vector<PyObject *> *g_stray = new std::vector<PyObject *>();  // never destroyed: releases may come at exit
std::vector<PyObject *> &stray() { return *g_stray; }
bool g_scheduled = false;  ///< a pending call will release the stray references
/// The interpreter has begun to exit: it runs no pending call after its exit functions begin, so what
/// is let go of from then on outside an operation is released at once.
bool g_exiting = false;
bool g_python_gone = false;

bool exiting() { return g_exiting || _Py_IsFinalizing(); }

/// Releases everything in this thread's pool and the stray references, including what those
/// releases themselves let go of: a chain of objects each held only by the one before is released
/// in this loop, not by nested calls, so its length cannot overflow the stack. An error that was
/// being raised is kept across the finalisers.
void drain(ThreadPool &t) noexcept {
    auto take_stray = [&t] {
        auto &s = stray();
        t.held.insert(t.held.end(), s.begin(), s.end());
        s.clear();
    };
    take_stray();
    if (t.held.empty()) return;
    ++t.depth;
    PyObject *raised = PyErr_GetRaisedException();
    while (!t.held.empty()) {
        PyObject *o = t.held.back();
        t.held.pop_back();
        Py_DECREF(o);
        if (t.held.empty()) take_stray();  // what other threads let go of meanwhile
    }
    PyErr_SetRaisedException(raised);
    --t.depth;
}

int drain_pending(void *) {
    g_scheduled = false;
    ThreadPool &t = pool();
    if (t.depth == 0) drain(t);  // else its outermost operation takes the stray ones when it closes
    return 0;
}

void schedule() {
    if (!g_scheduled && !stray().empty()) g_scheduled = Py_AddPendingCall(&drain_pending, nullptr) == 0;
}

/// In every forked child (the interpreter's after-fork hook): the threads other than this one are
/// gone, and so are their open operations; what they held is released here like a stray drop.
void take_over_other_threads() {
    g_pools_lock = new std::mutex();  // the parent's may have been held by a thread that is gone
    ThreadPool *mine = &pool();
    auto &p = pools();
    for (ThreadPool *other : p) {
        if (other == mine) continue;
        stray().insert(stray().end(), other->held.begin(), other->held.end());
        other->held.clear();
        other->depth = other->idle = 0;
    }
    p.assign(1, mine);
    g_scheduled = false;  // the parent's pending call may be one that this process never runs
    schedule();
}

destructor g_plain_dealloc = nullptr;

void guarded_dealloc(PyObject *self) {
    NativeOp op;
    g_plain_dealloc(self);
}

}  // namespace

void release_later(PyObject *o) noexcept {
    if (!o) return;
    ThreadPool &t = pool();
    if (t.depth > 0) {
        t.held.push_back(o);
        return;
    }
    if (exiting()) {
        t.held.push_back(o);
        drain(t);
        return;
    }
    // Dropped outside any open operation (a path that took no guard): released at the interpreter's
    // next pending calls, still never inside the native code that dropped it.
    stray().push_back(o);
    schedule();
}

void release_between_steps() noexcept {
    ThreadPool &t = pool();
    if (t.depth == t.idle + 1) drain(t);
}

HoldingNothing::HoldingNothing() noexcept {
    ThreadPool &t = pool();
    prev_ = t.idle;
    if (t.depth == t.idle + 1) t.idle = t.depth;
}

HoldingNothing::~HoldingNothing() { pool().idle = prev_; }

void release_at_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        g_exiting = true;
        ThreadPool &t = pool();
        if (t.depth == 0) drain(t);
    }));
    Py_AtExit([] { g_python_gone = true; });
    nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") =
                                                            nb::cpp_function(&take_over_other_threads));
}

bool python_gone() noexcept { return g_python_gone; }

void leave_operations_of_parent() noexcept {
    ThreadPool &t = pool();
    t.depth = t.idle = 0;
}

NativeOp::NativeOp() noexcept { ++pool().depth; }

NativeCall::NativeCall() { check_native_stack(" while calling a Python object"); }

NativeOp::~NativeOp() {
    ThreadPool &t = pool();
    if (--t.depth == 0 && (!t.held.empty() || !stray().empty())) drain(t);
}

void guard_deallocation(nb::handle cls) {
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!g_plain_dealloc) g_plain_dealloc = tp->tp_dealloc;
    if (tp->tp_dealloc == g_plain_dealloc) tp->tp_dealloc = guarded_dealloc;
}

destructor plain_deallocation() noexcept { return g_plain_dealloc; }

bool has_guarded_deallocation(nb::handle cls) noexcept {
    return reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dealloc == guarded_dealloc;
}

}  // namespace kiv::py
