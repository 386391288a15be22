// Any byte stream must either yield one frame that rebuilds to exactly the
// bytes consumed, or fail; the payload buffer never exceeds the frame limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "byte_stream.hpp"
#include "kx_proto/frame.hpp"
#include "kx_proto/pipe/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kx_proto;
    if (size < 2) return 0;
    // The first byte chooses the allowed kinds; the rest is the stream.
    const std::uint8_t json_only[] = {frame::KIND_JSON};
    const std::uint8_t both[] = {frame::KIND_JSON, frame::KIND_METER};
    auto allowed = data[0] & 1 ? std::span<const std::uint8_t>(both) : std::span<const std::uint8_t>(json_only);
    kx_fuzz::ByteStream s{std::span(data + 2, size - 2)};
    auto r = pipe::wire::read_rest(s, data[1], allowed);
    if (!r) {
        if (r.error().kind == pipe::wire::IoErrorKind::InvalidData && !r.error().frame) std::abort();
        if (r.error().text().empty()) std::abort();
        return 0;
    }
    if (r->payload.size() > frame::MAX_PAYLOAD) std::abort();
    auto again = frame::frame(r->kind, r->payload);
    if (!again || again->size() != s.pos + 1 || (*again)[0] != data[1] ||
        std::memcmp(again->data() + 1, data + 2, s.pos) != 0)
        std::abort();
    return 0;
}
