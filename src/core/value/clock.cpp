// The clock (fixable for tests) and the strftime of date-times.
#include "value/clock.h"

#include <cstdio>
#include <ctime>

namespace kiv {

namespace {

// Time stamps start at now(), which answers the fixed time if one is set and otherwise reads the
// system clock, and format_datetime turns such a value into text. The formatter walks its pattern
// once, writes the numeric and offset directives itself through put2 and put_offset, and passes
// the remaining ones to strftime one at a time. The fixed time is the only state kept between
// calls.
std::optional<DateTime> g_fixed;

}  // namespace

DateTime now() {
    if (g_fixed) return *g_fixed;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    DateTime d;
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    // Nanoseconds are cut, not rounded, so the value stays below 1,000,000 and never carries into
    // the seconds.
    d.microsecond = int(ts.tv_nsec / 1000);
    return d;
}

void set_fixed_time(std::optional<DateTime> t) { g_fixed = t; }

std::string format_timedelta(const TimeSpan &t) { return Value(t).str(); }

namespace {

// Keeps only the last two digits: 7 gives "07", 123 gives "23".
void put2(std::string &out, int v) {
    out.push_back(char('0' + (v / 10) % 10));
    out.push_back(char('0' + v % 10));
}

// The sign is written first and the rest works on the magnitude, so division never sees a
// negative. -19,800,000,000 us gives "-05:30" with the colon, "-0530" without.
void put_offset(std::string &out, int64_t us, bool colon) {
    out.push_back(us < 0 ? '-' : '+');
    if (us < 0) us = -us;
    int64_t secs = us / 1000000, rest = us % 1000000;
    put2(out, int(secs / 3600));
    if (colon) out.push_back(':');
    put2(out, int(secs / 60 % 60));
    // Seconds appear only when the offset is not a whole number of minutes; a fraction forces them
    // out even when they are zero.
    if (secs % 60 || rest) {
        if (colon) out.push_back(':');
        put2(out, int(secs % 60));
        if (rest) {
            char buf[8];
            std::snprintf(buf, sizeof buf, ".%06lld", (long long)rest);
            out += buf;
        }
    }
}

}  // namespace

std::string format_datetime(const DateTime &d, std::string_view fmt) {
    std::string out;
    out.reserve(fmt.size() + 8);
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A lone '%' at the end of the pattern has no directive to read and is copied as it is.
        if (c != '%' || i + 1 == fmt.size()) {
            out.push_back(c);
            continue;
        }
        char k = fmt[++i];
        switch (k) {
        case 'Y': out += std::to_string(d.year); break;
        case 'm': put2(out, d.month); break;
        case 'd': put2(out, d.day); break;
        case 'H': put2(out, d.hour); break;
        case 'M': put2(out, d.minute); break;
        case 'S': put2(out, d.second); break;
        case 'y': put2(out, d.year % 100); break;
        case 'f': {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%06d", d.microsecond);
            out += buf;
            break;
        }
        case 'z':
            // A date-time without an offset contributes no text here, unlike one with offset zero,
            // which gives "+0000".
            if (d.utcoffset_us) put_offset(out, *d.utcoffset_us, false);
            break;
        case ':':
            if (i + 1 < fmt.size() && fmt[i + 1] == 'z') {
                ++i;
                if (d.utcoffset_us) put_offset(out, *d.utcoffset_us, true);
            } else {
                // Only the two characters read so far are copied; whatever follows is handled as
                // ordinary pattern text on the next turn.
                out += "%:";
            }
            break;
        case 'Z':
            if (d.utcoffset_us) {
                out += "UTC";
                // Offset zero stays plain "UTC"; 19,800,000,000 us gives "UTC+05:30".
                if (*d.utcoffset_us) {
                    std::string off;
                    put_offset(off, *d.utcoffset_us, true);
                    out += off;
                }
            }
            break;
        case '%': out.push_back('%'); break;
        default: {
            // Names of days and months and the other directives: the C library in the C locale,
            // as the interpreter defers to it too.
            std::tm tm{};
            tm.tm_year = d.year - 1900;
            tm.tm_mon = d.month - 1;
            tm.tm_mday = d.day;
            tm.tm_hour = d.hour;
            tm.tm_min = d.minute;
            tm.tm_sec = d.second;
            tm.tm_isdst = -1;
            // Day of the week and of the year, which strftime reads but does not compute.
            static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
            int y = d.year;
            bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
            // Zero-based, with the leap day counted from March on: 1 March 2024 is 59 + 1 - 1 + 1
            // = 60.
            tm.tm_yday = cum[(d.month - 1) % 12] + d.day - 1 + (leap && d.month > 2 ? 1 : 0);
            int64_t days = d.wall_us() / 86400000000LL;  // days since 0001-01-01 (a Monday)
            // tm_wday counts from Sunday as 0, so day 0, a Monday, must map to 1.
            tm.tm_wday = int((days + 1) % 7);
            char spec[3] = {'%', k, 0};
            char buf[128];
            size_t n = std::strftime(buf, sizeof buf, spec, &tm);
            // strftime returns 0 when the text is empty or does not fit, and then nothing is
            // appended.
            out.append(buf, n);
        }
        }
    }
    return out;
}

}  // namespace kiv
