/*
 * Tests the frame encoder and the reader that finishes a frame once its first byte is known. A
 * frame is a four-byte little-endian length, which counts the kind byte and the payload, followed
 * by the kind byte and then the payload. Lengths outside 1..=1048576 and kinds missing from the
 * allowed list are refused. read_rest gets the first length byte separately and reads the rest
 * with read_exact. MemStream records how far it got, so each test can check where reading stopped
 * before a refusal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kx_proto/frame.hpp"
#include "kx_proto/pipe/wire.hpp"

using kx_proto::frame::FrameError;
using kx_proto::pipe::wire::IoError;
using kx_proto::pipe::wire::IoErrorKind;

namespace {

// An in-memory stream that counts what was consumed.
struct MemStream {
    // pos counts the bytes read_exact has consumed and never exceeds bytes.size(), so the
    // subtraction below cannot wrap.
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;

    kx_proto::Result<void, IoError> read_exact(std::span<std::uint8_t> buf) {
        // A request longer than what remains consumes everything left and fails as unexpected end
        // of file, without copying any partial data.
        if (bytes.size() - pos < buf.size()) {
            pos = bytes.size();
            return kx_proto::Err(IoError::unexpected_eof());
        }
        // memcpy is skipped for an empty buffer, whose data() may be null.
        if (!buf.empty()) std::memcpy(buf.data(), bytes.data() + pos, buf.size());
        pos += buf.size();
        return {};
    }
};

// The bytes after the first one of a frame with the given length field.
MemStream rest_of(std::uint32_t length, std::uint8_t kind, std::size_t payload_bytes) {
    MemStream s;
    // Holds the three upper length bytes, low to high, then the kind byte and payload_bytes filler
    // bytes of 0xAB. The caller hands the lowest length byte to read_rest itself.
    s.bytes = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 24), kind};
    s.bytes.resize(s.bytes.size() + payload_bytes, 0xAB);
    return s;
}

// The kinds read_rest may accept in these tests: only kind 1.
constexpr std::uint8_t kJsonOnly[] = {1};

}  // namespace

// A zero-byte payload still gives length 1 for the kind byte, so the frame is 01 00 00 00 followed
// by kind 01.
TEST(Frame, EmptyPayloadIsFiveBytes) {
    auto f = kx_proto::frame::frame(1, std::string_view{});
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x00, 0x01}));
}

// 1048575 payload bytes plus the kind byte give length 1048576 = 0x100000, written little-endian
// as 00 00 10 00, for 1048580 bytes in all. One more payload byte is over the limit, and the error
// reports the payload size rather than the length.
TEST(Frame, LengthCountsKindAndPayloadUpToTheLimit) {
    std::string payload(1048575, 'x');
    auto f = kx_proto::frame::frame(2, payload);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 1048580u);
    EXPECT_EQ((std::vector<std::uint8_t>(f->begin(), f->begin() + 5)),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x10, 0x00, 0x02}));
    EXPECT_EQ(f->back(), 'x');

    payload.push_back('x');
    auto big = kx_proto::frame::frame(1, payload);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), FrameError::too_large(1048576));
    EXPECT_EQ(big.error().text(), "payload of 1048576 bytes exceeds the frame limit");
    EXPECT_EQ(big.error().debug(), "TooLarge(1048576)");
}

// text() shows kinds as two lower-case hex digits, while debug() shows them in decimal. An IoError
// wrapping a FrameError shows the frame error's text.
TEST(Frame, ErrorTexts) {
    EXPECT_EQ(FrameError::bad_length(0).text(), "frame length 0 outside 1..=1048576");
    EXPECT_EQ(FrameError::bad_length(0).debug(), "BadLength(0)");
    EXPECT_EQ(FrameError::bad_kind(2).text(), "frame kind 0x02 not allowed");
    EXPECT_EQ(FrameError::bad_kind(0xff).text(), "frame kind 0xff not allowed");
    EXPECT_EQ(FrameError::bad_kind(0xff).debug(), "BadKind(255)");
    EXPECT_EQ(IoError::bad_frame(FrameError::bad_kind(2)).text(), "frame kind 0x02 not allowed");
}

// Passing cases get exactly length - 1 payload bytes and must read all of them. Failing cases get
// none, and read_rest must stop after the three remaining length bytes.
TEST(ReadRest, LengthFieldBounds) {
    struct Case {
        std::uint32_t length;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {1048576, true}, {1048577, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto s = rest_of(c.length, 1, c.ok ? c.length - 1 : 0);
        // The cast hands read_rest the low byte of the length, which rest_of leaves out of the
        // stream.
        auto r = kx_proto::pipe::wire::read_rest(s, static_cast<std::uint8_t>(c.length), kJsonOnly);
        if (c.ok) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->kind, 1);
            EXPECT_EQ(r->payload.size(), c.length - 1);
            EXPECT_EQ(s.pos, s.bytes.size());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(r.error().frame, FrameError::bad_length(c.length));
            EXPECT_EQ(s.pos, 3u) << "nothing is read after the length";
        }
    }
}

// Length 0 with kind 0xff reports the bad length, so the length is judged before the kind byte is
// looked at.
TEST(ReadRest, LengthIsCheckedBeforeKind) {
    auto s = rest_of(0, 0xff, 0);
    auto r = kx_proto::pipe::wire::read_rest(s, 0, kJsonOnly);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().frame, FrameError::bad_length(0));
}

// A refused kind stops reading right after the kind byte, at position 4, leaving the ten payload
// bytes unread.
TEST(ReadRest, RefusedKindLeavesThePayloadUnread) {
    for (std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{0xff}}) {
        auto s = rest_of(11, kind, 10);
        auto r = kx_proto::pipe::wire::read_rest(s, 11, kJsonOnly);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(r.error().frame, FrameError::bad_kind(kind));
        EXPECT_EQ(s.pos, 4u);
    }
}

TEST(ReadRest, RoundTripsWhatFrameBuilt) {
    auto f = kx_proto::frame::frame(1, std::string_view(R"({"id":1,"method":"ping"})"));
    ASSERT_TRUE(f);
    // The stream gets every byte after the first, and the first is passed to read_rest as its own
    // argument.
    MemStream s{std::vector<std::uint8_t>(f->begin() + 1, f->end())};
    auto r = kx_proto::pipe::wire::read_rest(s, (*f)[0], kJsonOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), R"({"id":1,"method":"ping"})");
}

TEST(ReadRest, EndOfStreamAnywhereIsUnexpectedEof) {
    auto f = kx_proto::frame::frame(1, std::string_view("abc"));
    ASSERT_TRUE(f);
    // Cut after the first byte, inside the length, after it, inside the payload.
    for (std::size_t keep = 1; keep < f->size(); ++keep) {
        SCOPED_TRACE(keep);
        // keep runs from 1 to size - 1, so the stream holds keep - 1 bytes: from none at all up to
        // all but the last payload byte. Every cut must fail with kind UnexpectedEof.
        MemStream s{std::vector<std::uint8_t>(f->begin() + 1, f->begin() + static_cast<std::ptrdiff_t>(keep))};
        auto r = kx_proto::pipe::wire::read_rest(s, (*f)[0], kJsonOnly);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(r.error().text(), "unexpected end of file");
    }
}
