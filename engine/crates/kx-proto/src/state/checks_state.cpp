// Checks of hot-key lists, endpoint rows and the recorder selection against
// the state, and the lookups of recorder lines.
#include <optional>
#include <string>
#include <vector>

#include "kx_proto/hotkeys.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/state/engine_state.hpp"

namespace kx_proto::state {
namespace {

// Every recorder selection error is reported at this one path, whatever the cause.
constexpr std::string_view kSelectionPath = "/recorder/selection/sources";
// attach_policy accepts 0, 1 or 2 when it is given.
constexpr std::uint32_t kMaxAttachPolicy = 2;

}  // namespace

// The count is checked before anything is parsed. Each binding is then checked in order: its own
// validate, a unique id, unique keys, and targets that exist. The first failure is returned, with
// a path under "/bindings/<index>".
Check EngineState::check_hotkeys(std::span<const HotkeyBinding> bindings) const {
    if (bindings.size() > max_hotkeys)
        return Err(rpc::RpcError::make(rpc::ErrorCode::LimitExceeded, "too many hotkeys"));

    // A text that does not parse takes part in no comparison; whether it can
    // be registered is the controller's business.
    std::vector<std::optional<hotkeys::Combo>> combos;
    // Combos are parsed once, one slot per binding, so the pairwise comparison below never
    // re-parses a binding.
    combos.reserve(bindings.size());
    for (const auto& b : bindings) {
        auto c = hotkeys::Combo::parse(b.keys);
        combos.push_back(c ? std::optional<hotkeys::Combo>(*c) : std::nullopt);
    }

    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto& b = bindings[i];
        const std::string p = "/bindings/" + std::to_string(i);
        if (auto c = b.validate(p); !c) return c;
        for (std::size_t j = 0; j < i; ++j)
            if (bindings[j].id == b.id) return Err(rpc::RpcError::invalid_value(p + "/id", "duplicate id"));
        // Bindings are compared by parsed combo, not by text. Two spellings that parse to the same
        // combo therefore collide. The error names the canonical form and the id of the earlier
        // binding.
        if (combos[i]) {
            for (std::size_t j = 0; j < i; ++j)
                if (combos[j] && *combos[j] == *combos[i])
                    return Err(rpc::RpcError::invalid_value(
                        p + "/keys",
                        combos[i]->canonical() + " is already used by hotkey " + std::to_string(bindings[j].id)));
        }
        // Each strip or bus the action refers to must exist in the map that matches its kind.
        for (const auto& t : model::hotkey_refs(b.action)) {
            const bool exists = t.is_strip() ? strips.contains(t.id) : buses.contains(t.id);
            if (!exists)
                return Err(rpc::RpcError{rpc::ErrorCode::NotFound, "hotkey target does not exist", p + "/action"});
        }
    }
    return {};
}

// Builds the trimmed candidate and checks it. State is not modified; the caller receives the
// candidate to apply.
Result<VirtualEndpoints, rpc::RpcError> EngineState::check_virtual_apply(const rpc::VirtualApplyParams& params) {
    VirtualEndpoints candidate = VirtualEndpoints::trimmed(params.render, params.capture);
    // An empty base path puts the candidate's errors at the root.
    if (auto c = candidate.validate(""); !c) return Err(std::move(c).error());
    if (params.attach_policy && *params.attach_policy > kMaxAttachPolicy)
        return Err(rpc::RpcError::invalid_value("/attach_policy", "attach_policy must be 0, 1 or 2"));
    return candidate;
}

// Checks run in this order: at least one source, at most kMaxSources sources, then the channel
// total. Each failure carries both an RPC error and a recorder error code.
Result<void, EngineState::RecorderSelectionError> EngineState::check_recorder_selection() const {
    using recorder::RecorderErrorCode;
    const auto& sources = recorder.selection.sources;
    auto refuse = [](rpc::ErrorCode code, std::string message, RecorderErrorCode rc) {
        return Err(RecorderSelectionError{rpc::RpcError{code, std::move(message), std::string(kSelectionPath)}, rc});
    };
    if (sources.empty())
        return refuse(rpc::ErrorCode::InvalidValue, "tick at least one strip or bus to record",
                      RecorderErrorCode::NoSources);
    if (sources.size() > recorder::kMaxSources)
        return refuse(rpc::ErrorCode::LimitExceeded,
                      "at most " + std::to_string(recorder::kMaxSources) + " lines per take",
                      RecorderErrorCode::TooManySources);
    // A line listed twice counts twice; a missing line counts nothing.
    std::uint64_t total = 0;
    // The total is summed in 64 bits, so it cannot wrap even when many wide lines are listed.
    for (const auto& t : sources) total += line_channels(t).value_or(0);
    if (total > recorder::kMaxChannels)
        return refuse(rpc::ErrorCode::LimitExceeded,
                      "at most " + std::to_string(recorder::kMaxChannels) + " channels per take (" +
                          std::to_string(total) + " ticked)",
                      RecorderErrorCode::TooManyChannels);
    return {};
}

// Drops sources whose strip or bus no longer exists. The remaining sources keep their order.
void EngineState::prune_recorder_selection() {
    std::erase_if(recorder.selection.sources,
                  [this](const Target& t) { return !(t.is_strip() ? strips.contains(t.id) : buses.contains(t.id)); });
}

std::optional<std::string_view> EngineState::line_name(const Target& line) const {
    if (line.is_strip()) {
        // The returned view points into the map entry's name. It stays valid only while that entry
        // is left unchanged.
        if (auto it = strips.find(line.id); it != strips.end()) return std::string_view(it->second.name);
    } else if (auto it = buses.find(line.id); it != buses.end()) {
        return std::string_view(it->second.name);
    }
    return std::nullopt;
}

// Returns the channel count of the strip or bus the line refers to, or nullopt when it is gone.
std::optional<std::uint16_t> EngineState::line_channels(const Target& line) const {
    if (line.is_strip()) {
        if (auto it = strips.find(line.id); it != strips.end()) return it->second.channels;
    } else if (auto it = buses.find(line.id); it != buses.end()) {
        return it->second.channels;
    }
    return std::nullopt;
}

// Example: two stereo lines at 48000 Hz. In Both mode the channel count is 4 + 2 = 6, giving 6 *
// 48000 * 3 / 2 = 432000 bytes per second. In Combined mode it is 2 * 48000 * 3 / 2 = 144000.
std::uint64_t EngineState::recorder_estimated_rate() const {
    const auto& sel = recorder.selection;
    if (sel.sources.empty()) return 0;
    std::uint32_t lines = 0;
    for (const auto& t : sel.sources) lines += line_channels(t).value_or(0);
    // The mix file of "combined" and "both" is always stereo.
    std::uint64_t channels = lines;
    switch (sel.mode) {
        case recorder::RecorderMode::Separate: break;
        case recorder::RecorderMode::Combined: channels = 2; break;
        case recorder::RecorderMode::Both: channels = std::uint64_t{lines} + 2; break;
    }
    // One and a half bytes per sample: the estimate the disk read-out uses.
    return channels * engine.sample_rate * 3 / 2;
}

}  // namespace kx_proto::state
