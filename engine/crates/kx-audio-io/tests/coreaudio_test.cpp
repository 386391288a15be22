/*
 * Tests the Core Audio layer against the platform simulator: error values and their texts, device
 * enumeration, and the parsing of stream configuration bytes. Each enumeration test adds simulated
 * devices, injects property failures or short reads, and then checks which rows `enumerate` keeps
 * and what it fills in for a field it could not read. `sum_channels` is given raw byte buffers
 * directly, with no device behind them.
 */
#include "kx_audio_io/coreaudio.hpp"

#include <gtest/gtest.h>

#include "kx_platform/coreaudio/sim.hpp"

namespace ca = kx_audio_io::coreaudio;
namespace sim = kx_platform::coreaudio::sim;

namespace {

// Simulator devices and injections are global, so each test clears them to keep them out of the
// next test.
struct Enumerate : ::testing::Test {
    void TearDown() override { sim::reset(); }
};

// The hogged status gets its own text only as an AudioError, `wrong_direction` gains an
// "unsupported: " prefix, and unknown statuses keep their numeric text.
TEST(AudioErrors, RealTimeErrorsConvertWithTheirTexts) {
    struct Case {
        ca::RtError rt;
        std::string rt_text;
        std::string audio_text;
    } cases[] = {
        {ca::RtError::invalidated(), "device invalidated", "device invalidated"},
        {ca::RtError::wrong_direction(), "call does not match the stream direction",
         "unsupported: call does not match the stream direction"},
        {ca::RtError::os_status(ca::kStatusHogged), "OSStatus 560492391", "device in use by another application"},
        {ca::RtError::os_status(-50), "OSStatus -50", "OSStatus -50"},
        {ca::RtError::too_many_frames(), "more frames than the buffer can take", "more frames than the buffer can take"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rt.message(), c.rt_text);
        EXPECT_EQ(ca::AudioError::from(c.rt).message(), c.audio_text);
    }
    EXPECT_EQ(ca::AudioError::from_status(ca::kStatusNotRunning), ca::AudioError::invalidated());
    EXPECT_EQ(ca::AudioError::from_status(ca::kStatusBadDevice), ca::AudioError::invalidated());
    EXPECT_EQ(ca::AudioError::from_status(ca::kStatusHogged), ca::AudioError::in_use());
    EXPECT_EQ(ca::AudioError::from_status(1852797029).message(), "OSStatus 1852797029");
}

// Each device gives one row per direction that has channels, so "duplex" yields two rows and
// "silent" none. An unreadable name falls back to the uid, a 4-byte rate read gives rate 0, and an
// unreadable or malformed uid drops the device. A configuration cut to two records sums 1+2=3, and
// 70000 channels are capped at 65535.
TEST_F(Enumerate, ListsEachDirectionAndSurvivesBrokenDevices) {
    sim::add_device({.uid = "duplex", .name = "Duplex", .nominal_rate = 44100.0, .input_buffers = {2}, .output_buffers = {1, 1}});
    AudioObjectID noname = sim::add_device({.uid = "noname", .name = "x", .output_buffers = {2}});
    AudioObjectID norate = sim::add_device({.uid = "norate", .name = "NoRate", .input_buffers = {1}});
    AudioObjectID nouid = sim::add_device({.uid = "nouid", .name = "NoUid", .input_buffers = {1}});
    sim::add_device({.uid = "bad", .name = "Bad", .raw_uid = std::u16string{u'a', char16_t(0xD800)}, .input_buffers = {1}});
    AudioObjectID shortcfg = sim::add_device({.uid = "short", .name = "Short", .input_buffers = {1, 2, 4}});
    // More channels than the count holds; the simulator keeps sample memory
    // for the largest buffer of every channel, so the buffers stay tiny.
    sim::add_device({.uid = "wide", .name = "Wide", .buffer_frames = 16, .max_buffer_frames = 16,
                     .input_buffers = {40000, 30000}});
    sim::add_device({.uid = "silent", .name = "Silent"});

    auto g = kAudioObjectPropertyScopeGlobal;
    sim::inject(noname, kAudioObjectPropertyName, g, sim::Op::Get, {.status = kAudioHardwareUnspecifiedError});
    sim::inject(norate, kAudioDevicePropertyNominalSampleRate, g, sim::Op::Get, {.bytes = 4});
    sim::inject(nouid, kAudioDevicePropertyDeviceUID, g, sim::Op::Get, {.status = kAudioHardwareBadDeviceError});
    sim::inject(shortcfg, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, sim::Op::Get,
                {.bytes = 8 + 2 * 16});

    // The count of live strings must be unchanged after enumeration, proving every string read was
    // released.
    long strings = kx_platform::cf::live_strings();
    auto rows = ca::enumerate();
    ASSERT_TRUE(rows);
    EXPECT_EQ(kx_platform::cf::live_strings(), strings);  // every string read was released
    using F = ca::Flow;
    std::vector<ca::DeviceInfo> want = {
        {"duplex", "Duplex", 44100, 2, F::Input},
        {"duplex", "Duplex", 44100, 2, F::Output},
        {"noname", "noname", 48000, 2, F::Output},
        {"norate", "NoRate", 0, 1, F::Input},
        {"short", "Short", 48000, 3, F::Input},
        {"wide", "Wide", 48000, 65535, F::Input},
    };
    EXPECT_EQ(*rows, want);
}

TEST_F(Enumerate, AnEmptyListIsNoErrorButAnUnreadableListIs) {
    auto rows = ca::enumerate();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // Only a failure to size the device list itself fails the call, and the not-running status
    // maps to the invalidated error.
    sim::inject(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, sim::Op::GetSize,
                {.status = kAudioHardwareNotRunningError});
    auto failed = ca::enumerate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "device invalidated");
}

// The first byte is the buffer count, and records of 16 bytes follow an 8-byte header. A record
// counts when its channel field lies inside the data, so 3 declared buffers give 5+7=12. Channel
// sums wrap, so 0xFFFFFFFF plus 2 gives 1.
TEST(ChannelSum, CountsOnlyBuffersInsideTheDataWithWrapAround) {
    std::vector<std::uint8_t> b(8 + 16 * 2 - 8, 0);  // second record cut after its channel count
    b[0] = 3;
    b[8] = 5;
    b[24] = 7;
    EXPECT_EQ(ca::sum_channels(b), 12u);
    std::vector<std::uint8_t> wrap(8 + 32, 0);
    wrap[0] = 2;
    for (int i = 0; i < 4; ++i) wrap[8 + i] = 0xFF;
    wrap[24] = 2;
    EXPECT_EQ(ca::sum_channels(wrap), 1u);
    EXPECT_EQ(ca::sum_channels(std::vector<std::uint8_t>(3, 0)), 0u);
}

}  // namespace
