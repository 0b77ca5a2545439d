// What the command-line clients and the job-runner simulator share: their command line, their
// client, their requests, and the child programs that they start, wait for and check.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "common/common.h"

namespace kiv::py::program {

namespace nb = nanobind;

/// The log file that the command-line clients name in every start request.
constexpr const char *kRunLogFile = "/tmp/logfile.log";

/// Creates `kRunLogFile` when it is missing (an existing file is left as it is): the server measures
/// a test's log slice when the test starts, and a file that is not there fails the start.
KIV_PY_API void ensure_run_log();

/// A dictionary of keyword values in the order given: `keys("tcid"_a = id, "logfilepath"_a = path)`.
template <typename... Args> nb::dict keys(Args &&...args) {
    return nb::borrow<nb::dict>(nb::handle((PyObject *)&PyDict_Type)(std::forward<Args>(args)...));
}

/// The arguments a program reads: a copy of `argv` when it is given, else `sys.argv[1:]`.
KIV_PY_API nb::list arguments(nb::handle argv);

/// Declares the options that every client program takes (`-p/--port`, `-n/--servername`,
/// `-ppid/--parentpid`, `-phost/--parenthost`, `-v/--verbose`) on the argument parser `parser`.
KIV_PY_API void add_client_options(nb::handle parser);
/// The port that the command-line text `port` names, a number 1-65535. Anything else ends the
/// program with one error line of `parser` (its program's name first) and status 2 (SystemExit).
KIV_PY_API int port_number(nb::handle parser, nb::handle port);
/// Reads one own option from `args`, ignoring every argument it does not know; `-h` lists it with
/// the client options. `-h` prints the
/// usage and ends the program (SystemExit 0); the option without its value ends it with the
/// parser's message (SystemExit 2). Returns the option's value, or the empty text when the option
/// is absent or empty.
KIV_PY_API nb::str own_option(nb::list args, const char *short_flag, const char *long_flag, const char *help);

/// A client built by `KivClient.create_from_cli()` from `args` (read as the process's command
/// line while it parses) and connected. A port that is not a number, or not one of 1-65535, ends the
/// program first with one error line (SystemExit 2).
KIV_PY_API nb::object connected_client(nb::list args);

/// Sends the remote request `name` through `client` with `keys` as its keyword values and returns
/// the answer; the server's errors propagate as the client raises them.
KIV_PY_API nb::object request(nb::handle client, const char *name, nb::dict keys = nb::dict());

/// A child's arguments after its launcher: its own option in long form with `id`, then "--port"
/// and "--servername" with the port text and server name that `client` holds.
KIV_PY_API nb::list child_args(nb::handle client, const char *option, const char *id);

/// The child programs that one program starts: each from its launcher file in the folder that
/// `KivRunner._serverlocation` names, with the interpreter that runs this process and no shell.
/// A child that cannot be started (its launcher is missing) or that ends with a non-zero status is
/// logged at error level on the program's logger and counted; the program goes on with its steps.
/// A program that ends before it has waited for a child (interrupted, or failed) ends the child
/// first: the child's server is about to go, and it would only retry its requests against nothing.
class KIV_PY_API Children {
public:
    /// `program` names the starting program in its log lines and its closing message.
    explicit Children(std::string program);
    /// Ends the children not waited for, as `end_running` does.
    ~Children();
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;

    /// Starts launcher `file` with `args` after it and returns the running process, or None when
    /// the launcher is missing. Raises when the launcher folder is not set or no interpreter can
    /// be started.
    nb::object start(const char *file, nb::list args);
    /// Blocks until `child` (as `start` returned it) has ended, then checks its exit status.
    void wait(nb::handle child);
    /// The program's exit status once its steps are done: 0, or 1 (with one line on the standard
    /// error stream) when a child failed.
    int exit_status() const;
    /// Interrupts each child that was started and not waited for (SIGINT, as a Ctrl-C at the
    /// terminal would), waits for it a few seconds, then kills it if it still runs. Never raises:
    /// a failure is reported as unraisable, an interrupt comes again at the interpreter's next check.
    void end_running() noexcept;

private:
    std::string program_;
    nb::object log_;
    nb::list running_;  ///< the children started and not waited for
    int failed_ = 0;
};

}  // namespace kiv::py::program
