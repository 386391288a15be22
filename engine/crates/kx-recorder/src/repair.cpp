#include "kx_recorder/repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "kx_recorder/flac.hpp"
#include "kx_recorder/flac_frame.hpp"

namespace kx_recorder::flac {

using kx_proto::Err;

namespace {

constexpr std::size_t kReaderBuffer = 8192;
constexpr std::size_t kMaxRead = 65536;
constexpr std::size_t kHeaderWindow = 65536;
constexpr std::size_t kMaxFrameBytes = 131072;
constexpr std::size_t kFrameWindow = kMaxFrameBytes + 64;
// "Lumentaris" and a blank, then the version: files of every version of
// this engine are ours.
constexpr std::string_view kVendorPrefix = "Lumentaris ";

enum class Scan { Valid, Invalid, Torn };

// Checks a frame header field by field; Torn when the bytes end before the
// header does but everything present fits a header.
Scan scan_header(const std::uint8_t* b, std::size_t avail, std::uint32_t rate, std::uint16_t channels,
                 FrameHeader& out) {
    std::size_t pos = 0;
    auto need = [&](std::size_t n) { return pos + n <= avail; };
    if (!need(1)) return Scan::Torn;
    if (b[0] != 0xFF) return Scan::Invalid;
    if (!need(2)) return Scan::Torn;
    if (b[1] != 0xF8) return Scan::Invalid;
    if (!need(3)) return Scan::Torn;
    const unsigned bs_code = b[2] >> 4;
    const unsigned sr_code = b[2] & 0x0F;
    if (bs_code == 0) return Scan::Invalid;
    if (sr_code != 0 && (sr_code < 9 || sr_code > 14)) return Scan::Invalid;
    if (!need(4)) return Scan::Torn;
    if ((b[3] & 0x0F) != 0x0C) return Scan::Invalid;
    const unsigned assignment = b[3] >> 4;
    if (assignment <= 7) {
        if (assignment != channels - 1u) return Scan::Invalid;
    } else if (assignment <= 10) {
        if (channels != 2) return Scan::Invalid;
    } else {
        return Scan::Invalid;
    }
    pos = 4;
    if (!need(1)) return Scan::Torn;
    const std::uint8_t first = b[pos++];
    std::uint64_t number = 0;
    if (first < 0x80) {
        number = first;
    } else {
        const auto k = static_cast<unsigned>(std::countl_one(first));
        if (k == 1 || k >= 7) return Scan::Invalid;
        number = first & ((1u << (7 - k)) - 1u);
        for (unsigned i = 1; i < k; ++i) {
            if (!need(1)) return Scan::Torn;
            const std::uint8_t c = b[pos++];
            if ((c & 0xC0) != 0x80) return Scan::Invalid;
            number = number << 6 | (c & 0x3F);
        }
    }
    std::uint32_t block = 0;
    if (bs_code == 1) {
        block = 192;
    } else if (bs_code <= 5) {
        block = 576u << (bs_code - 2);
    } else if (bs_code == 6) {
        if (!need(1)) return Scan::Torn;
        block = b[pos++] + 1u;
    } else if (bs_code == 7) {
        if (!need(2)) return Scan::Torn;
        block = (std::uint32_t(b[pos]) << 8 | b[pos + 1]) + 1u;
        pos += 2;
    } else {
        block = 256u << (bs_code - 8);
    }
    if (block > kBlockFrames) return Scan::Invalid;
    std::uint32_t frame_rate = rate;
    switch (sr_code) {
        case 0: break;
        case 9: frame_rate = 44100; break;
        case 10: frame_rate = 48000; break;
        case 11: frame_rate = 96000; break;
        case 12:
            if (!need(1)) return Scan::Torn;
            frame_rate = b[pos++] * 1000u;
            break;
        case 13:
            if (!need(2)) return Scan::Torn;
            frame_rate = std::uint32_t(b[pos]) << 8 | b[pos + 1];
            pos += 2;
            break;
        default:
            if (!need(2)) return Scan::Torn;
            frame_rate = (std::uint32_t(b[pos]) << 8 | b[pos + 1]) * 10u;
            pos += 2;
            break;
    }
    if (frame_rate != rate) return Scan::Invalid;
    if (!need(1)) return Scan::Torn;
    if (crc8(std::span(b, pos)) != b[pos]) return Scan::Invalid;
    out = FrameHeader{true, pos + 1, number, block};
    return Scan::Valid;
}

// Reads a frame's bits MSB first and never past its end.
class BitReader {
public:
    BitReader(const std::uint8_t* p, std::size_t bytes) : p_(p), bits_(std::uint64_t(bytes) * 8) {}
    bool read(unsigned n, std::uint32_t& v) {
        if (pos_ + n > bits_) return false;
        v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos_) v = v << 1 | ((p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        return true;
    }
    bool skip(std::uint64_t n) {
        if (pos_ + n > bits_) return false;
        pos_ += n;
        return true;
    }
    // Zero bits up to a one; false when the frame ends first.
    bool unary(std::uint32_t& zeros) {
        zeros = 0;
        for (;;) {
            if (pos_ >= bits_) return false;
            const unsigned bit = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
            ++pos_;
            if (bit) return true;
            ++zeros;
        }
    }
    std::uint64_t pos() const { return pos_; }
    std::uint64_t size() const { return bits_; }

private:
    const std::uint8_t* p_;
    std::uint64_t bits_;
    std::uint64_t pos_ = 0;
};

// The frame's length in bytes, CRC-16 included, as its subframes give it
// when they end (with zero padding to the byte) within the first `avail`
// bytes and leave room for the CRC; 0 otherwise.
std::size_t subframes_length(const std::uint8_t* frame, std::size_t avail, const FrameHeader& h,
                             std::uint16_t channels) {
    if (avail < h.length + 2) return 0;
    BitReader r(frame + h.length, avail - h.length - 2);
    const unsigned assignment = frame[3] >> 4;
    const unsigned n = h.block_size;
    for (unsigned c = 0; c < channels; ++c) {
        unsigned bps = kBitsPerSample;
        if ((assignment == 8 && c == 1) || (assignment == 9 && c == 0) || (assignment == 10 && c == 1)) ++bps;
        std::uint32_t pad = 0, type = 0, flag = 0;
        if (!r.read(1, pad) || pad != 0 || !r.read(6, type) || !r.read(1, flag)) return 0;
        if (flag) {
            std::uint32_t k = 0;
            if (!r.unary(k) || k + 1 >= bps) return 0;
            bps -= k + 1;
        }
        unsigned order = 0;
        if (type == 0) {
            if (!r.skip(bps)) return 0;
            continue;
        }
        if (type == 1) {
            if (!r.skip(std::uint64_t(n) * bps)) return 0;
            continue;
        }
        if (type >= 8 && type <= 12) {
            order = type - 8;
            if (!r.skip(std::uint64_t(order) * bps)) return 0;
        } else if (type >= 32) {
            order = type - 31;
            std::uint32_t precision = 0, shift = 0;
            if (!r.skip(std::uint64_t(order) * bps) || !r.read(4, precision) || precision == 15 || !r.read(5, shift) ||
                !r.skip(std::uint64_t(order) * (precision + 1)))
                return 0;
        } else {
            return 0;
        }
        if (order > n) return 0;
        std::uint32_t method = 0, porder = 0;
        if (!r.read(2, method) || method > 1 || !r.read(4, porder)) return 0;
        const unsigned param_bits = method == 0 ? 4 : 5;
        const std::uint32_t escape = method == 0 ? 15 : 31;
        if ((n >> porder) << porder != n || (n >> porder) < order) return 0;
        for (unsigned part = 0; part < (1u << porder); ++part) {
            const unsigned count = (n >> porder) - (part == 0 ? order : 0);
            std::uint32_t k = 0;
            if (!r.read(param_bits, k)) return 0;
            if (k == escape) {
                std::uint32_t raw = 0;
                if (!r.read(5, raw) || !r.skip(std::uint64_t(count) * raw)) return 0;
                continue;
            }
            for (unsigned i = 0; i < count; ++i) {
                std::uint32_t q = 0;
                if (!r.unary(q) || !r.skip(k)) return 0;
            }
        }
    }
    // Only zero bits may pad the last byte.
    const std::uint64_t bytes = (r.pos() + 7) / 8;
    std::uint32_t pad = 0;
    if (!r.read(static_cast<unsigned>(bytes * 8 - r.pos()), pad) || pad != 0) return 0;
    return h.length + static_cast<std::size_t>(bytes) + 2;
}

// True when the subframes after the header fill the frame exactly up to its
// CRC-16: the check that tells a frame's real end from a zero CRC that
// happens inside its payload.
bool subframes_fill(const std::uint8_t* frame, std::size_t len, const FrameHeader& h, std::uint16_t channels) {
    return len >= h.length + 2 && subframes_length(frame, len, h, channels) == len;
}

std::uint32_t be(const std::uint8_t* b, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[i];
    return v;
}
std::uint32_t le32(const std::uint8_t* b) {
    return b[0] | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

kx_proto::Result<void, IoError> write_all_at(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Err(IoError::from_errno(errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return {};
}

// Where the file's data ends: after its last byte that is not zero, and
// not before `from`. A power loss can leave a file whose length reached
// the disk before its data did, so its last bytes read as zeros; those
// count as past the end of the file.
kx_proto::Result<std::uint64_t, IoError> data_end(int fd, std::uint64_t from) {
    struct ::stat st{};
    if (::fstat(fd, &st) != 0) return Err(IoError::from_errno(errno));
    std::uint64_t end = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::vector<std::uint8_t> chunk(kMaxRead);
    while (end > from) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - from));
        const std::uint64_t at = end - want;
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, chunk.data() + got, want - got, off_t(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Err(IoError::from_errno(errno));
            if (n == 0) break;  // the file is shorter than its status said
            got += static_cast<std::size_t>(n);
        }
        for (std::size_t i = got; i > 0; --i)
            if (chunk[i - 1] != 0) return at + i;
        end = at;
    }
    return end;
}

}  // namespace

Window::Window(int fd) : fd_(fd), buf_(kReaderBuffer) {}

kx_proto::Result<std::size_t, IoError> Window::read_some(std::uint8_t* dst, std::size_t n) {
    if (buf_pos_ == buf_len_) {
        // A large read bypasses the buffer, as a buffered reader does.
        std::uint8_t* target = n >= buf_.size() ? dst : buf_.data();
        const std::size_t ask = n >= buf_.size() ? n : buf_.size();
        ssize_t got;
        do got = ::read(fd_, target, ask);
        while (got < 0 && errno == EINTR);
        if (got < 0) return Err(IoError::from_errno(errno));
        if (target == dst) return static_cast<std::size_t>(got);
        buf_pos_ = 0;
        buf_len_ = static_cast<std::size_t>(got);
    }
    const std::size_t take = std::min(n, buf_len_ - buf_pos_);
    std::memcpy(dst, buf_.data() + buf_pos_, take);
    buf_pos_ += take;
    return take;
}

kx_proto::Result<void, IoError> Window::fill(std::size_t want) {
    if (start_ > 0 && start_ >= bytes_.size() / 2) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    while (size() < want && !eof_) {
        const std::size_t ask = std::min(kMaxRead, want - size());
        const std::size_t old = bytes_.size();
        bytes_.resize(old + ask);
        auto got = read_some(bytes_.data() + old, ask);
        if (!got) {
            bytes_.resize(old);
            return Err(std::move(got.error()));
        }
        bytes_.resize(old + *got);
        if (*got == 0) eof_ = true;
    }
    return {};
}

void Window::consume(std::size_t n) { start_ += std::min(n, size()); }

FrameHeader parse_header(const std::uint8_t* bytes, std::size_t available, std::uint32_t sample_rate,
                         std::uint16_t channels) {
    FrameHeader h;
    if (available < 6) return h;
    if (scan_header(bytes, available, sample_rate, channels, h) != Scan::Valid) return FrameHeader{};
    return h;
}

kx_proto::Result<bool, IoError> rewrite_stream_info(int fd, const StreamInfoBody& body) {
    std::uint8_t head[4] = {};
    ssize_t got;
    do got = ::pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return Err(IoError::from_errno(errno));
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return Err(IoError::from_errno(errno));
    if (got != 4 || std::memcmp(head, "fLaC", 4) != 0 || std::uint64_t(end) < kStreamInfoEnd) return false;
    if (auto w = write_all_at(fd, body.data(), body.size(), off_t(kStreamInfoOffset)); !w)
        return Err(std::move(w.error()));
    return true;
}

kx_proto::Result<RepairOutcome, IoError> repair(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return Err(IoError::from_errno(errno));
    Window w(fd);
    if (auto r = w.fill(kHeaderWindow); !r) return Err(std::move(r.error()));
    const std::uint8_t* b = w.data();
    const std::size_t have = w.size();
    if (have < kStreamInfoEnd || std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7F) != 0 || be(b + 5, 3) != kStreamInfoBytes)
        return RepairOutcome{NotOurs{}};
    StreamInfoBody old_body;
    std::memcpy(old_body.data(), b + 8, kStreamInfoBytes);
    const StreamInfo old = StreamInfo::parse(old_body);
    const unsigned bits = ((b[8 + 12] & 0x01u) << 4 | b[8 + 13] >> 4) + 1u;
    if (bits != kBitsPerSample || be(b + 8, 2) != kBlockFrames || be(b + 10, 2) != kBlockFrames)
        return RepairOutcome{NotOurs{}};

    // The metadata is exactly what we write, STREAMINFO and then the
    // VORBIS_COMMENT as the last block, and the comment must carry our vendor
    // string, or the file is someone else's (or damaged past what a crash
    // does, and decoders would refuse what we kept).
    std::size_t pos = 4;
    bool last = false;
    bool vendor_ours = false;
    while (!last) {
        if (pos + 4 > have) return RepairOutcome{NotOurs{}};
        last = (b[pos] & 0x80) != 0;
        const unsigned type = b[pos] & 0x7F;
        if (pos == 4 ? (type != 0 || last) : (type != 4 || !last)) return RepairOutcome{NotOurs{}};
        const std::size_t len = be(b + pos + 1, 3);
        if (pos + 4 + len > have) return RepairOutcome{NotOurs{}};
        if (type == 4) {
            // Our header is written once and whole: a comment block whose
            // lengths do not add up is damage we must not keep in a file the
            // decoders would then refuse, so such a file is left alone.
            const std::uint8_t* block = b + pos + 4;
            std::size_t at = 0;
            const auto field = [&](std::size_t& size) {
                if (len - at < 4) return false;
                size = le32(block + at);
                at += 4;
                return size <= len - at;
            };
            std::size_t vlen = 0;
            std::size_t count = 0;
            bool whole = field(vlen);
            const std::size_t vendor_at = at;
            if (whole) at += vlen;
            whole = whole && field(count) && count <= len;
            for (std::size_t i = 0; whole && i < count; ++i) {
                std::size_t clen = 0;
                whole = field(clen);
                if (whole) at += clen;
            }
            if (whole && at == len) {
                const std::string_view vendor(reinterpret_cast<const char*>(block + vendor_at), vlen);
                vendor_ours = vendor.substr(0, kVendorPrefix.size()) == kVendorPrefix;
            }
        }
        pos += 4 + len;
    }
    if (!vendor_ours) return RepairOutcome{NotOurs{}};

    Repaired out;
    out.audio_start = pos;
    out.channels = old.channels;
    out.sample_rate = old.sample_rate;
    w.consume(pos);
    std::uint64_t kept_end = pos;
    std::uint64_t expected = 0;
    const auto data = data_end(fd, pos);
    if (!data) return Err(data.error());

    for (;;) {
        if (auto r = w.fill(kFrameWindow); !r) return Err(std::move(r.error()));
        const std::uint8_t* f = w.data();
        const std::size_t size = w.size();
        const FrameHeader h = parse_header(f, size, old.sample_rate, old.channels);
        if (!h.valid || h.number != expected) break;

        // The frame ends where its CRC-16 comes to zero and what follows is
        // the end of the file (zero bytes up to it included), another frame
        // header (whatever its number: the next turn checks it), or a header
        // torn off by the end of the file. A zero CRC inside the payload is
        // rarely followed by any of these, but a cut file can end anywhere
        // and damaged bytes can look like a header, so every end also needs
        // the subframes to fill the frame exactly: a frame cut short would
        // be kept and refused by every decoder.
        const std::size_t limit = std::min(size, kMaxFrameBytes);
        std::uint16_t crc = crc16(std::span(f, h.length));
        std::size_t end = 0;
        for (std::size_t p = h.length; p < limit;) {
            crc = crc16(std::span(f + p, 1), crc);
            ++p;
            if (crc != 0 || p < h.length + 3) continue;
            const std::uint64_t at = kept_end + p;
            if (at >= *data) {
                // Only zero bytes follow, which keep the CRC at zero: of all
                // the ends from here on, the one the subframes fill is it.
                const std::size_t whole = subframes_length(f, limit, h, old.channels);
                if (whole >= p) end = whole;
                break;
            }
            const auto avail = static_cast<std::size_t>(std::min<std::uint64_t>(size - p, *data - at));
            FrameHeader next;
            const Scan s = scan_header(f + p, avail, old.sample_rate, old.channels, next);
            const bool torn_at_end = s == Scan::Torn && at + avail == *data;
            if ((s == Scan::Valid || torn_at_end) && subframes_fill(f, p, h, old.channels)) {
                end = p;
                break;
            }
        }
        if (end == 0) break;

        const auto bytes = static_cast<std::uint32_t>(end);
        out.min_frame_bytes = expected == 0 ? bytes : std::min(out.min_frame_bytes, bytes);
        out.max_frame_bytes = std::max(out.max_frame_bytes, bytes);
        out.samples += h.block_size;
        w.consume(end);
        kept_end += end;
        ++expected;
        if (h.block_size < kBlockFrames) break;
    }

    const off_t length = ::lseek(fd, 0, SEEK_END);
    if (length < 0) return Err(IoError::from_errno(errno));
    const bool cut = kept_end < std::uint64_t(length);
    if (cut && ::ftruncate(fd, off_t(kept_end)) != 0) return Err(IoError::from_errno(errno));
    out.file_length = kept_end;

    StreamInfo info;
    info.sample_rate = old.sample_rate;
    info.channels = old.channels;
    info.min_frame_bytes = out.min_frame_bytes;
    info.max_frame_bytes = out.max_frame_bytes;
    info.total_samples = out.samples;
    // A take that was finalised before the crash (its journal not yet
    // removed) keeps the digest it was given, and so every byte. Only when
    // nothing else needs mending: a header whose sizes or totals are wrong
    // is damaged, and its digest can no longer be trusted.
    info.md5 = old.md5;
    StreamInfoBody body = info.body();
    if (cut || body != old_body) {
        info.md5 = {};
        body = info.body();
    }
    if (auto r = write_all_at(fd, body.data(), body.size(), off_t(kStreamInfoOffset)); !r)
        return Err(std::move(r.error()));
    return RepairOutcome{out};
}

}  // namespace kx_recorder::flac
