#pragma once
// The audio thread's working set and its cycle. `Rt` owns everything the
// real-time path touches: the mixer with its graph, the master stream, the
// port tables and their buffers, the retiring ports, fades and the three
// ring ends. One pass of `Rt::run` waits for the master (or the internal
// clock), applies the waiting messages, pulls the inputs, runs the mixer,
// pushes the outputs, hands replaced objects back and updates `Stats`.
//
// Thread contract: built on the audio thread (`Rt` allocates every buffer
// in its constructor) and used only there. `pass` never allocates, frees,
// locks or makes a system call apart from the waits of its first step.
// `finish`, after the cycle, may sleep while it waits for room to hand the
// rest back.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kx_audio_io/ports.hpp"
#include "kx_audio_io/ring.hpp"
#include "kx_audio_io/rt.hpp"
#include "kx_engine/audio/msg.hpp"
#include "kx_engine/audio/stats.hpp"
#include "kx_mixer/buffers.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_mixer/mixer.hpp"

namespace kx_engine::audio {

inline constexpr std::size_t kMessageRing = 4096;
inline constexpr std::size_t kGarbageRing = 64;
inline constexpr std::size_t kEventRing = 1024;
inline constexpr std::uint32_t kMaxPassFrames = 4096;
inline constexpr std::size_t kCaptureSamples = 65536;
inline constexpr std::size_t kMaxPortChannels = 8;

using MsgProducer = kx_audio_io::ring::Producer<Msg>;
using MsgConsumer = kx_audio_io::ring::Consumer<Msg>;
using GarbageProducer = kx_audio_io::ring::Producer<Garbage>;
using GarbageConsumer = kx_audio_io::ring::Consumer<Garbage>;
using EventProducer = kx_audio_io::ring::Producer<RtEvent>;
using EventConsumer = kx_audio_io::ring::Consumer<RtEvent>;

// The port set handed to a new audio thread.
struct RtSetup {
    std::vector<InPort> inputs;
    std::vector<OutPort> outputs;
    kx_mixer::buffers::PortBufs input_bufs;   // one 4096-frame buffer per input entry
    kx_mixer::buffers::PortBufs output_bufs;  // one per output entry
    std::uint32_t block_frames = 512;
    std::unique_ptr<MasterIo> master;
    std::uint32_t rate = 48000;
};

// Where a pass takes its time from and what it waits on: the host clock, the
// internal block clock and the master stream's semaphore. A test derives
// from it to script the waits.
class Timing {
public:
    // The internal clock for the block size and rate starts now.
    Timing(std::uint32_t block_frames, std::uint32_t rate);
    virtual ~Timing() = default;

    // Host time in ticks.
    virtual std::uint64_t now();
    virtual std::uint64_t ticks_per_second();
    // Sleeps until the internal clock's next block; returns the block's
    // scheduled host time.
    virtual std::uint64_t wait_clock();
    // Restarts the internal clock's schedule now.
    virtual void resync_clock();
    // Waits at most `ms` for the master's signal (0: only looks).
    virtual bool wait_master(Stream& stream, std::uint32_t ms);

protected:
    kx_audio_io::rt::InternalClock clock_;
};

// What a stopping controller sets beside the stop message: a message that
// can never be taken (a second take while one runs) must not hold the stop
// up behind it.
struct StopFlag {
    std::atomic<bool> requested{false};
};

class Rt {
public:
    // Audio thread: takes over the port set, the first graph and the ring
    // ends, sizes every buffer and starts the internal clock. A null timing
    // uses the host clock and the master's semaphore.
    Rt(RtSetup setup, std::unique_ptr<Graph> first, std::shared_ptr<kx_mixer::meters::MeterStore> meters,
       MsgConsumer messages, GarbageProducer garbage, EventProducer events, std::shared_ptr<Stats> stats,
       std::shared_ptr<const StopFlag> stop = nullptr, std::unique_ptr<Timing> timing = nullptr);
    Rt(const Rt&) = delete;
    Rt& operator=(const Rt&) = delete;

    // Audio thread: passes until `Msg::Stop`, then `finish`.
    void run();
    // Audio thread: one pass; false once a stop ended the cycle.
    bool pass();
    // Audio thread, after the cycle: hands back the retired objects, the
    // recording tap, the capture, the master, the ports and whatever the
    // unread messages carry, waiting for room while the controller drains
    // (until the controller lets go of its end).
    void finish();

    // Wait on a master with buffers of `buffer_frames`: twice its period in
    // whole milliseconds, at least 4 ms.
    static std::uint32_t master_wait_ms(std::uint32_t buffer_frames, std::uint32_t rate);

    // --- read-outs ---
    bool master_running() const { return master_running_; }
    bool master_late() const { return master_late_; }
    bool has_master() const { return master_ != nullptr; }
    bool has_parked() const { return parked_.has_value(); }
    const std::vector<InPort>& inputs() const { return inputs_; }
    const std::vector<OutPort>& outputs() const { return outputs_; }
    const InPort& retiring(std::size_t i) const { return in_state_[i].retiring; }
    std::uint32_t retire_position(std::size_t i) const { return in_state_[i].retire_pos; }
    std::uint32_t last_pass_frames() const { return pass_frames_; }
    std::uint32_t short_fade() const { return short_fade_; }
    std::uint32_t long_fade() const { return long_fade_; }
    const kx_mixer::buffers::PortBufs& input_bufs() const { return in_bufs_; }
    const kx_mixer::buffers::PortBufs& output_bufs() const { return out_bufs_; }
    const kx_mixer::mixer::Mixer& mixer() const { return mixer_; }

private:
    struct Fade {
        std::uint32_t pos = 0;
        std::uint32_t len = 0;
    };
    struct InState {
        bool lost = false;
        Fade fade;
        InPort retiring;  // a displaced secondary or virtual port fading out
        std::uint32_t retire_pos = 0;
    };
    struct OutState {
        bool lost = false;
        Fade fade;
    };
    enum class Next { process, wait, stop };

    void enter();
    std::uint32_t wait_for_pass(std::uint64_t& pass_time);
    std::optional<kx_audio_io::coreaudio::RtError> master_step();
    void master_io(std::optional<kx_audio_io::coreaudio::RtError>& error);
    void fail_master(const std::optional<kx_audio_io::coreaudio::RtError>& error);
    Next messages(std::uint32_t frames);
    bool apply_in_port(Msg& m);
    bool apply_out_port(Msg& m);
    bool apply_master(Msg& m);
    void latency_catch_up(bool on);
    void run_inputs(const kx_audio_io::ports::Pass& pass);
    void run_outputs(const kx_audio_io::ports::Pass& pass);
    void process_outputs(std::size_t j, std::uint32_t frames);
    void count(PortStats& slot, const kx_audio_io::ports::Report& r, std::size_t port, std::uint8_t direction,
               bool& lost, const std::optional<kx_audio_io::coreaudio::RtError>& error);
    void collect_garbage();
    void statistics(std::uint64_t work_start, std::uint32_t frames);
    void raise(const RtEvent& e);
    bool give_back(Garbage&& g);
    void hand_back_waiting(Garbage&& g);
    void hand_back_message(Msg&& m);

    std::unique_ptr<Timing> timing_;
    std::vector<InPort> inputs_;
    std::vector<OutPort> outputs_;
    kx_mixer::buffers::PortBufs in_bufs_;
    kx_mixer::buffers::PortBufs out_bufs_;
    kx_mixer::buffers::PortBufs retire_bufs_;
    std::uint32_t block_frames_;
    std::unique_ptr<MasterIo> master_;
    std::uint32_t rate_;

    kx_mixer::mixer::Mixer mixer_;
    std::shared_ptr<kx_mixer::meters::MeterStore> meters_;
    MsgConsumer messages_;
    GarbageProducer garbage_;
    EventProducer events_;
    std::shared_ptr<Stats> stats_;
    std::shared_ptr<const StopFlag> stop_;

    std::vector<InState> in_state_;
    std::vector<OutState> out_state_;
    std::optional<Msg> parked_;
    std::unique_ptr<Graph> held_graph_;  // a retired graph that found the ring full

    std::vector<float> capture_buf_;  // interleaved master capture
    std::size_t captured_ = 0;        // whole frames in capture_buf_ this pass
    std::size_t taken_ = 0;           // frames the capture released from its ring this pass
    std::size_t render_space_ = 0;    // render master's free frames this pass

    bool master_running_ = false;
    bool master_late_ = false;
    std::uint64_t late_since_ = 0;
    bool hand_back_master_ = false;
    bool first_in_seen_ = false;

    double load_ = 0.0;
    std::uint64_t tps_;
    std::uint32_t short_fade_;
    std::uint32_t long_fade_;
    std::uint32_t pass_frames_ = 0;
    float out_gain_ = 1.0f;  // the engine's output gain: its fade applies to outputs and taps
    float out_target_ = 1.0f;
};

}  // namespace kx_engine::audio
