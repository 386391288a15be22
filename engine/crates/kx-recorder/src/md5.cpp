/*
 * Wraps an OpenSSL EVP MD5 context; the first failed call clears ok_, and after that updates are
 * ignored.
 */
#include "kx_recorder/md5.hpp"

#include <openssl/evp.h>

#include <utility>

namespace kx_recorder::flac {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

Md5::Md5(Md5&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), ok_(std::exchange(o.ok_, false)) {}

Md5& Md5::operator=(Md5&& o) noexcept {
    if (this != &o) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(o.ctx_, nullptr);
        ok_ = std::exchange(o.ok_, false);
    }
    return *this;
}

void Md5::update(std::span<const std::uint8_t> bytes) {
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

Md5::Digest Md5::finish() {
    Digest d{};
    unsigned len = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, d.data(), &len) == 1;
    // Reinitialising lets the same object hash the next stream; the digest stays all zeros when
    // ok_ was already false.
    if (ok_) ok_ = EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
    return d;
}

}  // namespace kx_recorder::flac
