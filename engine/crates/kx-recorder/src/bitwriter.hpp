#pragma once
// MSB-first bit writer into a byte vector, as FLAC frames are laid out. The
// vector grows only when a frame outgrows what was reserved.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx_recorder::flac {

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }

    // Writes the low `bits` (0..32) bits of `v`.
    void put(std::uint32_t v, unsigned bits) {
        if (bits == 0) return;
        acc_ = (acc_ << bits) | (std::uint64_t(v) & ((std::uint64_t(1) << bits) - 1));
        n_ += bits;
        while (n_ >= 8) {
            n_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(acc_ >> n_));
        }
    }
    void put_signed(std::int32_t v, unsigned bits) { put(static_cast<std::uint32_t>(v), bits); }
    // `count` zero bits.
    void zeros(std::uint64_t count) {
        while (count > 32) {
            put(0, 32);
            count -= 32;
        }
        put(0, static_cast<unsigned>(count));
    }
    // Rice code of the folded value `u` with parameter `k`.
    void rice(std::uint32_t u, unsigned k) {
        const std::uint32_t q = u >> k;
        if (q + 1 + k <= 32) {
            put((1u << k) | (u & ((1u << k) - 1u)), q + 1 + k);
        } else {
            zeros(q);
            put(1, 1);
            put(u, k);
        }
    }
    // Zero bits up to the next byte boundary.
    void align() {
        if (n_ % 8 != 0) put(0, 8 - n_ % 8);
    }
    std::uint64_t bits() const { return std::uint64_t(out_.size()) * 8 + n_; }
    // Bytes written so far; only meaningful on a byte boundary.
    std::size_t size() const { return out_.size(); }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

}  // namespace kx_recorder::flac
