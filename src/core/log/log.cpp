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

void format_task_line(std::string &out, std::string_view name, Level level, std::string_view message) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char stamp[40];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    n += size_t(std::snprintf(stamp + n, sizeof stamp - n, ",%03d", int(ts.tv_nsec / 1000000)));
    out.append(stamp, n);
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
uint64_t g_epoch = 1;
std::vector<TaskLogWriter *> g_pending;
}  // namespace

uint64_t batch_epoch() { return g_defer ? g_epoch : 0; }

void defer_flushes(bool on) {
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
    std::fwrite(data.data(), 1, data.size(), file_);
    if (!g_defer) {
        std::fflush(file_);
    } else if (!pending_) {
        pending_ = true;
        g_pending.push_back(this);
    }
}

void TaskLogWriter::flush() {
    if (file_) std::fflush(file_);
    pending_ = false;
}

void TaskLogWriter::close() {
    if (pending_) {
        g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), this), g_pending.end());
        pending_ = false;
    }
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace kiv::log
