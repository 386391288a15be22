// The plug-in side of the cable tests (see cables_plugin_host.hpp).
#include "cables_plugin_host.hpp"

#include "lumentaris_cables/driver.hpp"

namespace cables_e2e {

namespace {

// Takes over the caller's CFString reference and releases it in every non-null case; the text is
// copied through a 512-byte UTF-8 buffer, so a null string or one that does not fit gives an empty
// result.
std::string text_of(CFStringRef s) {
    if (!s) return {};
    char buf[512];
    const bool ok = CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(s);
    return ok ? std::string(buf) : std::string();
}

}  // namespace

struct PluginHost::Impl {
    // First member: the host reference the plug-in calls back with leads
    // back to this record.
    AudioServerPlugInHostInterface iface{};
    std::function<void()> on_change;
    lumentaris_cables::Driver driver;

    Impl(std::filesystem::path file, std::chrono::milliseconds period, std::function<void()> changed)
        : on_change(std::move(changed)), driver(lumentaris_cables::Options{std::move(file), period}) {
        iface.PropertiesChanged = &properties_changed;
    }

    static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32,
                                       const AudioObjectPropertyAddress*) {
        // The plug-in passes back the &iface given to Initialize, which is the record's first
        // member, so the cast recovers the record; the function returns 0 for every announcement
        // and ignores the ones that are not for the box.
        auto* self = const_cast<Impl*>(reinterpret_cast<const Impl*>(host));
        // The box's list is announced last: by then the plug-in's is final.
        if (object == lumentaris_cables::box_id) self->on_change();
        return 0;
    }

    // driver.ref() points to a pointer to the interface table, so it is dereferenced twice, and
    // the same ref goes back as the first argument of each table call.
    const AudioServerPlugInDriverInterface& table() { return **driver.ref(); }

    // Reads one property in global scope on the main element with no qualifier; room is the
    // capacity of out and size receives the number of bytes written.
    OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 room, void* out, UInt32* size) {
        AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        return table().GetPropertyData(driver.ref(), object, 0, &a, 0, nullptr, room, size, out);
    }
};

PluginHost::PluginHost(std::filesystem::path cable_file, std::chrono::milliseconds watch_period,
                       std::function<void()> on_change)
    : impl_(std::make_unique<Impl>(std::move(cable_file), watch_period, std::move(on_change))) {}

PluginHost::~PluginHost() = default;

bool PluginHost::initialize() { return impl_->table().Initialize(impl_->driver.ref(), &impl_->iface) == 0; }

// Reads at most 64 device ids and works the count out from the returned byte size; if the list
// itself cannot be read, the result is empty.
std::vector<PublishedDevice> PluginHost::devices() const {
    AudioObjectID ids[64];
    UInt32 size = 0;
    if (impl_->get(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList, sizeof ids, ids, &size) != 0) return {};
    std::vector<PublishedDevice> out;
    for (UInt32 i = 0; i < size / sizeof(AudioObjectID); ++i) {
        CFStringRef uid = nullptr, name = nullptr;
        UInt32 n = 0;
        // A device whose UID cannot be read is skipped entirely, while a device without a readable
        // name is still listed.
        if (impl_->get(ids[i], kAudioDevicePropertyDeviceUID, sizeof uid, &uid, &n) != 0) continue;
        std::string uid_text = text_of(uid);
        // Clearing name makes text_of return an empty name instead of reading a value the failed
        // call may not have set.
        if (impl_->get(ids[i], kAudioObjectPropertyName, sizeof name, &name, &n) != 0) name = nullptr;
        out.push_back({std::move(uid_text), text_of(name)});
    }
    return out;
}

}  // namespace cables_e2e
