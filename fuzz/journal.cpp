// The recorder journal as a crash or another program may leave it: reading
// never crashes, every refusal says why, and an accepted journal is written
// back to text that reads to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kx_recorder/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kx_recorder::journal::Journal;
    auto first = Journal::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) {
        if (first.error().empty()) std::abort();
        return 0;
    }
    if (auto checked = first->check(); !checked && checked.error().empty()) std::abort();
    auto again = Journal::parse(first->to_text());
    if (!again || !(*again == *first)) std::abort();
    return 0;
}
