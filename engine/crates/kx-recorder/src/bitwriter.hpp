#pragma once
// MSB-first bit writer, as FLAC frames are laid out. Bits gather in a
// 64-bit word and leave it 32 at a time; the byte vector is sized up front
// from the frame's size bound and grows only if that bound was short.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx_recorder::flac {

class BitWriter {
public:
    BitWriter(std::vector<std::uint8_t>& out, std::size_t capacity_bytes) : out_(out) {
        out_.resize(capacity_bytes + kSlack);
        p_ = out_.data();
        end_ = out_.data() + out_.size();
    }

    // Writes the low `bits` (0..32) bits of `v`.
    void put(std::uint32_t v, unsigned bits) {
        if (bits == 0) return;
        acc_ = (acc_ << bits) | (std::uint64_t(v) & ((std::uint64_t(1) << bits) - 1));
        n_ += bits;
        if (n_ >= 32) {
            if (end_ - p_ < 4) grow();
            n_ -= 32;
            const auto w = static_cast<std::uint32_t>(acc_ >> n_);
            p_[0] = static_cast<std::uint8_t>(w >> 24);
            p_[1] = static_cast<std::uint8_t>(w >> 16);
            p_[2] = static_cast<std::uint8_t>(w >> 8);
            p_[3] = static_cast<std::uint8_t>(w);
            p_ += 4;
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
    // Moves the whole bytes gathered so far into the vector; on a byte
    // boundary, `bytes()` then covers everything written.
    void sync() {
        while (n_ >= 8) {
            if (p_ == end_) grow();
            n_ -= 8;
            *p_++ = static_cast<std::uint8_t>(acc_ >> n_);
        }
    }
    const std::uint8_t* data() const { return out_.data(); }
    std::size_t bytes() const { return static_cast<std::size_t>(p_ - out_.data()); }
    // Ends the frame: aligns, syncs and cuts the vector to what was written.
    void finish() {
        align();
        sync();
        out_.resize(bytes());
    }

private:
    static constexpr std::size_t kSlack = 16;

    void grow() {
        const std::size_t at = bytes();
        out_.resize(out_.size() * 2 + kSlack);
        p_ = out_.data() + at;
        end_ = out_.data() + out_.size();
    }

    std::vector<std::uint8_t>& out_;
    std::uint8_t* p_ = nullptr;
    std::uint8_t* end_ = nullptr;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

}  // namespace kx_recorder::flac
