// Profiles on the live state: save, load and delete through the profile
// store, the state's profiles record, the "Profiles" submenu and the
// menu-bar item's status text. The listing itself runs on "profile-list"
// (see dispatch.cpp); every change of the folder asks for a fresh one.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kx_config/profiles/summary.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_engine/control/hotkey_coord.hpp"
#include "kx_engine/control/recorder_coord.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_engine::control {

namespace files = kx_config::files;
namespace profiles = kx_config::profiles;
namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
using kx_proto::Err;
using Void = kx_proto::Result<void, rpc::RpcError>;

namespace {

// Renders a name as a quoted JSON string, so quotes, control characters or stray spaces in a
// profile name show up clearly in log lines.
std::string quote_name(std::string_view s) {
    std::string out;
    kx_proto::json::append_quoted(out, s);
    return out;
}

}  // namespace

// Maps each profile-store failure to an RPC error code and, where one request field is at fault,
// points at it: a bad or missing name at /name, an existing profile at /overwrite. Unusable files
// and files from a newer version both become InvalidValue.
rpc::RpcError profile_error(const profiles::ProfileError& e) {
    using K = profiles::ProfileError::Kind;
    std::string message = e.display();
    switch (e.kind) {
        case K::InvalidName: return rpc::RpcError::invalid_value("/name", std::move(message));
        case K::NoSuchProfile: return rpc::RpcError::make(rpc::ErrorCode::NotFound, std::move(message)).at("/name");
        case K::AlreadyExists: return rpc::RpcError::invalid_value("/overwrite", std::move(message));
        case K::TooMany: return rpc::RpcError::make(rpc::ErrorCode::LimitExceeded, std::move(message));
        case K::Unusable:
        case K::NewerVersion: return rpc::RpcError::make(rpc::ErrorCode::InvalidValue, std::move(message));
        case K::AccessFailed: return rpc::RpcError::make(rpc::ErrorCode::IoError, std::move(message));
    }
    // Reached only when kind holds a value outside the listed cases; the store's message is still
    // passed on, under Internal.
    return rpc::RpcError::make(rpc::ErrorCode::Internal, std::move(message));
}

// Orders names by their full Unicode lower-case form, so "beta" sorts after "Alpha". The stable
// sort keeps the incoming order of names whose keys match, such as "Live" and "live".
void sort_profile_names(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // Each key is worked out once per name rather than in every comparison; the name is moved into
    // the pair, so names holds emptied strings until it is refilled below.
    for (auto& n : names) keyed.emplace_back(kx_proto::unicode::to_lower_full(n), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& [key, name] : keyed) names.push_back(std::move(name));
}

// When no listing runs, one is started now; otherwise at most one follow-up is queued, so any
// number of changes during a listing cost a single extra run.
void Control::relist() {
    if (!listing_) {
        start_listing({});
    } else if (!listing_queue_) {
        listing_queue_.emplace();
    }
}

Void Control::save_profile(std::string_view name, bool overwrite) {
    files::Mix mix = files::Mix::from_state(state_);
    auto saved = profiles_.save(name, mix, overwrite, state_.devices);
    if (!saved) return Err(profile_error(saved.error()));
    log(Level::Info, "profile saved: " + quote_name(saved->name) + " (" + saved->file + ")");
    // The saved mix becomes the baseline that mix_changed compares against, so the profile reads
    // as unmodified straight after saving.
    profile_baseline_ = std::move(mix);
    set_profiles(saved->name, false);
    relist();
    return {};
}

Void Control::load_profile(std::string_view name) {
    auto loaded = profiles_.load(name);
    if (!loaded) return Err(profile_error(loaded.error()));
    files::Mix mix = std::move(*loaded);
    // The name recorded inside the file wins; without one, the requested name is used with
    // surrounding white space trimmed.
    const std::string shown = mix.name ? *mix.name : std::string(kx_proto::unicode::trim_white_space(name));
    // Device references in the mix are re-pointed to present devices by name before it is applied;
    // each re-match is logged.
    for (const auto& [from, to] : profiles::rematch(mix, state_.devices))
        log(Level::Info, "profile " + quote_name(shown) + ": device " + from + " re-matched by name to " + to);
    // A copy of the profile's device names is kept for refresh_devices, which runs after the state
    // change.
    const std::map<std::string, std::string> device_names = mix.device_names;

    std::vector<std::string> notes;
    // The mix is applied inside one state mutation; if the repair fails, the lambda returns the
    // error before current and modified are touched.
    auto applied = mutate([&](st::EngineState& s) -> st::Check {
        auto r = mix.apply_to_repaired(s);
        if (!r)
            return Err(rpc::RpcError::make(rpc::ErrorCode::InvalidValue, "the profile cannot be used: " + r.error()));
        notes = std::move(*r);
        s.profiles.current = shown;
        s.profiles.modified = false;
        return {};
    });
    if (!applied) return Err(std::move(applied).error());
    // The repair notes are logged only after the mutation went through.
    for (const auto& note : notes) log(Level::Warn, "profile " + quote_name(shown) + ": " + note);

    // Follow-up steps run in this order after the state changed: tooltip, devices (given the
    // profile's device names), graph rebuild, hotkey sync, then the recorder's lines.
    refresh_tooltip();
    devices_->refresh_devices(*this, &device_names);
    rebuild();
    (void)hotkeys_->sync(*this);
    auto lines = mutate([this](st::EngineState& s) -> st::Check {
        recorder_->refresh_lines(s);
        return {};
    });
    if (!lines) std::terminate();  // infallible
    // The baseline is taken from the state after all follow-ups, not from the file, so repairs and
    // re-matches do not mark the profile as modified.
    profile_baseline_ = files::Mix::from_state(state_);
    // An earlier pending change keeps its older time, so the save delay is not pushed back.
    if (!mix_dirty_since_) mix_dirty_since_ = now();
    log(Level::Info, "profile loaded: " + quote_name(shown) + " (" + std::to_string(state_.strips.size()) + " strips, " +
                         std::to_string(state_.buses.size()) + " buses)");
    return {};
}

Void Control::delete_profile(std::string_view name, const std::optional<std::string>& file) {
    std::optional<std::string_view> file_view;
    if (file) file_view = *file;
    if (auto removed = profiles_.remove(name, file_view); !removed) return Err(profile_error(removed.error()));
    log(Level::Info, "profile deleted: " + quote_name(kx_proto::unicode::trim_white_space(name)) + " (" +
                         (file ? "Some(" + quote_name(*file) + ")" : std::string("None")) + ")");
    // If the current profile can no longer be loaded, as when it is the one just deleted, the
    // current name and baseline are dropped; any other current profile stays.
    if (state_.profiles.current && !profiles_.load(*state_.profiles.current)) {
        profile_baseline_.reset();
        set_profiles(std::nullopt, false);
    }
    relist();
    return {};
}

// For callers with no client waiting on a reply: a failure goes to the log, tagged with source,
// and to a tray balloon.
void Control::load_profile_or_balloon(const std::string& name, std::string_view source) {
    auto loaded = load_profile(name);
    if (loaded) return;
    const std::string& why = loaded.error().message;
    log(Level::Warn, std::string(source) + ": loading profile " + quote_name(name) + " failed: " + why);
    win::balloon("Lumentaris", "Profile \"" + name + "\" could not be loaded: " + why);
}

win::TrayProfiles Control::tray_profiles() const {
    return win::TrayProfiles{profile_names_, state_.profiles.current, state_.profiles.modified};
}

void Control::publish_profiles(st::ProfilesInfo info) {
    // Equal info returns early, so no state change and no tooltip refresh are produced.
    if (info == state_.profiles) return;
    auto published = mutate([&info](st::EngineState& s) -> st::Check {
        s.profiles = std::move(info);
        return {};
    });
    (void)published;  // cannot be refused
    refresh_tooltip();
}

void Control::refresh_tooltip() {
    // Whole kilohertz print without a decimal, e.g. 48000 gives "48". Otherwise one decimal: 44100
    // gives tenths 441, rest 0, so "44.1"; 22050 gives 220, rest 50 and an even 220, so it stays
    // "22.0"; 22150 gives an odd 221, so it rounds up to "22.2".
    const std::uint32_t rate = state_.engine.sample_rate;
    std::string rate_text;
    if (rate % 1000 == 0) {
        rate_text = std::to_string(rate / 1000);
    } else {
        // One decimal, an exact half to the even digit: the tenths are a
        // whole number of hertz / 100, so round that quotient by hand.
        const std::uint32_t tenths_floor = rate / 100;
        const std::uint32_t rest = rate % 100;
        std::uint32_t tenths = tenths_floor;
        if (rest > 50 || (rest == 50 && tenths_floor % 2 == 1)) ++tenths;
        rate_text = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    }
    // With a current profile its name sits between an en dash and a middle dot before the rate;
    // without one, only the rate follows.
    std::string text = state_.profiles.current
                           ? "Lumentaris \u2013 " + *state_.profiles.current + " \u00b7 " + rate_text + " kHz"
                           : "Lumentaris \u00b7 " + rate_text + " kHz";
    const auto status = state_.recorder.status;
    // A take that is still stopping counts as recording too, so the prefix stays until it has
    // ended.
    if (status == kx_proto::recorder::RecorderStatus::Recording ||
        status == kx_proto::recorder::RecorderStatus::Stopping)
        text = "Recording \u00b7 " + text;
    win::set_tooltip(text);
}

}  // namespace kx_engine::control
