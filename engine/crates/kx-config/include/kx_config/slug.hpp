#pragma once
// File-name stems of profiles. A slug is 1 to 64 characters from a-z, 0-9,
// "_" and "-", never starting or ending with "-" and never holding "--";
// names that give the same slug are told apart by numbered variants
// ("podcast-2" ... "podcast-999").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx_config::slug {

inline constexpr std::size_t kMaxSlugChars = 64;

// The slug of a profile name: lower-cased with the full Unicode mapping,
// every run of other characters turned into one "-", cut to 64 characters,
// "profile" when nothing is left, and "-p" after a reserved device name
// ("con", "prn", "aux", "nul", "com1".."com9", "lpt1".."lpt9"). Never fails.
std::string slug(std::string_view name);

// The numbered variant: the slug cut so that "-<n>" fits in 64 characters,
// without a "-" left at the cut, followed by "-<n>".
std::string with_suffix(std::string_view slug, std::uint32_t n);

}  // namespace kx_config::slug
