// The device list the state shows: the system's devices (or the two of the
// null backend), placeholders for absent devices the mix names, and the
// display texts of device keys.
#include <algorithm>
#include <exception>

#include "kx_engine/control/control.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_proto/consts.hpp"

namespace kx_engine::control {

namespace st = kx_proto::state;
namespace ca = kx_audio_io::coreaudio;

std::vector<DeviceInfo> null_devices() {
    return {
        DeviceInfo{"kx-null-capture", "Null Input", 48000, 2, ca::Flow::Input},
        DeviceInfo{"kx-null-render", "Null Output", 48000, 2, ca::Flow::Output},
    };
}

std::string device_name(const st::EngineState& state, const std::string& key) {
    auto it = state.devices.find(key);
    return it == state.devices.end() ? key : it->second.name;
}

std::string device_label(const st::EngineState& state, const std::string& key) {
    if (key.empty()) return "Audio engine";
    return device_name(state, key);
}

namespace {

st::Device listed_entry(const DeviceInfo& row, const kx_config::files::Settings& settings, const std::string& key) {
    st::Device d;
    d.name = row.name;
    d.direction = row.flow == ca::Flow::Input ? st::Direction::Input : st::Direction::Output;
    d.kind = st::DeviceKind::Wasapi;
    d.channels = std::min(row.channels, MAX_LISTED_CHANNELS);
    d.sample_rate = row.sample_rate;
    d.mode = st::DeviceMode::Shared;
    if (auto it = settings.devices.find(key); it != settings.devices.end()) {
        d.mode = it->second.mode;
        d.period_frames = it->second.period_frames;
    }
    d.state = st::DeviceState::Unused;
    return d;
}

st::Device placeholder(const std::string& key, const st::Devices& old,
                       const std::map<std::string, std::string>* names, std::uint32_t rate) {
    st::Device d;
    auto was = old.find(key);
    if (was != old.end()) {
        d.name = was->second.name;
        d.channels = was->second.channels;
    } else {
        d.channels = 2;
        auto named = names ? names->find(key) : std::map<std::string, std::string>::const_iterator{};
        d.name = names && named != names->end() ? named->second : key;
    }
    auto kind = st::DeviceKeyKind::parse(key);
    const bool vin = kind && kind->tag == st::DeviceKeyKind::Tag::VirtualIn;
    const bool vout = kind && kind->tag == st::DeviceKeyKind::Tag::VirtualOut;
    const bool render = kind && kind->tag == st::DeviceKeyKind::Tag::Render;
    d.direction = render || vout ? st::Direction::Output : st::Direction::Input;
    if (vin || vout) {
        d.kind = st::DeviceKind::Virtual;
    } else if (kind && kind->tag == st::DeviceKeyKind::Tag::App) {
        d.kind = st::DeviceKind::App;
    } else {
        d.kind = st::DeviceKind::Wasapi;
    }
    d.sample_rate = rate;
    d.state = st::DeviceState::Missing;
    return d;
}

// A cable's side as the device list shows it: never opened by the refresh,
// so unused and idle until a restart says otherwise.
st::Device cable_entry(const std::string& cable, st::Direction direction, std::uint16_t channels,
                       std::uint32_t rate) {
    st::Device d;
    d.name = kx_proto::consts::virtual_endpoint_name(cable);
    d.direction = direction;
    d.kind = st::DeviceKind::Virtual;
    d.channels = channels;
    d.sample_rate = rate;
    d.state = st::DeviceState::Unused;
    d.stream = st::StreamState::Idle;
    return d;
}

const DeviceInfo* first_row(const std::vector<DeviceInfo>& rows, const std::string& uid, ca::Flow flow) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const DeviceInfo& r) { return r.uid == uid && r.flow == flow; });
    return it == rows.end() ? nullptr : &*it;
}

bool planned(const DevicePlan& plan, const std::string& key) {
    return std::find(plan.inputs.begin(), plan.inputs.end(), key) != plan.inputs.end() ||
           std::find(plan.outputs.begin(), plan.outputs.end(), key) != plan.outputs.end();
}

}  // namespace

std::set<std::string> AudioDevices::refresh_devices(Control& c, const std::map<std::string, std::string>* names) {
    if (c.null_audio()) {
        device_list_ = null_devices();
    } else if (auto rows = ca::enumerate()) {
        device_list_ = std::move(*rows);
    } else {
        // A passing fault must not empty the list: the last rows stay.
        c.log(Level::Error, "device enumeration failed: " + rows.error().message());
    }

    const st::EngineState& s = c.state();
    const std::set<std::string> refs = referenced(s);
    const st::Devices old = s.devices;

    st::Devices fresh;
    for (const DeviceInfo& row : device_list_) {
        const std::string key = (row.flow == ca::Flow::Input ? "wasapi:capture:" : "wasapi:render:") + row.uid;
        fresh.insert_or_assign(key, listed_entry(row, c.settings(), key));
    }

    // Cable endpoints: while the worker runs, each live cable whose two
    // devices are listed is shown under "vin:"/"vout:" and takes its
    // endpoint slot; everything else of the endpoint lists stays disabled.
    const bool cabling = c.cable_worker_running();
    std::map<std::uint8_t, cables::platform::CableEndpoints> live;
    if (cabling) live = c.cables().endpoints();
    st::VirtualEndpoints endpoints;
    bool enabled_any = false;
    if (cabling) {
        for (auto* row : {&endpoints.render, &endpoints.capture})
            for (st::VEndpoint& e : *row) e.enabled = false;
        std::map<std::uint8_t, std::string> named;
        named = c.cables().configured_names();
        std::map<std::string, CableStream> streams;
        for (const auto& [slot, ends] : live) {
            if (slot >= st::virtual_slots) break;
            const DeviceInfo* render = first_row(device_list_, ends.render_uid, ca::Flow::Output);
            const DeviceInfo* capture = first_row(device_list_, ends.capture_uid, ca::Flow::Input);
            if (render == nullptr || capture == nullptr) continue;
            const std::uint16_t n = std::min(render->channels, capture->channels);
            if (n == 0) continue;
            const std::uint16_t channels = std::min<std::uint16_t>(n, 2);
            auto name_it = named.find(slot);
            const std::string name = name_it != named.end() ? name_it->second : "Cable " + std::to_string(slot + 1);
            const std::string in = "vin:" + std::to_string(slot);
            const std::string out = "vout:" + std::to_string(slot);
            streams.insert_or_assign(in, CableStream{capture->uid, StreamKind::Input});
            streams.insert_or_assign(out, CableStream{render->uid, StreamKind::Output});
            fresh.insert_or_assign(in, cable_entry(name, st::Direction::Input, channels, capture->sample_rate));
            fresh.insert_or_assign(out, cable_entry(name, st::Direction::Output, channels, render->sample_rate));
            for (auto* row : {&endpoints.render, &endpoints.capture}) {
                if (slot >= row->size()) continue;
                st::VEndpoint& e = (*row)[slot];
                e.enabled = true;
                e.channels = channels;
                // The saved mix must pass its own check at the next start: a
                // name that would clash with another slot's label or carry
                // the product suffix leaves the slot its default label.
                std::string kept = std::move(e.label);
                e.label = name;
                if (!endpoints.validate("")) e.label = std::move(kept);
            }
            enabled_any = true;
        }
        streams_ = std::move(streams);
    }

    std::set<std::string> present;
    for (const auto& key : refs)
        if (fresh.contains(key)) present.insert(key);
    for (const auto& key : refs)
        if (!fresh.contains(key)) fresh.emplace(key, placeholder(key, old, names, s.engine.sample_rate));

    // What the last restart published for planned devices that are still
    // here stays until the next restart.
    for (auto& [key, d] : fresh) {
        if (d.state == st::DeviceState::Missing) continue;
        auto was = old.find(key);
        if (was == old.end()) continue;
        const st::DeviceState prev = was->second.state;
        if ((prev == st::DeviceState::Active || prev == st::DeviceState::Error) && planned(c.plan(), key))
            d.state = prev;
    }

    auto done = c.mutate([&](st::EngineState& st_) -> st::Check {
        st_.devices = std::move(fresh);
        if (cabling) {
            st_.virtual_endpoints = std::move(endpoints);
            st_.driver.present = enabled_any;
            st_.driver.attached = enabled_any;
            st_.driver.version = st_.virtual_usb.version
                                     ? std::optional<std::string>("usbip-win2 " + *st_.virtual_usb.version)
                                     : std::nullopt;
            st_.driver.error = enabled_any ? std::nullopt : std::optional<std::string>("driver_missing");
        }
        return {};
    });
    if (!done) std::terminate();  // infallible

    // A cable whose devices were shown once and are gone now has lost its
    // mapping; the coordination gives its slot up (which refreshes again,
    // without that slot).
    if (cabling) {
        std::vector<std::string> uids;
        for (const DeviceInfo& row : device_list_) uids.push_back(row.uid);
        c.cables().devices_listed(c, uids);
    }
    return present;
}

void AudioDevices::devices_changed(Control& c) {
    const std::set<std::string> present = refresh_devices(c, nullptr);
    const bool back = std::any_of(lost_.begin(), lost_.end(), [&](const std::string& k) { return present.contains(k); });
    if (back) {
        reopen_at_ = c.now();
    } else if (link_ != nullptr && !plan(c).same_devices(plan_)) {
        reopen_at_ = c.now();
    }
    if (!c.cable_worker_running()) c.check_driver(true);
}

}  // namespace kx_engine::control
