// Named loggers of the core. Records go to one sink port; the binding layer's sink forwards them to
// the interpreter's logging tree only when that logger is enabled for the level.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kiv::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

/// Where records go. Implemented by the binding layer (and by tests).
class Sink {
public:
    virtual ~Sink() = default;
    /// Whether a record of `level` on logger `name` would reach any handler.
    virtual bool enabled(std::string_view name, Level level) = 0;
    virtual void emit(std::string_view name, Level level, std::string_view message) = 0;
};

/// Installs the process-wide sink (null: records are dropped). Not owned.
void set_sink(Sink *sink);
Sink *sink();

/// A logger named after a module path (`tavrin.kivreport.kivrunner`). Cheap to copy.
class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string &name() const { return name_; }
    bool enabled(Level level) const {
        Sink *s = sink();
        return s && s->enabled(name_, level);
    }
    void log(Level level, std::string_view message) const {
        if (Sink *s = sink(); s && s->enabled(name_, level)) s->emit(name_, level, message);
    }
    void debug(std::string_view m) const { log(Level::Debug, m); }
    void info(std::string_view m) const { log(Level::Info, m); }
    void warning(std::string_view m) const { log(Level::Warning, m); }
    void error(std::string_view m) const { log(Level::Error, m); }

private:
    std::string name_;
};

/// Name of a level as the interpreter's logging writes it (`DEBUG`, `WARNING`, ...).
std::string_view level_name(Level level);

/// The task log's line format, `<asctime>: <logger>: <LEVEL>: <message>`, where asctime is the local
/// time as `YYYY-mm-dd HH:MM:SS,mmm`. The Python handler of the task log formats with the same
/// pattern, so lines written by either road look alike.
constexpr const char *kTaskLogFormat = "%(asctime)s: %(name)s: %(levelname)s: %(message)s";
/// Appends one formatted task-log line (with its LF) for a record made now. The date and time
/// are formatted once per second of the clock (per thread); only the milliseconds change within.
void format_task_line(std::string &out, std::string_view name, Level level, std::string_view message);

/// An open task-log file. Every line is appended and flushed at once, so lines of the server and
/// of other writers of the same file interleave whole. Single-threaded.
class TaskLogWriter {
public:
    /// Opens `path` for appending; throws std::system_error when it cannot.
    explicit TaskLogWriter(const std::string &path);
    ~TaskLogWriter();
    TaskLogWriter(const TaskLogWriter &) = delete;
    TaskLogWriter &operator=(const TaskLogWriter &) = delete;
    /// Appends `data` as it is; a closed writer drops it. Flushed at once, unless flushes are
    /// deferred (see defer_flushes).
    void write(std::string_view data);
    void flush();
    /// Idempotent.
    void close();
    bool closed() const { return file_ == nullptr; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::FILE *file_ = nullptr;
    bool pending_ = false;
};

/// While on, task-log writes are flushed by flush_pending() instead of line by line. The server
/// turns it on while serving and flushes once per round of requests, before their replies, so the
/// trace of a round costs one write and is on disk before any caller sees its answer.
void defer_flushes(bool on);
/// Flushes every writer with unflushed lines and starts a new batch.
void flush_pending();
/// While flushes are deferred: a number that changes with every batch (one round of the server's
/// requests), so per-batch caches know when to check again. Zero otherwise: check every time.
uint64_t batch_epoch();

}  // namespace kiv::log
