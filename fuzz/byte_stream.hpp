// The fuzz input as the stream the wire reader pulls whole frames from; a
// read past its end fails as an end of file would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kx_proto/pipe/wire.hpp"

namespace kx_fuzz {

struct ByteStream {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;

    kx_proto::Result<void, kx_proto::pipe::wire::IoError> read_exact(std::span<std::uint8_t> buf) {
        if (data.size() - pos < buf.size()) {
            pos = data.size();
            return kx_proto::Err(kx_proto::pipe::wire::IoError::unexpected_eof());
        }
        if (!buf.empty()) std::memcpy(buf.data(), data.data() + pos, buf.size());
        pos += buf.size();
        return {};
    }
};

}  // namespace kx_fuzz
