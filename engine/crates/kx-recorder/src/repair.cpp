#include "kx_recorder/repair.hpp"

namespace kx_recorder::flac {

Window::Window(int fd) : fd_(fd), buf_(8192) {}

kx_proto::Result<void, IoError> Window::fill(std::size_t) { return {}; }
void Window::consume(std::size_t n) { start_ += n; }

FrameHeader parse_header(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) { return {}; }

kx_proto::Result<RepairOutcome, IoError> repair(int) { return RepairOutcome{NotOurs{}}; }

}  // namespace kx_recorder::flac
