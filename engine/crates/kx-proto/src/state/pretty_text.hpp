#pragma once
// Field-order pretty text for the settings records: the layout of the
// configuration files (two-space indent, one member per line, ": " after a
// key) with members in the record's own order, which a value tree cannot
// keep. Floats get the shortest digits that read back to the same f32.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "kx_proto/json/numbers.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_proto::state::pretty {

inline void indent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

inline void f32(std::string& out, float v) {
    if (std::isfinite(v))
        json::append_f32(out, v);
    else
        out += "null";
}

inline void boolean(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void uint(std::string& out, std::uint64_t n) { out += std::to_string(n); }
inline void string(std::string& out, std::string_view s) { json::append_quoted(out, s); }

// Writes "{" ... "}" around the members; each `key` call starts a member line
// at `depth + 1` and leaves the writer ready for the member's value.
class Object {
public:
    Object(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }
    std::string& key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        indent(out_, depth_ + 1);
        json::append_quoted(out_, k);
        out_ += ": ";
        return out_;
    }
    int inner() const { return depth_ + 1; }
    void end() {
        if (!first_) indent(out_, depth_);
        out_.push_back('}');
    }

private:
    std::string& out_;
    int depth_;
    bool first_ = true;
};

// The same for "[" ... "]": `item` starts an element line.
class Array {
public:
    Array(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('['); }
    std::string& item() {
        if (!first_) out_.push_back(',');
        first_ = false;
        indent(out_, depth_ + 1);
        return out_;
    }
    int inner() const { return depth_ + 1; }
    void end() {
        if (!first_) indent(out_, depth_);
        out_.push_back(']');
    }

private:
    std::string& out_;
    int depth_;
    bool first_ = true;
};

}  // namespace kx_proto::state::pretty
