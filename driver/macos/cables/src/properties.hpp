#pragma once
// What each object of the plug-in answers: the object tree (plug-in, box, one
// device and two streams per slot) and the value of every property, sized
// and copied the way the server expects.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>

#include "kx_platform/audioserver/plugin.hpp"
#include "lumentaris_cables/driver.hpp"

namespace lumentaris_cables::plugin {

inline constexpr const char* bundle_id = "dev.pellmor.lumentaris.cables";
inline constexpr const char* box_uid = "dev.pellmor.lumentaris.cables.box";

bool is_object(AudioObjectID id);

// What a property yields.
struct Value {
    enum class Kind { u32, f64, string, ids, format, ranged_formats, ranges, buffer_list, channel_layout, u32_pair };
    Kind kind = Kind::u32;
    UInt32 a = 0;  // u32, first of a pair, buffer-list channels
    UInt32 b = 0;  // second of a pair, buffer-list bytes
    Float64 f = 0;
    std::string text;
    // The longest list is the plug-in's 'ownd': the box and 30 devices.
    std::array<AudioObjectID, cable_count + 1> ids{};
    std::size_t id_count = 0;

    static Value u32(UInt32 v);
    static Value pair(UInt32 first, UInt32 second);
    static Value f64(Float64 v);
    static Value string(std::string s);
    static Value id_list(std::initializer_list<AudioObjectID> ids, const LiveList& live = {});
    static Value of(Kind k);

    // The bytes GetPropertyDataSize reports.
    UInt32 data_size() const;
    // Copies into out (room bytes): fixed-size values need their whole size
    // ('!siz' otherwise), lists copy as many whole entries as fit. Reports the
    // bytes written through out_size when it is not null.
    OSStatus copy(UInt32 room, UInt32* out_size, void* out) const;
};

// The value of a property of an object, or none when the object has no such
// property. The object must exist.
std::optional<Value> property(const Driver& driver, AudioObjectID id, const AudioObjectPropertyAddress& address);

// The qualifier of the translation selectors as UTF-8; none for a null
// string or a failed conversion.
std::optional<std::string> from_cfstring(CFStringRef s);

}  // namespace lumentaris_cables::plugin
