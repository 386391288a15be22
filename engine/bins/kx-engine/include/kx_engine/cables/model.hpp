#pragma once
// Slot choice and serials of virtual cables: pure functions, any thread.
//
// A slot is one of the loop-back devices that the cable plug-in can publish.
// Slot s is the engine's device keys "vin:{s}" (input side) and "vout:{s}"
// (output side), and the audio system's device UID
// "dev.pellmor.lumentaris.cable.{s + 1}".
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kx_engine::cables::model {

inline constexpr std::uint8_t kSlotCount = 30;
inline constexpr std::size_t kMaxCables = 30;

// The first free slot (ascending) whose "vin:" and "vout:" keys the mix does
// not reference; the first free slot when the mix references all of them;
// none when every slot is used.
std::optional<std::uint8_t> pick_slot(const std::set<std::uint8_t>& used,
                                      const std::set<std::string>& referenced);

// The cable's 16 UUID bytes as one big-endian number, modulo 36^12, in base
// 36 ("0-9A-Z"), zero-padded to 12 characters. An id that is not a UUID
// gives "000000000000".
std::string serial_for(std::string_view id);

}  // namespace kx_engine::cables::model
