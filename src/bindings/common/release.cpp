// The release pool (see release.h). One pool per process; touched only with the interpreter lock.
#include "common/release.h"

#include <utility>
#include <vector>

namespace kiv::py {

namespace {

int g_depth = 0;  ///< open native operations, plus one while the pool is being drained
bool g_scheduled = false;  ///< a pending call will drain the pool
/// The interpreter has begun to exit: it runs no pending call after its exit functions begin, so what
/// is let go of from then on is released at once.
bool g_exiting = false;

std::vector<PyObject *> &pool() {
    static auto *p = new std::vector<PyObject *>();  // never destroyed: releases may come at exit
    return *p;
}

/// Releases everything in the pool, including what those releases themselves let go of: a chain of
/// objects each held only by the one before is released in this loop, not by nested calls, so its
/// length cannot overflow the stack. An error that was being raised is kept across the finalisers.
void drain() noexcept {
    auto &p = pool();
    if (p.empty()) return;
    ++g_depth;
    PyObject *raised = PyErr_GetRaisedException();
    while (!p.empty()) {
        PyObject *o = p.back();
        p.pop_back();
        Py_DECREF(o);
    }
    PyErr_SetRaisedException(raised);
    --g_depth;
}

int drain_pending(void *) {
    g_scheduled = false;
    if (g_depth == 0) drain();
    return 0;
}

}  // namespace

void release_later(PyObject *o) noexcept {
    if (!o) return;
    if (g_exiting || _Py_IsFinalizing()) {
        Py_DECREF(o);
        return;
    }
    pool().push_back(o);
    // Dropped outside any open operation (a path that took no guard): released at the interpreter's
    // next pending calls, still never inside the native code that dropped it.
    if (g_depth == 0 && !g_scheduled) g_scheduled = Py_AddPendingCall(&drain_pending, nullptr) == 0;
}

void release_pending() noexcept { drain(); }

void release_at_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        g_exiting = true;
        drain();
    }));
}

NativeOp::NativeOp() noexcept { ++g_depth; }

NativeOp::~NativeOp() {
    if (--g_depth == 0) drain();
}

}  // namespace kiv::py
