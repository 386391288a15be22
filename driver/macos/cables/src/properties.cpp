/*
 * Answers property queries for the plug-in's object tree. property() dispatches on the object ID:
 * the plug-in object, then the box, then a slot's device or one of its two streams, and each table
 * builds a Value. A Value records a kind plus its payload. data_size gives the byte count for
 * GetPropertyDataSize, and copy writes the server's buffer, building the fixed structures (stream
 * format, rate ranges, channel layout) from constants at copy time. Lists that include devices
 * read live_cables() on every call, so they follow the configuration as the watcher last applied
 * it.
 */
#include "properties.hpp"

#include <cstring>

namespace lumentaris_cables::plugin {

using kx_platform::audioserver::fourcc;

namespace {

// Fields in description order: rate, format, flags, 8 bytes per packet, 1 frame per packet, 8
// bytes per frame, channels, 32 bits per channel and the reserved zero. 8 bytes per frame is two
// 32-bit floats, matching the two-channel layout copied by Value::copy.
constexpr AudioStreamBasicDescription cable_format{
    cable_rate_hz,
    kAudioFormatLinearPCM,
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,  // native-endian, interleaved
    8,
    1,
    8,
    cable_channels,
    32,
    0,
};

// Writes exactly sizeof(T) bytes or nothing at all. For example, a Float64 with a room of 4 gives
// '!siz' and writes nothing; with a room of 16 it writes 8 bytes and reports 8.
template <typename T>
OSStatus copy_fixed(const T& v, UInt32 room, UInt32* out_size, void* out) {
    if (room < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &v, sizeof(T));
    if (out_size) *out_size = sizeof(T);
    return kAudioHardwareNoError;
}

}  // namespace

// slot_of covers both device and stream IDs, so every ID that property() can answer passes this
// check.
bool is_object(AudioObjectID id) { return id == kAudioObjectPlugInObject || id == box_id || slot_of(id).has_value(); }

// Each factory starts from a default Value, so the fields a kind does not use stay at zero or
// empty.
Value Value::u32(UInt32 v) {
    Value x;
    x.kind = Kind::u32;
    x.a = v;
    return x;
}

Value Value::pair(UInt32 first, UInt32 second) {
    Value x;
    x.kind = Kind::u32_pair;
    x.a = first;
    x.b = second;
    return x;
}

Value Value::f64(Float64 v) {
    Value x;
    x.kind = Kind::f64;
    x.f = v;
    return x;
}

Value Value::string(std::string s) {
    Value x;
    x.kind = Kind::string;
    x.text = std::move(s);
    return x;
}

// The fixed IDs come first, then the live ones, in slot order. For example, {box_id} with two live
// cables gives three IDs with the box first. The array holds cable_count + 1 IDs, which is the
// plug-in's owned-objects list at its largest.
Value Value::id_list(std::initializer_list<AudioObjectID> ids, const LiveList& live) {
    Value x;
    x.kind = Kind::ids;
    for (AudioObjectID id : ids) x.ids[x.id_count++] = id;
    for (std::size_t i = 0; i < live.count; ++i) x.ids[x.id_count++] = live.ids[i];
    return x;
}

// Used for kinds whose bytes copy builds from constants, or whose fields the caller sets
// afterwards.
Value Value::of(Kind k) {
    Value x;
    x.kind = k;
    return x;
}

// ID lists scale with their count: 3 IDs report 12 bytes. The channel layout is the header up to
// mChannelDescriptions plus two descriptions, because the struct itself declares room for only
// one. Ranged formats and ranges report a single entry.
UInt32 Value::data_size() const {
    switch (kind) {
        case Kind::u32: return sizeof(UInt32);
        case Kind::f64: return sizeof(Float64);
        case Kind::string: return sizeof(CFStringRef);
        case Kind::ids: return UInt32(id_count * sizeof(AudioObjectID));
        case Kind::format: return sizeof(AudioStreamBasicDescription);
        case Kind::ranged_formats: return sizeof(AudioStreamRangedDescription);
        case Kind::ranges: return sizeof(AudioValueRange);
        case Kind::buffer_list: return sizeof(AudioBufferList);
        case Kind::channel_layout:
            return UInt32(offsetof(AudioChannelLayout, mChannelDescriptions) + 2 * sizeof(AudioChannelDescription));
        case Kind::u32_pair: return 2 * sizeof(UInt32);
    }
    // Reached only for a kind outside the enumeration.
    return 0;
}

// The switch mirrors data_size, so for a room of at least data_size() every kind writes its full
// value.
OSStatus Value::copy(UInt32 room, UInt32* out_size, void* out) const {
    switch (kind) {
        case Kind::u32: return copy_fixed(a, room, out_size, out);
        case Kind::f64: return copy_fixed(f, room, out_size, out);
        case Kind::string: {
            if (room < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
            // The caller owns the new string.
            CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                    CFIndex(text.size()), kCFStringEncodingUTF8, false);
            return copy_fixed(s, room, out_size, out);
        }
        // A short room is not an error here: as many whole IDs as fit are copied. For example, a
        // room of 10 bytes with 3 IDs copies 2 and reports 8.
        case Kind::ids: {
            std::size_t n = std::min<std::size_t>(id_count, room / sizeof(AudioObjectID));
            if (n) std::memcpy(out, ids.data(), n * sizeof(AudioObjectID));
            if (out_size) *out_size = UInt32(n * sizeof(AudioObjectID));
            return kAudioHardwareNoError;
        }
        case Kind::format: return copy_fixed(cable_format, room, out_size, out);
        case Kind::ranged_formats: {
            // A one-entry list: it fits whole or not at all.
            AudioStreamRangedDescription d{cable_format, {cable_rate_hz, cable_rate_hz}};
            UInt32 n = room >= sizeof d ? 1 : 0;
            if (n) std::memcpy(out, &d, sizeof d);
            if (out_size) *out_size = n * UInt32(sizeof d);
            return kAudioHardwareNoError;
        }
        // One range whose minimum and maximum are both cable_rate_hz, so the only rate offered is
        // the fixed one. A short room writes nothing, reports 0 bytes and still succeeds.
        case Kind::ranges: {
            AudioValueRange r{cable_rate_hz, cable_rate_hz};
            UInt32 n = room >= sizeof r ? 1 : 0;
            if (n) std::memcpy(out, &r, sizeof r);
            if (out_size) *out_size = n * UInt32(sizeof r);
            return kAudioHardwareNoError;
        }
        // One buffer whose channel count is a and byte size is b. device_property sets these only
        // for input or output scope, so the global scope reports zero of each. mData stays null
        // because only the layout is described.
        case Kind::buffer_list: {
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0] = {a, b, nullptr};
            return copy_fixed(list, room, out_size, out);
        }
        // The first three UInt32 values are the layout tag (use descriptions), a zero bitmap and a
        // count of 2. The Left and Right descriptions then go at the struct's description offset,
        // and data_size covers exactly these bytes.
        case Kind::channel_layout: {
            UInt32 size = data_size();
            if (room < size) return kAudioHardwareBadPropertySizeError;
            const UInt32 head[3] = {kAudioChannelLayoutTag_UseChannelDescriptions, 0, 2};
            const AudioChannelDescription desc[2] = {{kAudioChannelLabel_Left, 0, {0, 0, 0}},
                                                     {kAudioChannelLabel_Right, 0, {0, 0, 0}}};
            auto* p = static_cast<unsigned char*>(out);
            std::memcpy(p, head, sizeof head);
            std::memcpy(p + offsetof(AudioChannelLayout, mChannelDescriptions), desc, sizeof desc);
            if (out_size) *out_size = size;
            return kAudioHardwareNoError;
        }
        // Written as one 8-byte array, so both values fit or neither is written.
        case Kind::u32_pair: {
            const UInt32 v[2] = {a, b};
            return copy_fixed(v, room, out_size, out);
        }
    }
    // Reached only for a kind outside the enumeration.
    return kAudioHardwareUnknownPropertyError;
}

namespace {

// The plug-in object is the root, so its owner is unknown. Owned objects are the box plus the live
// cables, while the device list is only the live cables and the box list is only the box. Clock
// devices are never listed.
std::optional<Value> plugin_property(const Driver& d, AudioObjectPropertySelector sel) {
    switch (sel) {
        case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
        case kAudioObjectPropertyClass: return Value::u32(kAudioPlugInClassID);
        case kAudioObjectPropertyOwner: return Value::u32(kAudioObjectUnknown);
        case kAudioObjectPropertyManufacturer: return Value::string("Pellmor");
        case kAudioObjectPropertyName: return Value::string("Lumentaris Virtual Cables");
        case kAudioObjectPropertyOwnedObjects: return Value::id_list({box_id}, d.live_cables());
        case kAudioPlugInPropertyBoxList: return Value::id_list({box_id});
        case kAudioPlugInPropertyDeviceList: return Value::id_list({}, d.live_cables());
        case kAudioPlugInPropertyClockDeviceList: return Value::id_list({});
        case kAudioPlugInPropertyBundleID: return Value::string(bundle_id);
        default: return std::nullopt;
    }
}

// The box owns nothing, but its device list still names every live cable. That is why
// announce_device_list notifies it alongside the plug-in.
std::optional<Value> box_property(const Driver& d, AudioObjectPropertySelector sel) {
    switch (sel) {
        case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
        case kAudioObjectPropertyClass: return Value::u32(kAudioBoxClassID);
        case kAudioObjectPropertyOwner: return Value::u32(kAudioObjectPlugInObject);
        case kAudioObjectPropertyName: return Value::string("Lumentaris");
        case kAudioObjectPropertyModelName: return Value::string("Lumentaris Virtual Cables");
        case kAudioObjectPropertyManufacturer: return Value::string("Pellmor");
        case kAudioObjectPropertyOwnedObjects: return Value::id_list({});
        case kAudioObjectPropertyFirmwareVersion: return Value::string("0.3.2");
        case kAudioObjectPropertySerialNumber: return Value::string("0");
        case kAudioBoxPropertyBoxUID: return Value::string(box_uid);
        case kAudioBoxPropertyTransportType: return Value::u32(kAudioDeviceTransportTypeVirtual);
        case kAudioBoxPropertyHasAudio: return Value::u32(1);
        case kAudioBoxPropertyHasVideo: return Value::u32(0);
        case kAudioBoxPropertyHasMIDI: return Value::u32(0);
        case kAudioBoxPropertyIsProtected: return Value::u32(0);
        case kAudioBoxPropertyAcquired: return Value::u32(1);
        case kAudioBoxPropertyDeviceList: return Value::id_list({}, d.live_cables());
        case kAudioBoxPropertyClockDeviceList: return Value::id_list({});
        default: return std::nullopt;
    }
}

// The name is the one the configuration gave the slot, and both UIDs come from device_uid(k), so
// they depend only on the slot. Running is derived from the cable's IO client count. Stream lists
// and the stream configuration depend on scope: input and output give one stream or two channels,
// and the global scope gives both streams and an empty buffer.
std::optional<Value> device_property(const Driver& d, std::size_t k, const AudioObjectPropertyAddress& addr) {
    switch (addr.mSelector) {
        case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
        case kAudioObjectPropertyClass: return Value::u32(kAudioDeviceClassID);
        case kAudioObjectPropertyOwner: return Value::u32(kAudioObjectPlugInObject);
        case kAudioObjectPropertyName: return Value::string(d.cable(k).name());
        case kAudioObjectPropertyModelName: return Value::string("Lumentaris Virtual Cable");
        case kAudioObjectPropertyManufacturer: return Value::string("Pellmor");
        case kAudioObjectPropertyOwnedObjects: return Value::id_list({input_stream_id(k), output_stream_id(k)});
        case kAudioObjectPropertyControlList: return Value::id_list({});
        case kAudioDevicePropertyDeviceUID: return Value::string(device_uid(k));
        case kAudioDevicePropertyModelUID: return Value::string(device_uid(k));
        case kAudioDevicePropertyTransportType: return Value::u32(kAudioDeviceTransportTypeVirtual);
        case kAudioDevicePropertyRelatedDevices: return Value::id_list({device_id(k)});
        case kAudioDevicePropertyClockDomain: return Value::u32(0);
        case kAudioDevicePropertyDeviceIsAlive: return Value::u32(1);
        case kAudioDevicePropertyDeviceIsRunning: return Value::u32(d.cable(k).io_clients() != 0 ? 1 : 0);
        case kAudioDevicePropertyDeviceCanBeDefaultDevice: return Value::u32(1);
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: return Value::u32(1);
        case kAudioDevicePropertyIsHidden: return Value::u32(0);
        case kAudioDevicePropertyLatency: return Value::u32(0);
        case kAudioDevicePropertySafetyOffset: return Value::u32(0);
        case kAudioDevicePropertyNominalSampleRate: return Value::f64(cable_rate_hz);
        case kAudioDevicePropertyAvailableNominalSampleRates: return Value::of(Value::Kind::ranges);
        case kAudioDevicePropertyZeroTimeStampPeriod: return Value::u32(ring_frames);
        case kAudioDevicePropertyStreams:
            if (addr.mScope == kAudioObjectPropertyScopeInput) return Value::id_list({input_stream_id(k)});
            if (addr.mScope == kAudioObjectPropertyScopeOutput) return Value::id_list({output_stream_id(k)});
            return Value::id_list({input_stream_id(k), output_stream_id(k)});
        case kAudioDevicePropertyStreamConfiguration: {
            Value v = Value::of(Value::Kind::buffer_list);
            if (addr.mScope == kAudioObjectPropertyScopeInput || addr.mScope == kAudioObjectPropertyScopeOutput) {
                v.a = cable_channels;
                v.b = 8192;
            }
            return v;
        }
        case kAudioDevicePropertyPreferredChannelLayout: return Value::of(Value::Kind::channel_layout);
        case kAudioDevicePropertyPreferredChannelsForStereo: return Value::pair(1, 2);
        default: return std::nullopt;
    }
}

// Direction is 1 for the input stream and 0 for the output stream. The virtual and physical
// properties share one format and one ranged-format list.
std::optional<Value> stream_property(std::size_t k, bool input, AudioObjectPropertySelector sel) {
    switch (sel) {
        case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
        case kAudioObjectPropertyClass: return Value::u32(kAudioStreamClassID);
        case kAudioObjectPropertyOwner: return Value::u32(device_id(k));
        case kAudioObjectPropertyOwnedObjects: return Value::id_list({});
        case kAudioStreamPropertyIsActive: return Value::u32(1);
        case kAudioStreamPropertyDirection: return Value::u32(input ? 1 : 0);
        case kAudioStreamPropertyTerminalType: return Value::u32(0);
        case kAudioStreamPropertyStartingChannel: return Value::u32(1);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat: return Value::of(Value::Kind::format);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats: return Value::of(Value::Kind::ranged_formats);
        default: return std::nullopt;
    }
}

}  // namespace

// The plug-in object and the box are tested before slot_of. Within a slot, an ID that is not the
// device is the input stream only if it equals input_stream_id, and is otherwise treated as the
// output stream.
std::optional<Value> property(const Driver& driver, AudioObjectID id, const AudioObjectPropertyAddress& address) {
    if (id == kAudioObjectPlugInObject) return plugin_property(driver, address.mSelector);
    if (id == box_id) return box_property(driver, address.mSelector);
    std::optional<std::size_t> slot = slot_of(id);
    if (!slot) return std::nullopt;
    if (id == device_id(*slot)) return device_property(driver, *slot, address);
    return stream_property(*slot, id == input_stream_id(*slot), address.mSelector);
}

// The buffer gets the largest UTF-8 size the length allows plus one byte for the terminator, and
// is then trimmed to the converted text with strlen. A null string, a negative capacity or a
// failed conversion gives none.
std::optional<std::string> from_cfstring(CFStringRef s) {
    if (!s) return std::nullopt;
    CFIndex cap = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
    if (cap < 0) return std::nullopt;
    std::string buf(std::size_t(cap) + 1, '\0');
    if (!CFStringGetCString(s, buf.data(), CFIndex(buf.size()), kCFStringEncodingUTF8)) return std::nullopt;
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

}  // namespace lumentaris_cables::plugin
