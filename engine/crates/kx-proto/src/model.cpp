/*
 * Lists the strips and buses a hotkey action refers to, and builds a fixed sample EngineState.
 * demo_state fills engine and driver info, seventeen devices from a table, three render and three
 * capture virtual endpoints, six buses, eight strips with their routing matrix rows, ducking
 * groups, one hotkey, and profile, cable and settings values. Devices are keyed by the key strings
 * in kDevices, and buses and strips take ids counting from 1 in table order, which the routing,
 * ducking and hotkey settings rely on.
 */
#include "kx_proto/model.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace kx_proto::model {

// ToggleMute, SetMute and FaderStep yield their target, ToggleSolo its strip, and ToggleCrosspoint
// its strip followed by its bus; every other action yields an empty list.
std::vector<state::Target> hotkey_refs(const state::HotkeyAction& action) {
    using A = state::HotkeyAction;
    return std::visit(
        [](const auto& a) -> std::vector<state::Target> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::ToggleMute> || std::is_same_v<T, A::SetMute> ||
                          std::is_same_v<T, A::FaderStep>)
                return {a.target};
            else if constexpr (std::is_same_v<T, A::ToggleSolo>)
                return {state::Target::strip(a.strip)};
            else if constexpr (std::is_same_v<T, A::ToggleCrosspoint>)
                return {state::Target::strip(a.strip), state::Target::bus(a.bus)};
            else
                return {};
        },
        action.v);
}

namespace {

using namespace state;

// One row of kDevices; period_frames is set only for Wasapi rows and stream only for Virtual rows.
struct DemoDevice {
    const char* key;
    const char* name;
    Direction direction;
    DeviceKind kind;
    std::uint16_t channels;
    std::optional<std::uint32_t> period_frames;
    DeviceState state;
    std::optional<StreamState> stream;
};

constexpr auto In = Direction::Input;
constexpr auto Out = Direction::Output;
constexpr auto Hw = DeviceKind::Wasapi;
constexpr auto Virt = DeviceKind::Virtual;
constexpr auto App = DeviceKind::App;
constexpr auto Active = DeviceState::Active;
constexpr auto Unused = DeviceState::Unused;
constexpr auto Running = StreamState::Running;
constexpr auto Idle = StreamState::Idle;

// Rows 1 to 17; strips and buses below name their devices by row.
const std::array<DemoDevice, 17> kDevices{{
    {"wasapi:render:{0.0.0.00000000}.{3f1c2a4e-7b1d-4c55-9a0e-1c2d3e4f5a61}",
     "Line Out 1\u20132 (Focusrite USB Audio)", Out, Hw, 2, 128, Active, std::nullopt},
    {"wasapi:render:{0.0.0.00000000}.{3f1c2a4e-7b1d-4c55-9a0e-1c2d3e4f5a62}", "Headphones (Focusrite USB Audio)",
     Out, Hw, 2, 128, Active, std::nullopt},
    {"wasapi:render:{0.0.0.00000000}.{8e2b7d10-4a3c-4f1e-b6d2-0a9c8b7e6d53}",
     "LG C2 (NVIDIA High Definition Audio)", Out, Hw, 2, 480, Active, std::nullopt},
    {"wasapi:render:{0.0.0.00000000}.{c41f0e2a-9b8d-47a6-8e5f-2d3c4b5a6978}", "Speakers (Realtek(R) Audio)", Out,
     Hw, 2, 480, Unused, std::nullopt},
    {"wasapi:capture:{0.0.1.00000000}.{5a7e9c1b-2d4f-4e6a-8b0c-1d2e3f4a5b61}",
     "Analogue 1 + 2 (Focusrite USB Audio)", In, Hw, 2, 128, Active, std::nullopt},
    {"wasapi:capture:{0.0.1.00000000}.{9d8c7b6a-5e4f-4d3c-2b1a-0f9e8d7c6b52}",
     "Microphone (R\u00D8DE NT-USB Mini)", In, Hw, 1, 480, Active, std::nullopt},
    {"wasapi:loopback:{0.0.0.00000000}.{c41f0e2a-9b8d-47a6-8e5f-2d3c4b5a6978}",
     "Speakers (Realtek(R) Audio) \u2013 loopback", In, Hw, 2, 480, Unused, std::nullopt},
    {"vin:0", "System (Lumentaris)", In, Virt, 2, std::nullopt, Active, Running},
    {"vin:1", "Game (Lumentaris)", In, Virt, 2, std::nullopt, Active, Running},
    {"vin:2", "Media (Lumentaris)", In, Virt, 8, std::nullopt, Active, Idle},
    {"vout:0", "Stream (Lumentaris)", Out, Virt, 2, std::nullopt, Active, Running},
    {"vout:1", "Chat (Lumentaris)", Out, Virt, 1, std::nullopt, Active, Running},
    {"vout:2", "Recording (Lumentaris)", Out, Virt, 2, std::nullopt, Active, Idle},
    {"app:discord.exe", "Discord", In, App, 2, std::nullopt, Active, std::nullopt},
    {"app:spotify.exe", "Spotify", In, App, 2, std::nullopt, Active, std::nullopt},
    {"app:chrome.exe", "Google Chrome", In, App, 2, std::nullopt, Active, std::nullopt},
    {"app:obs64.exe", "OBS Studio", In, App, 2, std::nullopt, Active, std::nullopt},
}};

// Rows are 1-based, so row must lie in 1..17; row 5, for example, returns the fifth key, a capture
// device.
std::string device_key(std::size_t row) { return kDevices[row - 1].key; }

// One demo strip: device_row picks its source device, channels lists the source channels used, and
// enabled_buses names the bus ids it feeds.
struct DemoStrip {
    const char* name;
    std::size_t device_row;
    std::initializer_list<std::uint16_t> channels;
    const char* color;
    float fader_db;
    float pan;
    bool mute;
    bool eq_on;
    bool comp_on;
    bool gate_on;
    std::initializer_list<std::uint32_t> enabled_buses;
};

// One demo bus, sent to the device at device_row; std::nullopt in limit_db leaves the bus's
// limit_db empty.
struct DemoBus {
    const char* name;
    std::uint16_t channels;
    std::size_t device_row;
    float fader_db;
    bool mute;
    bool eq_on;
    bool comp_on;
    std::optional<float> limit_db;
};

// Sizes the bus table and the set of crosspoints each matrix row receives.
constexpr std::uint32_t kBusCount = 6;

}  // namespace

EngineState demo_state() {
    EngineState s;
    s.rev = 1;

    s.engine.version = "0.3.2";
    s.engine.sample_rate = 48000;
    s.engine.block_frames = 128;
    // engine.master names the device in row 1, the first render device in the table.
    s.engine.master = device_key(1);
    s.engine.clock = ClockKind::Device;
    s.engine.status = EngineStatus::Running;
    s.engine.cpu_load = 0.06f;
    s.engine.xruns = 0;
    s.engine.latency_catch_up = true;

    s.driver.present = true;
    s.driver.attached = true;
    s.driver.version = "0.1.0";
    s.driver.attach_policy = 0;

    // Every device gets 48000 Hz; only Wasapi devices get a mode, the others keep Device's
    // default.
    for (const auto& d : kDevices) {
        Device dev;
        dev.name = d.name;
        dev.direction = d.direction;
        dev.kind = d.kind;
        dev.channels = d.channels;
        dev.sample_rate = 48000;
        if (d.kind == DeviceKind::Wasapi) dev.mode = DeviceMode::Shared;
        dev.period_frames = d.period_frames;
        dev.state = d.state;
        dev.stream = d.stream;
        s.devices.emplace(d.key, std::move(dev));
    }

    const std::array<VEndpoint, 3> render{{{true, 2, "System"}, {true, 2, "Game"}, {true, 8, "Media"}}};
    const std::array<VEndpoint, 3> capture{{{true, 2, "Stream"}, {true, 1, "Chat"}, {true, 2, "Recording"}}};
    // Copies three entries into each endpoint array, so those arrays must hold at least three.
    std::copy(render.begin(), render.end(), s.virtual_endpoints.render.begin());
    std::copy(capture.begin(), capture.end(), s.virtual_endpoints.capture.begin());

    // Columns are name, channels, output device row, fader dB, mute, EQ, compressor and limit; bus
    // 3, for example, is muted at -12 dB with no limit.
    const DemoBus buses[kBusCount] = {
        {"A1 Monitors", 2, 1, 0, false, true, false, -1.0f},
        {"A2 Headphones", 2, 2, -3, false, false, false, -1.0f},
        {"A3 TV", 2, 3, -12, true, false, false, std::nullopt},
        {"B1 Stream Mix", 2, 11, 0, false, true, true, -1.0f},
        {"B2 Voice Chat", 1, 12, 0, false, false, true, std::nullopt},
        {"B3 Recording", 2, 13, -2, false, false, false, -1.0f},
    };
    // The pre-increment in emplace gives ids 1 to 6 in table order, matching the bus numbers the
    // strip table lists.
    std::uint32_t bus_id = 0;
    for (const auto& b : buses) {
        Bus bus = Bus::make(b.name, b.channels);
        bus.outputs.push_back(BusOutput{device_key(b.device_row), 0});
        bus.fader_db = b.fader_db;
        bus.mute = b.mute;
        bus.eq.enabled = b.eq_on;
        bus.comp.enabled = b.comp_on;
        bus.limit_db = b.limit_db;
        s.buses.emplace(++bus_id, std::move(bus));
    }

    // Columns are name, device row, source channels, colour, fader dB, pan, mute, EQ, compressor,
    // gate and enabled buses. The first strip reads channel 0 of device 5 and feeds buses 2, 4, 5
    // and 6.
    const DemoStrip strips[] = {
        {"SM7B", 5, {0}, "#A9B7D0", 4, 0, false, true, true, true, {2, 4, 5, 6}},
        {"NT-USB Mini", 6, {0}, "#A9B7D0", 0, 0, true, true, false, false, {5}},
        {"System", 8, {0, 1}, "#5FD9CB", -9, 0, false, false, false, false, {1, 2}},
        {"Game", 9, {0, 1}, "#5FD9CB", -6, 0, false, false, true, false, {2, 4}},
        {"Discord", 14, {0, 1}, "#F0A8C6", -3, -0.15f, false, true, false, false, {2}},
        {"Spotify", 15, {0, 1}, "#F0A8C6", -14, 0, false, true, false, false, {1, 2, 4}},
        {"Chrome", 16, {0, 1}, "#F0A8C6", -8, 0, false, false, false, false, {1, 2}},
        {"OBS Studio", 17, {0, 1}, "#F0A8C6", -10, 0.1f, false, false, false, false, {2, 6}},
    };
    std::uint32_t strip_id = 0;
    for (const auto& d : strips) {
        Strip strip = Strip::make(d.name, Source{device_key(d.device_row), std::vector<std::uint16_t>(d.channels)},
                                  d.color);
        strip.fader_db = d.fader_db;
        strip.pan = d.pan;
        strip.mute = d.mute;
        strip.eq.enabled = d.eq_on;
        strip.comp.enabled = d.comp_on;
        strip.gate.enabled = d.gate_on;
        ++strip_id;
        MatrixRow row;
        // Every strip gets a default crosspoint for each bus, and only the listed buses are then
        // enabled, so ids in enabled_buses must lie in 1..kBusCount.
        for (std::uint32_t b = 1; b <= kBusCount; ++b) row.emplace(b, Crosspoint{});
        for (auto b : d.enabled_buses) row.at(b).enabled = true;
        s.matrix.emplace(strip_id, std::move(row));
        s.strips.emplace(strip_id, std::move(strip));
    }
    // Strip 1 triggers group 2 and strip 5 group 1; strip 4 is lowered by
    // group 2 and strip 6 by both.
    s.strips.at(1).priority_group = 2;
    s.strips.at(5).priority_group = 1;
    s.strips.at(4).duck_groups = {2};
    s.strips.at(6).duck_groups = {1, 2};
    // Called once every priority and duck group above is assigned, so it sees each strip's final
    // group settings.
    for (auto& [id, strip] : s.strips) strip.sync_ducking_mirrors();

    // Hotkey 1 toggles the mute of strip 1 through its target.
    s.hotkeys.push_back(Hotkey{1, "Ctrl+Alt+M", HotkeyAction{HotkeyAction::ToggleMute{Target::strip(1)}},
                               HotkeyStatus::Ok});

    s.ducking = Ducking{};
    // Group ids 1 and 2 are the ones assigned to the strips above.
    s.ducking.groups = {DuckGroup{1, "Discord"}, DuckGroup{2, "Mic"}};

    s.profiles.current = "Streaming \u2013 Evening";
    s.profiles.modified = false;
    s.profiles.unlisted = 0;

    s.virtual_usb.status = cables::VirtualUsbStatus::Unavailable;
    s.virtual_usb.host = cables::CableHostStatus::Stopped;
    s.virtual_usb.max_cables = 30;

    s.settings.autostart = true;
    s.settings.open_mixer_on_start = true;

    // The recorder info is reset to its default-constructed value.
    s.recorder = recorder::RecorderInfo{};
    return s;
}

}  // namespace kx_proto::model
