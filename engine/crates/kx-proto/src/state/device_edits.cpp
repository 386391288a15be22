// Strip sources, device modes and the engine's clock settings.
#include <string>

#include "kx_proto/state/engine_state.hpp"

namespace kx_proto::state {
namespace {

// Device period limits, inclusive at both ends.
constexpr std::uint32_t kMinPeriodFrames = 16;
constexpr std::uint32_t kMaxPeriodFrames = 4096;
// Engine block size limits, inclusive at both ends.
constexpr std::uint32_t kMinBlockFrames = 64;
constexpr std::uint32_t kMaxBlockFrames = 2048;

rpc::RpcError not_found(std::string path, std::string message) {
    return rpc::RpcError{rpc::ErrorCode::NotFound, std::move(message), std::move(path)};
}

// Only these three sample rates are accepted for the engine.
bool is_engine_rate(std::uint32_t rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

}  // namespace

// The source must pass its own validate. Its device must then exist and be an input, and every
// channel index must be below the device's channel count. For example, on a 2-channel device {0,
// 1} passes and {2} fails.
Check EngineState::check_source(const Source& source) const {
    if (auto c = source.validate("/source"); !c) return c;
    const auto kind = DeviceKeyKind::parse(source.device);
    const auto it = devices.find(source.device);
    // A virtual input may be chosen while its endpoint is absent.
    if (kind && kind->tag == DeviceKeyKind::Tag::VirtualIn && it == devices.end()) return {};
    if (it == devices.end()) return Err(not_found("/source/device", "no such device"));
    const Device& d = it->second;
    if (d.direction != Direction::Input)
        return Err(rpc::RpcError::invalid_value("/source/device", "strip sources must be input devices"));
    for (auto ch : source.channels)
        if (ch >= d.channels)
            return Err(rpc::RpcError::invalid_value("/source/channels",
                                                    "device has " + std::to_string(d.channels) + " channels"));
    return {};
}

// The strip's existence is checked before the source, and nothing is changed unless both pass.
Check EngineState::set_strip_source(std::uint32_t strip_id, const Source& source) {
    const auto it = strips.find(strip_id);
    if (it == strips.end()) return Err(not_found("/strips/" + std::to_string(strip_id), "no such strip"));
    if (auto c = check_source(source); !c) return c;
    Strip& s = it->second;
    s.source = source;
    // The strip's width is the number of channels selected, not the device's channel count.
    s.channels = static_cast<std::uint16_t>(source.channels.size());
    // Pan has no meaning past stereo.
    if (s.channels > 2) s.pan = 0.0f;
    return {};
}

Check EngineState::set_strip_source(const rpc::StripSetSourceParams& params) {
    return set_strip_source(params.strip_id, params.source);
}

// The key must parse, the device must exist, the key's tag must be render or capture, and the
// device's kind must be Wasapi. All four must hold.
Check EngineState::configure_device(std::string_view device, DeviceMode mode,
                                    std::optional<std::uint32_t> period_frames) {
    const auto kind = DeviceKeyKind::parse(device);
    if (!kind) return Err(rpc::RpcError::invalid_value("/device", "invalid device key"));
    const auto it = devices.find(std::string(device));
    if (it == devices.end()) return Err(not_found("/device", "no such device"));
    const bool hardware_key = kind->tag == DeviceKeyKind::Tag::Render || kind->tag == DeviceKeyKind::Tag::Capture;
    if (!hardware_key || it->second.kind != DeviceKind::Wasapi)
        return Err(rpc::RpcError::invalid_value("/device",
                                                "only hardware WASAPI render/capture devices can be configured"));
    if (period_frames && (*period_frames < kMinPeriodFrames || *period_frames > kMaxPeriodFrames))
        return Err(rpc::RpcError::invalid_value("/period_frames", "period_frames must be 16..4096"));
    // The mode is always set. An absent period_frames keeps the current value.
    it->second.mode = mode;
    if (period_frames) it->second.period_frames = *period_frames;
    return {};
}

Check EngineState::configure_device(const rpc::DeviceConfigureParams& params) {
    return configure_device(params.device, params.mode, params.period_frames);
}

// Every given value is checked before any is assigned, so a failure leaves the engine unchanged.
Check EngineState::configure_engine(std::optional<std::uint32_t> sample_rate, std::optional<std::uint32_t> block_frames,
                                    std::optional<std::string_view> master, std::optional<bool> latency_catch_up) {
    if (sample_rate && !is_engine_rate(*sample_rate))
        return Err(rpc::RpcError::invalid_value("/sample_rate", "sample_rate must be 44100, 48000 or 96000"));
    if (block_frames && (*block_frames < kMinBlockFrames || *block_frames > kMaxBlockFrames))
        return Err(rpc::RpcError::invalid_value("/block_frames", "block_frames must be 64..2048"));
    // "internal" is accepted as it is. Any other master must be a render, capture or ASIO key
    // present in devices; its direction is not checked.
    if (master && *master != "internal") {
        const auto kind = DeviceKeyKind::parse(*master);
        if (!kind) return Err(rpc::RpcError::invalid_value("/master", "invalid device key"));
        using Tag = DeviceKeyKind::Tag;
        switch (kind->tag) {
            case Tag::Render:
            case Tag::Capture:
            case Tag::Asio:
                if (!devices.contains(std::string(*master))) return Err(not_found("/master", "no such device"));
                break;
            case Tag::Loopback:
            case Tag::VirtualIn:
            case Tag::VirtualOut:
            case Tag::App:
                return Err(rpc::RpcError::invalid_value("/master", "master must be a hardware device or \"internal\""));
        }
    }
    // Only the settings that were passed are assigned; the absent ones keep their values.
    if (sample_rate) engine.sample_rate = *sample_rate;
    if (latency_catch_up) engine.latency_catch_up = *latency_catch_up;
    if (block_frames) engine.block_frames = *block_frames;
    if (master) engine.master = std::string(*master);
    return {};
}

Check EngineState::configure_engine(const rpc::EngineConfigureParams& params) {
    // The view points into params, which outlive the call. configure_engine copies the text into
    // engine.master.
    std::optional<std::string_view> master;
    if (params.master) master = *params.master;
    return configure_engine(params.sample_rate, params.block_frames, master, params.latency_catch_up);
}

}  // namespace kx_proto::state
