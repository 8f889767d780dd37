// The command-line model: parsed records, usage errors, help and version.
#include <gtest/gtest.h>

#include "cli/model.hpp"

namespace tevlo::cli {
namespace {

// Puts a program path in front of the arguments, because the parser receives the vector as main
// would see it, and returns the whole outcome, errors included. The vector is taken by value, so
// the insert never changes a caller's table row. The usage text is later expected to read "Usage:
// tevloppt", so the directory /opt/bin must not show up in it.
ParseOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/bin/tevloppt");
    return parse_arguments(args);
}

// Runs parse() and unwraps the two optional layers and the variant down to the one record a test
// asks for. Failures are recorded without stopping: ASSERT macros need a function returning void,
// so a default T comes back and the calling test goes on comparing against that.
template <typename T>
T parse_as(std::vector<std::string> args) {
    ParseOutcome o = parse(args);
    EXPECT_TRUE(o.cli.has_value()) << o.text;
    // Both layers must be filled before the double dereference below. An outcome with a cli but no
    // command is a valid parse, as the empty argument list shows, yet it has no record to return.
    if (!o.cli || !o.cli->command) {
        ADD_FAILURE() << "no subcommand";
        return T{};
    }
    // get_if gives null when the variant holds another subcommand's record, so a misrouted parse
    // becomes a test failure instead of an exception.
    const T* v = std::get_if<T>(&*o.cli->command);
    EXPECT_NE(v, nullptr);
    // Returned as a copy, since v points into the local outcome o.
    return v ? *v : T{};
}

// With only the program path the parse succeeds and holds no command. That differs from a usage
// error, where cli itself is empty and text carries the message.
TEST(CliModel, NoArgumentsGivesNoCommand) {
    ParseOutcome o = parse({});
    ASSERT_TRUE(o.cli);
    EXPECT_FALSE(o.cli->command);
    EXPECT_TRUE(o.text.empty());
}

// Only the required input is given, so every other field shows its default. The flags are joined
// into one check, which fails if one of them is set but doesn't say which.
TEST(CliModel, ConvertDefaults) {
    const Convert c = parse_as<Convert>({"convert", "a.pptx"});
    EXPECT_EQ(c.input, "a.pptx");
    EXPECT_FALSE(c.output);
    EXPECT_EQ(c.video_format, VideoFormat::hevc);
    EXPECT_EQ(c.theme, PlayerTheme::dark);
    EXPECT_EQ(c.max_video_height, 1080u);
    EXPECT_FALSE(c.single_file || c.multi_file || c.no_compress || c.scorm || c.no_fast_remux ||
                 c.allow_media_download);
    EXPECT_FALSE(c.watermark);
}

// Options stand before the positional input and mix the "=" form with the separate form.
// --single-file and --multi-file are accepted together, so the parser itself doesn't treat them as
// a conflict.
TEST(CliModel, ConvertWithEveryOptionInAnyOrder) {
    const Convert c = parse_as<Convert>({"convert", "--theme=cinema", "-o", "out.html", "--video-format", "mp4",
                                         "--single-file", "--multi-file", "--no-compress", "--scorm",
                                         "--watermark", "  ", "--no-fast-remux", "--max-video-height",
                                         "4294967295", "--allow-media-download", "in.pptx"});
    EXPECT_EQ(c.input, "in.pptx");
    EXPECT_EQ(c.output, std::filesystem::path("out.html"));
    EXPECT_EQ(c.video_format, VideoFormat::mp4);
    EXPECT_EQ(c.theme, PlayerTheme::cinema);
    EXPECT_TRUE(c.single_file && c.multi_file && c.no_compress && c.scorm && c.no_fast_remux &&
                c.allow_media_download);
    // Two blanks stay two blanks: the value is neither trimmed nor taken as missing.
    EXPECT_EQ(c.watermark, std::optional<std::string>("  "));
    // 4294967295 is 2^32 - 1, the top of the accepted range; the usage error table has the next
    // number, 4294967296, refused.
    EXPECT_EQ(c.max_video_height, 4294967295u);
}

// A short option may carry its value directly (-oout.pdf) or after an equals sign that isn't part
// of the value (-o=out.pdf).
TEST(CliModel, ShortOutputForms) {
    EXPECT_EQ(parse_as<Pdf>({"pdf", "a.pptx", "-oout.pdf"}).output, std::filesystem::path("out.pdf"));
    EXPECT_EQ(parse_as<Pdf>({"pdf", "a.pptx", "-o=out.pdf"}).output, std::filesystem::path("out.pdf"));
    EXPECT_EQ(parse_as<Pdf>({"pdf", "--output=o.pdf", "a.pptx"}).output, std::filesystem::path("o.pdf"));
    // After "--" everything is a free argument, even with a leading dash.
    EXPECT_EQ(parse_as<Inspect>({"inspect", "--", "-x.pptx"}).input, "-x.pptx");
    // Paths need not be UTF-8.
    EXPECT_EQ(parse_as<Inspect>({"inspect", "\xff.pptx"}).input.native(), "\xff.pptx");
}

TEST(CliModel, CompressBatchUiServeDefaults) {
    const Compress c = parse_as<Compress>({"compress", "a.pptx"});
    EXPECT_EQ(c.preset, CompressPreset::balanced);
    EXPECT_EQ(c.video_format, VideoFormat::hevc);
    EXPECT_FALSE(c.no_prune_orphans || c.no_deduplicate || c.output);

    const Compress c2 =
        parse_as<Compress>({"compress", "a.pptx", "--preset", "extreme", "--no-prune-orphans", "--no-deduplicate"});
    EXPECT_EQ(c2.preset, CompressPreset::extreme);
    EXPECT_TRUE(c2.no_prune_orphans && c2.no_deduplicate);
    EXPECT_EQ(parse_as<Compress>({"compress", "a.pptx", "--preset", "hq"}).preset, CompressPreset::hq);

    // Both directories are required; the usage error table drops each in turn.
    const Batch b = parse_as<Batch>({"batch", "in", "--output-dir", "out"});
    EXPECT_EQ(b.input_dir, "in");
    EXPECT_EQ(b.output_dir, "out");
    EXPECT_EQ(b.theme, PlayerTheme::dark);
    EXPECT_EQ(b.video_format, VideoFormat::hevc);

    // The work folder is optional here and stays unset, while serve fills in ./tevlo-jobs.
    const Ui u = parse_as<Ui>({"ui"});
    EXPECT_EQ(u.port, 18880);
    EXPECT_FALSE(u.work_dir);
    EXPECT_EQ(u.max_concurrency, 4u);
    EXPECT_FALSE(u.browser);

    const Serve s = parse_as<Serve>({"serve"});
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.port, 18880);
    EXPECT_EQ(s.work_dir, "./tevlo-jobs");
    EXPECT_EQ(s.max_concurrency, 4u);
    EXPECT_EQ(s.retention_hours, 24u);
    EXPECT_EQ(u.retention_hours, 24u);
    // Unset is a state of its own: an explicit 0 is stored as a value, as the integer test shows.
    EXPECT_FALSE(s.max_connections_per_client);
    EXPECT_FALSE(u.max_connections_per_client);
}

// Leading zeros and a plus sign are accepted and the base stays ten. The octal reading of 072
// would be 58 and that of 064 would be 52, so these inputs tell the two apart.
TEST(CliModel, IntegerValuesAreDecimal) {
    EXPECT_EQ(parse_as<Ui>({"ui", "--port", "65535"}).port, 65535);
    EXPECT_EQ(parse_as<Ui>({"ui", "--port", "0"}).port, 0);
    EXPECT_EQ(parse_as<Ui>({"ui", "--port", "010"}).port, 10);  // never octal
    EXPECT_EQ(parse_as<Ui>({"ui", "--port", "+80"}).port, 80);
    // The equals sign ties the value to the option although it starts with a dash. Minus zero is
    // still zero and so within the range, unlike -1.
    EXPECT_EQ(parse_as<Ui>({"ui", "--port=-0"}).port, 0);
    EXPECT_EQ(parse_as<Ui>({"ui", "--max-concurrency", "0"}).max_concurrency, 0u);
    EXPECT_EQ(parse_as<Ui>({"ui", "--max-concurrency", "+8"}).max_concurrency, 8u);
    // This is 2^64 - 1, the largest unsigned 64-bit value; one more must fail with "number too
    // large".
    EXPECT_EQ(parse_as<Serve>({"serve", "--max-concurrency", "18446744073709551615"}).max_concurrency,
              18446744073709551615ull);
    EXPECT_EQ(parse_as<Serve>({"serve", "--retention-hours", "0"}).retention_hours, 0u);
    EXPECT_EQ(parse_as<Ui>({"ui", "--retention-hours", "072"}).retention_hours, 72u);
    // Comparing the optional with 0u passes only if it holds a value, so this also proves that 0
    // isn't turned into unset.
    EXPECT_EQ(parse_as<Serve>({"serve", "--max-connections-per-client", "0"}).max_connections_per_client, 0u);
    EXPECT_EQ(parse_as<Ui>({"ui", "--max-connections-per-client=064"}).max_connections_per_client, 64u);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string expected;  // part of the error line naming what is wrong
};

TEST(CliModel, UsageErrorsExitTwoNamingTheArgument) {
    // Names and listed values are case-sensitive, hence Convert, HEVC and Dark fail. -o and
    // --output count as one option when repeats are checked, and an empty value counts as none.
    // Numbers fail in two ways: --port and --max-video-height report their range, so -1 "is not in
    // 0..=65535", while the counts and hours refuse the minus sign itself as an invalid digit.
    const std::vector<UsageCase> cases = {
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        {{"Convert", "a.pptx"}, "unrecognized subcommand 'Convert'"},
        {{"missing.pptx"}, "unrecognized subcommand 'missing.pptx'"},
        {{"--bogus"}, "unexpected argument '--bogus'"},
        {{"convert"}, "<INPUT>"},
        {{"inspect"}, "<INPUT>"},
        {{"batch", "in"}, "--output-dir <OUTPUT_DIR>"},
        {{"batch", "-o", "out"}, "<INPUT_DIR>"},
        {{"convert", "a.pptx", "b.pptx"}, "unexpected argument 'b.pptx'"},
        {{"ui", "extra"}, "unexpected argument 'extra'"},
        {{"serve", "-o", "x"}, "unexpected argument '-o'"},
        {{"ui", "-o", "x"}, "unexpected argument '-o'"},
        {{"convert", "a.pptx", "--version"}, "unexpected argument '--version'"},
        {{"convert", "a.pptx", "-V"}, "unexpected argument '-V'"},
        {{"convert", "a.pptx", "--no-fast-remux=yes"}, "'yes'"},
        {{"convert", "a.pptx", "--output", "x", "--output", "y"}, "'--output <OUTPUT>' cannot be used multiple times"},
        {{"convert", "a.pptx", "-o", "x", "--output=y"}, "cannot be used multiple times"},
        {{"convert", "a.pptx", "--scorm", "--scorm"}, "'--scorm' cannot be used multiple times"},
        {{"convert", "a.pptx", "--output"}, "a value is required for '--output <OUTPUT>'"},
        {{"convert", "a.pptx", "--output="}, "a value is required for '--output <OUTPUT>'"},
        {{"ui", "--port", "--browser"}, "a value is required for '--port <PORT>'"},
        {{"convert", "a.pptx", "--video-format", "HEVC"}, "invalid value 'HEVC' for '--video-format <VIDEO_FORMAT>'"},
        {{"convert", "a.pptx", "--theme", "Dark"}, "[possible values: dark, light, cinema]"},
        {{"compress", "a.pptx", "--preset", "max"}, "[possible values: hq, balanced, extreme]"},
        {{"ui", "--port", "65536"}, "'65536' for '--port <PORT>': 65536 is not in 0..=65535"},
        {{"ui", "--port=-1"}, "'-1' for '--port <PORT>': -1 is not in 0..=65535"},
        {{"ui", "--port", " 80"}, "invalid value ' 80' for '--port <PORT>'"},
        {{"ui", "--port", "0x10"}, "invalid value '0x10'"},
        {{"serve", "--port", "99999999999999999999999"}, "is not in 0..=65535"},
        {{"convert", "a.pptx", "--max-video-height", "4294967296"}, "4294967296 is not in 0..=4294967295"},
        {{"ui", "--max-concurrency=-1"}, "'-1' for '--max-concurrency <MAX_CONCURRENCY>': invalid digit"},
        {{"ui", "--max-concurrency", "18446744073709551616"}, "number too large"},
        {{"serve", "--retention-hours=-1"}, "'-1' for '--retention-hours <HOURS>': invalid digit"},
        {{"ui", "--retention-hours", "1.5"}, "invalid digit"},
        {{"serve", "--max-connections-per-client=-1"},
         "'-1' for '--max-connections-per-client <CONNECTIONS>': invalid digit"},
        {{"ui", "--max-connections-per-client", "18446744073709551616"}, "number too large"},
        {{"serve", "--host", "\xff\xfe"}, "invalid UTF-8"},
        {{"convert", "a.pptx", "--watermark", "\xc3("}, "invalid UTF-8"},
        {{"help", "nope"}, "unrecognized subcommand 'nope'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ParseOutcome o = parse(c.args);
        // An empty cli is what tells a caller that there is no command to run; exit code and text
        // then say how to end.
        EXPECT_FALSE(o.cli);
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_TRUE(o.to_stderr);
        // rfind with position 0 can only match at the start, so this is a prefix check. "error: "
        // found later in the text gives npos and fails.
        EXPECT_EQ(o.text.rfind("error: ", 0), 0u) << o.text;
        EXPECT_NE(o.text.find(c.expected), std::string::npos) << o.text;
        EXPECT_NE(o.text.find("Usage: tevloppt"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find("--help"), std::string::npos) << o.text;
    }
}

TEST(CliModel, HelpAndVersion) {
    const ParseOutcome version = parse({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_FALSE(version.to_stderr);
    EXPECT_EQ(version.text, "TevloPPT 0.1.0\n");
    EXPECT_EQ(parse({"-V"}).text, "TevloPPT 0.1.0\n");

    // Help also leaves cli empty, like a usage error, but with exit code 0. The help subcommand,
    // -h and --help must give the same text.
    const ParseOutcome main_help = parse({"--help"});
    EXPECT_EQ(main_help.exit_code, 0);
    EXPECT_FALSE(main_help.cli);
    EXPECT_EQ(parse({"help"}).text, main_help.text);
    EXPECT_EQ(parse({"-h"}).text, main_help.text);
    // Subcommands listed in declaration order, then help.
    std::size_t at = 0;
    // Each search starts where the previous name was found, so a name listed too early isn't found
    // and the order is checked too. The blanks around the names keep the match to the command
    // column rather than a word in running text.
    for (const char* name : {"  convert ", "  compress ", "  pdf ", "  inspect ", "  batch ", "  ui ", "  serve ",
                             "  help "}) {
        const std::size_t found = main_help.text.find(name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_NE(main_help.text.find("Batch convert all .pptx files in a directory"), std::string::npos);

    const ParseOutcome convert_help = parse({"help", "convert"});
    EXPECT_EQ(convert_help.exit_code, 0);
    EXPECT_EQ(parse({"convert", "--help"}).text, convert_help.text);
    // -h wins even after a complete set of arguments: the deck name before it doesn't turn this
    // into a conversion.
    EXPECT_EQ(parse({"convert", "a.pptx", "-h"}).text, convert_help.text);
    for (const char* piece :
         {"Convert a .pptx presentation directly to HTML5 (no PowerPoint required)", "Usage: tevloppt convert",
          "<INPUT>", "Input .pptx file path", "-o, --output <OUTPUT>",
          "Output `.html` file path (defaults to \"<input_stem>.html\" beside input; use --multi-file for directory "
          "mode)",
          "[default: hevc]", "[possible values: mp4, hevc, webm]", "[default: 1080]"}) {
        EXPECT_NE(convert_help.text.find(piece), std::string::npos) << piece;
    }
    // The suffix for compressed copies isn't ASCII, so this also checks that the help text keeps
    // its UTF-8 bytes.
    const ParseOutcome compress_help = parse({"compress", "--help"});
    EXPECT_NE(compress_help.text.find("Output .pptx path (defaults to \"<input_stem>_压缩版.pptx\" beside input)"),
              std::string::npos);
    const ParseOutcome serve_help = parse({"help", "serve"});
    EXPECT_NE(serve_help.text.find("[default: ./tevlo-jobs]"), std::string::npos);
    EXPECT_NE(serve_help.text.find("[default: 0.0.0.0]"), std::string::npos);
}

}  // namespace
}  // namespace tevlo::cli
