// The interpreter's lock and signal handlers for native waits.
#include "common/waits.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/release.h"

namespace kiv::py {

namespace {

// The way back to the interpreter's lock. Closed by an exit function, which runs before the
// interpreter ends the other threads that take its lock; the threads already on their way through
// are let in first, so that none is left to meet the end. The thread that ends the interpreter (the
// one that closed the gate) is never ended by it, and always goes through: later exit functions may
// still call.
constexpr unsigned kClosed = 1u << 31;
std::atomic<unsigned> g_gate{0};  // kClosed, and the count of threads between the gate and the lock
std::atomic<int> g_waiting{0};  // threads that let go of the lock and have not taken it back
std::atomic<std::thread::id> g_ending{};  // the thread that closed the gate

bool closed_to_me(unsigned gate) { return (gate & kClosed) && g_ending.load() != std::this_thread::get_id(); }

/// What a thread that never comes back holds is still in use when the interpreter ends: nanobind's
/// report of the objects alive at exit would name it as a leak.
void no_leak_report() { nb::set_leak_warnings(false); }

void close_gate() {
    g_ending.store(std::this_thread::get_id());
    if (g_gate.fetch_or(kClosed) != 0) {
        nb::gil_scoped_release unlocked;  // the threads on their way wait for this thread's lock
        while (g_gate.load() != kClosed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_waiting.load() > 0) no_leak_report();
}

}  // namespace

void InterpreterLock::release() {
    g_waiting.fetch_add(1);
    if (closed_to_me(g_gate.load())) no_leak_report();  // this wait is the thread's last
    saved_ = PyEval_SaveThread();
}

void InterpreterLock::acquire() {
    unsigned gate = g_gate.load();
    do {
        while (closed_to_me(gate)) pause();  // the process ends around this thread
    } while (!g_gate.compare_exchange_weak(gate, gate + 1));
    PyEval_RestoreThread(std::exchange(saved_, nullptr));
    g_waiting.fetch_sub(1);
    g_gate.fetch_sub(1);
}

void install_wait_hooks() {
    set_interrupted_wait_hook([] {
        // The handlers run in the main thread alone; elsewhere this answers at once. A wait holds the
        // interpreter's lock or not, so it is taken as the thread stands.
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    });
    nb::module_::import_("atexit").attr("register")(function([] { close_gate(); }));
    // A forked child has the forking thread alone: the counts of the others are not its own.
    pthread_atfork(nullptr, nullptr, [] {
        g_gate.store(g_gate.load() & kClosed);
        g_waiting.store(0);
    });
}

}  // namespace kiv::py
