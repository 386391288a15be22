#pragma once
// Fixed names of the product as the engine shows them to the system.
#include <string>
#include <string_view>

namespace kx_proto::consts {

// The product name that endpoint device names carry in parentheses.
inline constexpr std::string_view product_name = "Lumentaris";

// The device name of a virtual endpoint or cable: "Input 1 (Lumentaris)".
std::string virtual_endpoint_name(std::string_view label);

}  // namespace kx_proto::consts
