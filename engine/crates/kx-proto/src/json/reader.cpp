/*
 * Parses JSON text into a Value with a single-pass recursive descent parser that tracks one byte
 * offset into the input and stops at the first error. parse() builds a Parser and calls run(),
 * which lets parse_value dispatch on the first byte to the literal, string, number, array and
 * object readers; arrays and objects call back into parse_value for their elements. Each reader
 * returns false after recording its error through set_error, run hands that recorded ParseError
 * back, and error_at turns a byte offset into a line and column. Options cap the nesting depth and
 * choose whether a repeated object key is refused or overwrites the earlier value.
 */
#include "kx_proto/json/reader.hpp"

#include "kx_proto/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace kx_proto::json {

std::string ParseError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Holds the input as a string_view, so the text passed to parse() must outlive the Parser; parse()
// uses it only for one run() call.
class Parser {
public:
    Parser(std::string_view text, ParseOptions options) : s_(text), opt_(options) {}

    // Whitespace is allowed before and after the single top-level value, but any other byte after
    // it fails at that byte's offset, so "1 2" reports trailing characters at the 2. Errors raised
    // in the recursive readers are stored in err_ and moved out here.
    Result<Value, ParseError> run() {
        skip_ws();
        if (at_end()) return fail_eof("EOF while parsing a value");
        Value v;
        if (!parse_value(v)) return Err(std::move(err_));
        skip_ws();
        if (!at_end()) return fail_at(pos_, "trailing characters");
        return v;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    // Callers check at_end() first, because peek() does no bounds check. The unsigned result lets
    // comparisons such as c < 0x20 treat bytes above 0x7F as large values rather than negatives.
    unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

    // Only the four JSON whitespace bytes are skipped; a form feed stops the scan and later fails
    // as an unexpected byte.
    void skip_ws() {
        while (!at_end()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // The index is a byte offset; EOF errors pass s_.size() so the position points just past the
    // last byte.
    ParseError make(std::size_t index, std::string message) const { return error_at(s_, index, std::move(message)); }

    Err<ParseError> fail_at(std::size_t index, std::string message) {
        return Err(make(index, std::move(message)));
    }
    Err<ParseError> fail_eof(std::string message) { return Err(make(s_.size(), std::move(message))); }

    // Returns false so readers can write "return set_error(...)"; every caller returns as soon as
    // a reader fails, so only one error is ever recorded per failure path.
    bool set_error(std::size_t index, std::string message) {
        err_ = make(index, std::move(message));
        return false;
    }
    bool set_eof(std::string message) { return set_error(s_.size(), std::move(message)); }

    // Dispatch uses only the first byte: "nul" fails inside parse_ident, and "+1" or ".5" fail as
    // "expected value" since only '-' and digits start a number.
    bool parse_value(Value& out) {
        if (at_end()) return set_eof("EOF while parsing a value");
        switch (peek()) {
            case 'n': return parse_ident("null", out, Value(nullptr));
            case 't': return parse_ident("true", out, Value(true));
            case 'f': return parse_ident("false", out, Value(false));
            case '"': {
                std::string str;
                if (!parse_string(str)) return false;
                out = Value(std::move(str));
                return true;
            }
            case '[': return parse_array(out);
            case '{': return parse_object(out);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
                return set_error(pos_, "expected value");
        }
    }

    // Compares the word byte by byte, so "trux" fails at the x and "tr" at end of input reports
    // EOF; bytes after the word are not checked here, leaving "truex" to fail in the caller with a
    // separator or trailing-characters error.
    bool parse_ident(std::string_view word, Value& out, Value v) {
        for (char c : word) {
            if (at_end()) return set_eof("EOF while parsing a value");
            if (s_[pos_] != c) return set_error(pos_, "expected ident");
            ++pos_;
        }
        out = std::move(v);
        return true;
    }

    // Counts open containers: with max_depth 2, "[[1]]" passes and "[[[1]]]" fails at the third
    // '['. Only successful returns decrement depth_, which is enough because a failure aborts the
    // whole parse.
    bool enter() {
        if (++depth_ > opt_.max_depth) return set_error(pos_, "recursion limit exceeded");
        return true;
    }

    // Builds the array in place inside out, so elements are moved straight into the stored vector.
    // After each comma a closing bracket is rejected, so "[1,]" reports a trailing comma at the
    // ']', while "[,1]" fails in parse_value as expected value.
    bool parse_array(Value& out) {
        if (!enter()) return false;
        ++pos_;  // '['
        out = Value::array();
        auto& arr = out.get_ref<Array&>();
        skip_ws();
        if (at_end()) return set_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            --depth_;
            return true;
        }
        for (;;) {
            Value elem;
            if (!parse_value(elem)) return false;
            arr.push_back(std::move(elem));
            skip_ws();
            if (at_end()) return set_eof("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                break;
            }
            if (peek() != ',') return set_error(pos_, "expected `,` or `]`");
            ++pos_;
            skip_ws();
            if (at_end()) return set_eof("EOF while parsing a value");
            if (peek() == ']') return set_error(pos_, "trailing comma");
        }
        --depth_;
        return true;
    }

    // Follows the same loop as parse_array with a "key: value" pair per step. A '}' met where a
    // key should be can only follow a comma, since the empty case already returned, so it is
    // reported as a trailing comma.
    bool parse_object(Value& out) {
        if (!enter()) return false;
        ++pos_;  // '{'
        out = Value::object();
        auto& obj = out.get_ref<Object&>();
        skip_ws();
        if (at_end()) return set_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            --depth_;
            return true;
        }
        for (;;) {
            if (at_end()) return set_eof("EOF while parsing an object");
            if (peek() != '"') return set_error(pos_, peek() == '}' ? "trailing comma" : "key must be a string");
            // Kept so a duplicate-key error points at the opening quote of the repeated key rather
            // than after its value.
            std::size_t key_pos = pos_;
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (at_end()) return set_eof("EOF while parsing an object");
            if (peek() != ':') return set_error(pos_, "expected `:`");
            ++pos_;
            skip_ws();
            Value v;
            if (!parse_value(v)) return false;
            // The value is parsed before the duplicate check, so an error inside the value is
            // reported first; when duplicates are allowed the later value replaces the earlier
            // one, as in {"a":1,"a":2} giving a = 2.
            auto it = obj.find(key);
            if (it != obj.end()) {
                if (opt_.duplicates == DuplicateKeys::Refuse)
                    return set_error(key_pos, "duplicate field `" + key + "`");
                it->second = std::move(v);
            } else {
                obj.emplace(std::move(key), std::move(v));
            }
            skip_ws();
            if (at_end()) return set_eof("EOF while parsing an object");
            if (peek() == '}') {
                ++pos_;
                break;
            }
            if (peek() != ',') return set_error(pos_, "expected `,` or `}`");
            ++pos_;
            skip_ws();
        }
        --depth_;
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads the four hex digits of a \u escape (after "\u").
    bool read_hex4(std::uint32_t& v) {
        // Accumulates the digits most significant first: "00e9" gives ((0*16+0)*16+14)*16+9 =
        // 0xE9. Either letter case is accepted.
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return set_eof("EOF while parsing a string");
            int d = hex_digit(s_[pos_]);
            if (d < 0) return set_error(pos_, "invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
        }
        return true;
    }

    // Length of a well-formed UTF-8 sequence starting at pos_, or 0.
    std::size_t utf8_len() const {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
        auto cont = [&](std::size_t i) { return pos_ + i < s_.size() && (b(i) & 0xC0) == 0x80; };
        // Reached only from parse_string, with pos_ before the end and the byte at pos_ at least
        // 0x80. Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF return 0 outright, covering stray
        // continuation bytes and overlong two-byte forms; the second-byte checks narrow E0, ED, F0
        // and F4, so E0 80 80 and ED A0 80 both yield 0.
        unsigned char c = b(0);
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
            if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
            if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
            return 4;
        }
        return 0;
    }

    // Expects pos_ on the opening quote and leaves it just past the closing one. Escapes are
    // decoded into out, plain ASCII is copied byte by byte, and longer sequences are copied
    // unchanged only after utf8_len accepts them.
    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            if (at_end()) return set_eof("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw bytes below 0x20, tab and newline included, must appear escaped inside strings.
            if (c < 0x20) return set_error(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) return set_eof("EOF while parsing a string");
                // pos_ moves past the escape letter here, which is why the error positions below
                // use pos_ - 1 to point back at it or at the last hex digit.
                char e = s_[pos_++];
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        std::uint32_t u;
                        if (!read_hex4(u)) return false;
                        // A trailing surrogate is only valid right after a leading one; met on its
                        // own it fails with the position on its last hex digit.
                        if (u >= 0xDC00 && u <= 0xDFFF)
                            return set_error(pos_ - 1, "lone trailing surrogate in hex escape");
                        if (u >= 0xD800 && u <= 0xDBFF) {
                            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                                return set_error(pos_ - 1, "lone leading surrogate in hex escape");
                            pos_ += 2;
                            std::uint32_t lo;
                            if (!read_hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF)
                                return set_error(pos_ - 1, "lone leading surrogate in hex escape");
                            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        unicode::append_utf8(out, static_cast<char32_t>(u));
                        break;
                    }
                    default:
                        return set_error(pos_ - 1, "invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            std::size_t n = utf8_len();
            if (n == 0) return set_error(pos_, "invalid unicode code point");
            out.append(s_.substr(pos_, n));
            pos_ += n;
        }
    }

    // Checks the JSON number grammar by hand before converting, so from_chars never sees forms
    // JSON forbids such as "01", "1.", ".5" or "1e". Plain non-negative integers become uint64
    // Values, negative ones int64, and anything with a fraction or exponent, or too large for its
    // integer type, becomes a double.
    bool parse_number(Value& out) {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (at_end()) return set_eof("EOF while parsing a value");
        if (!digit()) return set_error(pos_, "invalid number");
        // A leading zero must stand alone: "0" and "0.5" pass but "012" fails at the 1.
        if (peek() == '0') {
            ++pos_;
            if (digit()) return set_error(pos_, "invalid number");
        } else {
            while (digit()) ++pos_;
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (!digit()) return at_end() ? set_eof("EOF while parsing a value") : set_error(pos_, "invalid number");
            while (digit()) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digit()) return at_end() ? set_eof("EOF while parsing a value") : set_error(pos_, "invalid number");
            while (digit()) ++pos_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        // When the integer conversion fails, for example "18446744073709551616" above uint64 or
        // "-9223372036854775809" below int64, control falls through to the double path instead of
        // failing.
        if (!is_float) {
            if (negative) {
                std::int64_t v;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) {
                    // "-0" has no integer of its own: it reads as the float -0.0.
                    out = v == 0 ? Value(-0.0) : Value(v);
                    return true;
                }
            } else {
                std::uint64_t v;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) {
                    out = Value(v);
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        if ((r.ec != std::errc() && r.ec != std::errc::result_out_of_range) || r.ptr != last)
            return set_error(start, "invalid number");
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars refuses subnormal results; strtod rounds them (and
            // underflow to zero) the usual way and overflows to infinity.
            std::string copy(first, last);
            d = std::strtod(copy.c_str(), nullptr);
        }
        // "1e400" arrives here as infinity from strtod and is refused with the position on its
        // last digit, while "1e-400" underflows to zero and is accepted.
        if (!std::isfinite(d)) return set_error(pos_ - 1, "number out of range");
        out = Value(d);
        return true;
    }

    std::string_view s_;
    ParseOptions opt_;
    // Byte offset of the next unread character; every reader advances it past what it consumed.
    std::size_t pos_ = 0;
    // Number of arrays and objects currently open, compared against opt_.max_depth in enter().
    std::size_t depth_ = 0;
    // Filled by set_error and moved out by run().
    ParseError err_;
};

}  // namespace

ParseError error_at(std::string_view text, std::size_t index, std::string message) {
    std::size_t line = 1, col = 0;
    std::size_t end = index < text.size() ? index + 1 : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return ParseError{std::move(message), line, col};
}

Result<Value, ParseError> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).run();
}

}  // namespace kx_proto::json
