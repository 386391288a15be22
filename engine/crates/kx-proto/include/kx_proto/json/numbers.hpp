#pragma once
// Number texts. Four forms are in use:
//  - value-tree text (`append_f64`): shortest text that reads back to the same
//    double; whole values keep ".0"; exponent form outside 1e-5 <= |x| < 1e16
//    ("1e16", "1.5e-7");
//  - file text (`append_f32`): the same layout with the shortest digits that
//    read back to the same f32 (0.7 rather than 0.699999988079071);
//  - message text (`message_number`): shortest f32 digits, never an exponent,
//    no trailing ".0": "12", "-0", "0.0000001", "NaN", "inf", "-inf";
//  - debug text (`debug_number`): like message text but whole values keep
//    ".0" and an exponent is used outside 1e-4 <= |x| < 1e16.
#include <string>

namespace kx_proto::json {

void append_f64(std::string& out, double v);  // finite values only
void append_f32(std::string& out, float v);   // finite values only
std::string format_f64(double v);
std::string message_number(float v);
std::string debug_number(float v);
std::string debug_number(double v);

// Float to integer without undefined behaviour: NaN gives 0, values beyond
// the target's range give its nearest bound; the fraction is cut toward zero.
template <class Int>
Int saturate_cast(double v);

// A double beyond the f32 range becomes the infinity of its sign (never
// undefined behaviour); anything else rounds to the nearest f32.
float narrow_f32(double v);

}  // namespace kx_proto::json

#include <cmath>
#include <limits>

namespace kx_proto::json {
template <class Int>
Int saturate_cast(double v) {
    using L = std::numeric_limits<Int>;
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(L::min())) return L::min();
    // max() may not be representable; compare against 2^digits instead.
    if (v >= std::ldexp(1.0, L::digits)) return L::max();
    return static_cast<Int>(v);
}
}  // namespace kx_proto::json
