/*
 * Computes the two checksums that FLAC frames carry: a CRC-8 over each frame header and a CRC-16
 * over the whole frame. Both use tables built at compile time. crc8 works one byte at a time.
 * crc16 folds eight bytes per step through eight derived tables and finishes any remainder
 * bytewise. Both take a starting value, so a checksum can run on across several spans.
 */
#include <array>

#include "kx_recorder/flac_frame.hpp"

namespace kx_recorder::flac {

namespace {

// Each entry is its byte shifted through eight steps of an MSB-first CRC-8 with polynomial 0x07.
constexpr std::array<std::uint8_t, 256> make_crc8() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<std::uint8_t>(c);
    }
    return t;
}

// Table k holds the CRC of a byte followed by k zero bytes, so that eight
// bytes are folded in at once.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        t[0][i] = static_cast<std::uint16_t>(c);
    }
    // Shifting the previous table by one more byte of zeros gives the value a byte has when it
    // sits k places before the end of an eight-byte step.
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr auto kCrc8 = make_crc8();
constexpr auto kCrc16 = make_crc16();

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t crc) {
    for (std::uint8_t b : bytes) crc = kCrc8[crc ^ b];
    return crc;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    const auto& t = kCrc16;
    // The running CRC's two bytes are folded into the first two input bytes. The other six bytes
    // only need their distance from the end of the step, which picks their table.
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<std::uint16_t>(t[7][(crc >> 8) ^ p[0]] ^ t[6][(crc & 0xFF) ^ p[1]] ^ t[5][p[2]] ^
                                         t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
    return crc;
}

}  // namespace kx_recorder::flac
