/*
 * Builds complete FLAC take files in memory by feeding the encoder one block at a time and
 * patching in the final STREAMINFO. It writes files and raw 24-bit PCM to disk and drives the
 * flac, metaflac and md5sum command-line tools through run() to test, hash and decode them.
 * make_signal generates the interleaved test signals from a seeded generator, so the same
 * arguments always give the same samples. decode reads the tool's raw output back into 24-bit
 * signed values, so results compare directly with the vectors that were encoded.
 */
#pragma once
// Test helpers: take files built in memory, written to disk and checked with
// the reference FLAC tools (flac, metaflac, md5sum).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kx_recorder/flac.hpp"
#include "kx_test/files.hpp"
#include "kx_test/process.hpp"

namespace kx_recorder::testing {

using kx_test::quote;
using kx_test::run;
using kx_test::Run;


// Every take file in the tests uses these fixed tags, so header sizes stay the same from one file
// to the next.
inline flac::Tags test_tags() { return flac::Tags{std::string(flac::kVendor), "Lead Vox", "2025-03-07T09:05:01+01:00", "post"}; }

// A whole take file: header, frames of `samples` (interleaved), STREAMINFO
// as `finish` gives it.
inline std::vector<std::uint8_t> take_file(std::uint16_t channels, std::uint32_t rate,
                                           const std::vector<std::int32_t>& samples) {
    auto enc = flac::FlacTakeEncoder::create(channels, rate);
    // The header goes first, holding a STREAMINFO with zero totals and a zero digest. Frames are
    // then appended after it.
    std::vector<std::uint8_t> file = flac::header(rate, channels, test_tags());
    std::size_t pos = 0;
    while (pos < samples.size()) {
        // Appends at most room() samples and encodes each block as soon as it fills. finish then
        // encodes the remainder and returns the final STREAMINFO.
        const std::size_t take = std::min(enc->room(), samples.size() - pos);
        enc->append(std::span(samples.data() + pos, take));
        pos += take;
        if (enc->block_full()) {
            auto r = enc->encode_pending(file);
            // Encoder errors are thrown, so a broken file fails the calling test instead of
            // reaching the tools.
            if (!r) throw std::runtime_error(r.error());
        }
    }
    auto body = enc->finish(file);
    if (!body) throw std::runtime_error(body.error());
    // Overwrites the placeholder STREAMINFO in place, so the file length does not change.
    std::copy(body->begin(), body->end(), file.begin() + flac::kStreamInfoOffset);
    return file;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
    kx_test::spit(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Keeps the low three bytes of each sample, least significant first. For example, -1 becomes FF FF
// FF and 8388607 becomes FF FF 7F. This is the layout decode asks flac to produce.
inline std::vector<std::uint8_t> pcm24(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * 3);
    for (std::int32_t s : samples) {
        const auto u = static_cast<std::uint32_t>(s);
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u >> 16));
    }
    return out;
}

// Decodes with the reference decoder into 24-bit samples; empty on failure.
inline std::vector<std::int32_t> decode(const std::filesystem::path& flac_file, std::string* log = nullptr) {
    // The raw output sits beside the input, and -f lets a decode replace an earlier one at the
    // same path.
    const std::filesystem::path raw = flac_file.string() + ".raw";
    const Run r = run("flac -s -d -f --force-raw-format --endian=little --sign=signed -o " + quote(raw) + " " +
                      quote(flac_file));
    if (log) *log = r.output;
    std::vector<std::int32_t> out;
    // On a failed decode, the result is empty and the raw file is left unremoved.
    if (r.status != 0) return out;
    const std::string bytes = kx_test::slurp(raw);
    // The i + 2 bound drops any trailing bytes short of a whole sample.
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        std::uint32_t u = std::uint8_t(bytes[i]) | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint32_t(std::uint8_t(bytes[i + 2])) << 16;
        // The left shift moves bit 23 into the sign bit, and the arithmetic right shift extends
        // it. For example, 0xFFFFFF gives -1 and 0x800000 gives -8388608.
        out.push_back(static_cast<std::int32_t>(u << 8) >> 8);
    }
    std::filesystem::remove(raw);
    return out;
}

inline std::string md5sum_of(const std::filesystem::path& p) {
    const Run r = run("md5sum " + quote(p));
    // md5sum prints the 32 hex digits before the file name, so only those are kept.
    return r.output.substr(0, 32);
}

// Signals, interleaved, within 24 bits.
enum class Signal { Silence, Square, Noise, Same, Opposite, Tones, Bursts };

inline std::vector<std::int32_t> make_signal(Signal s, std::uint16_t ch, std::uint32_t rate, std::size_t frames,
                                             unsigned seed = 1) {
    // One generator with seed 1 by default, drawn in frame-then-channel order, makes every call
    // with the same arguments repeat exactly.
    std::vector<std::int32_t> out(frames * ch);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> full(-8388608, 8388607);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        for (std::uint16_t c = 0; c < ch; ++c) {
            std::int32_t v = 0;
            switch (s) {
                case Signal::Silence: v = 0; break;
                // Full-scale square wave with a half period of 50 + 7c frames, so each channel
                // switches at its own rate.
                case Signal::Square: v = ((i / (50 + 7 * c)) % 2) ? 8388607 : -8388608; break;
                case Signal::Noise: v = full(rng); break;
                case Signal::Same:
                case Signal::Opposite: {
                    // Two tones at 0.6 and 0.2 of full scale peak at 0.8. Opposite negates odd
                    // channels, so each pair is exact sign inverses.
                    const double x = 0.6 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234.5 * t);
                    v = static_cast<std::int32_t>(std::lround(x * 8388607));
                    if (s == Signal::Opposite && c % 2 == 1) v = -v;
                    break;
                }
                case Signal::Tones: {
                    // A slow 0.7 Hz envelope, phase-shifted per channel, scales tones that are at
                    // most 0.65 of full scale.
                    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t + c);
                    const double x = env * (0.4 * std::sin(2 * M_PI * (220 + 110 * c) * t) +
                                            0.2 * std::sin(2 * M_PI * 3 * (220 + 110 * c) * t) +
                                            0.05 * std::sin(2 * M_PI * 5011 * t));
                    // full(rng) >> 14 adds noise in -512..511, and 0.65 * 8388607 + 512 stays
                    // inside the 24-bit range.
                    v = static_cast<std::int32_t>(std::lround(x * 8388607)) + (full(rng) >> 14);
                    break;
                }
                // In each 1500 frames, the first 300 are full-scale noise and the other 1200 are
                // noise shifted down to -32..31.
                case Signal::Bursts: v = (i / 300) % 5 == 0 ? full(rng) : (full(rng) >> 18); break;
            }
            out[i * ch + c] = v;
        }
    }
    return out;
}

}  // namespace kx_recorder::testing
