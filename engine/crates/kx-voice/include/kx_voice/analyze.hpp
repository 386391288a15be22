#pragma once
// The voice analysis: a few seconds of one strip's voice (mono 32-bit float
// samples, nominal range -1 to 1) in, suggested processing or the reason
// why none could be made out. A pure computation: no file, no thread, no
// lock and no state between calls; the engine runs it on its own thread.
// Levels are in dB relative to full scale (a full-scale sine reads -3 dB).
#include <cstdint>
#include <span>

#include "kx_proto/result.hpp"
#include "kx_voice/types.hpp"

namespace kx_voice {

// The checks, in order: a rate of 32000 to 192000 Hz, at least 3 s, every
// sample finite and within +-4.0, at most 0.1 % of the samples at 0.999 or
// beyond, speech present and loud enough (-42 dB), at least 1.5 s of speech.
// Then the measurements and the suggestion; a suggestion holding a
// non-finite number becomes `analysis_failed`.
kx_proto::Result<types::VoiceSuggestion, types::VoiceError> analyze(std::span<const float> samples,
                                                                    std::uint32_t sample_rate);

// True when every number of the suggestion is finite.
bool all_finite(const types::VoiceSuggestion& s);

}  // namespace kx_voice
