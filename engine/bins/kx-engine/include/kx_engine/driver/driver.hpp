#pragma once
// The controller's holder of the virtual audio driver's status. It decides
// when the driver is checked again and reports a status only when it
// differs from the last one reported. There is no such driver to attach to
// on this platform, so the one status it reports is the missing driver.
// Main thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx_engine::driver {

// A status the holder reports.
struct Status {
    bool present = false;
    std::optional<std::array<std::uint16_t, 4>> version;
    std::string message;
    std::string code;

    friend bool operator==(const Status&, const Status&) = default;
};

inline constexpr std::string_view MISSING_CODE = "driver_missing";
inline constexpr std::string_view MISSING_MESSAGE = "the Lumentaris Virtual Audio driver is not installed";

// Session event kinds.
inline constexpr std::uint32_t CONSOLE_CONNECT = 1;
inline constexpr std::uint32_t CONSOLE_DISCONNECT = 2;

class Driver {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds RECHECK{5};

    // `session_id` is the engine's own session (its user id); the first
    // unforced check is due at `now`.
    explicit Driver(std::uint32_t session_id, Clock::time_point now = Clock::now())
        : next_check_(now), session_id_(session_id) {}

    // A status when one is due and differs from the last one reported.
    std::optional<Status> poll(bool force, Clock::time_point now = Clock::now());
    // A console connect of the engine's own session reports the status
    // again; a disconnect and other sessions' events report nothing.
    std::optional<Status> session_change(std::uint32_t kind, std::uint32_t session_id,
                                         Clock::time_point now = Clock::now());

private:
    Clock::time_point next_check_;
    std::optional<std::string_view> last_code_;
    std::uint32_t session_id_;
};

}  // namespace kx_engine::driver
