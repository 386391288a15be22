#pragma once
// Small helpers shared by the state-model tests: they turn results into
// strings so that a table of cases states the expected outcome in one text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kx_proto/json/de.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/state/checks.hpp"

namespace kx_proto::testing {

// A value tree from JSON text that the test knows to be valid.
inline json::Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// "ok", or "message at path" ("-" when the error has no path).
inline std::string check_text(const state::Check& c) {
    if (c) return "ok";
    return c.error().message + " at " + c.error().path.value_or("-");
}

// "ok", or the reader's message.
template <class T>
std::string read_text(const json::De<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

}  // namespace kx_proto::testing
