/*
 * Exercises the diagnostics arithmetic and its text forms, each test on values built by hand.
 * Totals::add folds one sample into running totals, and Totals::since takes the change from a
 * baseline with every figure floored at zero. History keeps a rolling window of per-second
 * records. health_line, history_line and diag_second turn a snapshot or a second into a log line
 * or a protocol record, and clean_note tidies a user's free-form note. Expected strings are exact,
 * so any change to rounding, labels or section order shows up here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kx_engine/diag/counters.hpp"
#include "kx_engine/diag/lines.hpp"

namespace diag = kx_engine::diag;
namespace rpc = kx_proto::rpc;

// The receiver's histogram keeps its own length of three, so b's fourth bucket is dropped. Ports
// are matched by key: "in:a" is summed field by field, and "out:b", found only in b, is copied in
// whole.
TEST(DiagTotals, AddSumsBucketsPairwiseAndPortsByName) {
    diag::Totals a;
    a.histogram = {1, 2, 3};
    a.cycles = 10;
    a.cpu_seconds = 0.5;
    a.ports["in:a"] = {1, 2, 3, 4};
    diag::Totals b;
    b.histogram = {10, 20, 30, 40};  // the fourth bucket has no partner
    b.cycles = 5;
    b.xruns = 2;
    b.master_stalls = 1;
    b.cpu_seconds = 0.25;
    b.ports["in:a"] = {1, 1, 1, 1};
    b.ports["out:b"] = {0, 7, 0, 0};
    // Scalars add plainly: cycles 10 + 5 = 15 and cpu 0.5 + 0.25 = 0.75. xruns and stalls, unset
    // in a, become b's figures.
    a.add(b);
    EXPECT_EQ(a.histogram, (std::vector<std::uint64_t>{11, 22, 33}));
    EXPECT_EQ(a.cycles, 15u);
    EXPECT_EQ(a.xruns, 2u);
    EXPECT_EQ(a.master_stalls, 1u);
    EXPECT_DOUBLE_EQ(a.cpu_seconds, 0.75);
    EXPECT_EQ(a.ports.at("in:a"), (diag::Counts{2, 3, 4, 5}));
    EXPECT_EQ(a.ports.at("out:b"), (diag::Counts{0, 7, 0, 0}));

    // Totals that start empty (the controller's carried totals) keep the
    // first sample's histogram.
    diag::Totals carried;
    // An empty histogram takes the sample's whole, four buckets included, so empty totals plus b
    // compare equal to b in every field.
    carried.add(b);
    EXPECT_EQ(carried.histogram, b.histogram);
    EXPECT_EQ(carried, b);
}

// Each figure is now minus base, and a negative result becomes zero rather than wrapping as an
// unsigned value would.
TEST(DiagTotals, SinceFloorsEveryFigureAtZero) {
    diag::Totals now;
    now.histogram = {5, 5, 5};
    now.cycles = 100;
    now.xruns = 3;
    now.master_stalls = 1;
    now.cpu_seconds = 2.0;
    now.ports["in:a"] = {10, 10, 10, 10};
    now.ports["in:new"] = {1, 0, 0, 0};
    diag::Totals base;
    base.histogram = {2, 9};
    base.cycles = 40;
    base.xruns = 7;  // a counter that started again
    base.master_stalls = 1;
    base.cpu_seconds = 3.0;
    base.ports["in:a"] = {4, 20, 10, 0};
    base.ports["gone"] = {9, 9, 9, 9};

    diag::Totals d = now.since(base);
    // The histogram takes the base's two buckets: {5 - 2, 5 - 9 → 0} = {3, 0}.
    EXPECT_EQ(d.histogram, (std::vector<std::uint64_t>{3, 0}));
    EXPECT_EQ(d.cycles, 60u);
    EXPECT_EQ(d.xruns, 0u);
    EXPECT_EQ(d.master_stalls, 0u);
    // 2.0 - 3.0 floors to 0.0 as well.
    EXPECT_EQ(d.cpu_seconds, 0.0);
    EXPECT_EQ(d.ports.size(), 2u);
    // Per field: 10-4=6, 10-20→0, 10-10=0, 10-0=10. The base-only "gone" port is dropped, and
    // "in:new" is kept whole.
    EXPECT_EQ(d.ports.at("in:a"), (diag::Counts{6, 0, 0, 10}));
    EXPECT_EQ(d.ports.at("in:new"), (diag::Counts{1, 0, 0, 0}));

    // With an empty base every figure passes through unchanged, histogram included.
    EXPECT_EQ(now.since(diag::Totals{}), now);  // the first window after start
}

// Pushing uptimes 1 to 31 leaves 30 entries, oldest first, and evicts uptime 1.
TEST(DiagHistory, KeepsTheLastThirtySeconds) {
    diag::History h;
    for (std::uint64_t s = 1; s <= 31; ++s) h.push(diag::Second{{}, s, 0, 0, false});
    ASSERT_EQ(h.size(), 30u);
    EXPECT_EQ(h.seconds().front().uptime_s, 2u);
    EXPECT_EQ(h.seconds().back().uptime_s, 31u);
}

// 3723 s is 1 h + 2 min + 3 s. CPU 1.25 prints as 1.2 and -3.25 as -3.2, rounded like the window.
// ppm 12.4 becomes 12 and drift -3.6 becomes -4.
TEST(DiagLines, HealthLineText) {
    rpc::DiagSnapshot s;
    s.uptime_s = 3723;
    s.window_s = 60.5;  // an exact half goes to the even digit
    s.sample_rate = 48000;
    s.block_frames = 256;
    s.master = "out:Speakers";
    s.internal_clock = true;
    s.audio_cpu_percent = 1.25;
    s.cycle_us_p50 = 40;
    s.cycle_us_p99 = 120;
    s.cycle_us_max = 900;
    s.cycles = 11250;
    s.xruns = 1;
    s.master_stalls = 2;
    // A device's optional fields appear only when set. "bare" prints its four counters alone, and
    // "fill_only" prints "fill 100" without "/capacity".
    rpc::DiagDevice full{"in:mic", "USB Mic", 5, 6, 1, 2, 480, "active", 512, 12.4, -3.6};
    rpc::DiagDevice bare{"vin:0", "vin:0", 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt};
    rpc::DiagDevice fill_only{"out:x", "X", 0, 0, 0, 0, 100, std::nullopt, std::nullopt, 1.0, std::nullopt};
    s.devices = {full, bare, fill_only};
    // The limiting section lists only bus 2 and bus 4. Strip 1 at -0.05 and strip 3 at 0.0 are
    // left out.
    s.gain_reduction = {{"strip", 1, -0.05f}, {"bus", 2, -0.06f}, {"strip", 3, 0.0f}, {"bus", 4, -3.25f}};
    EXPECT_EQ(diag::health_line(s),
              "health: up 1h02m03s, window 60 s, 48000 Hz / 256, master out:Speakers (internal clock), audio CPU 1.2 "
              "% of one core, cycle p50 40 µs p99 120 µs max 900 µs, 11250 cycles, xruns 1, master stalls 2"
              " | USB Mic [in:mic]: underrun 5, dropped 6, resyncs 1, device xruns 2, fill 480/512, active, ppm 12 "
              "(drift -4)"
              " | vin:0 [vin:0]: underrun 0, dropped 0, resyncs 0, device xruns 0"
              " | X [out:x]: underrun 0, dropped 0, resyncs 0, device xruns 0, fill 100"
              " | limiting: bus 2 -0.1 dB, bus 4 -3.2 dB");

    // The master goes by its device's name, as every device of the line does.
    s.master = "in:mic";
    // With the clock flag cleared, the "(internal clock)" note goes away.
    s.internal_clock = false;
    EXPECT_TRUE(diag::health_line(s).starts_with(
        "health: up 1h02m03s, window 60 s, 48000 Hz / 256, master USB Mic, audio CPU 1.2 % of one core"));

    // No devices and no gain reduction leave no " | " sections.
    rpc::DiagSnapshot quiet;
    quiet.uptime_s = 59;
    quiet.master = "internal";
    EXPECT_EQ(diag::health_line(quiet),
              "health: up 0h00m59s, window 0 s, 0 Hz / 0, master internal, audio CPU 0.0 % of one core, cycle p50 0 "
              "µs p99 0 µs max 0 µs, 0 cycles, xruns 0, master stalls 0");
}

// The age is now minus uptime: 103 - 100 gives "t-3s". Names come from the callback, and the
// lambda falls back to the key itself.
TEST(DiagLines, HistoryLineAndProtocolSecond) {
    diag::Second s;
    s.uptime_s = 100;
    s.xruns = 1;
    s.master_stalls = 0;
    s.internal_clock = true;
    // Only this port has a state. It shows "gap" before its fill, and drift -0.4 prints as "-0".
    // The first count is labelled "silence" here, not "underrun".
    s.ports.push_back({"in:mic", 12.5, -0.4, 300, 512, diag::PortState::Gap, {48, 0, 1, 0}});
    // Without a state this port prints only its four counts, though fill and ppm are set.
    // diag_second leaves them empty as well.
    s.ports.push_back({"vout:3", 9.0, 9.0, 1, 2, std::nullopt, {0, 5, 0, 0}});
    auto names = [](std::string_view key) { return key == "in:mic" ? std::string("USB Mic") : std::string(key); };
    EXPECT_EQ(diag::history_line(s, 103, names),
              "t-3s: xruns 1, master stalls 0, internal clock"
              " | USB Mic [in:mic]: silence 48, dropped 0, resyncs 1, device xruns 0, gap fill 300/512 ppm 12 (drift -0)"
              " | vout:3 [vout:3]: silence 0, dropped 5, resyncs 0, device xruns 0");
    // An uptime later than now gives "t-0s", not a negative age. With no clock flag and no ports,
    // only the head remains.
    EXPECT_EQ(diag::history_line(diag::Second{{}, 100, 0, 0, false}, 90, names), "t-0s: xruns 0, master stalls 0");

    rpc::DiagSecond d = diag::diag_second(s, 103);
    EXPECT_EQ(d.age_s, 3u);
    EXPECT_EQ(d.xruns, 1u);
    EXPECT_TRUE(d.internal_clock);
    ASSERT_EQ(d.ports.size(), 2u);
    EXPECT_EQ(d.ports[0], (rpc::DiagPortSecond{"in:mic", 48, 0, 1, 0, "gap", 300, 512, 12.5, -0.4}));
    EXPECT_EQ(d.ports[1], (rpc::DiagPortSecond{"vout:3", 0, 5, 0, 0, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt}));

    // now 50 is before uptime 100, so the age clamps to 0.
    EXPECT_EQ(diag::diag_second(s, 50).age_s, 0u);
    // An age too large for 32 bits saturates at the 32-bit maximum.
    EXPECT_EQ(diag::diag_second(diag::Second{{}, 0, 0, 0, false}, std::numeric_limits<std::uint64_t>::max()).age_s,
              std::numeric_limits<std::uint32_t>::max());
}

// Ends are trimmed of whitespace, tab, CR, LF, no-break and ideographic spaces. Invisible or
// control characters inside become a single space, and trailing ones go. A no-break space inside
// stays, as do accents and emoji.
TEST(DiagLines, CleanNote) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"  crackle on the mic  ", "crackle on the mic"},
        {"\t\r\n\t", ""},
        {"zero\u200Bwidth", "zero width"},
        {"bidi\u202Eend\u2066x\uFEFF", "bidi end x"},
        {"nel\u0085and del\x7f", "nel and del"},
        {"\u00A0non-breaking kept inside\u00A0here\u3000", "non-breaking kept inside\u00A0here"},
        {"caf\u00E9 \U0001F3B5", "caf\u00E9 \U0001F3B5"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::clean_note(c.in), c.out) << c.in;

    std::string long_note;
    // The input is 300 characters, half of them two-byte "é". The kept part is 200 characters: 100
    // "a" and 100 "é", 300 bytes, so the cap counts characters, not bytes.
    for (int i = 0; i < 300; ++i) long_note += (i % 2) ? "\u00E9" : "a";
    std::string kept = diag::clean_note(long_note);
    EXPECT_EQ(kept.size(), 100u + 100u * 2u);  // 200 characters, half of them two bytes
}
