/*
 * Reports the missing-driver status at most once per RECHECK interval. Repeated polls stay silent
 * while it is unchanged, and a console-connect for this session clears the memory so the next poll
 * reports again.
 */
#include "kx_engine/driver/driver.hpp"

namespace kx_engine::driver {

std::optional<Status> Driver::poll(bool force, Clock::time_point now) {
    if (!force && now < next_check_) return std::nullopt;
    next_check_ = now + RECHECK;
    if (last_code_ == MISSING_CODE) return std::nullopt;
    last_code_ = MISSING_CODE;
    return Status{false, std::nullopt, std::string(MISSING_MESSAGE), std::string(MISSING_CODE)};
}

std::optional<Status> Driver::session_change(std::uint32_t kind, std::uint32_t session_id, Clock::time_point now) {
    if (session_id != session_id_ || kind != CONSOLE_CONNECT) return std::nullopt;
    last_code_.reset();
    return poll(true, now);
}

}  // namespace kx_engine::driver
