// Named loggers of the core. Records go to one sink port; the binding layer's sink forwards them to
// the interpreter's logging tree only when that logger is enabled for the level.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

/// The values that one request hides, found in a task-log line in any form it may repeat them:
/// as they are, or escaped to any depth by any mix of a representation, JSON and ascii() (`C:\\vault`,
/// `C:\\\\vault`, `multi\nline`, `\"`, `\u00e9`, `\xe9`), and each line of a multi-line value. The
/// line's escapes are read as the characters they write before the search, so no depth is too deep;
/// found longest first, so a shorter value inside a longer one leaves nothing of it. A value of
/// fewer than three characters is hidden only where it stands before `@`, as an address's user
/// part: anywhere else it cannot be told from ordinary words.
class HiddenForms {
public:
    HiddenForms() = default;
    explicit HiddenForms(const std::vector<std::string> &values);
    bool empty() const { return forms_.empty(); }
    /// Adds the forms of `other` (a request running inside another hides both).
    void merge(const HiddenForms &other);
    /// Writes every form found in `text` as `***`; returns whether it found any.
    bool apply(std::string &text) const;
    /// Whether one of the forms is in `text`.
    bool found_in(std::string_view text) const;

private:
    struct Form {
        std::string text;  ///< unescaped
        size_t hidden;  ///< how much of `text`, from its start, is hidden (the rest is context)
        bool trailing_backslash;  ///< the value ended with backslashes, which the hiding takes along
    };
    void add(std::string text, size_t hidden, bool trailing_backslash);
    void seal();
    std::vector<Form> forms_;  // longest first
};

/// While one lives, every task-log line written on this thread hides `forms` as well: a request
/// decides once, before anything of it can fail, what it hides, and every line it leaves hides it,
/// whoever built the line. Scopes nest; an inner one hides the outer one's forms too.
class HidingScope {
public:
    explicit HidingScope(HiddenForms forms);
    ~HidingScope();
    HidingScope(const HidingScope &) = delete;
    HidingScope &operator=(const HidingScope &) = delete;

private:
    HiddenForms forms_;
    const HiddenForms *prev_ = nullptr;
    bool active_ = false;
};

/// Whether `append_task_text` may hide anything in `text`: false for most lines, at the cost of a
/// few byte searches.
bool may_redact(std::string_view text);

/// The one redaction of the task log: appends `text` with the forms of the running requests and
/// what `append_redacted_text` hides in any text (addresses' passwords, values of secret-named
/// options, assignments and keys, credentials) written as `***`, the forms first: a match of the
/// text rule must not cut a longer hidden value. Returns whether anything was hidden; `text` is appended
/// as it is otherwise. Every task-log line passes here, on either road to the file.
bool append_task_text(std::string &out, std::string_view text);
/// The length of the head of a task-log line at the start of `data` (`<asctime>: <logger>:
/// <LEVEL>: `, or the time stamp alone when the rest is not there), 0 when `data` starts otherwise.
/// The redaction leaves a head as it is: a time stamp or a logger's name is no request's value.
size_t task_line_head(std::string_view data);

/// An open task-log file. Every line is appended and flushed at once, so lines of the server and
/// of other writers of the same file interleave whole. Single-threaded.
class TaskLogWriter {
public:
    /// Opens `path` for appending; throws std::system_error when it cannot.
    explicit TaskLogWriter(const std::string &path);
    ~TaskLogWriter();
    TaskLogWriter(const TaskLogWriter &) = delete;
    TaskLogWriter &operator=(const TaskLogWriter &) = delete;
    /// Appends `data`, one or more lines, redacted by `append_task_text` past the head of its
    /// first line; a closed writer drops it. Flushed at once, unless flushes are deferred (see
    /// defer_flushes).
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
