#pragma once
// The real-time mixing graph: input strips with their processors, output
// buses with theirs, the crosspoint sends from every strip to every bus, the
// ducking state and the per-block meter values. The controller builds it on
// the main thread from one flat description (`GraphSpec`); construction is
// the only place it allocates. From then on only the audio thread touches it
// (`process_rec`); a replaced graph goes back to the main thread to be freed.
//
// Signal flow of one block: ducking keys of every strip; each strip's chain
// (input gain, channel select and mono fold, noise suppressor, gate,
// equaliser, compressor, fader with mute, solo and ducking, then pan and
// limiter, balance and limiter, or the limiter alone by width); sends into
// the buses; each bus's chain (equaliser, compressor, fader and mute, mono
// and balance, limiter); bus outputs to the ports; meters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kx_dsp/comp.hpp"
#include "kx_dsp/denoise.hpp"
#include "kx_dsp/duck.hpp"
#include "kx_dsp/eq.hpp"
#include "kx_dsp/gate.hpp"
#include "kx_dsp/level.hpp"
#include "kx_dsp/limiter.hpp"
#include "kx_dsp/pan.hpp"
#include "kx_dsp/ramp.hpp"
#include "kx_mixer/buffers.hpp"
#include "kx_mixer/meters.hpp"
#include "kx_mixer/record.hpp"

namespace kx_mixer::graph {

inline constexpr std::size_t kMaxChannels = 8;                 // per strip or bus
inline constexpr std::size_t kMaxFrames = buffers::kMaxFrames;  // per block
inline constexpr std::size_t kGroups = kx_dsp::duck::kGroups;   // ducking groups 1..4

using EqBands = std::array<kx_dsp::eq::BandSettings, kx_dsp::eq::kBands>;
using kx_dsp::comp::CompSettings;
using kx_dsp::gate::GateSettings;
using meters::MeterRow;

// One bus output: bus channel k goes to channel first_channel + k of the port.
struct OutputSpec {
    std::size_t port = 0;
    std::size_t first_channel = 0;
};

// One strip-to-bus send.
struct XpSpec {
    float gain_db = 0.0f;
    bool enabled = false;
};

// The flat description of one input strip. The gate's, compressor's and
// equaliser's switches travel in their settings records.
struct StripSpec {
    std::optional<std::size_t> input_port;   // absent: the source device is not opened
    std::vector<std::uint16_t> channel_map;  // port channel feeding each strip channel
    bool limiter_enabled = false;
    float limiter_ceiling_db = 0.0f;
    float denoise_amount = 1.0f;
    bool denoise_enabled = false;
    GateSettings gate;
    CompSettings comp;
    EqBands eq_bands{};
    bool eq_enabled = false;
    std::uint32_t strip_id = 0;
    float input_gain_db = 0.0f;
    float pan = 0.0f;                  // -1 left .. +1 right
    float fader_db = 0.0f;
    float duck_threshold_db = -40.0f;  // level above which the strip keys its group
    float duck_depth_db = 0.0f;        // attenuation while the strip is ducked
    std::uint8_t priority_group = 0;   // group 1..4 the strip keys; 0 none
    std::uint8_t duck_groups = 0;      // bit g-1: group g ducks this strip
    bool mute = false;
    bool solo = false;
    bool mono = false;                 // fold the first two channels to mono
    std::uint8_t channel_select = 0;   // 0 as they are, 1 first on both, 2 second on both
};

// The flat description of one output bus.
struct BusSpec {
    std::vector<OutputSpec> outputs;  // opened output ports only
    bool limiter_enabled = false;
    float limiter_ceiling_db = 0.0f;
    std::size_t channels = 2;
    CompSettings comp;
    EqBands eq_bands{};
    bool eq_enabled = false;
    std::uint32_t bus_id = 0;
    float fader_db = 0.0f;
    float balance = 0.0f;
    bool mute = false;
    bool mono = false;
};

// Everything Graph's constructor needs, consumed by it.
struct GraphSpec {
    std::vector<StripSpec> strips;               // graph strip i is entry i
    std::vector<BusSpec> buses;                  // graph bus j is entry j
    std::vector<std::vector<XpSpec>> crosspoints;  // row per strip, entry per bus; may be short
    std::vector<std::size_t> output_port_channels;
    float duck_attack_ms = 10.0f;
    float duck_hold_ms = 500.0f;
    float duck_release_ms = 800.0f;
    bool ducking_enabled = true;
    std::uint64_t generation = 0;  // also the meter layout's generation
    std::uint32_t sample_rate = 48000;
};

// One send of the graph.
struct Xp {
    float gain_db = 0.0f;     // as last set, kept while disabled
    kx_dsp::ramp::Ramp ramp;  // the send's linear gain
    bool enabled = false;
};

struct Strip {
    // Control thread: builds and hard-sets every processor and sizes every buffer.
    Strip(const StripSpec& spec, std::uint32_t rate, const kx_dsp::duck::DuckTimes& times, bool any_solo);

    // Moves the fold ramps towards the matrix that channel select and mono
    // call for, over `length` frames (0: at once).
    void set_fold(std::uint32_t length);
    // Pan law by width: balance for two channels, constant-power pan for one,
    // 1 and 1 above two.
    kx_dsp::pan::StereoGains pan_gains() const;

    kx_dsp::denoise::Denoise denoise;
    kx_dsp::duck::Detector detector;
    kx_dsp::limiter::Limiter limiter;
    kx_dsp::eq::Eq eq;
    kx_dsp::gate::Gate gate;
    kx_dsp::comp::Comp comp;
    kx_dsp::duck::Ducker ducker;

    std::optional<std::size_t> input_port;
    std::array<std::size_t, kMaxChannels> channel_map{};
    std::size_t channels;  // m, 1..8

    buffers::Planar work;            // m x 4096
    buffers::Planar out;             // max(2, m) x 4096
    std::vector<std::uint8_t> key;   // one key flag per frame

    // Fold matrix: first' = first r0 + second r1, second' = first r2 + second r3.
    kx_dsp::ramp::Ramp r0, r1, r2, r3;
    kx_dsp::ramp::Ramp input_gain;
    kx_dsp::ramp::Ramp fader;
    kx_dsp::ramp::Ramp audible;  // mute and solo
    kx_dsp::ramp::Ramp mute_ramp;  // mute only, for the pre-fader tap
    kx_dsp::ramp::Ramp pan_left;
    kx_dsp::ramp::Ramp pan_right;
    std::array<kx_dsp::level::RmsIntegrator, kMaxChannels> rms{};

    // Settings last applied, so that a live change of one field can re-apply the record.
    float denoise_amount;
    bool denoise_enabled;
    GateSettings gate_settings;
    CompSettings comp_settings;
    EqBands eq_bands;
    bool eq_enabled;

    std::uint32_t id;
    float pan;
    float fader_db;
    float duck_threshold_db;
    float duck_depth_db;
    std::uint8_t priority_group;
    std::uint8_t duck_groups;
    bool mute;
    bool solo;
    bool mono;
    bool keyed = false;  // triggered ducking in the current block
    std::uint8_t channel_select;
};

struct Bus {
    Bus(const BusSpec& spec, std::uint32_t rate);

    std::vector<OutputSpec> outputs;
    kx_dsp::limiter::Limiter limiter;
    kx_dsp::eq::Eq eq;
    kx_dsp::comp::Comp comp;

    buffers::Planar buffer;  // c x 4096
    std::size_t channels;    // c, 1..8

    kx_dsp::ramp::Ramp fader;  // linear; held at 0 while muted
    kx_dsp::ramp::Ramp mute_ramp;  // for the pre-fader tap
    kx_dsp::ramp::Ramp mono;
    kx_dsp::ramp::Ramp balance_left;
    kx_dsp::ramp::Ramp balance_right;
    std::array<kx_dsp::level::RmsIntegrator, kMaxChannels> rms{};

    CompSettings comp_settings;
    EqBands eq_bands;
    bool eq_enabled;

    std::uint32_t id;
    float fader_db;
    bool mute;
};

struct ParamMsg;  // params.hpp

// Capture target kinds.
inline constexpr std::uint32_t kCaptureNone = 0;
inline constexpr std::uint32_t kCaptureStrip = 1;

class Graph {
public:
    // Control thread: builds the whole graph; accepts every description
    // (channel counts clamped to 1..8, missing sends disabled).
    explicit Graph(GraphSpec spec);

    Graph(Graph&&) = default;
    Graph& operator=(Graph&&) = default;

    // Audio thread: runs one block of min(frames, 4096) frames from the input
    // port buffers into the output port buffers; publishes meters when a
    // store is given and feeds the take's taps when a recorder part is given.
    // Never allocates, locks or waits.
    void process_rec(std::size_t frames, const buffers::PortBufs& inputs, buffers::PortBufs& outputs,
                     meters::MeterStore* meter_store, record::RecRt* rec);

    // --- live changes (params.hpp; defined in params.cpp) ---
    // Audio thread, between blocks: changes one value of one strip, bus,
    // crosspoint or of the ducking setup; gains glide, processors fade.
    // Indices out of range are ignored.
    void set_param(const ParamMsg& msg, float value);
    // Audio thread, once per swap before this graph's first block: carries the
    // running dynamics (suppressor, gate, compressor, ducking) of the strips
    // and buses of `old` with the same ids over into this graph.
    void adopt_dynamics(Graph& old);
    // Audio thread, once the graph that `adopt_dynamics` took over from is no
    // longer processed (it faded out, or went without a crossfade): the
    // suppressors stop keeping their blocks for it.
    void end_handover();
    // --- end of live changes ---

    const std::vector<MeterRow>& meter_layout() const { return layout; }
    std::size_t meter_channels() const { return input_peak.size(); }

    // --- structure ---
    std::vector<Strip> strips;
    std::vector<Bus> buses;
    std::vector<std::vector<Xp>> crosspoints;  // [strip][bus]
    buffers::PortBufs port_bufs;                // outputs of a graph being faded out
    std::vector<MeterRow> layout;
    std::vector<std::size_t> strip_meter_first;  // first meter channel of each strip
    std::vector<std::size_t> bus_meter_first;    // first meter channel of each bus

    // --- voice capture ---
    std::uint32_t capture_kind = kCaptureNone;  // set by the mixer before every block
    std::uint32_t capture_strip = 0;
    std::vector<float> capture;                 // 4096 mono samples
    std::size_t captured = 0;                   // samples captured by the last block

    // --- ducking ---
    float duck_attack_ms;
    float duck_hold_ms;
    float duck_release_ms;
    bool ducking_enabled;

    // --- scratch (S0..S3) and group keys ---
    std::array<std::vector<float>, 4> scratch;
    std::array<std::vector<std::uint8_t>, kGroups> group_keys;
    std::vector<std::uint8_t> bus_gathers;  // per bus, for the current block: sums its sends in registers

    // --- meter values of the last block: per entry ---
    std::vector<float> limiter_gr_db;
    std::vector<float> duck_level_db;
    std::vector<std::uint8_t> keyed_flag;
    std::vector<float> key_level;
    std::vector<float> comp_gr_db;
    std::vector<float> gate_gr_db;
    std::vector<std::uint8_t> gate_flag;
    std::vector<float> ns_level_db;
    std::vector<std::uint8_t> ns_flag;
    // --- per meter channel ---
    std::vector<float> input_peak;
    std::vector<float> peak;
    std::vector<float> rms;

    std::uint64_t generation;
    std::uint32_t rate;
    std::uint32_t long_ramp;   // 20 ms
    std::uint32_t short_ramp;  // 5 ms
    std::uint32_t rms_bin;     // samples per RMS bin
    bool any_solo = false;

private:
    void gather_keys(std::size_t n, const buffers::PortBufs& inputs, std::array<std::uint32_t, kGroups>& counters);
    // A strip's chain up to its gate, then its gains and ducking and what
    // follows its compressor; gates, equalisers and compressors run across
    // strips in between.
    void run_strip_input(std::size_t i, std::size_t n);
    void take_gate_meters(std::size_t i);
    void run_strip_output(std::size_t i, std::size_t n, const std::array<std::uint32_t, kGroups>& counters,
                          record::RecRt* rec);
    void send_all(std::size_t n);                             // every strip into every bus
    void send_one(std::size_t i, std::size_t j, std::size_t n);  // strip i into bus j
    // A bus's chain from its compressor on.
    void run_bus(std::size_t j, std::size_t n, buffers::PortBufs& outputs, record::RecRt* rec);
    // Peak and RMS meters of `count` planar channels, meter channels at.. on:
    // queued, and taken eight channels at a time across strips or buses by
    // `take_meters`. The samples must stay as they are until then.
    void meter_channels(kx_dsp::level::RmsIntegrator* integrators, const float* first, std::size_t stride,
                        std::size_t count, std::size_t n, std::size_t at);
    void take_meters(std::size_t n);

    struct MeterJob {
        kx_dsp::level::RmsIntegrator* integrator;
        const float* samples;
        std::size_t at;
    };
    static constexpr std::size_t kMeterLanes = 8;
    std::array<MeterJob, kMeterLanes> meter_jobs_{};
    std::size_t meter_queued_ = 0;
};

}  // namespace kx_mixer::graph
