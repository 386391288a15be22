#pragma once
// The plug-in's whole state: the 30 cable slots, the host interface that
// Initialize received, and the thread that watches the cable file. The audio
// server sees one instance per process through the factory; tests build
// their own with a cable file and a watch period of their choosing and drive
// it through the same driver interface table.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "kx_platform/audioserver/plugin.hpp"
#include "lumentaris_cables/cable.hpp"
#include "lumentaris_cables/config.hpp"

namespace lumentaris_cables {

struct Options {
    std::filesystem::path cable_file = default_cable_file;
    std::chrono::milliseconds watch_period{1000};
    // The wall clock that file times are written by.
    using Clock = std::chrono::system_clock::time_point (*)();
    Clock clock = [] { return std::chrono::system_clock::now(); };
};

// The device ids of the live slots, ascending.
struct LiveList {
    std::array<AudioObjectID, cable_count> ids{};
    std::size_t count = 0;
    friend bool operator==(const LiveList& a, const LiveList& b) {
        if (a.count != b.count) return false;
        for (std::size_t i = 0; i < a.count; ++i)
            if (a.ids[i] != b.ids[i]) return false;
        return true;
    }
};

class Driver;
// Told when the set of live cables changed; runs on the watcher thread.
using Announce = void (*)(Driver&);

class Driver {
public:
    explicit Driver(Options options = {});
    // Stops and joins the watcher thread, if it runs.
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The instance that the factory hands out: created on first use, safe
    // when several threads ask at once, never freed.
    static Driver& process();
    // The instance behind a driver reference; the process instance for null.
    static Driver& from_ref(const void* ref);

    // The reference the server passes back: the address of a cell holding
    // the address of the interface table.
    AudioServerPlugInDriverRef ref() { return &cell_.table; }
    const Options& options() const { return options_; }

    // Any thread.
    Cable& cable(std::size_t slot) { return cables_[slot]; }
    const Cable& cable(std::size_t slot) const { return cables_[slot]; }
    LiveList live_cables() const;
    AudioServerPlugInHostRef host() const { return host_.load(); }
    void set_host(AudioServerPlugInHostRef host) { host_.store(host); }
    // Host ticks of one zero-time-stamp period, fixed at construction.
    std::uint64_t period() const { return period_; }

    // Reads the cable file and applies it to the slots: each slot listed is
    // live with the first listed name, the others are not live and keep
    // their names. The read becomes the last one seen, so the watcher's next
    // look compares with what was applied. Never fails. Any thread.
    void load_configuration();

    // One look of the watcher: when the file's stamp differs from the last
    // one, or the content does while the stamp could repeat
    // (stamp_may_repeat), reload and, when the live set changed, call
    // `announce`.
    enum class WatchStep { unchanged, reloaded, announced };
    WatchStep check_configuration(Announce announce);

    // Starts the watcher thread (a look every watch period) at most once per
    // instance; later calls, and a thread that cannot start, do nothing. The
    // watcher starts from the last load_configuration.
    void watch_configuration(Announce announce);

private:
    void watch(Announce announce);
    void apply(const std::vector<Entry>& entries);
    // Reads the file and keeps the read; true when it is another version
    // than the last one kept. Under config_lock_.
    bool reread();

    // Standard layout, table first: the reference points at `table` and
    // leads back to the owner.
    struct Cell {
        AudioServerPlugInDriverInterface* table;
        Driver* owner;
    };
    Cell cell_;
    Options options_;
    std::array<Cable, cable_count> cables_;
    std::atomic<AudioServerPlugInHostRef> host_{nullptr};
    std::uint64_t period_;

    // The last read and whether its stamp alone can tell the next version
    // from it, with the slots it was applied to: a load at Initialize and
    // the watcher's look each read and apply as one step.
    std::mutex config_lock_;
    CableFile last_read_;
    bool stamp_may_repeat_ = false;
    std::atomic<bool> watch_started_{false};
    std::thread watcher_;
    std::mutex stop_lock_;
    std::condition_variable stop_wake_;
    bool stop_ = false;
};

}  // namespace lumentaris_cables
