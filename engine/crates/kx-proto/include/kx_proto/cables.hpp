#pragma once
// Virtual cables as the engine publishes them (the `virtual_usb` field of the
// engine state and the results of "virtual_usb.status" and "cable.list"), and
// the rules for a cable's id, serial and name that every component applies.
// The records are only written, never read back. Everything here is a plain
// value or a pure function, called on the caller's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/json/value.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::cables {

enum class VirtualUsbStatus : std::uint8_t {
    Unavailable,
    Checking,
    NotInstalled,
    DriverPackagesInstalled,
    Ready,
    RebootRequired,
    Broken,
    UnsupportedVersion,
};

enum class CableHostStatus : std::uint8_t { Stopped, Starting, Running, Failed };
enum class CableState : std::uint8_t { Creating, Active, Removing, Error };
enum class CableAttachment : std::uint8_t { Detached, Attaching, Attached, Detaching };
// Which operation a retry of a failed cable repeats.
enum class CableRetry : std::uint8_t { Attach, Remove };
enum class CableWarning : std::uint8_t { RenameWindowsFailed };

enum class CableErrorKind : std::uint8_t {
    AttachTimeout,
    PortsExhausted,
    AttachFailed,
    EnumerationTimeout,
    DetachFailed,
    PnpRemovalTimeout,
    HostError,
    HostExited,
    DriverNotReady,
    IdentityMismatch,
    Disconnected,
};

// snake_case texts, as the records write them.
std::string_view wire_name(VirtualUsbStatus v);
std::string_view wire_name(CableHostStatus v);
std::string_view wire_name(CableState v);
std::string_view wire_name(CableAttachment v);
std::string_view wire_name(CableRetry v);
std::string_view wire_name(CableWarning v);
std::string_view wire_name(CableErrorKind v);

struct CableError {
    CableErrorKind kind = CableErrorKind::HostError;
    std::string message;  // for people
    CableRetry retry = CableRetry::Attach;

    json::Value to_value() const;
    friend bool operator==(const CableError&, const CableError&) = default;
};

struct CableInfo {
    std::string id;      // 36-character lower-case identifier (validate_cable_id)
    std::string name;    // validate_cable_name
    std::string serial;  // 12 characters (valid_cable_serial)
    std::uint8_t slot = 0;  // slot in the driver plug-in, 0..29
    CableState state = CableState::Creating;
    CableAttachment attachment = CableAttachment::Detached;
    std::optional<std::string> bus_id;  // host-side attachment identifier
    std::optional<std::uint32_t> port;  // host-side port number
    std::optional<CableError> error;    // last failure
    std::optional<CableWarning> warning;
    bool queued = false;  // removal requested, not yet started by the worker

    json::Value to_value() const;
    friend bool operator==(const CableInfo&, const CableInfo&) = default;
};

struct VirtualUsbInfo {
    VirtualUsbStatus status = VirtualUsbStatus::Unavailable;
    std::optional<std::string> version;  // installed cable driver
    std::optional<std::string> reason;
    std::optional<std::uint32_t> problem_code;
    std::optional<std::string> detail;
    CableHostStatus host = CableHostStatus::Stopped;
    std::uint32_t max_cables = 0;
    std::vector<CableInfo> cables;  // in the registry's order
    std::optional<std::string> waiting_for;

    json::Value to_value() const;
    friend bool operator==(const VirtualUsbInfo&, const VirtualUsbInfo&) = default;
};

// The result of "cable.list".
struct CableListResult {
    std::vector<CableInfo> cables;

    json::Value to_value() const;
    friend bool operator==(const CableListResult&, const CableListResult&) = default;
};

// InvalidValue "not a cable id" at `path` unless `id` is the 36-character
// lower-case hyphenated form of a 128-bit identifier.
state::Check validate_cable_id(std::string_view id, std::string_view path);

// Exactly 12 bytes, each 0-9 or A-Z.
bool valid_cable_serial(std::string_view serial);

// The first fault, at `path`: "enter a name", "at most 63 characters", "no
// leading or trailing white space", "the name needs a letter, digit,
// punctuation mark or symbol", "control and invisible characters are not
// allowed".
state::Check validate_cable_name(std::string_view name, std::string_view path);

// Whether a character draws something: a letter, number, punctuation mark or
// symbol of Unicode 15.0, apart from the blank braille pattern U+2800.
bool visible(char32_t c);

// Equal after full Unicode lower-casing of both names.
bool same_cable_name(std::string_view a, std::string_view b);

// NotFound "no cable {id}" at "/id".
rpc::RpcError unknown_cable(std::string_view id);

}  // namespace kx_proto::cables
