// Calendar arithmetic of date-times: wall-clock microseconds from and to the civil date and time.
#include "value/value-internal.h"

namespace kiv {

namespace {

using detail::floor_div;
using detail::kUsPerDay;
using detail::kUsPerSecond;

// Days from 1970-01-01 back to 0001-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kEpochToYearOne = 719'162;

// Days relative to 1970-01-01 of a civil date, and back; valid for the whole proleptic Gregorian range.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

}  // namespace

int64_t DateTime::wall_us() const {
    const int64_t days = days_from_civil(year, unsigned(month), unsigned(day)) + kEpochToYearOne;
    const int64_t secs = (int64_t(hour) * 60 + minute) * 60 + second;
    return days * kUsPerDay + secs * kUsPerSecond + microsecond;
}

DateTime DateTime::from_wall_us(int64_t us, std::optional<int64_t> offset) {
    const auto [days, rest] = floor_div(us, kUsPerDay);
    DateTime d;
    int year = 0, month = 0, day = 0;
    civil_from_days(days - kEpochToYearOne, year, month, day);
    d.year = year;
    d.month = uint8_t(month);
    d.day = uint8_t(day);
    const int64_t secs = rest / kUsPerSecond;
    d.hour = uint8_t(secs / 3600);
    d.minute = uint8_t(secs / 60 % 60);
    d.second = uint8_t(secs % 60);
    d.microsecond = int(rest % kUsPerSecond);
    d.utcoffset_us = offset;
    return d;
}

}  // namespace kiv
