#pragma once
// Live parameters of a running graph: one message changes one value of one
// strip, bus, crosspoint or of the ducking setup, without rebuilding
// anything. Gains move through their ramps; processor settings are edited in
// the record the graph keeps and handed whole to the processor, which glides
// or fades by itself. `Graph::set_param` and `Graph::adopt_dynamics` (the
// graph's members for this) are defined next to these helpers.
//
// Thread contract: audio thread, between blocks. Nothing here allocates,
// locks or waits; no message can fail (indices out of range are ignored,
// values are clamped).
#include <cstddef>
#include <cstdint>

#include "kx_dsp/comp.hpp"
#include "kx_dsp/eq.hpp"
#include "kx_dsp/gate.hpp"
#include "kx_mixer/graph.hpp"

namespace kx_mixer::graph {

// What a parameter message changes. Booleans are on at 0.5 and above;
// enumerations and group numbers are rounded and clamped here.
namespace param_kind {
inline constexpr std::uint8_t strip_input_gain = 0;   // dB
inline constexpr std::uint8_t strip_pan = 1;          // -1..1
inline constexpr std::uint8_t strip_fader = 2;        // dB
inline constexpr std::uint8_t strip_mute = 3;         // bool
inline constexpr std::uint8_t strip_solo = 4;         // bool
inline constexpr std::uint8_t strip_mono = 5;         // bool
inline constexpr std::uint8_t strip_channel_select = 6;  // 0 both, 1 first, 2 second
inline constexpr std::uint8_t strip_limiter = 7;      // ceiling dB; above 0 switches off
inline constexpr std::uint8_t bus_fader = 8;          // dB
inline constexpr std::uint8_t bus_mute = 9;           // bool
inline constexpr std::uint8_t bus_mono = 10;          // bool
inline constexpr std::uint8_t bus_balance = 11;       // -1..1
inline constexpr std::uint8_t bus_limiter = 12;       // ceiling dB; above 0 switches off
inline constexpr std::uint8_t strip_eq = 13;          // field and band, see apply_eq
inline constexpr std::uint8_t bus_eq = 14;
inline constexpr std::uint8_t strip_denoise = 15;     // field 1 amount, any other the switch
inline constexpr std::uint8_t strip_gate = 16;        // field, see apply_gate
inline constexpr std::uint8_t strip_comp = 17;        // field, see apply_comp
inline constexpr std::uint8_t bus_comp = 18;
inline constexpr std::uint8_t xp_enabled = 19;        // bool; index strip, second index bus
inline constexpr std::uint8_t xp_gain = 20;           // dB
inline constexpr std::uint8_t strip_priority_group = 21;  // 0..4
inline constexpr std::uint8_t strip_duck_threshold = 22;  // dB
inline constexpr std::uint8_t strip_duck_groups = 23;     // bit set 0..255
inline constexpr std::uint8_t strip_duck_depth = 24;      // dB
inline constexpr std::uint8_t ducking_enabled = 25;       // bool
inline constexpr std::uint8_t ducking_attack = 26;        // ms
inline constexpr std::uint8_t ducking_hold = 27;          // ms
inline constexpr std::uint8_t ducking_release = 28;       // ms
}  // namespace param_kind

// One live parameter change; the new value travels beside it.
struct ParamMsg {
    std::uint8_t kind = 0;       // a param_kind
    std::uint8_t field = 0;      // field of a processor's settings (equaliser, suppressor, gate, compressor)
    std::uint8_t band = 0;       // equaliser band 0..5
    std::size_t index = 0;       // strip or bus index in the graph; strip (row) for crosspoints
    std::size_t second = 0;      // bus (column) for crosspoints
    friend bool operator==(const ParamMsg&, const ParamMsg&) = default;
};

// Compressor fields: 0 switch, 1 threshold dB, 2 ratio, 3 attack ms,
// 4 release ms, 5 knee dB, 6 and above makeup dB. Edits `kept` and re-applies
// it with a glide.
void apply_comp(kx_dsp::comp::Comp& comp, CompSettings& kept, std::uint8_t field, float value);

// Gate fields: 0 switch, 1 threshold dB, 2 range dB, 3 attack ms, 4 hold ms,
// 5 and above release ms.
void apply_gate(kx_dsp::gate::Gate& gate, GateSettings& kept, std::uint8_t field, float value);

// Equaliser fields: 0 the equaliser's switch (all bands re-applied); for band
// min(band, 5): 1 switch, 2 type (cut towards zero, clamped to 0..6), 3
// frequency Hz, 4 gain dB, 5 and above Q.
void apply_eq(kx_dsp::eq::Eq& eq, EqBands& kept_bands, bool& kept_enabled, std::uint8_t field, std::uint8_t band,
              float value);

// The value a band-type message carries: 0..5 as they are, 6 for every other type.
float eq_type_param(std::uint8_t type);

}  // namespace kx_mixer::graph
