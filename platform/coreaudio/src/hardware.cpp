// The simulated hardware layer behind hardware.hpp and sim.hpp.
//
// One mutex guards the object model and is held while a device runs a cycle,
// so that stopping or destroying an I/O procedure waits for a cycle in
// progress. Listeners are called on the notification thread with no lock of
// the model held, so they may read properties.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "kx_platform/coreaudio/sim.hpp"

namespace kx_platform::coreaudio::sim {
namespace {

// One registered I/O procedure. Its address is handed out as the AudioDeviceIOProcID, which is why
// procs holds unique_ptrs: the address stays put as the vector grows.
struct Proc {
    AudioDeviceIOProc fn;
    void* client;
    // Set by AudioDeviceStart and cleared by stop_proc; run_cycle calls only procedures with this
    // set.
    bool running = false;
};

// State of one simulated device, owned by Hw::devices. A removed device stays in the map with
// alive false, so its id keeps reporting a bad device rather than an unknown object.
struct Device {
    AudioObjectID id = 0;
    DeviceSpec spec;
    std::u16string uid16;
    std::u16string name16;
    double rate = 48000.0;
    std::uint32_t buffer_frames = 512;
    bool alive = true;
    std::vector<std::unique_ptr<Proc>> procs;

    // Clock of the running device. Cycle due times come from the frames
    // delivered since start, so the schedule does not accumulate rounding.
    bool clock_running = false;
    // Host-time origin of frames_done; schedule puts a cycle at start_ns + frames * 1e9 / rate.
    // Moved to last_due_ns when the rate changes.
    std::uint64_t start_ns = 0;
    // Frames since start_ns, reset on each start and on each rate change, unlike sample_time.
    std::uint64_t frames_done = 0;
    std::uint64_t next_due_ns = 0;
    // Due time of the cycle that ran last; next_due_ns is never earlier, so jitter cannot reorder
    // cycles.
    std::uint64_t last_due_ns = 0;
    // The sample time reported to procedures. It is not reset on start, so it carries on across
    // stop and restart, and it also moves with skipped cycles and jumps.
    double sample_time = 0.0;
    // Cycles run since creation; schedule also uses it to place the current burst group.
    std::uint64_t cycles = 0;
    // Set by a stall that holds instead of skipping; no cycle falls due before frames_done would
    // reach this count.
    std::uint64_t hold_until_frames = 0;
    // Cycles dropped by stall; the next schedule moves frames_done and sample_time past them
    // without calling any procedure.
    std::uint32_t skip_cycles = 0;
    // Added to sample_time at the start of the next cycle; several jumps accumulate.
    double pending_jump = 0.0;
    // Seeded from spec.seed and used only for jitter, so a given seed gives the same schedule each
    // run.
    std::mt19937_64 rng;

    // Buffers sized once for the largest buffer size.
    std::uint32_t in_channels = 0;
    std::uint32_t out_channels = 0;
    // One interleaved float block per stream buffer, sized for max_buffer_frames, never resized
    // later.
    std::vector<std::vector<float>> in_data;
    std::vector<std::vector<float>> out_data;
    // Raw bytes holding an AudioBufferList whose mData point into in_data; built once by
    // add_device and only mDataByteSize changes per cycle.
    std::vector<std::byte> in_list;
    std::vector<std::byte> out_list;
    // Output frames interleaved over every output channel, record_frames long; filling stops when
    // full, there is no wrap.
    std::vector<float> record;
    std::size_t recorded_frames = 0;

    std::thread thread;
    // Set by stop_clock; with clock_generation it tells io_thread to leave.
    bool thread_stop = false;
    // Which I/O thread is the clock's own: a stop joins its thread unlocked,
    // and a start in that window begins the next one, which must not keep
    // the stopped one running.
    std::uint64_t clock_generation = 0;
    // Waited on with Hw::m by io_thread and signalled by stop_clock and stall.
    std::condition_variable cv;
};

// A registration; same() compares all six fields and is used both to find one to remove and to
// match the listener currently being called.
struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client;
    bool same(const Listener& o) const {
        return object == o.object && address.mSelector == o.address.mSelector && address.mScope == o.address.mScope &&
               address.mElement == o.address.mElement && proc == o.proc && client == o.client;
    }
};

// A queued notice; the element is always main.
struct Note {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

using FaultKey = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope, Op>;

// The process-wide model. m guards devices, order, faults, virtual_time and all device clocks; lm
// guards listeners and the notice queue. Where both are held, m is taken first, as reset does.
struct Hw {
    std::mutex m;
    std::map<AudioObjectID, std::unique_ptr<Device>> devices;
    std::vector<AudioObjectID> order;  // alive devices in list order
    // Only incremented, reset included, so an id is never reused; the removal test relies on this.
    AudioObjectID next_id = 40;
    // At most one fault per key; inject replaces any earlier one.
    std::map<FaultKey, Fault> faults;
    // While set, start_clock starts no thread and cycles run only from VirtualTime::advance.
    bool virtual_time = false;

    std::mutex lm;
    std::condition_variable lcv;
    std::vector<Listener> listeners;
    std::deque<Note> queue;
    std::thread notifier;
    // Lets AudioObjectRemovePropertyListener skip its wait when called from inside a listener,
    // where waiting for itself would never end.
    std::thread::id notifier_id;
    // Makes notifier_loop return; reset clears it again so a later notifier does not exit at once.
    bool notifier_stop = false;
    // True from popping a notice until its listeners have returned; flush_notifications waits for
    // it to clear.
    bool delivering = false;
    // The listener being called with lm released; a remover of that same listener waits until this
    // is cleared.
    std::optional<Listener> in_flight;

    // reset joins every thread first; destroying a joinable std::thread would terminate the
    // program.
    ~Hw() { reset(); }
};

// Function-local static, built on first use, which C++ makes thread-safe.
Hw& hw() {
    static Hw h;
    return h;
}

// Bytes for an AudioBufferList of the given count: the header up to mBuffers plus one AudioBuffer
// each. Zero gives the header alone.
std::size_t list_bytes(std::size_t buffers) { return offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer); }

AudioBufferList* as_list(std::vector<std::byte>& v) { return reinterpret_cast<AudioBufferList*>(v.data()); }

// Decodes UTF-8 by its lead byte into 1 to 4 bytes, then writes UTF-16, splitting code points
// above U+FFFF into surrogates. Example: U+1F600 becomes 0xF600 after subtracting, giving 0xD83D
// then 0xDE00. Input is not validated.
std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        // A sequence cut off at the end just stops early; i then passes the end and the outer loop
        // ends.
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

// Takes the fault for this key under m. A positive times counts down and erases the fault at zero;
// times of zero keeps it for good. Returns a zeroed Fault when none is set.
Fault consume_fault(AudioObjectID object, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope, Op op) {
    Hw& h = hw();
    Fault f{};
    {
        std::lock_guard lk(h.m);
        auto it = h.faults.find({object, sel, scope, op});
        if (it == h.faults.end()) return f;
        f = it->second;
        if (it->second.times > 0 && --it->second.times == 0) h.faults.erase(it);
    }
    // Sleeps after releasing m, so a delayed call holds up neither the I/O thread nor other calls.
    if (f.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    return f;
}

// With no listener at all the notice is dropped, as no notifier may exist to drain the queue.
void post(AudioObjectID object, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    Hw& h = hw();
    std::lock_guard lk(h.lm);
    if (h.listeners.empty()) return;
    h.queue.push_back({object, {sel, scope, kAudioObjectPropertyElementMain}});
    h.lcv.notify_all();
}

// The single notifier thread. A listener matches on object and selector, and on scope unless it
// listens at global scope; the element is not compared.
void notifier_loop() {
    Hw& h = hw();
    std::unique_lock lk(h.lm);
    for (;;) {
        h.lcv.wait(lk, [&] { return h.notifier_stop || !h.queue.empty(); });
        if (h.notifier_stop) break;
        h.delivering = true;
        Note n = h.queue.front();
        h.queue.pop_front();
        // Copied because the listener list may change while lm is released for each call.
        std::vector<Listener> due;
        for (const Listener& l : h.listeners) {
            if (l.object == n.object && l.address.mSelector == n.address.mSelector &&
                (l.address.mScope == n.address.mScope || l.address.mScope == kAudioObjectPropertyScopeGlobal)) {
                due.push_back(l);
            }
        }
        for (const Listener& l : due) {
            // A listener removed by an earlier call in this batch is skipped.
            bool still = std::any_of(h.listeners.begin(), h.listeners.end(), [&](const Listener& x) { return x.same(l); });
            if (!still) continue;
            // Set before unlocking so a remover of this listener waits until the call returns.
            h.in_flight = l;
            lk.unlock();
            l.proc(n.object, 1, &n.address, l.client);
            lk.lock();
            h.in_flight.reset();
            // Wakes removers waiting on in_flight.
            h.lcv.notify_all();
        }
        h.delivering = false;
        h.lcv.notify_all();
    }
}

// The input signal for one frame and overall channel. For Sine, fmod keeps the phase within one
// cycle so sin keeps precision on long runs.
float sample(const Device& d, std::uint64_t frame, std::uint32_t channel) {
    switch (d.spec.signal) {
        case Signal::Silence: return 0.0f;
        case Signal::Ramp: return ramp_value(frame, channel);
        case Signal::Sine: {
            constexpr double kTwoPi = 6.283185307179586;
            double ph = std::fmod(double(frame) * d.spec.sine_hz / d.rate, 1.0);
            return d.spec.sine_amplitude * float(std::sin(kTwoPi * ph));
        }
    }
    return 0.0f;
}

// Works out when the next cycle falls due. Called with the model locked.
void schedule(Device& d) {
    // b is taken before skipping, so skipped frames count at the current buffer size.
    std::uint32_t b = d.buffer_frames;
    if (d.skip_cycles) {
        d.frames_done += std::uint64_t(d.skip_cycles) * b;
        d.sample_time += double(std::uint64_t(d.skip_cycles) * b);
        d.skip_cycles = 0;
    }
    // Burst groups: end is the frame count at the end of the current group, so all cycles of a
    // group share one due time. Example burst_cycles 4, b 512, right after a group ends: end =
    // frames_done + 2048, and three cycles later it points at that same frame, so four cycles run
    // back to back.
    std::uint32_t group = std::max<std::uint32_t>(d.spec.burst_cycles, 1);
    std::uint64_t end = d.frames_done + std::uint64_t(b) * (group - d.cycles % group);
    // A hold keeps each cycle at the hold's time until frames_done catches up, so held cycles are
    // then delivered late but none are lost.
    end = std::max(end, d.hold_until_frames);
    // Positive ppm makes the device run fast, so cycles fall due a little early.
    double rate = d.rate * (1.0 + d.spec.ppm * 1e-6);
    double due = double(d.start_ns) + double(end) * 1e9 / rate;
    if (d.spec.jitter_us > 0) {
        std::uniform_real_distribution<double> u(-d.spec.jitter_us, d.spec.jitter_us);
        due += u(d.rng) * 1e3;
    }
    // Clamped to zero and to the last due time, so jitter never moves a cycle before the one
    // already run.
    d.next_due_ns = std::max<std::uint64_t>(std::uint64_t(std::max(due, 0.0)), d.last_due_ns);
}

// One device cycle: fills the inputs, calls every running procedure and keeps
// what it rendered. Called with the model locked; allocates nothing.
void run_cycle(Device& d, std::uint64_t host_now) {
    // add_device raised max_buffer_frames to at least buffer_frames and the set call keeps buffer
    // sizes within it, so b always fits the buffers.
    std::uint32_t b = std::min(d.buffer_frames, d.spec.max_buffer_frames);
    // Recorded before the proc runs; schedule clamps the next due time to it.
    d.last_due_ns = d.next_due_ns;
    if (d.pending_jump != 0.0) {
        d.sample_time += d.pending_jump;
        d.pending_jump = 0.0;
    }
    AudioTimeStamp ts{};
    ts.mSampleTime = d.sample_time;
    ts.mHostTime = d.spec.host_time ? host_now : 0;
    ts.mRateScalar = 1.0;
    ts.mFlags = kAudioTimeStampSampleTimeValid | (d.spec.host_time ? kAudioTimeStampHostTimeValid : 0);
    // A negative sample time, possible after a jump, starts the ramp at frame 0.
    std::uint64_t first = d.sample_time > 0 ? std::uint64_t(d.sample_time) : 0;

    AudioBufferList* in = nullptr;
    if (!d.in_data.empty()) {
        in = as_list(d.in_list);
        std::uint32_t base = 0;
        for (std::size_t k = 0; k < d.in_data.size(); ++k) {
            // base runs on across buffers, so the ramp encodes the device-wide channel; with
            // buffers {2, 1}, buffer 1 carries channel 2.
            std::uint32_t ch = d.spec.input_buffers[k];
            float* p = d.in_data[k].data();
            for (std::uint32_t f = 0; f < b; ++f) {
                for (std::uint32_t c = 0; c < ch; ++c) *p++ = sample(d, first + f, base + c);
            }
            // 4 is sizeof(float); the size follows the current b, not the capacity.
            in->mBuffers[k].mDataByteSize = b * ch * 4;
            base += ch;
        }
    }
    AudioBufferList* out = nullptr;
    if (!d.out_data.empty()) {
        out = as_list(d.out_list);
        for (std::size_t k = 0; k < d.out_data.size(); ++k) {
            std::uint32_t ch = d.spec.output_buffers[k];
            // Outputs are zeroed each cycle, so a proc that writes nothing plays silence.
            std::fill_n(d.out_data[k].data(), std::size_t(b) * ch, 0.0f);
            out->mBuffers[k].mDataByteSize = b * ch * 4;
        }
    }
    for (auto& p : d.procs) {
        // The same timestamp serves as now, input time and output time; a missing side gets null
        // for both list and time.
        if (p->running) p->fn(d.id, &ts, in, in ? &ts : nullptr, out, out ? &ts : nullptr, p->client);
    }
    if (out && d.out_channels > 0) {
        // Room left in record; once full, later cycles keep nothing. Frames are stored interleaved
        // by frame across all output buffers.
        std::size_t room = d.spec.record_frames - d.recorded_frames;
        std::size_t keep = std::min<std::size_t>(room, b);
        for (std::size_t f = 0; f < keep; ++f) {
            float* dst = d.record.data() + (d.recorded_frames + f) * d.out_channels;
            for (std::size_t k = 0; k < d.out_data.size(); ++k) {
                std::uint32_t ch = d.spec.output_buffers[k];
                std::copy_n(d.out_data[k].data() + f * ch, ch, dst);
                dst += ch;
            }
        }
        d.recorded_frames += keep;
    }
    d.sample_time += double(b);
    d.frames_done += b;
    ++d.cycles;
    // The next due time is worked out from the updated frame count.
    schedule(d);
}

// Holds m except while waiting. The wait returns true only when stopped; on timeout one cycle runs
// with m held, so a stopper that joins this thread waits for the cycle in progress.
void io_thread(Device* d, std::uint64_t generation) {
    Hw& h = hw();
    std::unique_lock lk(h.m);
    // A start made while an old thread is still being joined bumps clock_generation, so that old
    // thread leaves even though thread_stop is false again.
    const auto stopped = [&] { return d->thread_stop || d->clock_generation != generation; };
    while (!stopped()) {
        auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(d->next_due_ns));
        if (d->cv.wait_until(lk, due, stopped)) break;
        run_cycle(*d, mach_absolute_time());
    }
}

// frames_done and hold restart from zero but sample_time and skip_cycles carry over; schedule
// applies any pending skip. last_due_ns starts at the start time so the first cycle cannot fall
// due earlier.
void start_clock(Hw& h, Device& d) {
    d.clock_running = true;
    d.start_ns = mach_absolute_time();
    d.frames_done = 0;
    d.hold_until_frames = 0;
    d.last_due_ns = d.start_ns;
    schedule(d);
    if (!h.virtual_time) {
        d.thread_stop = false;
        d.thread = std::thread(io_thread, &d, ++d.clock_generation);
    }
}

// Stops the clock; returns the I/O thread for the caller to join unlocked.
std::thread stop_clock(Device& d) {
    d.clock_running = false;
    d.thread_stop = true;
    d.cv.notify_all();
    return std::move(d.thread);
}

// A stop made on the I/O thread itself, from inside a procedure, cannot join itself, so that
// thread is detached instead.
void join(std::thread t) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

// Looks up a device; null when the id names none. Model locked.
Device* find(Hw& h, AudioObjectID id) {
    auto it = h.devices.find(id);
    return it == h.devices.end() ? nullptr : it->second.get();
}

// An unknown id gives the bad-object status and a removed device the bad-device status.
OSStatus device_status(Device* d) {
    if (!d) return kAudioHardwareBadObjectError;
    return d->alive ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

const std::vector<std::uint32_t>* scope_buffers(const Device& d, AudioObjectPropertyScope scope) {
    if (scope == kAudioObjectPropertyScopeInput) return &d.spec.input_buffers;
    if (scope == kAudioObjectPropertyScopeOutput) return &d.spec.output_buffers;
    return nullptr;
}

// The property's current bytes, or a failure status. Model locked.
OSStatus read_property(Hw& h, AudioObjectID object, const AudioObjectPropertyAddress& a, std::vector<std::byte>& out,
                       bool make_strings) {
    auto put = [&](const void* p, std::size_t n) {
        auto* b = static_cast<const std::byte*>(p);
        out.insert(out.end(), b, b + n);
    };
    if (object == kAudioObjectSystemObject) {
        if (a.mSelector != kAudioHardwarePropertyDevices) return kAudioHardwareUnknownPropertyError;
        // Only alive devices, in the order they were added.
        put(h.order.data(), h.order.size() * sizeof(AudioObjectID));
        return 0;
    }
    Device* d = find(h, object);
    if (OSStatus st = device_status(d)) return st;
    switch (a.mSelector) {
        case kAudioDevicePropertyDeviceUID:
        case kAudioObjectPropertyName: {
            CFStringRef s = nullptr;
            if (make_strings) {
                const std::u16string& t = a.mSelector == kAudioDevicePropertyDeviceUID ? d->uid16 : d->name16;
                s = CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(t.data()),
                                                 CFIndex(t.size()));
            }
            put(&s, sizeof s);
            return 0;
        }
        case kAudioDevicePropertyNominalSampleRate: put(&d->rate, sizeof d->rate); return 0;
        case kAudioDevicePropertyAvailableNominalSampleRates:
            // Each accepted rate as a zero-width range; an empty list gives zero bytes.
            for (double r : d->spec.accepted_rates) {
                AudioValueRange v{r, r};
                put(&v, sizeof v);
            }
            return 0;
        // 4 is the size of the UInt32 buffer_frames.
        case kAudioDevicePropertyBufferFrameSize: put(&d->buffer_frames, 4); return 0;
        case kAudioDevicePropertyBufferFrameSizeRange: {
            AudioValueRange v{double(d->spec.min_buffer_frames), double(d->spec.max_buffer_frames)};
            put(&v, sizeof v);
            return 0;
        }
        case kAudioDevicePropertyDeviceIsAlive: {
            UInt32 v = d->alive ? 1 : 0;
            put(&v, 4);
            return 0;
        }
        case kAudioDevicePropertyStreamConfiguration: {
            const auto* bufs = scope_buffers(*d, a.mScope);
            if (!bufs) return kAudioHardwareUnknownPropertyError;
            // At least one entry is allocated so the AudioBufferList struct fits in full even with
            // no buffers, but only list_bytes(size) bytes are returned: 8 + 2 * 16 for two buffers
            // on the test's platform, the header alone for none.
            std::vector<std::byte> list(list_bytes(std::max<std::size_t>(bufs->size(), 1)));
            AudioBufferList* l = as_list(list);
            l->mNumberBuffers = UInt32(bufs->size());
            for (std::size_t k = 0; k < bufs->size(); ++k) {
                // The byte size reflects the current buffer size; mData is null in a
                // configuration.
                l->mBuffers[k] = {(*bufs)[k], d->buffer_frames * (*bufs)[k] * 4, nullptr};
            }
            put(list.data(), list_bytes(bufs->size()));
            return 0;
        }
        default: return kAudioHardwareUnknownPropertyError;
    }
}

}  // namespace

float ramp_value(std::uint64_t frame, std::uint32_t channel) {
    return float(frame & 0xFFFFF) + float(channel & 0xF) / 16.0f;
}
std::uint32_t ramp_frame(float v) { return std::uint32_t(v); }
std::uint32_t ramp_channel(float v) { return std::uint32_t((v - std::floor(v)) * 16.0f + 0.5f); }

// Builds the device outside the lock, then registers it under m and posts a device-list notice
// with m released.
AudioObjectID add_device(const DeviceSpec& spec) {
    Hw& h = hw();
    auto d = std::make_unique<Device>();
    d->spec = spec;
    d->uid16 = spec.raw_uid ? *spec.raw_uid : utf16(spec.uid);
    d->name16 = utf16(spec.name);
    d->rate = spec.nominal_rate;
    d->buffer_frames = spec.buffer_frames;
    d->rng.seed(spec.seed);
    std::uint32_t maxb = std::max(spec.max_buffer_frames, spec.buffer_frames);
    // Raised to at least buffer_frames so the initial buffer size fits the preallocated buffers.
    d->spec.max_buffer_frames = maxb;
    auto make_buffers = [&](const std::vector<std::uint32_t>& chans, std::vector<std::vector<float>>& data,
                            std::vector<std::byte>& list) {
        std::uint32_t total = 0;
        if (chans.empty()) return total;
        // The list starts zeroed; run_cycle sets mDataByteSize each cycle.
        list.assign(list_bytes(chans.size()), std::byte{0});
        as_list(list)->mNumberBuffers = UInt32(chans.size());
        for (std::size_t k = 0; k < chans.size(); ++k) {
            // When data grows, its inner vectors move and keep their storage, so earlier mData
            // pointers stay valid.
            data.emplace_back(std::size_t(maxb) * chans[k], 0.0f);
            as_list(list)->mBuffers[k] = {chans[k], 0, data.back().data()};
            total += chans[k];
        }
        return total;
    };
    d->in_channels = make_buffers(spec.input_buffers, d->in_data, d->in_list);
    d->out_channels = make_buffers(spec.output_buffers, d->out_data, d->out_list);
    d->record.assign(spec.record_frames * d->out_channels, 0.0f);
    AudioObjectID id;
    {
        std::lock_guard lk(h.m);
        id = h.next_id++;
        d->id = id;
        h.devices.emplace(id, std::move(d));
        h.order.push_back(id);
    }
    post(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return id;
}

// Marks the device dead instead of erasing it, so its id and procedures stay; a second removal
// returns at once. The I/O thread is joined unlocked, then the alive and device-list notices are
// posted.
void remove_device(AudioObjectID id) {
    Hw& h = hw();
    std::thread t;
    {
        std::lock_guard lk(h.m);
        Device* d = find(h, id);
        if (!d || !d->alive) return;
        d->alive = false;
        h.order.erase(std::remove(h.order.begin(), h.order.end(), id), h.order.end());
        t = stop_clock(*d);
    }
    join(std::move(t));
    post(id, kAudioDevicePropertyDeviceIsAlive);
    post(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void inject(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, Op op, Fault f) {
    Hw& h = hw();
    std::lock_guard lk(h.m);
    h.faults[{object, selector, scope, op}] = f;
}

// Stops every I/O thread and joins them unlocked, then stops the notifier, drops queued notices
// and listeners and joins it, then clears the model with both locks in m-then-lm order. next_id
// and virtual_time are left as they are.
void reset() {
    Hw& h = hw();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(h.m);
        for (auto& [id, d] : h.devices) threads.push_back(stop_clock(*d));
    }
    for (auto& t : threads) join(std::move(t));
    std::thread notifier;
    {
        std::lock_guard lk(h.lm);
        h.notifier_stop = true;
        h.queue.clear();
        h.listeners.clear();
        h.lcv.notify_all();
        notifier = std::move(h.notifier);
    }
    join(std::move(notifier));
    std::lock_guard lk(h.m);
    std::lock_guard llk(h.lm);
    h.notifier_stop = false;
    h.devices.clear();
    h.order.clear();
    h.faults.clear();
}

// Without a notifier nothing would drain the queue, so it is emptied. Otherwise waits until every
// queued notice is delivered; from inside a listener this would never return, as delivering stays
// set.
void flush_notifications() {
    Hw& h = hw();
    std::unique_lock lk(h.lm);
    if (!h.notifier.joinable()) {
        h.queue.clear();
        return;
    }
    h.lcv.wait(lk, [&] { return h.queue.empty() && !h.delivering; });
}

// With skip, n cycles are dropped and time jumps past them. Without it, the next cycle waits for n
// + 1 buffers' time and the held cycles then run back to back; example n 3, b 512: four cycles run
// together once 2048 frames' time has passed.
void stall(AudioObjectID id, std::uint32_t n, bool skip) {
    Hw& h = hw();
    std::lock_guard lk(h.m);
    Device* d = find(h, id);
    if (!d) return;
    if (skip) {
        d->skip_cycles += n;
    } else {
        d->hold_until_frames = d->frames_done + std::uint64_t(n + 1) * d->buffer_frames;
    }
    // A stopped clock needs no schedule: a later start clears the hold but applies pending skips.
    if (d->clock_running) {
        schedule(*d);
        d->cv.notify_all();
    }
}

// Takes effect at the next cycle's timestamp and does not move the schedule.
void jump_sample_time(AudioObjectID id, double frames) {
    Hw& h = hw();
    std::lock_guard lk(h.m);
    if (Device* d = find(h, id)) d->pending_jump += frames;
}

std::uint64_t cycles(AudioObjectID id) {
    Hw& h = hw();
    std::lock_guard lk(h.m);
    Device* d = find(h, id);
    return d ? d->cycles : 0;
}

// Only the filled part of the recording, interleaved by frame over all output channels.
std::vector<float> recorded(AudioObjectID id) {
    Hw& h = hw();
    std::lock_guard lk(h.m);
    Device* d = find(h, id);
    if (!d) return {};
    return std::vector<float>(d->record.begin(), d->record.begin() + std::ptrdiff_t(d->recorded_frames * d->out_channels));
}

bool running(AudioObjectID id) {
    Hw& h = hw();
    std::lock_guard lk(h.m);
    Device* d = find(h, id);
    return d && d->clock_running;
}

// Installs the clock as the time source, then sets virtual_time so devices started from now on get
// no I/O thread.
VirtualTime::VirtualTime(std::uint64_t start_ns) : clock_(start_ns, {1, 1}) {
    kx_platform::mach::set_time_source(&clock_);
    std::lock_guard lk(hw().m);
    hw().virtual_time = true;
}

// Cleared under m before the time source is removed, in the reverse order of the constructor.
VirtualTime::~VirtualTime() {
    {
        std::lock_guard lk(hw().m);
        hw().virtual_time = false;
    }
    kx_platform::mach::set_time_source(nullptr);
}

// Repeatedly runs the earliest due cycle among running, alive devices up to target, moving the
// clock to that due time first; ties go to the device earlier in order. Cycles already overdue run
// at the current time, as the clock only moves forward. m is released between cycles.
void VirtualTime::advance(std::uint64_t ns) {
    Hw& h = hw();
    std::uint64_t target = clock_.now() + ns;
    for (;;) {
        std::lock_guard lk(h.m);
        Device* next = nullptr;
        for (AudioObjectID id : h.order) {
            Device* d = find(h, id);
            // find never fails here, as order holds only ids present in devices.
            if (d->clock_running && d->next_due_ns <= target && (!next || d->next_due_ns < next->next_due_ns)) next = d;
        }
        if (!next) break;
        if (next->next_due_ns > clock_.now()) clock_.set(next->next_due_ns);
        run_cycle(*next, clock_.now());
    }
    clock_.set(target);
}

}  // namespace kx_platform::coreaudio::sim

using namespace kx_platform::coreaudio::sim;

// A status fault fails the call; a bytes fault replaces the reported size. Otherwise the size is
// what read_property yields, no string created.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* out_size) {
    if (!address || !out_size) return kAudioHardwareIllegalOperationError;
    Fault f = consume_fault(object, address->mSelector, address->mScope, Op::GetSize);
    if (f.status) return f.status;
    Hw& h = hw();
    std::vector<std::byte> bytes;
    {
        std::lock_guard lk(h.m);
        if (OSStatus st = read_property(h, object, *address, bytes, false)) return st;
    }
    *out_size = f.bytes ? *f.bytes : UInt32(bytes.size());
    return 0;
}

// Null out_data is allowed only with a zero size. Copies as many bytes as the smallest of the
// caller's size, the property's size and any injected byte limit; example: a name with size 8 and
// a limit of 4 copies 4.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* io_size, void* out_data) {
    if (!address || !io_size || (!out_data && *io_size > 0)) return kAudioHardwareIllegalOperationError;
    Fault f = consume_fault(object, address->mSelector, address->mScope, Op::Get);
    if (f.status) return f.status;
    Hw& h = hw();
    std::vector<std::byte> bytes;
    {
        std::lock_guard lk(h.m);
        if (OSStatus st = read_property(h, object, *address, bytes, true)) return st;
    }
    std::size_t n = std::min<std::size_t>(*io_size, bytes.size());
    if (f.bytes) n = std::min<std::size_t>(n, *f.bytes);
    bool is_string = address->mSelector == kAudioDevicePropertyDeviceUID || address->mSelector == kAudioObjectPropertyName;
    if (is_string && n < sizeof(CFStringRef)) {
        // The reference never reached the caller, so it is released here.
        CFStringRef s;
        std::memcpy(&s, bytes.data(), sizeof s);
        if (s) CFRelease(s);
    }
    // For a string, fewer than a pointer's bytes means the reference was released just above and
    // only its partial bytes reach the caller.
    if (n > 0) std::memcpy(out_data, bytes.data(), n);
    *io_size = UInt32(n);
    return 0;
}

// Only the nominal rate and the buffer size can be set, on alive devices; a notice is posted with
// m released only when the value changed.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 size, const void* data) {
    if (!address || !data) return kAudioHardwareIllegalOperationError;
    Fault f = consume_fault(object, address->mSelector, address->mScope, Op::Set);
    if (f.status) return f.status;
    Hw& h = hw();
    {
        std::lock_guard lk(h.m);
        Device* d = object == kAudioObjectSystemObject ? nullptr : find(h, object);
        if (object == kAudioObjectSystemObject) return kAudioHardwareIllegalOperationError;
        if (OSStatus st = device_status(d)) return st;
        if (address->mSelector == kAudioDevicePropertyNominalSampleRate) {
            if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
            Float64 want;
            std::memcpy(&want, data, sizeof want);
            const auto& ok = d->spec.accepted_rates;
            bool accepted = ok.empty() || std::any_of(ok.begin(), ok.end(), [&](double r) { return std::abs(r - want) < 0.5; });
            // Like real hardware, a rate the device cannot run at is ignored
            // rather than refused; the caller reads back to find out.
            if (!accepted || want == d->rate) return 0;
            d->rate = want;
            if (d->clock_running) {
                // The clock is rebased at the last cycle's due time, so frames already played are
                // not rescaled to the new rate.
                d->start_ns = d->last_due_ns;
                d->frames_done = 0;
                d->hold_until_frames = 0;
                schedule(*d);
            }
        } else if (address->mSelector == kAudioDevicePropertyBufferFrameSize) {
            if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
            UInt32 want;
            std::memcpy(&want, data, sizeof want);
            // Unlike rates, an out-of-range buffer size is refused; the new size is used from the
            // next cycle on.
            if (want < d->spec.min_buffer_frames || want > d->spec.max_buffer_frames) {
                return kAudioHardwareIllegalOperationError;
            }
            if (want == d->buffer_frames) return 0;
            d->buffer_frames = want;
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
    }
    post(object, address->mSelector);
    return 0;
}

// The fault key carries zero selector and scope. Identical registrations are kept as separate
// entries and each is called. The notifier thread is started with the first listener.
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* client_data) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    Fault f = consume_fault(object, 0, 0, Op::AddListener);
    if (f.status) return f.status;
    Hw& h = hw();
    {
        std::lock_guard lk(h.m);
        if (object != kAudioObjectSystemObject) {
            if (OSStatus st = device_status(find(h, object))) return st;
        }
    }
    std::lock_guard lk(h.lm);
    h.listeners.push_back({object, *address, proc, client_data});
    if (!h.notifier.joinable()) {
        h.notifier = std::thread(notifier_loop);
        h.notifier_id = h.notifier.get_id();
    }
    return 0;
}

// Removes one matching entry, then, unless called from the notifier, waits until that listener is
// not being called; after return it will not be called again. Neither faults nor device state are
// checked.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* client_data) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    Hw& h = hw();
    Listener key{object, *address, proc, client_data};
    std::unique_lock lk(h.lm);
    auto it = std::find_if(h.listeners.begin(), h.listeners.end(), [&](const Listener& l) { return l.same(key); });
    if (it == h.listeners.end()) return kAudioHardwareIllegalOperationError;
    h.listeners.erase(it);
    if (std::this_thread::get_id() != h.notifier_id) {
        h.lcv.wait(lk, [&] { return !h.in_flight || !h.in_flight->same(key); });
    }
    return 0;
}

// The returned id is the Proc's address and stays valid until AudioDeviceDestroyIOProcID erases
// it.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_id) {
    if (!proc || !out_id) return kAudioHardwareIllegalOperationError;
    *out_id = nullptr;
    Fault f = consume_fault(device, 0, 0, Op::CreateIOProc);
    if (f.status) return f.status;
    Hw& h = hw();
    std::lock_guard lk(h.m);
    Device* d = find(h, device);
    if (OSStatus st = device_status(d)) return st;
    d->procs.push_back(std::make_unique<Proc>(Proc{proc, client_data, false}));
    *out_id = reinterpret_cast<AudioDeviceIOProcID>(d->procs.back().get());
    return 0;
}

namespace {
// Stops one procedure and, with the last one, the device clock. Model locked
// through `lk`; unlocked while the I/O thread is joined.
OSStatus stop_proc(Hw& h, std::unique_lock<std::mutex>& lk, Device* d, AudioDeviceIOProcID id) {
    auto it = std::find_if(d->procs.begin(), d->procs.end(),
                           [&](const auto& p) { return reinterpret_cast<AudioDeviceIOProcID>(p.get()) == id; });
    if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
    (*it)->running = false;
    bool any = std::any_of(d->procs.begin(), d->procs.end(), [](const auto& p) { return p->running; });
    if (!any && d->clock_running) {
        std::thread t = stop_clock(*d);
        lk.unlock();
        join(std::move(t));
        lk.lock();
    }
    (void)h;
    return 0;
}
}  // namespace

// Works on removed devices too, as it does not check alive. The device is looked up again because
// stop_proc may have released the lock.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    Fault f = consume_fault(device, 0, 0, Op::DestroyIOProc);
    if (f.status) return f.status;
    Hw& h = hw();
    std::unique_lock lk(h.m);
    Device* d = find(h, device);
    if (!d) return kAudioHardwareBadObjectError;
    if (OSStatus st = stop_proc(h, lk, d, id)) return st;
    d = find(h, device);
    if (!d) return kAudioHardwareBadObjectError;
    auto& v = d->procs;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return reinterpret_cast<AudioDeviceIOProcID>(p.get()) == id; }),
            v.end());
    return 0;
}

// Starting an already running procedure is harmless; the clock starts only when none is running.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
    Fault f = consume_fault(device, 0, 0, Op::Start);
    if (f.status) return f.status;
    Hw& h = hw();
    std::lock_guard lk(h.m);
    Device* d = find(h, device);
    if (OSStatus st = device_status(d)) return st;
    auto it = std::find_if(d->procs.begin(), d->procs.end(),
                           [&](const auto& p) { return reinterpret_cast<AudioDeviceIOProcID>(p.get()) == id; });
    if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
    (*it)->running = true;
    if (!d->clock_running) start_clock(h, *d);
    return 0;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
    Fault f = consume_fault(device, 0, 0, Op::Stop);
    if (f.status) return f.status;
    Hw& h = hw();
    std::unique_lock lk(h.m);
    Device* d = find(h, device);
    if (OSStatus st = device_status(d)) return st;
    // stop_proc stops the clock and joins its thread when the last running procedure stops.
    return stop_proc(h, lk, d, id);
}
