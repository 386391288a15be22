#pragma once
// Strict JSON text reader producing the value tree. It refuses invalid UTF-8
// and lone surrogates, limits nesting to 127 arrays/objects, and reports
// every error with its line and 1-based byte column.
#include <cstddef>
#include <string>
#include <string_view>

#include "kx_proto/json/value.hpp"
#include "kx_proto/result.hpp"

namespace kx_proto::json {

enum class DuplicateKeys { LastWins, Refuse };

struct ParseOptions {
    DuplicateKeys duplicates = DuplicateKeys::LastWins;
    std::size_t max_depth = 127;
};

struct ParseError {
    std::string message;  // such as "trailing characters"
    std::size_t line = 1;
    std::size_t column = 0;

    // message + " at line L column C"
    std::string text() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

Result<Value, ParseError> parse(std::string_view text, ParseOptions options = {});

// An error placed at the byte `index` of `text`: its line and 1-based byte
// column; an index at the end names the last byte.
ParseError error_at(std::string_view text, std::size_t index, std::string message);

}  // namespace kx_proto::json
