#pragma once
// Simulated devices behind the hardware layer, for tests. A test adds devices,
// injects faults, and drives their clocks either in real time (one I/O thread
// per running device) or in virtual time (VirtualTime::advance runs every due
// cycle in time order on the calling thread, with the Mach clock following).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_platform/coreaudio/hardware.hpp"
#include "kx_platform/mach/time.hpp"

namespace kx_platform::coreaudio::sim {

enum class Signal { Silence, Sine, Ramp };

struct DeviceSpec {
    std::string uid{};
    std::string name{};
    std::optional<std::u16string> raw_uid{};  // replaces uid with raw UTF-16 (may be invalid)
    double nominal_rate = 48000.0;
    std::vector<double> accepted_rates{44100.0, 48000.0, 96000.0};  // empty: any rate
    std::uint32_t buffer_frames = 512;
    std::uint32_t min_buffer_frames = 16;
    std::uint32_t max_buffer_frames = 4096;
    std::vector<std::uint32_t> input_buffers{};   // channels of each input buffer
    std::vector<std::uint32_t> output_buffers{};  // channels of each output buffer
    double ppm = 0.0;              // clock runs at nominal × (1 + ppm × 1e-6)
    double jitter_us = 0.0;        // each cycle fires up to this much early or late
    std::uint32_t burst_cycles = 1;  // cycles delivered back to back in groups of this size
    bool host_time = true;         // false: time stamps carry no host time
    Signal signal = Signal::Ramp;
    double sine_hz = 1000.0;
    float sine_amplitude = 0.5f;
    std::size_t record_frames = 0;  // frames of rendered output kept for inspection
    std::uint64_t seed = 1;
};

// The ramp signal: frame f (device sample time) of channel c is
// (f mod 2^20) + c / 16, exact in 32-bit floats.
float ramp_value(std::uint64_t frame, std::uint32_t channel);
std::uint32_t ramp_frame(float v);
std::uint32_t ramp_channel(float v);

enum class Op { GetSize, Get, Set, CreateIOProc, DestroyIOProc, Start, Stop, AddListener };

struct Fault {
    OSStatus status = 0;                // non-zero: the call fails with it
    std::optional<std::uint32_t> bytes{};  // Get: at most this many bytes; GetSize: this size
    std::uint32_t delay_ms = 0;          // the call takes this long first
    int times = -1;                      // applies this many times (-1: until cleared)
};

// Adds a device (alive, stopped) at the end of the device list; returns its id.
AudioObjectID add_device(const DeviceSpec& spec);
// The device goes away: not alive, cycles stop, listeners on its "is alive"
// and on the device list fire; later calls on it fail with '!dev'.
void remove_device(AudioObjectID device);
// Faults for one (object, selector, scope, operation); I/O procedure and
// listener operations use selector and scope 0.
void inject(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, Op op,
            Fault fault);
// Back to nothing: devices, faults, listeners and clocks; stops all threads.
void reset();
// Waits until every queued property notification has been delivered.
void flush_notifications();

// Clock disturbances of a running device, applied from its next cycle.
// The next n cycles are late; with skip they are never delivered and the
// sample time jumps over them, otherwise they arrive back to back at the end.
void stall(AudioObjectID device, std::uint32_t cycles, bool skip);
// The next cycle's sample time jumps forward by frames.
void jump_sample_time(AudioObjectID device, double frames);

std::uint64_t cycles(AudioObjectID device);
// The rendered output kept so far: interleaved over all output channels in
// buffer order, at most record_frames frames.
std::vector<float> recorded(AudioObjectID device);
bool running(AudioObjectID device);

// Virtual time for the lifetime of the object: installs a manual Mach clock
// and runs device cycles only from advance(). Create it before starting devices.
class VirtualTime {
public:
    explicit VirtualTime(std::uint64_t start_ns = 1'000'000'000);
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    // Moves the clock forward, running every cycle that falls due on the way.
    void advance(std::uint64_t ns);
    std::uint64_t now() { return clock_.now(); }
    kx_platform::mach::ManualClock& clock() { return clock_; }

private:
    kx_platform::mach::ManualClock clock_;
};

}  // namespace kx_platform::coreaudio::sim
