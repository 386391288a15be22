#pragma once
// RFC 1321 digest over OpenSSL's EVP interface, fed piece by piece. The
// context is allocated once at construction; updates never allocate.
#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace kx_recorder::flac {

class Md5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    Md5();
    ~Md5();
    Md5(Md5&& o) noexcept;
    Md5& operator=(Md5&& o) noexcept;
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    // False when the digest could not be set up (no MD5 in the crypto
    // library) or a step failed; the digest is then meaningless.
    bool ok() const { return ok_; }

    void update(std::span<const std::uint8_t> bytes);
    // Pads, returns the digest and starts over with an empty input.
    Digest finish();

private:
    evp_md_ctx_st* ctx_ = nullptr;
    bool ok_ = false;
};

}  // namespace kx_recorder::flac
