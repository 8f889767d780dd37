/*
 * Turns the program's arguments into a typed command record, or into the text and exit code that
 * end the process. One table, built by cli_command, feeds both parser and help, so usage lines and
 * accepted options share their definitions. parse_arguments picks the subcommand, parse_subcommand
 * checks the values and keeps them as raw text under their ids, and build converts that text,
 * defaults filled in, once the checks have passed. Ids tie the table to build, and list positions
 * tie texts to enumerators, so both sides must change together.
 */
#include "cli/model.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/os_text.hpp"

namespace tevlo::cli {

namespace {

constexpr std::string_view kProgramAbout =
    "TevloPPT — PPTX to HTML5 Converter & PPTX Compressor (no PowerPoint required, single-file, "
    "cross-platform)\n"
    "\n"
    "Double-click TevloPPT with no arguments to launch the Web Workbench. You can also drag and drop "
    ".pptx files directly onto TevloPPT.";

// Shared by the "help" row of the command list and by the text of `help help`.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The accepted words of a choice type; an empty list means the type is no choice, and option_right
// then prints no "possible values". The order is part of the contract: build casts a word's
// position straight to the enumerator, so each list must follow the order of its enum.
const std::vector<std::string>& value_names(ValueType type) {
    static const std::vector<std::string> video{"mp4", "hevc", "webm"};
    static const std::vector<std::string> theme{"dark", "light", "cinema"};
    static const std::vector<std::string> preset{"hq", "balanced", "extreme"};
    static const std::vector<std::string> none;
    switch (type) {
        case ValueType::video_format: return video;
        case ValueType::theme: return theme;
        case ValueType::preset: return preset;
        default: return none;
    }
}

// A positional is a required path here. Since its type is path, check_value turns an empty
// argument down as a missing value.
ArgDef positional(std::string id, std::string value_name, std::string help = "") {
    ArgDef a;
    a.id = std::move(id);
    a.positional = true;
    a.takes_value = true;
    a.value_name = std::move(value_name);
    a.required = true;
    a.help = std::move(help);
    a.type = ValueType::path;
    return a;
}

// No default_text means that an absent option stays absent; short_name 0 means no short form. An
// option that is both required and has a default would still be reported as missing, because the
// parser's check looks only at what was typed.
ArgDef option(std::string id, std::string long_name, std::string value_name, ValueType type,
              std::optional<std::string> default_text, std::string help = "", char short_name = 0,
              bool required = false) {
    ArgDef a;
    a.id = std::move(id);
    a.takes_value = true;
    a.short_name = short_name;
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.required = required;
    a.default_text = std::move(default_text);
    a.help = std::move(help);
    a.type = type;
    return a;
}

// A flag carries no value and no type: its presence is recorded in Matches::flags, and a text
// attached to it with "=" is refused.
ArgDef flag(std::string id, std::string long_name, std::string help = "") {
    ArgDef a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    return a;
}

// Default texts of typed values, made once per process on first use.
const std::string& default_hevc_text() {
    // Uses the enumerator as the position in the name list, the reverse of what enum_index does
    // when the text is read back.
    static const std::string text = value_names(ValueType::video_format)[static_cast<int>(VideoFormat::hevc)];
    return text;
}
const std::string& default_theme_text() {
    // This text comes from theme_text and not from the name list, yet build looks it up in that
    // list. The two spellings must agree, or enum_index falls back to the first theme.
    static const std::string text = std::string(theme_text(PlayerTheme::dark));
    return text;
}
const std::string& default_preset_text() {
    static const std::string text = value_names(ValueType::preset)[static_cast<int>(CompressPreset::balanced)];
    return text;
}
const std::string& default_port_text() {
    // A start without a command does not read this text: dispatch then uses LaunchSettings, which
    // holds 18880 as well. Change both together to keep `ui` and the bare start on the same port.
    static const std::string text = std::to_string(18880);
    return text;
}
const std::string& default_concurrency_text() {
    // Also the default in LaunchSettings, which the start without a command uses instead of this
    // text.
    static const std::string text = std::to_string(4);
    return text;
}
// Shared by `ui` and `serve`, so that both read the same id and default. The 24 is repeated in
// LaunchSettings for the start without a command.
ArgDef retention_option() {
    return option("retention_hours", "retention-hours", "HOURS", ValueType::u64, std::string("24"),
                  "Hours a finished job and its files are kept (0 keeps them for ever)");
}
// Has no default text on purpose of meaning: an absent option stays nullopt in the record, which
// differs from a typed 0.
ArgDef client_connections_option() {
    return option("max_connections_per_client", "max-connections-per-client", "CONNECTIONS", ValueType::u64,
                  std::nullopt,
                  "Open connections one client address may hold (an IPv6 client counts by its /64); by default a "
                  "quarter of the connection cap, at least 16; 0: no limit of its own");
}
const std::string& default_video_height_text() {
    static const std::string text = std::to_string(1080);
    return text;
}

// --- Value parsing ------------------------------------------------------------

struct ValueError {
    // The kind picks the message in parse_subcommand: `missing` reads like an option without its
    // value, `utf8` names no argument, and `invalid` quotes the value.
    enum Kind { invalid, missing, utf8 } kind;
    std::string reason;  // for `invalid`: the text after "': ", or empty
};

// False for an empty text, so a lone "+" or "-" is reported as an invalid digit once its sign has
// been removed.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer, optionally signed, that must lie in 0..=max.
std::optional<ValueError> check_ranged(std::string_view raw, std::uint64_t max, std::uint64_t& out) {
    if (raw.empty()) return ValueError{ValueError::invalid, "cannot parse integer from empty string"};
    std::string_view digits = raw;
    bool negative = false;
    // The sign is taken off here so that a negative number gets the range message instead of the
    // invalid digit one. "-5" can arrive only attached, as in `--port=-5`; as a separate word it
    // looks like a flag and is not taken as a value.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!all_digits(digits)) return ValueError{ValueError::invalid, "invalid digit found in string"};
    const auto value = text::parse_decimal_u64(digits);
    // Quotes the text as typed, sign included: "70000" with a max of 65535 gives "70000 is not in
    // 0..=65535".
    const std::string range = fmt::format("{} is not in 0..={}", raw, max);
    // The text holds digits only at this point, so a failed parse means a number beyond 64 bits,
    // which is out of range too.
    if (!value) return ValueError{ValueError::invalid, range};
    if (negative && *value != 0) return ValueError{ValueError::invalid, range};
    if (*value > max) return ValueError{ValueError::invalid, range};
    // Only "-0" gets here with a minus sign. On every error path `out` keeps the value the caller
    // gave it.
    out = negative ? 0 : *value;
    return std::nullopt;
}

// Unsigned decimal digits with an optional leading "+".
std::optional<ValueError> check_u64(std::string_view raw, std::uint64_t& out) {
    if (raw.empty()) return ValueError{ValueError::invalid, "cannot parse integer from empty string"};
    std::string_view digits = raw;
    // Only "+" is removed. A minus sign stays and fails the digit check, so "-0" is refused here
    // although check_ranged accepts it.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (!all_digits(digits)) return ValueError{ValueError::invalid, "invalid digit found in string"};
    const auto value = text::parse_decimal_u64(digits);
    if (!value) return ValueError{ValueError::invalid, "number too large to fit in target type"};
    out = *value;
    return std::nullopt;
}

// Checks a value of `arg`; on success the raw text is valid for its type.
std::optional<ValueError> check_value(const ArgDef& arg, const std::string& raw) {
    // The number is thrown away: only the verdict matters here, and build parses the stored text
    // again.
    std::uint64_t ignored = 0;
    switch (arg.type) {
        case ValueType::none: return std::nullopt;
        case ValueType::path:
            // An empty path, as from `--output=`, counts as no value at all. Paths are not tested
            // for UTF-8, because file names may hold other bytes.
            if (raw.empty()) return ValueError{ValueError::missing, ""};
            return std::nullopt;
        case ValueType::text:
            if (!text::is_valid_utf8(raw)) return ValueError{ValueError::utf8, ""};
            return std::nullopt;
        case ValueType::u16:
            if (!text::is_valid_utf8(raw)) return ValueError{ValueError::utf8, ""};
            // The limit must be the one build passes to ranged_value for the same option; the cast
            // to the narrower type there relies on it.
            return check_ranged(raw, 65535, ignored);
        case ValueType::u32:
            if (!text::is_valid_utf8(raw)) return ValueError{ValueError::utf8, ""};
            return check_ranged(raw, 4294967295ULL, ignored);
        case ValueType::u64:
            if (!text::is_valid_utf8(raw)) return ValueError{ValueError::utf8, ""};
            return check_u64(raw, ignored);
        case ValueType::video_format:
        case ValueType::theme:
        case ValueType::preset: {
            if (!text::is_valid_utf8(raw)) return ValueError{ValueError::utf8, ""};
            const auto& names = value_names(arg.type);
            if (std::find(names.begin(), names.end(), raw) != names.end()) return std::nullopt;
            // The empty reason makes the caller list the possible values instead of a parse error.
            return ValueError{ValueError::invalid, ""};
        }
    }
    return std::nullopt;
}

// The position of a word in its list, for example "webm" gives 2. The comparison is exact, so
// "WEBM" matches nothing. The final 0 is a fallback for words not in the list; typed values have
// passed check_value before and do not reach it.
std::size_t enum_index(ValueType type, const std::string& raw) {
    const auto& names = value_names(type);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == raw) return i;  // first equal name wins
    return 0;
}

// Drops the error, since typed text has already passed check_value with the same limit. Default
// texts skip that check, so a malformed default would quietly become 0.
std::uint64_t ranged_value(const std::string& raw, std::uint64_t max) {
    std::uint64_t out = 0;
    check_ranged(raw, max, out);
    return out;
}

// Like ranged_value, yields 0 for a text that does not parse; typed values were checked earlier,
// default texts were not.
std::uint64_t u64_value(const std::string& raw) {
    std::uint64_t out = 0;
    check_u64(raw, out);
    return out;
}

// --- Rendering ------------------------------------------------------------------

std::string arg_display(const ArgDef& a) {
    // The name under which messages speak of an argument: "<INPUT>", "--scorm" or "--port <PORT>".
    // The short form is left out.
    if (a.positional) return fmt::format("<{}>", a.value_name);
    if (!a.takes_value) return "--" + a.long_name;
    return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

std::string sub_usage(std::string_view program, const SubcommandDef& sub) {
    std::string usage = fmt::format("{} {}", program, sub.name);
    // Options that may be left out are folded into "[OPTIONS]", while required ones are spelled
    // out before the positionals. `batch` therefore reads "batch [OPTIONS] --output-dir
    // <OUTPUT_DIR> <INPUT_DIR>", and `inspect`, which has only a positional, reads "inspect
    // <INPUT>".
    bool has_optional = false;
    for (const auto& a : sub.args)
        if (!a.positional && !a.required) has_optional = true;
    if (has_optional) usage += " [OPTIONS]";
    for (const auto& a : sub.args)
        if (!a.positional && a.required) usage += " " + arg_display(a);
    for (const auto& a : sub.args)
        if (a.positional) usage += " " + arg_display(a);
    return usage;
}

std::string program_usage(std::string_view program) { return fmt::format("{} [COMMAND]", program); }

std::string option_left(const ArgDef& a) {
    // The four blanks are as wide as "-o, ", which keeps the long names in one column whether or
    // not there is a short form.
    std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    left += "--" + a.long_name;
    if (a.takes_value) left += fmt::format(" <{}>", a.value_name);
    return left;
}

// Joins help, default and choices with single blanks, whichever of them exist. The port option has
// no help and gives just "[default: 18880]"; with none of the three the result is empty, which
// render_table treats as a row without a right column.
std::string option_right(const ArgDef& a) {
    std::string right = a.help;
    const auto append = [&](const std::string& piece) {
        if (!right.empty()) right += " ";
        right += piece;
    };
    if (a.default_text) append(fmt::format("[default: {}]", *a.default_text));
    const auto& names = value_names(a.type);
    if (!names.empty()) append(fmt::format("[possible values: {}]", fmt::join(names, ", ")));
    return right;
}

void render_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The width is counted in characters, not bytes, so that text outside ASCII does not shift the
    // column. It covers all the rows, which keeps the subtraction below from going under zero:
    // beside "-V, --version" (13), "-h, --help" (10) gets 3 blanks.
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, text::utf8_length(left));
    for (const auto& [left, right] : rows) {
        // Without a right text the padding is left off, so the line has no trailing blanks.
        if (right.empty()) {
            out += fmt::format("  {}\n", left);
        } else {
            out += fmt::format("  {}{}  {}\n", left, std::string(width - text::utf8_length(left), ' '), right);
        }
    }
}

std::string usage_error(std::string_view message, const std::string& usage) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

// Leaves `cli` unset, which tells parse_cli to print the text and exit with 2, the code for a
// usage error.
ParseOutcome fail(std::string_view message, const std::string& usage) {
    ParseOutcome o;
    o.text = usage_error(message, usage);
    o.to_stderr = true;
    o.exit_code = 2;
    return o;
}

// The counterpart of fail for help and version texts: `cli` stays unset as well, but the process
// ends with code 0.
ParseOutcome print(std::string text) {
    ParseOutcome o;
    o.text = std::move(text);
    o.exit_code = 0;
    return o;
}

// Arguments may hold bytes that are not UTF-8, so they are converted lossily before they go into a
// message.
std::string shown(std::string_view raw) { return fmt::format("'{}'", platform::lossy_utf8(raw)); }

// --- Building the record ------------------------------------------------------

struct Matches {
    // Keyed by argument id, not by long name. Only what was typed is stored; defaults are looked
    // up when a value is read.
    std::map<std::string, std::string> values;  // options and positionals
    std::set<std::string> flags;

    // The typed text first, then the default from the table, then an empty text. A misspelt id is
    // not reported but ends in that empty text, which the number readers turn into 0.
    const std::string& value(const SubcommandDef& sub, const std::string& id) const {
        if (auto it = values.find(id); it != values.end()) return it->second;
        for (const auto& a : sub.args)
            if (a.id == id && a.default_text) return *a.default_text;
        // Static because the method returns a reference, which must outlive the call.
        static const std::string empty;
        return empty;
    }
    // Ignores defaults, so the caller can tell "not given" from any given value. An option with a
    // default must be read through value instead, or the default is lost.
    std::optional<std::string> optional(const std::string& id) const {
        if (auto it = values.find(id); it != values.end()) return it->second;
        return std::nullopt;
    }
    bool flag(const std::string& id) const { return flags.count(id) != 0; }
};

// Runs only after parse_subcommand has checked values and required arguments, so it has no error
// path. The ids used here must match those in cli_command: an unknown one yields false, nullopt, 0
// or an empty text without a word.
CliCommand build(const SubcommandDef& sub, const Matches& m) {
    const auto path = [&](const std::string& id) { return std::filesystem::path(m.value(sub, id)); };
    // For paths whose absence has a meaning of its own, such as an output that is then placed
    // beside the input.
    const auto opt_path = [&](const std::string& id) -> std::optional<std::filesystem::path> {
        if (auto v = m.optional(id)) return std::filesystem::path(*v);
        return std::nullopt;
    };
    const auto video = [&] {
        return static_cast<VideoFormat>(enum_index(ValueType::video_format, m.value(sub, "video_format")));
    };
    const auto theme = [&] { return static_cast<PlayerTheme>(enum_index(ValueType::theme, m.value(sub, "theme"))); };

    if (sub.name == "convert") {
        Convert c;
        c.input = path("input");
        c.output = opt_path("output");
        c.video_format = video();
        c.theme = theme();
        c.single_file = m.flag("single_file");
        c.multi_file = m.flag("multi_file");
        c.no_compress = m.flag("no_compress");
        c.scorm = m.flag("scorm");
        c.watermark = m.optional("watermark");
        c.no_fast_remux = m.flag("no_fast_remux");
        // check_value applied the same 32-bit limit to typed text, so the cast drops no digits.
        c.max_video_height = static_cast<std::uint32_t>(ranged_value(m.value(sub, "max_video_height"), 4294967295ULL));
        c.allow_media_download = m.flag("allow_media_download");
        return c;
    }
    if (sub.name == "compress") {
        Compress c;
        c.input = path("input");
        c.output = opt_path("output");
        c.preset = static_cast<CompressPreset>(enum_index(ValueType::preset, m.value(sub, "preset")));
        c.video_format = video();
        c.no_prune_orphans = m.flag("no_prune_orphans");
        c.no_deduplicate = m.flag("no_deduplicate");
        return c;
    }
    if (sub.name == "pdf") {
        Pdf c;
        c.input = path("input");
        c.output = opt_path("output");
        c.no_compress = m.flag("no_compress");
        c.watermark = m.optional("watermark");
        return c;
    }
    if (sub.name == "inspect") {
        Inspect c;
        c.input = path("input");
        return c;
    }
    if (sub.name == "batch") {
        Batch c;
        c.input_dir = path("input_dir");
        // Read as a plain path because the option is required: the parser has already refused a
        // command line without it.
        c.output_dir = path("output_dir");
        c.video_format = video();
        c.theme = theme();
        c.single_file = m.flag("single_file");
        c.multi_file = m.flag("multi_file");
        c.no_compress = m.flag("no_compress");
        c.scorm = m.flag("scorm");
        c.watermark = m.optional("watermark");
        c.allow_media_download = m.flag("allow_media_download");
        return c;
    }
    if (sub.name == "ui") {
        Ui c;
        c.port = static_cast<std::uint16_t>(ranged_value(m.value(sub, "port"), 65535));
        // Stays empty when not given; dispatch then fills in default_work_dir().
        c.work_dir = opt_path("work_dir");
        c.max_concurrency = u64_value(m.value(sub, "max_concurrency"));
        c.browser = m.flag("browser");
        c.retention_hours = u64_value(m.value(sub, "retention_hours"));
        // Set only when typed, so a typed 0 and an absent option reach the server as different
        // settings.
        if (auto v = m.optional("max_connections_per_client")) c.max_connections_per_client = u64_value(*v);
        return c;
    }
    // Reached by every name not handled above, not just "serve". A new subcommand needs its own
    // branch before this point, or it would be built as a Serve record.
    Serve c;
    c.host = m.value(sub, "host");
    c.port = static_cast<std::uint16_t>(ranged_value(m.value(sub, "port"), 65535));
    c.work_dir = path("work_dir");
    c.max_concurrency = u64_value(m.value(sub, "max_concurrency"));
    c.max_jobs = u64_value(m.value(sub, "max_jobs"));
    c.retention_hours = u64_value(m.value(sub, "retention_hours"));
    if (auto v = m.optional("max_connections_per_client")) c.max_connections_per_client = u64_value(*v);
    return c;
}

// A lone "-" and an empty text are not flags and can serve as values or positionals. "--" and "-5"
// do count, so neither is taken as the separate value of an option.
bool looks_like_flag(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// `start` is the index just after the subcommand's name. The first error ends the parse; required
// arguments are checked after the whole line has been read, so `convert --help` works without an
// input.
ParseOutcome parse_subcommand(const CommandDef& def, const SubcommandDef& sub, std::string_view program,
                              const std::vector<std::string>& args, std::size_t start) {
    const std::string usage = sub_usage(program, sub);
    Matches m;
    // Ids already met, positionals included. It serves both the check for repeats and the one for
    // missing arguments.
    std::set<std::string> seen;
    bool only_positional = false;

    // Takes one value for `arg`, checks it and records it.
    const auto take = [&](const ArgDef& arg, const std::string& raw) -> std::optional<ParseOutcome> {
        // Each kind of error returns from the switch, so only a checked value is stored below.
        if (auto err = check_value(arg, raw)) {
            switch (err->kind) {
                case ValueError::missing:
                    return fail(fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)),
                                usage);
                case ValueError::utf8:
                    return fail("invalid UTF-8 was detected in one or more arguments", usage);
                case ValueError::invalid:
                    if (!err->reason.empty())
                        return fail(fmt::format("invalid value {} for '{}': {}", shown(raw), arg_display(arg),
                                                err->reason),
                                    usage);
                    return fail(fmt::format("invalid value {} for '{}'\n  [possible values: {}]", shown(raw),
                                            arg_display(arg), fmt::join(value_names(arg.type), ", ")),
                                usage);
            }
        }
        // Kept as text; build does the conversion, using the same parsers for typed values and
        // defaults.
        m.values[arg.id] = raw;
        return std::nullopt;
    };
    // Called before the value is read, so a second `--port` is reported as a repeat even when its
    // value is bad too. It also marks the argument as given for the required check at the end.
    const auto once = [&](const ArgDef& arg) -> std::optional<ParseOutcome> {
        if (!seen.insert(arg.id).second)
            return fail(fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)), usage);
        return std::nullopt;
    };

    for (std::size_t i = start; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Ends option parsing, which lets `convert -- -deck.pptx` name a file that starts with a
        // dash. The separator itself is dropped, but a second "--" is an ordinary free argument.
        if (!only_positional && a == "--") {
            only_positional = true;
            continue;
        }
        const ArgDef* named = nullptr;
        std::optional<std::string> attached;
        if (!only_positional && a.size() > 2 && a.compare(0, 2, "--") == 0) {
            const std::string body = a.substr(2);
            // Splits at the first "=" only: "--watermark=a=b" has the name "watermark" and the
            // value "a=b". With nothing after the "=", the value is present but empty.
            const std::size_t eq = body.find('=');
            const std::string name = body.substr(0, eq);
            if (eq != std::string::npos) attached = body.substr(eq + 1);
            // Handled before the table is searched, because help is not among the subcommand's own
            // arguments.
            if (name == "help") {
                if (attached)
                    return fail(fmt::format("unexpected value {} for '--help' found; no more were expected",
                                            shown(*attached)),
                                usage);
                return print(render_help(def, program, sub.name));
            }
            // Positionals must be skipped: they have no long name, and "--=x" gives an empty name
            // that would match them.
            for (const auto& arg : sub.args)
                if (!arg.positional && arg.long_name == name) named = &arg;
            if (!named) return fail(fmt::format("unexpected argument {} found", shown(a)), usage);
        } else if (!only_positional && looks_like_flag(a)) {
            if (a == "-h") return print(render_help(def, program, sub.name));
            // The zero test passes over arguments without a short form.
            for (const auto& arg : sub.args)
                if (arg.short_name != 0 && arg.short_name == a[1]) named = &arg;
            if (!named) return fail(fmt::format("unexpected argument {} found", shown(a)), usage);
            // A value may follow the letter directly or after "=": "-ofile" and "-o=file" both
            // give "file", while "-o" alone leaves the value to the next argument. Short flags
            // cannot be bundled, as the rest of the word is read as a value.
            if (a.size() > 2) attached = a.substr(a[2] == '=' ? 3 : 2);
        }

        if (named) {
            if (auto r = once(*named)) return *r;
            if (!named->takes_value) {
                if (attached)
                    return fail(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                            shown(*attached), arg_display(*named)),
                                usage);
                m.flags.insert(named->id);
                continue;
            }
            std::string raw;
            if (attached) {
                raw = *attached;
            } else if (i + 1 < args.size() && !looks_like_flag(args[i + 1])) {
                // Consumes the next word, so the loop does not see it again. A word that looks
                // like a flag is left alone and reported as a missing value: a watermark "-x" has
                // to be written `--watermark=-x`.
                raw = args[++i];
            } else {
                return fail(fmt::format("a value is required for '{}' but none was supplied", arg_display(*named)),
                            usage);
            }
            if (auto r = take(*named, raw)) return *r;
            continue;
        }

        // A free argument: the subcommand's positional, once.
        const ArgDef* pos = nullptr;
        // Takes the first positional not yet filled, in table order. The subcommands declare at
        // most one, so a second free argument is refused, as is any for `ui` and `serve`.
        for (const auto& arg : sub.args)
            if (arg.positional && !seen.count(arg.id)) {
                pos = &arg;
                break;
            }
        if (!pos) return fail(fmt::format("unexpected argument {} found", shown(a)), usage);
        seen.insert(pos->id);
        if (auto r = take(*pos, a)) return *r;
    }

    // Collects the names first so that one message lists them all: `batch` alone reports both
    // "<INPUT_DIR>" and "--output-dir <OUTPUT_DIR>".
    std::vector<std::string> missing;
    for (const auto& arg : sub.args)
        if (arg.required && !seen.count(arg.id)) missing.push_back(arg_display(arg));
    if (!missing.empty()) {
        std::string msg = "the following required arguments were not provided:";
        for (const auto& name : missing) msg += "\n  " + name;
        return fail(msg, usage);
    }

    ParseOutcome o;
    o.cli = Cli{build(sub, m)};
    return o;
}

std::string help_of_help(std::string_view program) {
    return fmt::format("{}\n\nUsage: {} help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the "
                       "subcommand(s)\n",
                       kHelpAbout, program);
}

}  // namespace

// The single source for parsing and help. A new subcommand also needs a branch in build and its
// name in is_parser_word in entry.cpp; without the latter, a start that names an existing deck
// would be treated as a drop of that deck.
CommandDef cli_command() {
    CommandDef def;
    def.name = "TevloPPT";
#ifdef TEVLO_VERSION
    // The build may supply the version; the text in the other branch is used when it does not.
    def.version = TEVLO_VERSION;
#else
    def.version = "0.1.0";
#endif
    def.about = std::string(kProgramAbout);

    const std::string hevc = default_hevc_text();

    def.subcommands.push_back(SubcommandDef{
        "convert",
        "Convert a .pptx presentation directly to HTML5 (no PowerPoint required)",
        {
            positional("input", "INPUT", "Input .pptx file path"),
            option("output", "output", "OUTPUT", ValueType::path, std::nullopt,
                   "Output `.html` file path (defaults to \"<input_stem>.html\" beside input; use --multi-file for "
                   "directory mode)",
                   'o'),
            option("video_format", "video-format", "VIDEO_FORMAT", ValueType::video_format, hevc,
                   "Target video format (hevc=H.265 smallest default, mp4=H.264 legacy compatibility)"),
            option("theme", "theme", "THEME", ValueType::theme, default_theme_text(), "Default player theme"),
            flag("single_file", "single-file",
                 "Bundle everything into ONE compressed standalone .html file (now enabled by default)"),
            flag("multi_file", "multi-file", "Emit multi-file lazy-loaded directory instead of default single-file .html"),
            flag("no_compress", "no-compress",
                 "Disable smart media compression (keep full-resolution lossless assets in single-file HTML)"),
            flag("scorm", "scorm", "Also generate SCORM 1.2/2004 imsmanifest.xml and runtime bridge"),
            option("watermark", "watermark", "WATERMARK", ValueType::text, std::nullopt,
                   "Optional diagonal anti-screen-capture watermark text overlaid on slides"),
            flag("no_fast_remux", "no-fast-remux", "Disable lossless H.264 fast-remux and always re-encode videos"),
            option("max_video_height", "max-video-height", "MAX_VIDEO_HEIGHT", ValueType::u32,
                   default_video_height_text(), "Max vertical video resolution when transcoding"),
            flag("allow_media_download", "allow-media-download",
                 "Allow browser download button & right-click save on embedded videos/audios (hidden by default)"),
        }});
    def.subcommands.push_back(SubcommandDef{
        "compress",
        "Compress a bloated .pptx into a slim, 100%-compatible .pptx (zero PowerPoint required)",
        {
            positional("input", "INPUT"),
            option("output", "output", "OUTPUT", ValueType::path, std::nullopt,
                   "Output .pptx path (defaults to \"<input_stem>_压缩版.pptx\" beside input)", 'o'),
            option("preset", "preset", "PRESET", ValueType::preset, default_preset_text(),
                   "Compression preset: balanced (default), hq, or extreme"),
            option("video_format", "video-format", "VIDEO_FORMAT", ValueType::video_format, hevc,
                   "Video codec inside compressed PPTX (hevc=H.265 smallest default, mp4=H.264 legacy PowerPoint)"),
            flag("no_prune_orphans", "no-prune-orphans", "Keep unreferenced orphan media files inside ppt/media/"),
            flag("no_deduplicate", "no-deduplicate", "Disable SHA-256 duplicate media merging"),
        }});
    def.subcommands.push_back(SubcommandDef{
        "pdf",
        "Export a .pptx directly to a vector-sharp, selectable-text PDF (zero PowerPoint/LibreOffice)",
        {
            positional("input", "INPUT"),
            option("output", "output", "OUTPUT", ValueType::path, std::nullopt,
                   "Output .pdf path (defaults to \"<input_stem>.pdf\" beside input)", 'o'),
            flag("no_compress", "no-compress", "Disable smart image compression in PDF"),
            option("watermark", "watermark", "WATERMARK", ValueType::text, std::nullopt,
                   "Optional diagonal watermark text overlaid on every PDF page"),
        }});
    def.subcommands.push_back(SubcommandDef{
        "inspect",
        "Inspect a .pptx file and print instant structure/media diagnostics (no conversion)",
        {positional("input", "INPUT")}});
    // `output_dir` is the one required option in the table. Its empty help text is passed only to
    // reach the later parameters.
    def.subcommands.push_back(SubcommandDef{
        "batch",
        "Batch convert all .pptx files in a directory",
        {
            positional("input_dir", "INPUT_DIR"),
            option("output_dir", "output-dir", "OUTPUT_DIR", ValueType::path, std::nullopt, "", 'o', true),
            option("video_format", "video-format", "VIDEO_FORMAT", ValueType::video_format, hevc),
            option("theme", "theme", "THEME", ValueType::theme, default_theme_text()),
            flag("single_file", "single-file",
                 "Bundle each presentation into ONE compressed standalone .html file (default)"),
            flag("multi_file", "multi-file",
                 "Emit multi-file lazy-loaded directories instead of default single-file .html"),
            flag("no_compress", "no-compress", "Disable smart media compression"),
            flag("scorm", "scorm"),
            option("watermark", "watermark", "WATERMARK", ValueType::text, std::nullopt),
            flag("allow_media_download", "allow-media-download"),
        }});
    // `work_dir` has no default text because its default is worked out at run time, in dispatch.
    def.subcommands.push_back(SubcommandDef{
        "ui",
        "Launch local desktop GUI app (default when double-clicked with no arguments)",
        {
            option("port", "port", "PORT", ValueType::u16, default_port_text()),
            option("work_dir", "work-dir", "WORK_DIR", ValueType::path, std::nullopt),
            option("max_concurrency", "max-concurrency", "MAX_CONCURRENCY", ValueType::u64,
                   default_concurrency_text()),
            flag("browser", "browser", "Open in external web browser instead of native desktop window"),
            retention_option(),
            client_connections_option(),
        }});
    def.subcommands.push_back(SubcommandDef{
        "serve",
        "Run high-concurrency HTTP API server (for Linux/Docker deployment)",
        {
            option("host", "host", "HOST", ValueType::text, std::string("0.0.0.0")),
            option("port", "port", "PORT", ValueType::u16, default_port_text()),
            option("work_dir", "work-dir", "WORK_DIR", ValueType::path, std::string("./tevlo-jobs")),
            option("max_concurrency", "max-concurrency", "MAX_CONCURRENCY", ValueType::u64,
                   default_concurrency_text()),
            option("max_jobs", "max-jobs", "MAX_JOBS", ValueType::u64, std::string("64")),
            retention_option(),
            client_connections_option(),
        }});
    return def;
}

// An empty `subcommand` asks for the program's own help. An unknown name gives an empty text, so
// callers pass only names they found in the table.
std::string render_help(const CommandDef& def, std::string_view program, std::string_view subcommand) {
    std::string out;
    if (subcommand.empty()) {
        out += def.about + "\n\n";
        out += fmt::format("Usage: {}\n\nCommands:\n", program_usage(program));
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& s : def.subcommands) rows.emplace_back(s.name, s.about);
        // Added by hand, since "help" is handled in parse_arguments and is not a table entry.
        rows.emplace_back("help", std::string(kHelpAbout));
        render_table(out, rows);
        out += "\nOptions:\n";
        render_table(out, {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
        return out;
    }
    const SubcommandDef* sub = nullptr;
    for (const auto& s : def.subcommands)
        if (s.name == subcommand) sub = &s;
    if (!sub) return out;
    out += sub->about + "\n\n";
    out += fmt::format("Usage: {}\n", sub_usage(program, *sub));
    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto& a : sub->args) {
        if (a.positional) positionals.emplace_back(arg_display(a), a.help);
        else options.emplace_back(option_left(a), option_right(a));
    }
    // Comes after the table's options and before the widths are computed, so it lines up with
    // them.
    options.emplace_back("-h, --help", "Print help");
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        render_table(out, positionals);
    }
    out += "\nOptions:\n";
    render_table(out, options);
    return out;
}

ParseOutcome parse_arguments(const std::vector<std::string>& args) {
    const CommandDef def = cli_command();
    std::string program = "tevloppt";
    if (!args.empty()) {
        // Usage lines show the name the program was started under, without its folder:
        // "/opt/bin/deck" becomes "deck". The fixed name stays when there is no argument or the
        // path has no file name.
        const std::string name = std::filesystem::path(args[0]).filename().native();
        if (!name.empty()) program = platform::lossy_utf8(name);
    }
    const std::string usage = program_usage(program);

    // The first argument decides everything: each pass returns or breaks, so the body runs at most
    // once. Options of a subcommand must therefore come after its name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return print(render_help(def, program, ""));
        // Prints the fixed name from the table, not the one the program was started under.
        if (a == "-V" || a == "--version") return print(fmt::format("{} {}\n", def.name, def.version));
        if (a == "--") {
            // Nothing may follow "--" at this level, not even a subcommand; alone it equals a
            // start without arguments.
            if (i + 1 < args.size()) return fail(fmt::format("unexpected argument {} found", shown(args[i + 1])), usage);
            break;
        }
        if (looks_like_flag(a)) return fail(fmt::format("unexpected argument {} found", shown(a)), usage);
        if (a == "help") {
            if (i + 1 >= args.size()) return print(render_help(def, program, ""));
            const std::string& name = args[i + 1];
            if (name == "help") return print(help_of_help(program));
            for (const auto& s : def.subcommands) {
                if (s.name != name) continue;
                // Subcommands have none of their own, so a further word after `help convert` is
                // reported as an unknown one.
                if (i + 2 < args.size())
                    return fail(fmt::format("unrecognized subcommand {}", shown(args[i + 2])), usage);
                return print(render_help(def, program, name));
            }
            return fail(fmt::format("unrecognized subcommand {}", shown(name)), usage);
        }
        for (const auto& s : def.subcommands)
            if (s.name == a) return parse_subcommand(def, s, program, args, i + 1);
        return fail(fmt::format("unrecognized subcommand {}", shown(a)), usage);
    }
    ParseOutcome o;
    // A record without a command, which dispatch takes as the request to launch the UI with its
    // default settings.
    o.cli = Cli{};
    return o;
}

// Returns only with a record to run. In the other cases it prints the text and ends the process,
// so code after the call can count on a valid command line.
Cli parse_cli(const std::vector<std::string>& args) {
    ParseOutcome parsed = parse_arguments(args);
    if (parsed.cli) return std::move(*parsed.cli);
    std::FILE* stream = parsed.to_stderr ? stderr : stdout;
    std::fwrite(parsed.text.data(), 1, parsed.text.size(), stream);
    std::fflush(stream);
    // Exits without unwinding, so destructors of the callers' local objects do not run. cli_main
    // parses before dispatch installs its InterruptCleanup, so none is pending here.
    std::exit(parsed.exit_code);
}

}  // namespace tevlo::cli
