#include "kx_recorder/flac_frame.hpp"

#include <algorithm>

#include "bitwriter.hpp"

namespace kx_recorder::flac {

FrameSettings FrameSettings::main() { return FrameSettings{}; }

FrameSettings FrameSettings::fallback() {
    FrameSettings s;
    s.fixed = false;
    return s;
}

struct FrameEncoder::Impl {
    StreamDesc stream;
    FrameSettings settings;
};

FrameEncoder::FrameEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameEncoder::FrameEncoder(FrameEncoder&&) noexcept = default;
FrameEncoder& FrameEncoder::operator=(FrameEncoder&&) noexcept = default;
FrameEncoder::~FrameEncoder() = default;

const StreamDesc& FrameEncoder::stream() const { return impl_->stream; }
const FrameSettings& FrameEncoder::settings() const { return impl_->settings; }

kx_proto::Result<FrameEncoder, std::string> FrameEncoder::create(const StreamDesc& stream,
                                                                 const FrameSettings& settings) {
    auto impl = std::make_unique<Impl>();
    impl->stream = stream;
    impl->settings = settings;
    return FrameEncoder(std::move(impl));
}

kx_proto::Result<void, std::string> FrameEncoder::encode(std::span<const std::int32_t> interleaved,
                                                         std::uint64_t number, std::vector<std::uint8_t>& out) {
    (void)interleaved;
    (void)number;
    out.clear();
    return kx_proto::Err(std::string("not built yet"));
}

}  // namespace kx_recorder::flac
