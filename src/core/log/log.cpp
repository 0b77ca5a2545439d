#include "log/log.h"

#include <cerrno>
#include <ctime>
#include <system_error>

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

void TaskLogWriter::write(std::string_view data) {
    if (!file_) return;
    std::fwrite(data.data(), 1, data.size(), file_);
    std::fflush(file_);
}

void TaskLogWriter::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace kiv::log
