// How steady the drift term of the secondary-device ports stays, in virtual
// time: a master device paces the engine, a secondary input and a secondary
// output run on clocks that drift by the same amount against it, with
// jitter, and their device loops move the audio as the device threads do.
// After the ports have settled, the drift term (the figure the diagnostics
// show as the device's drift) is sampled on every pass; its spread is what
// a user sees wander while the true drift stays put.
#include <gtest/gtest.h>

#include <cstdio>

#include "drift_rig.hpp"

using namespace kx_drift_rig;

namespace {

// The drift term must stand still while the drift does. A fill that leaves
// out the converter's store (which walks between 0 and 64 frames once every
// 64 / (rate x drift) seconds) swings it with a standard deviation of 50 to
// 125 ppm at 20 and 200 ppm; what is left comes from the devices' jitter.
TEST(DriftSpread, DriftTermAndLatencyHoldStillAtTwentyTwoHundredAndAThousandPpm) {
    struct Case {
        double ppm;
        double measure_s;  // a full walk of the store at least: 64 / (48000 x ppm) seconds
    };
    for (const Case c : {Case{20.0, 70.0}, Case{200.0, 20.0}, Case{1000.0, 20.0}}) {
        SCOPED_TRACE(c.ppm);
        const DriftRun r =
            run_drift(c.ppm, 21, 30.0, c.measure_s, [](const char* what) { ADD_FAILURE() << what; });
        ASSERT_GT(r.in.n, 0u);
        std::printf("drift %5.0f ppm: input  true %+8.2f, drift term %+8.2f range %6.2f sd %5.2f, "
                    "correction range %6.2f sd %5.2f\n"
                    "                 output true %+8.2f, drift term %+8.2f range %6.2f sd %5.2f, "
                    "correction range %6.2f sd %5.2f\n"
                    "                 input latency range %5.1f frames sd %5.2f; resyncs %llu\n",
                    c.ppm, r.true_in, r.in.mean(), r.in.range(), r.in.sd(), r.in_ppm.range(), r.in_ppm.sd(),
                    r.true_out, r.out.mean(), r.out.range(), r.out.sd(), r.out_ppm.range(), r.out_ppm.sd(),
                    r.latency.range(), r.latency.sd(), static_cast<unsigned long long>(r.resyncs));
        EXPECT_EQ(r.resyncs, 0u);
        EXPECT_NEAR(r.in.mean(), r.true_in, 5.0);
        EXPECT_NEAR(r.out.mean(), r.true_out, 5.0);
        EXPECT_LT(r.in.sd(), 25.0);
        EXPECT_LT(r.out.sd(), 25.0);
        // What is heard: the delay from the input device to the engine holds
        // to a few frames instead of following the store's walk.
        EXPECT_LT(r.latency.sd(), 4.0);
    }
}

}  // namespace
