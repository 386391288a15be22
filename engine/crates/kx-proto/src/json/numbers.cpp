/*
 * Formats floating point numbers as text for JSON output, error messages and debug output.
 * shortest splits a finite, non-zero value into the shortest round-trip digit string and a decimal
 * point position. The layout functions then place the point, pad zeros or write an exponent from
 * that form. Zeros are handled separately so their sign is kept, and narrow_f32 converts a double
 * to float, overflowing to infinity as round-to-nearest would.
 */
#include "kx_proto/json/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kx_proto::json {
namespace {

// Shortest round-trip digits of a finite, non-zero value: `digits` without
// sign or point, and `point` such that value = 0.d1d2... x 10^point.
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

template <class F>
Decimal shortest(F v) {
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to v: 1234.5 comes out
    // as '1.2345e+03', giving digits '12345' and point 3 + 1 = 4.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    Decimal d;
    if (!s.empty() && s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
    for (char c : mant)
        if (c != '.') d.digits.push_back(c);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.point = exp10 + 1;
    return d;
}

// The value-tree layout: plain decimal for 1e-5 <= |x| < 1e16, otherwise
// d.ddde<exp>; whole values get ".0".
void append_layout(std::string& out, const Decimal& d) {
    if (d.negative) out.push_back('-');
    const int len = static_cast<int>(d.digits.size());
    const int kk = d.point;
    // Digits '3' with point 2 take the first branch and write '30.0'; '12345' with point 4 writes
    // '1234.5'; '5' with point -3 writes '0.0005'; '15' with point 17 falls through to '1.5e16'.
    if (kk >= len && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out.push_back(d.digits[0]);
        if (len > 1) {
            out.push_back('.');
            out.append(d.digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

// Plain decimal without exponent; whole values without a point.
void append_plain(std::string& out, const Decimal& d) {
    // Never writes an exponent, so very large or very small values are written out in full with
    // padding zeros.
    if (d.negative) out.push_back('-');
    const int len = static_cast<int>(d.digits.size());
    const int kk = d.point;
    if (kk >= len) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
    } else if (kk > 0) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    }
}

template <class F>
void append_zero(std::string& out, F v, bool keep_fraction) {
    // signbit keeps negative zero as '-0.0' or '-0'.
    if (std::signbit(v)) out.push_back('-');
    out += keep_fraction ? "0.0" : "0";
}

template <class F>
std::string debug_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    if (v == 0) {
        append_zero(out, v, true);
        return out;
    }
    F a = std::fabs(v);
    Decimal d = shortest(v);
    // Plain between 1e-4 and 1e16, with '.0' added to whole values, and exponent form otherwise:
    // 1e-5 writes '1e-5' here, where append_f64 would write '0.00001'.
    if (a >= F(1e-4) && a < F(1e16)) {
        append_plain(out, d);
        if (d.point >= static_cast<int>(d.digits.size())) out += ".0";
    } else {
        if (d.negative) out.push_back('-');
        out.push_back(d.digits[0]);
        if (d.digits.size() > 1) {
            out.push_back('.');
            out.append(d.digits, 1);
        }
        out.push_back('e');
        out += std::to_string(d.point - 1);
    }
    return out;
}

}  // namespace

void append_f64(std::string& out, double v) {
    if (v == 0) return append_zero(out, v, true);
    append_layout(out, shortest(v));
}

void append_f32(std::string& out, float v) {
    if (v == 0) return append_zero(out, v, true);
    append_layout(out, shortest(v));
}

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

// Whole values get no '.0', and zero is written as '0' or '-0', so 2.0f reads as '2' in a message.
std::string message_number(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    if (v == 0) {
        append_zero(out, v, false);
        return out;
    }
    append_plain(out, shortest(v));
    return out;
}

std::string debug_number(float v) { return debug_text(v); }
std::string debug_number(double v) { return debug_text(v); }

float narrow_f32(double v) {
    constexpr float fmax = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    // Round to nearest: up to half an f32 ulp (2^103) beyond the largest
    // finite f32 still rounds to it; anything further is an infinity.
    const double limit = static_cast<double>(fmax) + std::ldexp(1.0, 103);
    // A value exactly at the limit is a tie and becomes infinity; values between fmax and the
    // limit return fmax itself.
    if (v >= limit) return inf;
    if (v <= -limit) return -inf;
    if (v > fmax) return fmax;
    if (v < -fmax) return -fmax;
    return static_cast<float>(v);
}

}  // namespace kx_proto::json
