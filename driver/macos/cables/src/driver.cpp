#include "lumentaris_cables/driver.hpp"

#include <pthread.h>

#include "lumentaris_cables/plugin.hpp"

namespace lumentaris_cables {

namespace {
// Linux keeps 15 bytes of a thread name; the full name where the system
// allows it.
void name_this_thread() {
    const char name[] = "lumentaris-cables-config";
#if defined(__APPLE__)
    pthread_setname_np(name);
#else
    char short_name[16] = {};
    for (std::size_t i = 0; i + 1 < sizeof short_name && name[i]; ++i) short_name[i] = name[i];
    pthread_setname_np(pthread_self(), short_name);
#endif
}
}  // namespace

Driver::Driver(Options options)
    : cell_{&plugin::interface_table(), this},
      options_(std::move(options)),
      period_(period_ticks(host_ticks_per_second())) {
    for (std::size_t k = 0; k < cable_count; ++k) cables_[k].set_name("Lumentaris Cable " + std::to_string(k + 1));
}

Driver::~Driver() {
    {
        std::lock_guard lock(stop_lock_);
        stop_ = true;
    }
    stop_wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

Driver& Driver::process() {
    static Driver* const instance = new Driver();
    return *instance;
}

Driver& Driver::from_ref(const void* ref) {
    if (!ref) return process();
    return *static_cast<const Cell*>(ref)->owner;
}

LiveList Driver::live_cables() const {
    LiveList list;
    for (std::size_t k = 0; k < cable_count; ++k)
        if (cables_[k].live()) list.ids[list.count++] = device_id(k);
    return list;
}

void Driver::load_configuration() {
    // The read applied here is the one the watcher compares with next: a
    // version put in place after it is then a change the watcher applies.
    std::lock_guard lock(config_lock_);
    reread();
    apply(configuration_entries(last_read_));
}

void Driver::apply(const std::vector<Entry>& entries) {
    for (std::size_t k = 0; k < cable_count; ++k) {
        const Entry* found = nullptr;
        for (const Entry& e : entries) {
            if (e.index == k) {
                found = &e;
                break;
            }
        }
        if (found) {
            cables_[k].set_name(found->name);
            cables_[k].set_live(true);
        } else {
            cables_[k].set_live(false);
        }
    }
}

bool Driver::reread() {
    // The clock before the read: a rewrite during the read is after it.
    const auto read_at = options_.clock();
    CableFile read = read_cable_file(options_.cable_file);
    const bool changed =
        read.stamp != last_read_.stamp || read.whole != last_read_.whole || read.text != last_read_.text;
    stamp_may_repeat_ = !read.stamp.empty() && stamp_may_repeat(read.modified, read_at);
    last_read_ = std::move(read);
    return changed;
}

Driver::WatchStep Driver::check_configuration(Announce announce) {
    LiveList before, after;
    {
        std::lock_guard lock(config_lock_);
        // A stamp that cannot repeat settles it without a read.
        if (!stamp_may_repeat_ && configuration_stamp(options_.cable_file) == last_read_.stamp)
            return WatchStep::unchanged;
        if (!reread()) return WatchStep::unchanged;
        before = live_cables();
        apply(configuration_entries(last_read_));
        after = live_cables();
    }
    if (after == before) return WatchStep::reloaded;
    if (announce) announce(*this);
    return WatchStep::announced;
}

void Driver::watch_configuration(Announce announce) {
    if (watch_started_.exchange(true)) return;
    try {
        watcher_ = std::thread([this, announce] { watch(announce); });
    } catch (...) {
        // Without the watcher the cables read at Initialize stay published.
    }
}

void Driver::watch(Announce announce) {
    name_this_thread();
    try {
        std::unique_lock lock(stop_lock_);
        while (!stop_wake_.wait_for(lock, options_.watch_period, [this] { return stop_; })) {
            lock.unlock();
            check_configuration(announce);
            lock.lock();
        }
    } catch (...) {
        // A failure here ends the watcher; the published cables stay.
    }
}

}  // namespace lumentaris_cables
