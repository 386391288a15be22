#pragma once
// Repair of a take file that a crash cut off: keep the longest run of intact
// frames from the start, cut the rest, rewrite STREAMINFO. Only files laid
// out as this engine writes them are touched. Used by the take recovery on
// its own thread.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "kx_proto/result.hpp"
#include "kx_recorder/fd.hpp"
#include "kx_recorder/flac.hpp"

namespace kx_recorder::flac {

// A growing window over a file read front to back through an 8192-byte
// buffer. Not shared between threads.
class Window {
public:
    explicit Window(int fd);

    // Reads until the window holds at least `want` bytes or the file ends;
    // each read asks for at most 65,536 bytes.
    kx_proto::Result<void, IoError> fill(std::size_t want);
    // Drops `n` bytes (at most size()) from the front.
    void consume(std::size_t n);

    const std::uint8_t* data() const { return bytes_.data() + start_; }
    std::size_t size() const { return bytes_.size() - start_; }
    bool at_eof() const { return eof_; }

private:
    kx_proto::Result<std::size_t, IoError> read_some(std::uint8_t* dst, std::size_t n);

    int fd_;
    std::vector<std::uint8_t> buf_;  // the 8192-byte reader buffer
    std::size_t buf_pos_ = 0;
    std::size_t buf_len_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

// One checked frame header; `valid` false means "not a header".
struct FrameHeader {
    bool valid = false;
    std::size_t length = 0;   // bytes, CRC-8 included
    std::uint64_t number = 0; // frame number
    std::uint32_t block_size = 0;
};

// Checks the header at `bytes` (of which `available` are readable) against
// a 24-bit stream of `sample_rate` and `channels` with blocks of at most 4096.
FrameHeader parse_header(const std::uint8_t* bytes, std::size_t available, std::uint32_t sample_rate,
                         std::uint16_t channels);

// What was kept.
struct Repaired {
    std::uint64_t samples = 0;          // per channel
    std::uint32_t min_frame_bytes = 0;  // 0 when no frame was kept
    std::uint32_t max_frame_bytes = 0;
    std::uint64_t audio_start = 0;      // byte offset of frame 0
    std::uint64_t file_length = 0;      // after the repair
    std::uint16_t channels = 0;         // from the old STREAMINFO
    std::uint32_t sample_rate = 0;
};

// Not a take file of this engine (wrong signature, layout, bit depth or
// vendor string); the file was not changed.
struct NotOurs {};

using RepairOutcome = std::variant<NotOurs, Repaired>;

// Writes a STREAMINFO body at byte offset 8 of a take file, but only when the
// file already starts with its header ("fLaC" and the whole STREAMINFO
// block): a file whose header was never written stays as it is rather than
// becoming 42 bytes of zeros and STREAMINFO. Returns whether it wrote.
kx_proto::Result<bool, IoError> rewrite_stream_info(int fd, const StreamInfoBody& body);

// `fd` is open for reading and writing. On `Repaired` the file has been cut
// after the last intact frame and STREAMINFO rewritten (MD5 zero, unless the
// file was already complete and finalised: then its digest stays); the
// caller flushes it to disk. An I/O error may leave the file cut already.
kx_proto::Result<RepairOutcome, IoError> repair(int fd);

}  // namespace kx_recorder::flac
