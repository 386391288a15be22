#pragma once
// Pan and balance gain laws for a strip's or bus's first two channels.

namespace kx_dsp::pan {

struct StereoGains {
    float left;
    float right;
};

// Constant-power pan of a mono source: -1 hard left, 0 centre (0.7071 on
// both sides), +1 hard right. Values beyond -1..1 are clamped; NaN is centre.
StereoGains mono_pan(float pan);

// Stereo balance that only attenuates the far side: 0 leaves both at 1,
// +1 silences the left, -1 the right. Clamped to -1..1; NaN is centre.
StereoGains balance(float balance);

}  // namespace kx_dsp::pan
