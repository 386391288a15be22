#include "kx_proto/rpc/request.hpp"

#include <array>
#include <optional>

#include "kx_proto/json/de.hpp"

namespace kx_proto::rpc {

namespace {

constexpr std::size_t kMaxDepth = 127;
constexpr std::array<std::string_view, 3> kFields = {"id", "method", "params"};
constexpr std::string_view kArrayName = "struct Request with 3 elements";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the envelope itself; each member value is handed to the JSON reader,
// with the envelope's own level taken off the depth limit, and the reader's
// positions are moved to where that value stands in the whole text.
class EnvelopeReader {
public:
    explicit EnvelopeReader(std::string_view s) : s_(s) {}

    Result<Request, json::ParseError> run() {
        skip_ws();
        if (at_end()) return fail(s_.size(), "EOF while parsing a value");
        Result<Request, json::ParseError> r = Request{};
        if (peek() == '{')
            r = read_object();
        else if (peek() == '[')
            r = read_array();
        else
            r = read_other();
        if (!r) return r;
        skip_ws();
        if (!at_end()) return fail(pos_, "trailing characters");
        return r;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip_ws() {
        while (!at_end() && is_ws(peek())) ++pos_;
    }

    json::ParseError at(std::size_t index, std::string message) const {
        return json::error_at(s_, index, std::move(message));
    }
    Err<json::ParseError> fail(std::size_t index, std::string message) const {
        return Err(at(index, std::move(message)));
    }

    // A reader error about the text starting at `start`, placed in the whole text.
    json::ParseError shift(json::ParseError e, std::size_t start) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < start; ++i)
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        if (e.line == 1) e.column += start - line_start;
        e.line += line - 1;
        return e;
    }

    // Offset in `sub` of the byte at a reader position.
    static std::size_t offset_of(std::string_view sub, const json::ParseError& e) {
        std::size_t line = 1, i = 0;
        while (line < e.line && i < sub.size()) {
            if (sub[i] == '\n') ++line;
            ++i;
        }
        return i + (e.column > 0 ? e.column - 1 : 0);
    }

    // Index just past the bracket that closes the one at `start` (strings
    // skipped), or the end of the text when it is never closed. On any text
    // that is valid up to there this is exactly where the reader would stop,
    // so a broken value fails at the same place as in a whole-text read.
    std::size_t container_end(std::size_t start) const {
        std::size_t depth = 0;
        bool in_string = false;
        for (std::size_t i = start; i < s_.size(); ++i) {
            char c = s_[i];
            if (in_string) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (--depth == 0) return i + 1;
            }
        }
        return s_.size();
    }

    // Reads one value at pos_ (not white space) and moves past it and the
    // white space after it; last_ becomes the index of its last byte.
    Result<json::Value, json::ParseError> read_value(std::size_t max_depth) {
        if (at_end()) return fail(s_.size(), "EOF while parsing a value");
        const std::size_t start = pos_;
        const json::ParseOptions opt{json::DuplicateKeys::LastWins, max_depth};
        if (peek() == '[' || peek() == '{') {
            std::size_t end = container_end(start);
            auto r = json::parse(s_.substr(start, end - start), opt);
            if (!r) return Err(shift(std::move(r.error()), start));
            last_ = end - 1;
            pos_ = end;
            skip_ws();
            return r;
        }
        // A scalar is short: read it with the rest of the text and let the
        // reader say where it ends.
        std::string_view rest = s_.substr(start);
        auto r = json::parse(rest, opt);
        if (r) {
            std::size_t end = s_.size();
            while (end > start && is_ws(s_[end - 1])) --end;
            last_ = end - 1;
            pos_ = s_.size();
            return r;
        }
        if (r.error().message != "trailing characters") return Err(shift(std::move(r.error()), start));
        std::size_t next = start + offset_of(rest, r.error());
        std::size_t end = next;
        while (end > start && is_ws(s_[end - 1])) --end;
        auto v = json::parse(s_.substr(start, end - start), opt);
        if (!v) return Err(shift(std::move(v.error()), start));
        last_ = end - 1;
        pos_ = next;
        return v;
    }

    // The typed reading of one member, failing at its last byte.
    Result<void, json::ParseError> store(std::size_t field, json::Value v, Request& req) {
        switch (field) {
            case 0: {
                auto id = json::read_u32(v);
                if (!id) return fail(last_, std::move(id.error().message));
                req.id = *id;
                return {};
            }
            case 1: {
                if (!v.is_string()) return fail(last_, json::invalid_type(v, "a string").message);
                req.method = std::move(v.get_ref<std::string&>());
                return {};
            }
            default:
                req.params = std::move(v);
                return {};
        }
    }

    Result<Request, json::ParseError> read_object() {
        Request req;
        bool seen[3] = {false, false, false};
        ++pos_;  // '{'
        skip_ws();
        if (at_end()) return fail(s_.size(), "EOF while parsing an object");
        if (peek() != '}') {
            for (;;) {
                if (at_end()) return fail(s_.size(), "EOF while parsing an object");
                if (peek() != '"') return fail(pos_, peek() == '}' ? "trailing comma" : "key must be a string");
                auto key = read_value(kMaxDepth);
                if (!key) return Err(std::move(key.error()));
                const auto& name = key->get_ref<const std::string&>();
                std::size_t field = 0;
                while (field < kFields.size() && kFields[field] != name) ++field;
                if (field == kFields.size()) return fail(last_, json::unknown_field(name, kFields).message);
                if (seen[field]) return fail(last_, json::duplicate_field(name).message);
                seen[field] = true;
                if (at_end()) return fail(s_.size(), "EOF while parsing an object");
                if (peek() != ':') return fail(pos_, "expected `:`");
                ++pos_;
                skip_ws();
                auto v = read_value(kMaxDepth - 1);
                if (!v) return Err(std::move(v.error()));
                if (auto r = store(field, std::move(*v), req); !r) return Err(std::move(r.error()));
                if (at_end()) return fail(s_.size(), "EOF while parsing an object");
                if (peek() == '}') break;
                if (peek() != ',') return fail(pos_, "expected `,` or `}`");
                ++pos_;
                skip_ws();
            }
        }
        const std::size_t close = pos_;
        ++pos_;  // '}'
        if (!seen[0]) return fail(close, json::missing_field("id").message);
        if (!seen[1]) return fail(close, json::missing_field("method").message);
        return req;
    }

    // Whether another element follows; pos_ is then at it.
    Result<bool, json::ParseError> next_element(bool first) {
        if (at_end()) return fail(s_.size(), "EOF while parsing a list");
        if (peek() == ']') return false;
        if (!first) {
            if (peek() != ',') return fail(pos_, "expected `,` or `]`");
            ++pos_;
            skip_ws();
            if (at_end()) return fail(s_.size(), "EOF while parsing a value");
            if (peek() == ']') return fail(pos_, "trailing comma");
        }
        return true;
    }

    Result<Request, json::ParseError> read_array() {
        Request req;
        ++pos_;  // '['
        skip_ws();
        for (std::size_t field = 0; field < kFields.size(); ++field) {
            auto more = next_element(field == 0);
            if (!more) return Err(std::move(more.error()));
            if (!*more) {
                if (field < 2) return fail(pos_, json::invalid_length(field, kArrayName).message);
                break;
            }
            auto v = read_value(kMaxDepth - 1);
            if (!v) return Err(std::move(v.error()));
            if (auto r = store(field, std::move(*v), req); !r) return Err(std::move(r.error()));
        }
        // A fourth element is refused where it starts.
        if (at_end()) return fail(s_.size(), "EOF while parsing a list");
        if (peek() == ',') {
            ++pos_;
            skip_ws();
            if (!at_end() && peek() == ']') return fail(pos_, "trailing comma");
            return fail(pos_, "trailing characters");
        }
        if (peek() != ']') return fail(pos_, "trailing characters");
        ++pos_;
        return req;
    }

    Result<Request, json::ParseError> read_other() {
        auto v = read_value(kMaxDepth);
        if (!v) return Err(std::move(v.error()));
        return fail(last_, json::invalid_type(*v, "struct Request").message);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;
};

}  // namespace

Result<Request, json::ParseError> Request::decode(std::string_view payload) {
    return EnvelopeReader(payload).run();
}

Result<Request, json::ParseError> Request::decode(std::span<const std::uint8_t> payload) {
    return decode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace kx_proto::rpc
