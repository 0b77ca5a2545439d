/*
 * Formats task-log lines, appends them to files and holds the process-wide sink pointer. A written
 * line is redacted first, then flushed at once or, while flushes are deferred, left in the stdio
 * buffer with its writer listed in g_pending. flush_pending() empties that list and advances the
 * epoch that batch_epoch() reports. The deferral state is shared by all writers and has no lock.
 */
#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

namespace kiv::log {

namespace {
Sink *g_sink = nullptr;
}

void set_sink(Sink *s) { g_sink = s; }
Sink *sink() { return g_sink; }

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
    }
    return "NOTSET";
}

namespace {

/// `YYYY-mm-dd HH:MM:SS` of the local time, formatted once per second of the clock.
struct SecondStamp {
    time_t second = -1;
    char text[32];
    size_t size = 0;
};

}  // namespace

void format_task_line(std::string &out, std::string_view name, Level level, std::string_view message) {
    thread_local SecondStamp stamp;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != stamp.second) {
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        stamp.size = std::strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &tm);
        stamp.second = ts.tv_sec;
    }
    int ms = int(ts.tv_nsec / 1000000);
    // With tv_nsec at 45678901, ms is 45 and this holds ",045", without a terminating null.
    char millis[4] = {',', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
    // The 16 covers three separators (6), the longest level name, CRITICAL (8), and the LF: 15 in
    // all.
    out.reserve(out.size() + stamp.size + sizeof millis + name.size() + message.size() + 16);
    out.append(stamp.text, stamp.size);
    out.append(millis, sizeof millis);
    out += ": ";
    out += name;
    out += ": ";
    out += level_name(level);
    out += ": ";
    out += message;
    out += '\n';
}

TaskLogWriter::TaskLogWriter(const std::string &path) : path_(path) {
    file_ = std::fopen(path.c_str(), "a");
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open task log " + path);
}

TaskLogWriter::~TaskLogWriter() { close(); }

namespace {
bool g_defer = false;
// Starts at 1 because batch_epoch() returns 0 for "not deferred".
uint64_t g_epoch = 1;
std::vector<TaskLogWriter *> g_pending;
}  // namespace

uint64_t batch_epoch() { return g_defer ? g_epoch : 0; }

void defer_flushes(bool on) {
    // Flushed before the mode changes, as write() lists no writers once deferral is off.
    if (!on) flush_pending();
    g_defer = on;
}

void flush_pending() {
    for (TaskLogWriter *w : g_pending) w->flush();
    g_pending.clear();
    ++g_epoch;
}

void TaskLogWriter::write(std::string_view data) {
    if (!file_) return;
    // Every line passes the one redaction here, whoever built it and whichever road it took. Most
    // lines hold nothing to hide: they are written as they are.
    thread_local std::string redacted;
    if (const size_t head = task_line_head(data); may_redact(data.substr(head))) {
        redacted.assign(data.substr(0, head));
        if (append_task_text(redacted, data.substr(head))) data = redacted;
    }
    std::fwrite(data.data(), 1, data.size(), file_);
    if (!g_defer) {
        std::fflush(file_);
    } else if (!pending_) {
        // The flag keeps a writer in the list once, however many lines it writes in a batch.
        pending_ = true;
        g_pending.push_back(this);
    }
}

void TaskLogWriter::flush() {
    if (file_) std::fflush(file_);
    pending_ = false;
}

void TaskLogWriter::close() {
    // The list holds raw pointers, so a closing writer must leave it, or flush_pending() could
    // reach a destroyed object. Its buffered lines still go out through fclose.
    if (pending_) {
        g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), this), g_pending.end());
        pending_ = false;
    }
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace kiv::log
