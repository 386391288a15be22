#pragma once
// Lock-free single-producer single-consumer ring of fixed capacity.
//
//   auto [tx, rx] = kx_audio_io::ring::make<Msg>(4096);     // element ring
//   auto [stx, srx] = kx_audio_io::ring::make_samples(n);    // f32 sample ring
//
// The two ends may move to different threads; each end must be used by one
// thread at a time. Positions are published with release stores and read
// with acquire loads, so whatever a producer wrote before publishing is
// visible to the consumer that sees the new position. The capacity is exactly
// the one asked for (sizes are observable elsewhere, so nothing is rounded
// up). Storage is allocated once in make(); no end allocates afterwards.
// A push onto a full ring fails and leaves both the ring and the value as
// they were.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace kx_audio_io::ring {

namespace detail {

inline constexpr std::size_t kLine = 64;

template <class T>
struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {
        if constexpr (std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>) {
            values = std::unique_ptr<T[]>(new T[cap == 0 ? 1 : cap]());
        } else {
            raw = std::unique_ptr<Raw[]>(new Raw[cap == 0 ? 1 : cap]);
        }
    }
    ~Core() {
        if constexpr (!(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>)) {
            // Whatever is still queued belongs to the ring now.
            std::uint64_t h = head.load(std::memory_order_acquire);
            for (std::uint64_t p = tail.load(std::memory_order_acquire); p != h; ++p) {
                std::destroy_at(slot(index(p)));
            }
        }
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    std::size_t index(std::uint64_t pos) const noexcept { return static_cast<std::size_t>(pos % capacity); }

    struct Raw {
        alignas(T) std::byte bytes[sizeof(T)];
    };
    T* slot(std::size_t i) noexcept {
        if constexpr (std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>) {
            return &values[i];
        } else {
            return std::launder(reinterpret_cast<T*>(raw[i].bytes));
        }
    }
    T* raw_slot(std::size_t i) noexcept {
        if constexpr (std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>) {
            return &values[i];
        } else {
            return reinterpret_cast<T*>(raw[i].bytes);
        }
    }

    // Positions count every element ever written or read; they never wrap in
    // practice (2^64 elements).
    alignas(kLine) std::atomic<std::uint64_t> head{0};  // written by the producer
    alignas(kLine) std::atomic<std::uint64_t> tail{0};  // written by the consumer
    alignas(kLine) std::atomic<bool> producer_gone{false};
    std::atomic<bool> consumer_gone{false};
    const std::size_t capacity;
    std::unique_ptr<T[]> values;
    std::unique_ptr<Raw[]> raw;
};

}  // namespace detail

// One or two contiguous runs of a ring's storage, in ring order.
template <class T>
struct Slices {
    std::span<T> first;
    std::span<T> second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
    bool empty() const noexcept { return size() == 0; }
};

template <class T>
class Producer;
template <class T>
class Consumer;

template <class T>
std::pair<Producer<T>, Consumer<T>> make(std::size_t capacity);

// The writing end. Owned by one thread at a time.
template <class T>
class Producer {
public:
    Producer() = default;
    Producer(Producer&& o) noexcept : core_(std::move(o.core_)) {}
    Producer& operator=(Producer&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;
    ~Producer() { release(); }

    // True while this end is attached to a ring (not moved from).
    explicit operator bool() const noexcept { return core_ != nullptr; }
    // Elements the ring can hold, exactly as requested.
    std::size_t capacity() const noexcept { return core_ ? core_->capacity : 0; }
    // Elements that can be written now (more may become free meanwhile).
    std::size_t free() const noexcept {
        if (!core_) return 0;
        std::uint64_t used = core_->head.load(std::memory_order_relaxed) - core_->tail.load(std::memory_order_acquire);
        return core_->capacity - static_cast<std::size_t>(used);
    }
    // Elements waiting for the consumer (an upper bound while it reads).
    std::size_t size() const noexcept {
        if (!core_) return 0;
        return static_cast<std::size_t>(core_->head.load(std::memory_order_relaxed) -
                                        core_->tail.load(std::memory_order_acquire));
    }
    bool is_full() const noexcept { return free() == 0; }
    // True once the consumer end has been dropped; what is pushed from then
    // on is never read.
    bool consumer_released() const noexcept {
        return !core_ || core_->consumer_gone.load(std::memory_order_acquire);
    }

    // Moves v into the ring. On a full ring returns false and leaves v as it was.
    bool push(T&& v) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (free() == 0) return false;
        std::uint64_t h = core_->head.load(std::memory_order_relaxed);
        ::new (static_cast<void*>(core_->raw_slot(core_->index(h)))) T(std::move(v));
        core_->head.store(h + 1, std::memory_order_release);
        return true;
    }
    bool push(const T& v) requires std::is_copy_constructible_v<T> {
        T copy(v);
        return push(std::move(copy));
    }

    // Bulk interface for plain values (samples, descriptors).
    // Writable runs for up to n elements (fewer when the ring has less room),
    // not yet visible to the consumer; publish with commit().
    Slices<T> write_slices(std::size_t n) noexcept requires std::is_trivially_copyable_v<T> {
        n = std::min(n, free());
        if (n == 0) return {};
        std::size_t i = core_->index(core_->head.load(std::memory_order_relaxed));
        std::size_t a = std::min(n, core_->capacity - i);
        return {std::span<T>(core_->slot(i), a), std::span<T>(core_->slot(0), n - a)};
    }
    // Publishes n elements written through write_slices (n <= free()).
    void commit(std::size_t n) noexcept {
        if (n == 0) return;
        std::uint64_t h = core_->head.load(std::memory_order_relaxed);
        core_->head.store(h + n, std::memory_order_release);
    }
    // Copies as many of src as fit, publishes them and returns their number.
    std::size_t write(std::span<const T> src) noexcept requires std::is_trivially_copyable_v<T> {
        Slices<T> s = write_slices(src.size());
        std::copy_n(src.data(), s.first.size(), s.first.data());
        std::copy_n(src.data() + s.first.size(), s.second.size(), s.second.data());
        commit(s.size());
        return s.size();
    }

private:
    friend std::pair<Producer<T>, Consumer<T>> make<T>(std::size_t);
    explicit Producer(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
    void release() noexcept {
        if (core_) {
            core_->producer_gone.store(true, std::memory_order_release);
            core_.reset();
        }
    }

    std::shared_ptr<detail::Core<T>> core_;
};

// The reading end. Owned by one thread at a time.
template <class T>
class Consumer {
public:
    Consumer() = default;
    Consumer(Consumer&& o) noexcept : core_(std::move(o.core_)) {}
    Consumer& operator=(Consumer&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }
    std::size_t capacity() const noexcept { return core_ ? core_->capacity : 0; }
    // Elements that can be read now (more may arrive meanwhile).
    std::size_t size() const noexcept {
        if (!core_) return 0;
        return static_cast<std::size_t>(core_->head.load(std::memory_order_acquire) -
                                        core_->tail.load(std::memory_order_relaxed));
    }
    bool empty() const noexcept { return size() == 0; }
    // True once the producer end has been dropped; what is waiting can still be read.
    bool producer_released() const noexcept {
        return !core_ || core_->producer_gone.load(std::memory_order_acquire);
    }

    // Moves the oldest element out, or nothing when the ring is empty.
    std::optional<T> pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (size() == 0) return std::nullopt;
        std::uint64_t t = core_->tail.load(std::memory_order_relaxed);
        T* p = core_->slot(core_->index(t));
        std::optional<T> out(std::move(*p));
        std::destroy_at(p);
        core_->tail.store(t + 1, std::memory_order_release);
        return out;
    }

    // Bulk interface for plain values.
    // Readable runs holding up to n waiting elements, oldest first; release
    // them with advance().
    Slices<const T> read_slices(std::size_t n = SIZE_MAX) noexcept requires std::is_trivially_copyable_v<T> {
        n = std::min(n, size());
        if (n == 0) return {};
        std::size_t i = core_->index(core_->tail.load(std::memory_order_relaxed));
        std::size_t a = std::min(n, core_->capacity - i);
        return {std::span<const T>(core_->slot(i), a), std::span<const T>(core_->slot(0), n - a)};
    }
    // Releases n elements read through read_slices (n <= size()).
    void advance(std::size_t n) noexcept {
        if (n == 0) return;
        std::uint64_t t = core_->tail.load(std::memory_order_relaxed);
        core_->tail.store(t + n, std::memory_order_release);
    }
    // Copies up to dst.size() waiting elements out, releases them and returns their number.
    std::size_t read(std::span<T> dst) noexcept requires std::is_trivially_copyable_v<T> {
        Slices<const T> s = read_slices(dst.size());
        std::copy_n(s.first.data(), s.first.size(), dst.data());
        std::copy_n(s.second.data(), s.second.size(), dst.data() + s.first.size());
        advance(s.size());
        return s.size();
    }

private:
    friend std::pair<Producer<T>, Consumer<T>> make<T>(std::size_t);
    explicit Consumer(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
    void release() noexcept {
        if (core_) {
            core_->consumer_gone.store(true, std::memory_order_release);
            core_.reset();
        }
    }

    std::shared_ptr<detail::Core<T>> core_;
};

// A ring of exactly `capacity` elements, split into its two ends. The ring's
// storage is freed when the second end is dropped.
template <class T>
std::pair<Producer<T>, Consumer<T>> make(std::size_t capacity) {
    auto core = std::make_shared<detail::Core<T>>(capacity);
    return {Producer<T>(core), Consumer<T>(core)};
}

// The sample ring: interleaved 32-bit float samples.
using SampleProducer = Producer<float>;
using SampleConsumer = Consumer<float>;
inline std::pair<SampleProducer, SampleConsumer> make_samples(std::size_t capacity) { return make<float>(capacity); }

}  // namespace kx_audio_io::ring
