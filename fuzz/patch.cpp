// A list of operations, on paths taken from the demo state and with values
// of every JSON kind, applied to the demo state: either refused with the
// state's text unchanged, or accepted with an echo that, replayed by an
// independent JSON-patch applier on the old state, gives the new state
// exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/patch/json_patch.hpp"

namespace {

using kx_proto::json::Value;
using kx_proto::patch::JsonPatchOp;

void collect(const Value& v, const std::string& path, std::vector<std::string>& out) {
    out.push_back(path);
    if (v.is_object()) {
        for (const auto& [k, child] : v.items()) {
            std::string p = path;
            kx_proto::patch::append_token(p, k);
            collect(child, p, out);
        }
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) collect(v[i], path + "/" + std::to_string(i), out);
    }
}

const std::vector<std::string>& paths() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        collect(kx_proto::model::demo_state().to_json(), "", out);
        out.push_back("/strips/999/gain_db");
        out.push_back("/nope");
        return out;
    }();
    return all;
}

class Bytes {
public:
    Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return n_ == 0; }
    std::uint8_t u8() { return n_ ? (--n_, *d_++) : 0; }
    std::uint64_t u64(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | u8();
        return v;
    }
    // Text as the JSON reader hands it over: always valid UTF-8. Bytes
    // above ASCII become code points spread over the planes (surrogates
    // skipped), so names of two, three and four bytes a character occur.
    std::string str() {
        std::string s;
        for (std::size_t len = u8() % 24; len > 0 && n_; --len) {
            const std::uint8_t b = u8();
            if (b < 0x80) {
                s.push_back(static_cast<char>(b));
                continue;
            }
            char32_t cp = b == 0xFF ? U'\U0001F600' : char32_t(0x80 + (b - 0x80) * 0x1F3);
            if (cp >= 0xD800 && cp <= 0xDFFF) cp += 0x800;
            if (cp < 0x800) {
                s.push_back(static_cast<char>(0xC0 | cp >> 6));
            } else if (cp < 0x10000) {
                s.push_back(static_cast<char>(0xE0 | cp >> 12));
                s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            } else {
                s.push_back(static_cast<char>(0xF0 | cp >> 18));
                s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
                s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            }
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return s;
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
};

Value value_from(Bytes& in, const Value& current, int depth) {
    switch (in.u8() % 11) {
        case 0: return nullptr;
        case 1: return in.u8() & 1;
        case 2: return in.u64(1);
        case 3: return in.u64(8);
        case 4: return -static_cast<std::int64_t>(in.u64(2)) - 1;
        case 5: return static_cast<double>(static_cast<std::int16_t>(in.u64(2))) / 8.0;
        case 6: {
            std::uint64_t bits = in.u64(8);
            double d;
            static_assert(sizeof d == sizeof bits);
            __builtin_memcpy(&d, &bits, sizeof d);
            return std::isfinite(d) ? Value(d) : Value(0.5);
        }
        case 7: return in.str();
        case 8: {
            Value a = Value::array();
            if (depth < 3)
                for (int n = in.u8() % 4; n > 0; --n) a.push_back(value_from(in, nullptr, depth + 1));
            return a;
        }
        case 9: {
            Value o = Value::object();
            if (depth < 3)
                for (int n = in.u8() % 4; n > 0; --n) o[in.str()] = value_from(in, nullptr, depth + 1);
            return o;
        }
        default:
            // The value already there: a patch that changes nothing, or a
            // well-formed value of the right kind to reach deeper checks.
            return current.is_null() ? Value(1.0) : current;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The demo state and its texts are made once: writing the whole state
    // out is most of an execution.
    static const auto demo = kx_proto::model::demo_state();
    static const Value before = demo.to_json();
    static const std::string before_text = kx_proto::json::to_compact(before);
    Bytes in(data, size);
    auto state = demo;

    kx_proto::patch::OpList ops;
    for (int n = 1 + in.u8() % 6; n > 0 && !in.empty(); --n) {
        const auto& all = paths();
        const std::string& path = all[in.u64(2) % all.size()];
        const Value* current = nullptr;
        try {
            current = &before.at(Value::json_pointer(path));
        } catch (const std::exception&) {
        }
        const std::uint8_t kind = in.u8() % 8;
        if (kind == 0)
            ops.push_back(JsonPatchOp::remove(path));
        else if (kind == 1)
            ops.push_back(JsonPatchOp::add(path, value_from(in, current ? *current : Value(), 0)));
        else
            ops.push_back(JsonPatchOp::replace(path, value_from(in, current ? *current : Value(), 0)));
    }

    auto result = state.apply_patch(ops);
    const Value after = state.to_json();
    if (!result) {
        if (result.error().message.empty()) std::abort();
        if (kx_proto::json::to_compact(after) != before_text) std::abort();
        return 0;
    }

    // Replay the echo on the old state's text with nlohmann's own applier.
    auto echo = kx_proto::json::parse(kx_proto::patch::ops_to_json(result->echo));
    if (!echo) std::abort();
    Value replayed;
    try {
        replayed = before.patch(*echo);
    } catch (const std::exception&) {
        std::abort();
    }
    if (!kx_proto::json::strict_equal(replayed, after)) std::abort();
    return 0;
}
