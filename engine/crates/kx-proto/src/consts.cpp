/*
 * Builds an endpoint display name as the label followed by the product name in parentheses, e.g.
 * "Mic (" + product_name + ")".
 */
#include "kx_proto/consts.hpp"

namespace kx_proto::consts {

std::string virtual_endpoint_name(std::string_view label) {
    std::string name;
    name.reserve(label.size() + product_name.size() + 3);
    name.append(label);
    name.append(" (");
    name.append(product_name);
    name.push_back(')');
    return name;
}

}  // namespace kx_proto::consts
