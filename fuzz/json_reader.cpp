// Any byte string must either parse or fail with a positioned error; what
// parses must write out and read back to a strictly equal tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/patch/json_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kx_proto::json;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = parse(text, {DuplicateKeys::Refuse});
    if (!v) {
        if (v.error().line == 0) std::abort();
        return 0;
    }
    auto again = parse(to_compact(*v));
    if (!again || !strict_equal(*v, *again)) std::abort();
    auto pretty = parse(to_pretty(*v));
    if (!pretty) std::abort();
    (void)kx_proto::patch::read_ops(*v);
    kx_proto::patch::OpList ops;
    kx_proto::patch::diff(*v, *again, "", ops);
    if (!ops.empty()) std::abort();
    return 0;
}
