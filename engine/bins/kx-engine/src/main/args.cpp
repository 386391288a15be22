/*
 * Turns the command line into `Args` and formats unknown arguments for a warning. Flags set
 * fields, `--pipe-tag` and `--config-dir` take the following argument, and anything else is kept,
 * cut short, in `unknown`. The warning quotes each kept argument and escapes characters that would
 * not show plainly.
 */
#include "kx_engine/main/args.hpp"

#include <cstdio>

#include "kx_proto/unicode.hpp"

namespace kx_engine::main {
namespace {

namespace u = kx_proto::unicode;

// Each unknown argument is cut to its first 64 scalar values, so a long one cannot blow up the
// warning line.
constexpr std::size_t UNKNOWN_KEEP = 64;

// A character that a quoted listing shows as an escape: controls, format
// and private characters, separators other than the space, combining marks.
bool shown_escaped(char32_t c) {
    // The plain space is printed as it is, even though its category starts with Z.
    if (c == U' ') return false;
    auto cat = u::category_code(c);
    // The check `cat[0] == 'Z'` covers the space, line and paragraph separators.
    return cat == "Cc" || cat == "Cf" || cat == "Cs" || cat == "Co" || cat == "Cn" || cat[0] == 'Z' ||
           cat == "Mn" || cat == "Me";
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = u::next_scalar(s, pos);
        switch (c) {
            // Inside the switch, `continue` moves the loop on to the next character and skips the
            // category check.
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            default: break;
        }
        if (shown_escaped(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
            out += buf;
        } else {
            u::append_utf8(out, c);
        }
    }
    out += '"';
}

}  // namespace

kx_proto::Result<Args, std::string> parse_args(std::span<const std::string> args) {
    Args a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-tray") {
            a.tray = false;
        } else if (arg == "--log-stderr") {
            a.log_stderr = true;
        } else if (arg == "--null-audio") {
            a.null_audio = true;
        } else if (arg == "--allow-real-profile") {
            a.allow_real_profile = true;
        } else if (arg == "--autostart") {
            a.autostart = true;
        } else if (arg == "--usbip-test") {
            // Accepted for older launchers and ignored.
        } else if (arg == "--pipe-tag" || arg == "--config-dir") {
            // A value option at the end is an error, for example "--pipe-tag needs a value". A
            // repeated option keeps its last value.
            if (i + 1 >= args.size()) return kx_proto::Err(arg + " needs a value");
            const std::string& value = args[++i];
            if (arg == "--pipe-tag")
                a.pipe_tag = value;
            else
                a.config_dir = std::filesystem::path(value);
        } else {
            // Unknown arguments do not fail parsing; `run` logs them later as a warning.
            a.unknown.emplace_back(u::first_scalars(arg, UNKNOWN_KEEP));
        }
    }
    return a;
}

std::string unknown_args_warning(const std::vector<std::string>& unknown) {
    std::string out = "ignored unknown arguments: [";
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, unknown[i]);
    }
    out += ']';
    return out;
}

}  // namespace kx_engine::main
