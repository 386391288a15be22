/*
 * Checks parse_args on the engine's command line. The cases cover flags, value options with the
 * later value winning, the error for a missing value, and how unknown arguments are shortened and
 * quoted for the warning.
 */
#include <gtest/gtest.h>

#include "kx_engine/main/args.hpp"

namespace km = kx_engine::main;
using kx_engine::Args;

namespace {
// Lets the cases pass brace lists of arguments.
kx_proto::Result<Args, std::string> parse(std::vector<std::string> v) { return km::parse_args(v); }
}  // namespace

TEST(CommandLine, OptionsAndTheirValues) {
    struct Case {
        std::vector<std::string> argv;
        Args want;
    };
    Args defaults;
    Args all;
    all.tray = false;
    all.log_stderr = true;
    all.null_audio = true;
    all.allow_real_profile = true;
    all.autostart = true;
    all.config_dir = "/tmp/cfg";
    all.pipe_tag = "b";
    Args tag_eats_option;
    // A value option takes the next argument even when that argument looks like an option.
    tag_eats_option.pipe_tag = "--null-audio";  // taken as the tag; the test-run flag stays off
    Args dir_and_unknown;
    dir_and_unknown.config_dir = "--log-stderr";
    // Options match case-sensitively, so "--No-Tray" is unknown, while "--usbip-test" above is
    // accepted and changes nothing.
    dir_and_unknown.unknown = {"-v", "--No-Tray", "x"};
    const std::vector<Case> cases = {
        {{}, defaults},
        {{"--usbip-test"}, defaults},
        {{"--no-tray", "--log-stderr", "--null-audio", "--allow-real-profile", "--autostart", "--pipe-tag", "a",
          "--config-dir", "/tmp/cfg", "--pipe-tag", "b"},
         all},
        {{"--pipe-tag", "--null-audio"}, tag_eats_option},
        {{"-v", "--config-dir", "--log-stderr", "--No-Tray", "x"}, dir_and_unknown},
    };
    for (const auto& c : cases) {
        auto r = parse(c.argv);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(CommandLine, AValueOptionAtTheEndIsAnError) {
    for (std::string opt : {"--pipe-tag", "--config-dir"}) {
        auto r = parse({"--null-audio", opt});
        ASSERT_FALSE(r);
        // The message names the option that is missing its value.
        EXPECT_EQ(r.error(), opt + " needs a value");
    }
}

TEST(CommandLine, UnknownArgumentsAreCutAndListedQuoted) {
    std::string long_arg(100, 'a');
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "\u00E9";
    auto r = parse({long_arg, accented, "say \"hi\"\n", "tab\there", "zw\u200Bsp"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->unknown.size(), 5u);
    // Unknown arguments are cut to 64 characters, not bytes: 100 'a's become 64 bytes, and 70
    // two-byte 'é's become 128 bytes.
    EXPECT_EQ(r->unknown[0], std::string(64, 'a'));
    EXPECT_EQ(r->unknown[1].size(), 128u);  // 64 characters of two bytes
    EXPECT_EQ(km::unknown_args_warning({"-x", "say \"hi\"\n", "tab\there\\", "zw\u200Bsp", "caf\u00E9"}),
              "ignored unknown arguments: [\"-x\", \"say \\\"hi\\\"\\n\", \"tab\\there\\\\\", \"zw\\u{200b}sp\", "
              "\"caf\u00E9\"]");
}
