/*
 * Exercises the simulated hardware only through the public property and I/O procedure calls plus
 * the sim controls: property reads and writes, injected faults, removal notices delivered to
 * listeners, virtual-time cycle scheduling with no allocation, and real-time rendering with
 * recording. The fixture calls sim::reset after each test, so devices, faults, listeners and
 * notifier threads never carry over from one test to the next. The device_list helper follows the
 * size-then-data pattern that callers of the property API use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/alloc_hook.hpp"

namespace sim = kx_platform::coreaudio::sim;

namespace {

// Builds an address on the main element, at global scope by default.
constexpr AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {s, scope, kAudioObjectPropertyElementMain};
}

struct Hardware : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

// Asks for the size, then reads that many bytes; each id is 4 bytes.
std::vector<AudioObjectID> device_list() {
    auto a = addr(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), 0);
    std::vector<AudioObjectID> ids(size / 4);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()), 0);
    return ids;
}

TEST_F(Hardware, PropertiesDescribeTheDevice) {
    // Two input buffers of 2 and 1 channels, giving a two-entry stream configuration.
    AudioObjectID id = sim::add_device({.uid = "usb-1", .name = "Mic", .buffer_frames = 256, .input_buffers = {2, 1}});
    EXPECT_EQ(device_list(), std::vector<AudioObjectID>{id});

    auto uid = addr(kAudioDevicePropertyDeviceUID);
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    ASSERT_EQ(AudioObjectGetPropertyData(id, &uid, 0, nullptr, &size, &s), 0);
    // "usb-1" is 5 UTF-16 units; the caller owns the returned string and releases it.
    ASSERT_EQ(CFStringGetLength(s), 5);
    CFRelease(s);

    auto slay = addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(AudioObjectGetPropertyDataSize(id, &slay, 0, nullptr, &size), 0);
    // The AudioBufferList header plus two AudioBuffer entries.
    EXPECT_EQ(size, 8u + 2 * 16);
    std::vector<std::byte> buf(size);
    ASSERT_EQ(AudioObjectGetPropertyData(id, &slay, 0, nullptr, &size, buf.data()), 0);
    auto* list = reinterpret_cast<AudioBufferList*>(buf.data());
    EXPECT_EQ(list->mNumberBuffers, 2u);
    EXPECT_EQ(list->mBuffers[1].mNumberChannels, 1u);

    Float64 rate = 44100.0;
    auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectSetPropertyData(id, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
    // 12345 is not within 0.5 Hz of an accepted rate, so the set succeeds and changes nothing.
    rate = 12345.0;  // not accepted: ignored
    ASSERT_EQ(AudioObjectSetPropertyData(id, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
    size = sizeof rate;
    ASSERT_EQ(AudioObjectGetPropertyData(id, &nsrt, 0, nullptr, &size, &rate), 0);
    EXPECT_EQ(rate, 44100.0);

    UInt32 frames = 8192;  // beyond the range: refused
    auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
    // Outside the device's buffer size range, so refused rather than ignored.
    EXPECT_EQ(AudioObjectSetPropertyData(id, &fsiz, 0, nullptr, 4, &frames), kAudioHardwareIllegalOperationError);
}

TEST_F(Hardware, InjectedFaultsFailShortenOrExpire) {
    AudioObjectID id = sim::add_device({.uid = "d", .name = "n", .output_buffers = {2}});
    auto name = addr(kAudioObjectPropertyName);
    // times 1: fails the next get only.
    sim::inject(id, name.mSelector, name.mScope, sim::Op::Get, {.status = kAudioHardwareUnspecifiedError, .times = 1});
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &name, 0, nullptr, &size, &s), kAudioHardwareUnspecifiedError);
    ASSERT_EQ(AudioObjectGetPropertyData(id, &name, 0, nullptr, &size, &s), 0);  // the fault was used up
    CFRelease(s);

    long strings = kx_platform::cf::live_strings();
    // A 4-byte limit is shorter than a pointer, so the string reference cannot reach the caller
    // and is released inside the get.
    sim::inject(id, name.mSelector, name.mScope, sim::Op::Get, {.bytes = 4});
    size = sizeof s;
    ASSERT_EQ(AudioObjectGetPropertyData(id, &name, 0, nullptr, &size, &s), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(kx_platform::cf::live_strings(), strings);  // a truncated reference is not leaked

    auto list = addr(kAudioHardwarePropertyDevices);
    // Faults are keyed by object too, so one on the system object hits the device list.
    sim::inject(kAudioObjectSystemObject, list.mSelector, list.mScope, sim::Op::Get, {.status = kAudioHardwareNotRunningError});
    size = 64;
    AudioObjectID ids[16];
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids), kAudioHardwareNotRunningError);
}

struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> on_other_thread{true};
    std::thread::id io_thread;
};

// Counts calls in the Seen passed as client data.
OSStatus count_listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) {
    auto* s = static_cast<Seen*>(client);
    s->calls.fetch_add(1);
    return 0;
}

TEST_F(Hardware, RemovalFiresListenersAndLaterReadsFail) {
    AudioObjectID id = sim::add_device({.uid = "gone", .name = "Gone", .input_buffers = {1}});
    Seen alive, devices;
    auto livn = addr(kAudioDevicePropertyDeviceIsAlive);
    auto list = addr(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListener(id, &livn, count_listener, &alive), 0);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, count_listener, &devices), 0);
    sim::remove_device(id);
    // Waits for both notices posted by remove_device to be delivered.
    sim::flush_notifications();
    EXPECT_EQ(alive.calls.load(), 1);
    EXPECT_EQ(devices.calls.load(), 1);
    UInt32 v = 0, size = 4;
    // The id still exists, so the status is bad device, not bad object.
    EXPECT_EQ(AudioObjectGetPropertyData(id, &livn, 0, nullptr, &size, &v), kAudioHardwareBadDeviceError);
    EXPECT_TRUE(device_list().empty());

    // Same uid, but ids are never reused.
    AudioObjectID again = sim::add_device({.uid = "gone", .name = "Gone", .input_buffers = {1}});
    EXPECT_NE(again, id);
    EXPECT_EQ(AudioObjectRemovePropertyListener(id, &livn, count_listener, &alive), 0);
    // The listener is gone, so a second removal finds no match.
    EXPECT_EQ(AudioObjectRemovePropertyListener(id, &livn, count_listener, &alive), kAudioHardwareIllegalOperationError);
    // The counters live in this frame: no call may reach them once it is gone
    // (adding the device again has queued one more device-list notice).
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, count_listener, &devices), 0);
}

struct Capture {
    std::vector<float> first_frames;
    std::vector<double> sample_times;
    std::vector<UInt64> host_times;
};

// Records the input timestamp and the first sample of buffer 1, only while reserved capacity
// remains, so the vectors never reallocate during the no-allocation scope.
OSStatus capture_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* in_time,
                      AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* c = static_cast<Capture*>(client);
    if (c->sample_times.size() < c->sample_times.capacity()) {
        c->sample_times.push_back(in_time->mSampleTime);
        c->host_times.push_back(in_time->mHostTime);
        c->first_frames.push_back(static_cast<const float*>(in->mBuffers[1].mData)[0]);
    }
    return 0;
}

TEST_F(Hardware, VirtualTimeRunsCyclesOnTheDeviceClock) {
    // The virtual clock starts at 0 and no device gets an I/O thread.
    sim::VirtualTime vt(0);
    // 480 frames at 48 kHz + 100 ppm: one cycle every 9.999 ms.
    AudioObjectID id = sim::add_device({.uid = "v", .name = "V", .buffer_frames = 480, .input_buffers = {2, 1}, .ppm = 100.0});
    Capture c;
    c.sample_times.reserve(10000);
    c.host_times.reserve(10000);
    c.first_frames.reserve(10000);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, capture_proc, &c, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    {
        // The cycles run inside advance must not allocate.
        kx_test::NoAllocScope scope;
        vt.advance(10'000'000'000);  // 10 s
        EXPECT_EQ(scope.count(), 0u);
    }
    // 480 frames at 48004.8 Hz take 9.999 ms, so 10 s holds 1000.1 cycles and 1000 run.
    EXPECT_EQ(sim::cycles(id), 1000u);  // 1000.1 cycles are due
    EXPECT_EQ(c.sample_times[3], 3 * 480.0);
    // 480 * 1e9 / 48004.8 is 9,999,000.09 ns, truncated to an integer.
    EXPECT_EQ(c.host_times[0], 9'999'000u);
    // The second buffer carries channel 2 of the ramp.
    EXPECT_EQ(sim::ramp_channel(c.first_frames[5]), 2u);
    // First cycle frame 5 * 480 = 2400 plus channel 2 gives 2400.125.
    EXPECT_EQ(sim::ramp_frame(c.first_frames[5]), 5 * 480u);

    // Skipping three cycles adds 1440 frames to sample time; the jump of 7 lands on the next
    // cycle, index 1000.
    sim::stall(id, 3, true);
    sim::jump_sample_time(id, 7);
    vt.advance(200'000'000);
    EXPECT_EQ(c.sample_times[1000], 1003 * 480.0 + 7);
    ASSERT_EQ(AudioDeviceStop(id, proc), 0);
    // Stopping the only running procedure stops the clock.
    EXPECT_FALSE(sim::running(id));
    EXPECT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
}

// Fills every sample of output buffer b with b + 1 and notes whether it ran on the test thread.
OSStatus render_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList* out, const AudioTimeStamp*, void* client) {
    auto* seen = static_cast<Seen*>(client);
    if (std::this_thread::get_id() == seen->io_thread) seen->on_other_thread = false;
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
        auto* p = static_cast<float*>(out->mBuffers[b].mData);
        for (UInt32 i = 0; i < out->mBuffers[b].mDataByteSize / 4; ++i) p[i] = float(b + 1);
    }
    seen->calls.fetch_add(1);
    return 0;
}

TEST_F(Hardware, RealTimeDevicesRunOnTheirOwnThreadAndRecordWhatTheyPlay) {
    // Output buffers of 1 and 2 channels make 3 recorded channels; 128 frames fill within two
    // 64-frame cycles.
    AudioObjectID id = sim::add_device(
        {.uid = "out", .name = "Out", .buffer_frames = 64, .output_buffers = {1, 2}, .record_frames = 128});
    Seen seen;
    seen.io_thread = std::this_thread::get_id();
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, render_proc, &seen, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    // Generous: the device thread may be starved for a while on a busy machine.
    for (int i = 0; i < 30000 && seen.calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stop joins the I/O thread, so no cycle is running once it returns.
    ASSERT_EQ(AudioDeviceStop(id, proc), 0);
    int calls = seen.calls.load();
    EXPECT_GE(calls, 3);
    EXPECT_TRUE(seen.on_other_thread.load());
    auto rec = sim::recorded(id);
    // Full: 128 frames of 3 channels.
    ASSERT_EQ(rec.size(), 128u * 3);
    // Frame 0 interleaved: buffer 0's channel holds 1, buffer 1's two channels hold 2.
    EXPECT_EQ(rec[0], 1.0f);
    EXPECT_EQ(rec[1], 2.0f);
    EXPECT_EQ(rec[2], 2.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen.calls.load(), calls);  // nothing runs after stop returned
    EXPECT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
}

}  // namespace
