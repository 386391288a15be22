/*
 * Reads Core Audio object properties as raw bytes and turns them into strings, channel counts,
 * sample rates and a device list. bytes performs the size-then-data query. string_prop,
 * sum_channels and nominal_rate decode its output, and enumerate combines them into one row per
 * device and direction.
 */
#include "kx_audio_io/coreaudio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kx_audio_io::coreaudio {

// Returns the OSStatus of whichever query fails. A zero-size property yields an empty vector
// without the second call, and the result is trimmed to the byte count the data call reports.
kx_proto::Result<std::vector<std::uint8_t>, std::int32_t> bytes(std::uint32_t object,
                                                                const AudioObjectPropertyAddress& addr) {
    UInt32 size = 0;
    if (OSStatus st = AudioObjectGetPropertyDataSize(object, &addr, 0, nullptr, &size)) return kx_proto::Err(st);
    if (size == 0) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> data(size, 0);
    UInt32 got = size;
    if (OSStatus st = AudioObjectGetPropertyData(object, &addr, 0, nullptr, &got, data.data())) return kx_proto::Err(st);
    data.resize(std::min(got, size));
    return data;
}

namespace {
// UTF-16 to UTF-8; nothing on an unpaired surrogate.
std::optional<std::string> utf8(const std::vector<UniChar>& u) {
    std::string out;
    out.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t cp = u[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return std::nullopt;
            // Combines a high and a low surrogate; for example 0xD83D followed by 0xDE00 gives
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Reads a native-endian u32 at off; every caller checks that off + 4 fits before calling.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
}  // namespace

std::optional<std::string> string_prop(std::uint32_t object, const AudioObjectPropertyAddress& addr) {
    auto raw = bytes(object, addr);
    // The property bytes hold a CFStringRef; too few bytes or a null reference give nothing.
    if (!raw || raw->size() < sizeof(CFStringRef)) return std::nullopt;
    CFStringRef s;
    std::memcpy(&s, raw->data(), sizeof s);
    if (!s) return std::nullopt;
    // The read handed us a reference of our own.
    std::vector<UniChar> chars(static_cast<std::size_t>(std::max<CFIndex>(CFStringGetLength(s), 0)));
    CFStringGetCharacters(s, CFRangeMake(0, CFIndex(chars.size())), chars.data());
    CFRelease(s);
    return utf8(chars);
}

// Reads the buffer count at offset 0 and each buffer's channel count at 8 + 16 * j, the
// AudioBufferList layout on 64-bit builds. A truncated list stops the sum early. Example: two
// buffers of 2 and 6 channels give 8.
std::uint32_t sum_channels(std::span<const std::uint8_t> config) {
    if (config.size() < 4) return 0;
    std::uint32_t n = u32_at(config, 0);
    std::uint32_t sum = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        std::uint64_t off = 8 + 16 * j;
        if (off + 4 > config.size()) break;
        sum += u32_at(config, std::size_t(off));
    }
    return sum;
}

// Truncates toward zero, so 44100.0 gives 44100. 0 means the rate is unreadable, non-positive or
// NaN, and rates beyond the u32 range saturate.
std::uint32_t nominal_rate(std::uint32_t device) {
    auto raw = bytes(device, address(kAudioDevicePropertyNominalSampleRate));
    if (!raw || raw->size() < 8) return 0;
    double r;
    std::memcpy(&r, raw->data(), 8);
    if (!(r > 0.0)) return 0;  // negative and NaN
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// Only a failed read of the device list is an error. A device whose UID cannot be read is skipped,
// a missing name falls back to the UID, and a device with channels in both scopes yields two rows.
// Channel sums above 65535 are capped.
kx_proto::Result<std::vector<DeviceInfo>, AudioError> enumerate() {
    auto list = bytes(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices));
    if (!list) return kx_proto::Err(AudioError::from_status(list.error()));
    std::vector<DeviceInfo> rows;
    for (std::size_t i = 0; i + 4 <= list->size(); i += 4) {
        std::uint32_t id = u32_at(*list, i);
        auto uid = string_prop(id, address(kAudioDevicePropertyDeviceUID));
        if (!uid) continue;
        std::string name = string_prop(id, address(kAudioObjectPropertyName)).value_or(*uid);
        std::uint32_t rate = nominal_rate(id);
        for (Flow flow : {Flow::Input, Flow::Output}) {
            auto scope = flow == Flow::Input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
            auto config = bytes(id, address(kAudioDevicePropertyStreamConfiguration, scope));
            if (!config || config->size() < 4) continue;
            std::uint32_t sum = sum_channels(*config);
            if (sum == 0) continue;
            rows.push_back({*uid, name, rate, std::uint16_t(std::min<std::uint32_t>(sum, 65535)), flow});
        }
    }
    return rows;
}

}  // namespace kx_audio_io::coreaudio
