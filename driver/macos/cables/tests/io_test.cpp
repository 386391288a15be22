// Loop-back I/O and the zero time stamps, driven through the loaded plug-in
// as the server's I/O threads drive it.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "fixture.hpp"
#include "kx_platform/mach/time.hpp"
#include "kx_test/alloc_hook.hpp"
#include "lumentaris_cables/cable.hpp"

using namespace cables_test;
namespace km = kx_platform::mach;

namespace {

constexpr UInt32 read_op = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 write_op = kAudioServerPlugInIOOperationWriteMix;
// P for the stand-in's nanosecond time base: 16384 frames at 48 kHz.
constexpr std::uint64_t period_ns = 341'333'333;

struct Stamp {
    Float64 sample_time = -1;
    UInt64 host_time = 0;
    UInt64 seed = 99;
};

// I/O calls through a driver reference.
struct Io {
    AudioServerPlugInDriverRef ref;
    const AudioServerPlugInDriverInterface& t() const { return **ref; }

    static AudioServerPlugInIOCycleInfo cycle(double input_time, double output_time) {
        AudioServerPlugInIOCycleInfo c{};
        c.mInputTime.mSampleTime = input_time;
        c.mOutputTime.mSampleTime = output_time;
        return c;
    }
    void write(AudioObjectID dev, double at, std::vector<float> samples) const {
        auto c = cycle(0, at);
        EXPECT_EQ(t().DoIOOperation(ref, dev, dev + 2, 0, write_op, UInt32(samples.size() / 2), &c, samples.data(),
                                    nullptr),
                  0);
    }
    std::vector<float> read(AudioObjectID dev, double at, UInt32 frames) const {
        std::vector<float> buf(frames * 2, -9.0f);
        auto c = cycle(at, 0);
        EXPECT_EQ(t().DoIOOperation(ref, dev, dev + 1, 0, read_op, frames, &c, buf.data(), nullptr), 0);
        return buf;
    }
    Stamp zero(AudioObjectID dev) const {
        Stamp s;
        EXPECT_EQ(t().GetZeroTimeStamp(ref, dev, 0, &s.sample_time, &s.host_time, &s.seed), 0);
        return s;
    }
    UInt32 running(AudioObjectID dev) const { return Api{ref}.u32(dev, fourcc("goin")); }
};

// The loaded plug-in. Each test uses slots of its own: the instance lives
// for the whole process, as it does in the server, so what one test leaves
// in a slot is there when the program repeats it. A test that needs a slot
// as it is before its first start or first time stamp uses an instance of
// its own (fixture.hpp), driven through the same interface table.
Io loaded() {
    Library& lib = Library::get();
    EXPECT_NE(lib.factory, nullptr) << ::dlerror();
    return Io{static_cast<AudioServerPlugInDriverRef>(lib.factory(nullptr, nullptr))};
}

// Frames f, f+1, ... with left = f + 0.25 and right = -(f + 0.25).
std::vector<float> ramp(int first, int frames) {
    std::vector<float> v;
    for (int f = first; f < first + frames; ++f) {
        v.push_back(float(f) + 0.25f);
        v.push_back(-(float(f) + 0.25f));
    }
    return v;
}

}  // namespace

TEST(LoopBack, WhatIsWrittenToTheOutputIsReadFromTheInput) {
    Io io = loaded();
    const AudioObjectID dev = 16 + 4 * 10;
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
    io.write(dev, 1000, ramp(0, 512));
    EXPECT_EQ(io.read(dev, 1000, 512), ramp(0, 512));
    // The ring is overwritten, never mixed.
    io.write(dev, 1000, ramp(7, 512));
    EXPECT_EQ(io.read(dev, 1000, 512), ramp(7, 512));
    EXPECT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
}

TEST(LoopBack, CopiesWrapAtTheRingEndAndNegativeTimesWrapIntoIt) {
    Io io = loaded();
    const AudioObjectID dev = 16 + 4 * 11;
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
    io.write(dev, 16380, ramp(0, 10));
    // Ring frames 16380..16383 then 0..5.
    std::vector<float> tail = io.read(dev, 16380, 4), head = io.read(dev, 0, 6);
    EXPECT_EQ(tail, ramp(0, 4));
    EXPECT_EQ(head, ramp(4, 6));
    EXPECT_EQ(io.read(dev, 6, 1), (std::vector<float>{0, 0}));  // untouched
    // Sample time -1 is ring frame 16383; one ring later is the same frame;
    // a fraction is dropped.
    EXPECT_EQ(io.read(dev, -1, 3), ramp(3, 3));
    EXPECT_EQ(io.read(dev, 16383 + 16384 * 5, 3), ramp(3, 3));
    EXPECT_EQ(io.read(dev, 16383.9, 3), ramp(3, 3));
    EXPECT_EQ(io.read(dev, -16385, 3), ramp(3, 3));
    // A whole ring, starting anywhere, comes back whole.
    io.write(dev, -100, ramp(0, 16384));
    EXPECT_EQ(io.read(dev, 16284, 16384), ramp(0, 16384));
    EXPECT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
}

TEST(LoopBack, SampleTimesOutOfRangeSaturateAndNanIsFrameZero) {
    Io io = loaded();
    const AudioObjectID dev = 16 + 4 * 12;
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double time;
        int frame;  // ring frame the time names
    };
    for (Case c : {Case{std::nan(""), 0}, Case{inf, 16383}, Case{1e300, 16383}, Case{9.3e18, 16383},
                   Case{-inf, 0}, Case{-1e300, 0}, Case{-9.3e18, 0}}) {
        SCOPED_TRACE(c.time);
        io.write(dev, 0, std::vector<float>(2 * 16384, 0.0f));
        io.write(dev, c.time, ramp(1, 1));
        EXPECT_EQ(io.read(dev, c.frame, 1), ramp(1, 1));
        EXPECT_EQ(io.read(dev, c.time, 1), ramp(1, 1));
    }
    EXPECT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
}

TEST(LoopBack, RefusedCopiesTouchNothing) {
    Io io = loaded();
    const AudioObjectID dev = 16 + 4 * 13;
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
    io.write(dev, 0, ramp(0, 4));
    std::vector<float> big = ramp(100, 16385);
    for (UInt32 frames : {0u, 16385u}) {
        auto c = Io::cycle(0, 0);
        EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 2, 0, write_op, frames, &c, big.data(), nullptr), 0);
        std::vector<float> before = big;
        EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 1, 0, read_op, frames, &c, big.data(), nullptr), 0);
        EXPECT_EQ(big, before);
    }
    auto c = Io::cycle(0, 0);
    EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 2, 0, write_op, 4, &c, nullptr, nullptr), 0);
    EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 1, 0, read_op, 4, &c, nullptr, nullptr), 0);
    // Other operations copy nothing either way.
    std::vector<float> other = ramp(50, 4);
    EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 2, 0, kAudioServerPlugInIOOperationProcessMix, 4, &c,
                                   other.data(), nullptr),
              0);
    EXPECT_EQ(other, ramp(50, 4));
    EXPECT_EQ(io.read(dev, 0, 4), ramp(0, 4));
    // Without cycle information the copy starts at frame 0.
    std::vector<float> buf(8);
    EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 1, 0, read_op, 4, nullptr, buf.data(), nullptr), 0);
    EXPECT_EQ(buf, ramp(0, 4));
    EXPECT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
}

TEST(LoopBack, OnlyCableIdsAreDevicesForIo) {
    Io io = loaded();
    Float64 st;
    UInt64 ht, seed;
    Boolean will = false, in_place = false;
    float buf[2] = {};
    for (AudioObjectID id : {0u, 1u, 2u, 15u, 19u, 135u, 136u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(io.t().StartIO(io.ref, id, 0), kAudioHardwareBadDeviceError);
        EXPECT_EQ(io.t().StopIO(io.ref, id, 0), kAudioHardwareBadDeviceError);
        EXPECT_EQ(io.t().GetZeroTimeStamp(io.ref, id, 0, &st, &ht, &seed), kAudioHardwareBadDeviceError);
        EXPECT_EQ(io.t().WillDoIOOperation(io.ref, id, 0, read_op, &will, &in_place), kAudioHardwareBadDeviceError);
        EXPECT_EQ(io.t().DoIOOperation(io.ref, id, id, 0, read_op, 1, nullptr, buf, nullptr),
                  kAudioHardwareBadDeviceError);
    }
    const AudioObjectID dev = 16 + 4 * 14;
    EXPECT_EQ(io.t().GetZeroTimeStamp(io.ref, dev, 0, nullptr, &ht, &seed), kAudioHardwareBadDeviceError);
    EXPECT_EQ(io.t().GetZeroTimeStamp(io.ref, dev, 0, &st, nullptr, &seed), kAudioHardwareBadDeviceError);
    EXPECT_EQ(io.t().GetZeroTimeStamp(io.ref, dev, 0, &st, &ht, nullptr), kAudioHardwareBadDeviceError);
    // A stream id stands for its device's slot.
    EXPECT_EQ(io.t().WillDoIOOperation(io.ref, dev + 1, 0, read_op, &will, &in_place), 0);

    struct Case {
        UInt32 op;
        bool will_do;
    };
    for (Case c : {Case{read_op, true}, Case{write_op, true}, Case{kAudioServerPlugInIOOperationProcessMix, false},
                   Case{kAudioServerPlugInIOOperationCycle, false}}) {
        will = !c.will_do;
        in_place = false;
        EXPECT_EQ(io.t().WillDoIOOperation(io.ref, dev, 0, c.op, &will, &in_place), 0);
        EXPECT_EQ(bool(will), c.will_do);
        EXPECT_TRUE(in_place);
    }
    EXPECT_EQ(io.t().WillDoIOOperation(io.ref, dev, 0, read_op, nullptr, nullptr), 0);
}

TEST(LoopBack, IoClientsCountAndTheLastStopSilences) {
    Instance p;  // the seeds count starts from a slot never started
    Io io{p.driver->ref()};
    km::ManualClock clock(5'000'000'000);
    km::ScopedTimeSource use(clock);
    const AudioObjectID dev = 16 + 4 * 15;
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
    Stamp first = io.zero(dev);
    EXPECT_EQ(first.host_time, 5'000'000'000u);
    EXPECT_EQ(first.seed, 1u);
    EXPECT_EQ(io.running(dev), 1u);
    io.write(dev, 0, ramp(0, 8));

    clock.advance(1000);
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 2), 0);  // changes nothing
    Stamp second = io.zero(dev);
    EXPECT_EQ(second.host_time, first.host_time);
    EXPECT_EQ(second.seed, 1u);
    EXPECT_EQ(io.read(dev, 0, 8), ramp(0, 8));

    ASSERT_EQ(io.t().StopIO(io.ref, dev, 2), 0);
    EXPECT_EQ(io.running(dev), 1u);
    EXPECT_EQ(io.read(dev, 0, 8), ramp(0, 8));
    ASSERT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
    EXPECT_EQ(io.running(dev), 0u);
    EXPECT_EQ(io.read(dev, 0, 8), std::vector<float>(16, 0.0f));
    io.write(dev, 0, ramp(0, 8));  // I/O without a started client works too
    ASSERT_EQ(io.t().StopIO(io.ref, dev, 1), 0);  // never below 0, and silences again
    EXPECT_EQ(io.running(dev), 0u);
    EXPECT_EQ(io.read(dev, 0, 8), std::vector<float>(16, 0.0f));

    // The clock keeps its anchor across stops; a new first start moves it
    // and changes the seed, and finds the ring silent.
    io.write(dev, 0, ramp(0, 8));
    clock.advance(5000);
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 3), 0);
    Stamp third = io.zero(dev);
    EXPECT_EQ(third.host_time, 5'000'006'000u);
    EXPECT_EQ(third.sample_time, 0.0);
    EXPECT_EQ(third.seed, 2u);
    EXPECT_EQ(io.read(dev, 0, 8), std::vector<float>(16, 0.0f));
    ASSERT_EQ(io.t().StopIO(io.ref, dev, 3), 0);
}

TEST(ZeroTimeStamps, AnchorOnFirstAskAndStepWholePeriods) {
    Instance p;  // a slot whose clock was never asked
    Io io{p.driver->ref()};
    km::ManualClock clock(7'000'000'000);
    km::ScopedTimeSource use(clock);
    const AudioObjectID dev = 16 + 4 * 16;  // never started
    Stamp s = io.zero(dev);
    EXPECT_EQ(s.sample_time, 0.0);
    EXPECT_EQ(s.host_time, 7'000'000'000u);
    EXPECT_EQ(s.seed, 0u);

    clock.advance(period_ns * 5 / 2);
    s = io.zero(dev);
    EXPECT_EQ(s.sample_time, 32768.0);
    EXPECT_EQ(s.host_time, 7'000'000'000u + 2 * period_ns);
    // Just short of the next period nothing moves; at it, one step.
    clock.set(7'000'000'000u + 3 * period_ns - 1);
    EXPECT_EQ(io.zero(dev).sample_time, 32768.0);
    clock.set(7'000'000'000u + 3 * period_ns);
    s = io.zero(dev);
    EXPECT_EQ(s.sample_time, 49152.0);
    EXPECT_EQ(s.host_time, 7'000'000'000u + 3 * period_ns);
    // A long gap is caught up in one call.
    clock.advance(period_ns * 100000);
    s = io.zero(dev);
    EXPECT_EQ(s.sample_time, 49152.0 + 16384.0 * 100000);
    EXPECT_EQ(s.seed, 0u);
}

TEST(ZeroTimeStamps, PeriodFollowsTheHostTimeBase) {
    struct Case {
        mach_timebase_info_data_t base;
        double ticks_per_second;
        std::uint64_t period;
    };
    // 24 MHz ticks; a degenerate base counts as nanoseconds; a base so coarse
    // that a period is under a tick still steps by at least one tick.
    for (Case c : {Case{{125, 3}, 24e6, 8'192'000}, Case{{0, 1}, 1e9, period_ns}, Case{{1, 0}, 1e9, period_ns},
                   Case{{4'000'000'000u, 1}, 0.25, 1}}) {
        SCOPED_TRACE(c.base.numer);
        km::ManualClock clock(1000, c.base);
        km::ScopedTimeSource use(clock);
        EXPECT_DOUBLE_EQ(lumentaris_cables::host_ticks_per_second(), c.ticks_per_second);
        Instance p;
        EXPECT_EQ(p.driver->period(), c.period);
        Io io{p.driver->ref()};
        ASSERT_EQ(io.t().StartIO(io.ref, 16, 1), 0);
        clock.advance(c.period * 3);
        Stamp s = io.zero(16);
        EXPECT_EQ(s.sample_time, 3 * 16384.0);
        EXPECT_EQ(s.host_time, 1000 + 3 * c.period);
        EXPECT_EQ(s.seed, 1u);
    }
}

TEST(RealTime, IoPathNeitherAllocatesNorFrees) {
    Io io = loaded();
    const AudioObjectID dev = 16 + 4 * 17;
    std::vector<float> buf = ramp(0, 4096);
    auto c = Io::cycle(100, 200);
    Stamp s;
    Boolean will, in_place;
    {
        kx_test::NoAllocScope scope;
        EXPECT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
        EXPECT_EQ(io.t().GetZeroTimeStamp(io.ref, dev, 0, &s.sample_time, &s.host_time, &s.seed), 0);
        EXPECT_EQ(io.t().WillDoIOOperation(io.ref, dev, 0, write_op, &will, &in_place), 0);
        EXPECT_EQ(io.t().BeginIOOperation(io.ref, dev, 0, write_op, 4096, &c), 0);
        EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 2, 0, write_op, 4096, &c, buf.data(), nullptr), 0);
        EXPECT_EQ(io.t().DoIOOperation(io.ref, dev, dev + 1, 0, read_op, 4096, &c, buf.data(), nullptr), 0);
        EXPECT_EQ(io.t().EndIOOperation(io.ref, dev, 0, read_op, 4096, &c), 0);
        EXPECT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
        EXPECT_EQ(scope.count(), 0u);
    }
    // The hook does see the loaded plug-in: a string property allocates.
    kx_test::NoAllocScope scope;
    CFStringRef name = nullptr;
    UInt32 n = 0;
    Api api{io.ref};
    ASSERT_EQ(api.get(dev, fourcc("lnam"), sizeof name, &name, &n), 0);
    CFRelease(name);
    EXPECT_GT(scope.count(), 0u);
}

TEST(RealTime, ClientsOnSeveralThreadsShareOneRing) {
    Io io = loaded();
    const AudioObjectID dev = 16 + 4 * 18;
    constexpr int frames = 512;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    ASSERT_EQ(io.t().StartIO(io.ref, dev, 1), 0);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // a writer: every sample of a round holds one value
        for (int round = 0; round < 3000; ++round) {
            std::vector<float> v(2 * frames);
            for (int f = 0; f < frames; ++f) v[2 * std::size_t(f)] = v[2 * std::size_t(f) + 1] = float(round % 7 + 1);
            auto c = Io::cycle(0, double(round * frames));
            io.t().DoIOOperation(io.ref, dev, dev + 2, 0, write_op, frames, &c, v.data(), nullptr);
        }
        stop.store(true);
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {  // readers: every sample is silence or a written value
            std::vector<float> v(2 * frames);
            for (int round = 0; !stop.load(); ++round) {
                auto c = Io::cycle(double(round * frames + r), 0);
                io.t().DoIOOperation(io.ref, dev, dev + 1, 0, read_op, frames, &c, v.data(), nullptr);
                for (float x : v)
                    if (!(x == 0.0f || (x >= 1.0f && x <= 7.0f && x == std::floor(x)))) bad.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {  // a second client coming and going, and the clock
        while (!stop.load()) {
            Stamp s;
            io.t().StartIO(io.ref, dev, 2);
            io.t().GetZeroTimeStamp(io.ref, dev, 0, &s.sample_time, &s.host_time, &s.seed);
            Api{io.ref}.u32(dev, fourcc("goin"));
            io.t().StopIO(io.ref, dev, 2);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(io.running(dev), 1u);
    EXPECT_EQ(io.t().StopIO(io.ref, dev, 1), 0);
    EXPECT_EQ(io.running(dev), 0u);
}
