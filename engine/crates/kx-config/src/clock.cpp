/*
 * Turns a system-clock instant into the recorder's LocalTime through the C library's local
 * broken-down time, and clamps every field into range so that odd input never gives an impossible
 * date.
 */
#include "kx_config/clock.hpp"

#include <algorithm>
#include <cstdint>

namespace kx_config::clock {
namespace {

template <class T>
T clamp_field(long v, long lo, long hi) {
    return static_cast<T>(std::clamp(v, lo, hi));
}

}  // namespace

kx_proto::recorder::LocalTime from_broken_down(const std::tm& tm) {
    kx_proto::recorder::LocalTime t{};
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    // A year outside 0..65535 does not fit the 16-bit field, so it becomes 0.
    t.year = (year >= 0 && year <= 65535) ? static_cast<std::uint16_t>(year) : 0;
    // tm_gmtoff is in seconds east of UTC, so 3600 gives 60 minutes; anything beyond 14 hours
    // either way is clamped to ±840.
    t.offset_minutes = clamp_field<std::int16_t>(tm.tm_gmtoff / 60, -840, 840);
    t.month = clamp_field<std::uint8_t>(static_cast<long>(tm.tm_mon) + 1, 1, 12);
    t.day = clamp_field<std::uint8_t>(tm.tm_mday, 1, 31);
    t.hour = clamp_field<std::uint8_t>(tm.tm_hour, 0, 23);
    t.minute = clamp_field<std::uint8_t>(tm.tm_min, 0, 59);
    t.second = clamp_field<std::uint8_t>(tm.tm_sec, 0, 59);
    return t;
}

kx_proto::recorder::LocalTime local_time_at(std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // An instant before the epoch is read as the epoch.
    const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
    std::tm tm{};
    // On failure the zeroed fields give 1900-01-01 00:00:00, offset 0.
    if (::localtime_r(&t, &tm) == nullptr) tm = std::tm{};
    return from_broken_down(tm);
}

kx_proto::recorder::LocalTime local_time() { return local_time_at(std::chrono::system_clock::now()); }

}  // namespace kx_config::clock
