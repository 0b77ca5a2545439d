// The command line, client, requests and child processes of the report programs.
#include "common/program.h"

#include <fcntl.h>
#include <nanobind/stl/string.h>
#include <unistd.h>

#include <csignal>

#include "common/texts.h"

namespace kiv::py::program {

using namespace nb::literals;

namespace {
/// Seconds that an interrupted child has to end before it is killed.
constexpr double kEndWait = 5.0;
}  // namespace

void ensure_run_log() {
    // Never through a symbolic link, never truncated; a file that cannot be made is left to the
    // server's error at the first start request.
    int fd = ::open(kRunLogFile, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

nb::list arguments(nb::handle argv) {
    if (!argv.is_none()) return nb::list(argv);
    nb::list all(nb::module_::import_("sys").attr("argv"));
    nb::list rest;
    for (size_t i = 1; i < all.size(); ++i) rest.append(all[i]);
    return rest;
}

void add_client_options(nb::handle parser) {
    parser.attr("add_argument")("-v", "--verbose", "action"_a = "store_true", "help"_a = "Increase output verbosity");
    parser.attr("add_argument")("-p", "--port", "help"_a = "Port to be used by the server");
    parser.attr("add_argument")("-n", "--servername", "help"_a = "servername used by the server");
    parser.attr("add_argument")("-ppid", "--parentpid", "help"_a = "Process ID of the parent process");
    parser.attr("add_argument")("-phost", "--parenthost", "help"_a = "Name of the host where the parent is running");
}

int port_number(nb::handle parser, nb::handle port) {
    // One line: the parser's usage would add nothing that the error does not say.
    auto refuse = [&](const char *what) {
        parser.attr("exit")(
            2, nb::str("{}: error: argument -p/--port: {}: {!r}\n").attr("format")(parser.attr("prog"), what, port));
    };
    nb::object number;
    try {
        number = nb::module_::import_("builtins").attr("int")(port);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse("invalid int value");
    }
    if (number < nb::int_(1) || number > nb::int_(65535)) refuse("not a port number (1-65535)");
    return nb::cast<int>(number);
}

nb::str own_option(nb::list args, const char *short_flag, const char *long_flag, const char *help) {
    // The client's options are declared too, so that `-h` lists every option that the program takes.
    nb::object parser = nb::module_::import_("argparse").attr("ArgumentParser")();
    parser.attr("add_argument")(short_flag, long_flag, "help"_a = help);
    add_client_options(parser);
    nb::object known = nb::borrow<nb::tuple>(parser.attr("parse_known_args")(args))[0];
    // The destination argparse derives from the long flag: "--tcid" -> "tcid".
    nb::object value = nb::getattr(known, long_flag + 2);
    if (value.is_none()) return nb::str("");
    return nb::str(value);
}

namespace {

/// Ends the program with one error line and status 2, as a parser does, when `args` give a port
/// that is not a number, or a number that no server can listen on: the client's construction would
/// end it with a traceback, and its connection would retry for half a minute. The options are the
/// client's own, so that a longer one that begins like the port's (-ppid) is read as itself.
void refuse_a_port_that_is_no_port(nb::list args) {
    nb::object parser = nb::module_::import_("argparse").attr("ArgumentParser")("add_help"_a = false);
    add_client_options(parser);
    nb::object port = nb::borrow<nb::tuple>(parser.attr("parse_known_args")(args))[0].attr("port");
    if (port.is_none() || nb::len(port) == 0) return;  // no port given: the client's own error
    port_number(parser, port);
}

}  // namespace

nb::object connected_client(nb::list args) {
    refuse_a_port_that_is_no_port(args);
    // The client parses the process's command line; for the length of that call it is `args`.
    nb::module_ sys = nb::module_::import_("sys");
    nb::object saved = sys.attr("argv");
    nb::list line;
    line.append(nb::len(saved) > 0 ? nb::object(saved[0]) : nb::object(nb::str("")));
    line.attr("extend")(args);
    sys.attr("argv") = line;
    nb::object client;
    try {
        client = nb::module_::import_("tavrin.kivreport.client").attr("KivClient").attr("create_from_cli")();
    } catch (...) {
        sys.attr("argv") = saved;
        throw;
    }
    sys.attr("argv") = saved;
    client.attr("connect")();
    return client;
}

nb::object request(nb::handle client, const char *name, nb::dict keys) { return client.attr(name)(**keys); }

nb::list child_args(nb::handle client, const char *option, const char *id) {
    nb::list a;
    a.append(option);
    a.append(id);
    a.append("--port");
    a.append(client.attr("_serverport"));
    a.append("--servername");
    a.append(client.attr("_servername"));
    return a;
}

Children::Children(std::string program)
    : program_(std::move(program)),
      log_(nb::module_::import_("logging").attr("getLogger")("tavrin.kivreport." + program_)) {}

nb::object Children::start(const char *file, nb::list args) {
    nb::object runner = nb::module_::import_("tavrin.kivreport.kivrunner").attr("KivRunner");
    nb::object folder = nb::getattr(runner, "_serverlocation", nb::none());
    if (folder.is_none() || nb::len(nb::str(folder)) == 0)
        throw nb::value_error("KivRunner._serverlocation names no launcher folder: no child program can be started");
    nb::module_ os = nb::module_::import_("os");
    nb::module_ sys = nb::module_::import_("sys");
    nb::object path = os.attr("path").attr("join")(folder, file);
    if (!nb::cast<bool>(os.attr("path").attr("isfile")(path))) {
        log_.attr("error")("%s: launcher %s not found; %s was not started", program_, path, file);
        ++failed_;
        return nb::none();
    }
    nb::object exe = sys.attr("executable");
    if (exe.is_none() || nb::len(exe) == 0)
        throw nb::value_error("the interpreter's own path is unknown: no child program can be started");
    nb::list argv;
    argv.append(exe);
    argv.append(path);
    argv.attr("extend")(args);
    // What this process has printed comes before anything its child prints to the same streams.
    for (const char *stream : {"stdout", "stderr"}) {
        nb::object s = sys.attr(stream);
        if (!s.is_none()) s.attr("flush")();
    }
    nb::object child = nb::module_::import_("subprocess").attr("Popen")(argv);
    running_.append(child);
    log_.attr("debug")("%s: started %s (pid %s)", program_, path, child.attr("pid"));
    return child;
}

Children::~Children() { end_running(); }

void Children::end_running() noexcept {
    nb::gil_scoped_acquire gil;
    while (nb::len(running_) > 0) {
        nb::object child = running_[0];
        nb::del(running_[0]);
        try {
            if (!child.attr("poll")().is_none()) continue;
            child.attr("send_signal")(SIGINT);
            try {
                child.attr("wait")("timeout"_a = kEndWait);
            } catch (nb::python_error &e) {
                if (!e.matches(nb::module_::import_("subprocess").attr("TimeoutExpired"))) throw;
                child.attr("kill")();
                child.attr("wait")();
            }
        } catch (nb::python_error &e) {
            if (!defer_interrupt()) e.discard_as_unraisable("ending a child program");
        }
    }
}

void Children::wait(nb::handle child) {
    if (child.is_none()) return;  // never started; already counted
    int status = nb::cast<int>(child.attr("wait")());
    for (size_t i = 0; i < nb::len(running_); ++i)
        if (running_[i].is(child)) {
            nb::del(running_[i]);
            break;
        }
    if (status == 0) return;
    ++failed_;
    nb::object path = nb::borrow<nb::list>(child.attr("args"))[1];
    if (status < 0)
        log_.attr("error")("%s: child %s (pid %s) was ended by signal %d", program_, path, child.attr("pid"), -status);
    else
        log_.attr("error")("%s: child %s (pid %s) failed with exit status %d", program_, path, child.attr("pid"),
                           status);
}

int Children::exit_status() const {
    if (failed_ == 0) return 0;
    nb::object err = nb::module_::import_("sys").attr("stderr");
    if (!err.is_none()) {
        std::string line =
            program_ + ": " + std::to_string(failed_) + " child process" + (failed_ == 1 ? "" : "es") + " failed\n";
        err.attr("write")(line);
        err.attr("flush")();
    }
    return 1;
}

}  // namespace kiv::py::program
