#pragma once
// The command line: its declared definition, the parsed record and the parser.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compress/compress.hpp"
#include "convert/player_options.hpp"

namespace tevlo::cli {

using compress::CompressPreset;

using convert::PlayerTheme;
using convert::theme_text;
using convert::VideoFormat;

struct Convert {
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    VideoFormat video_format = VideoFormat::hevc;
    PlayerTheme theme = PlayerTheme::dark;
    bool single_file = false;
    bool multi_file = false;
    bool no_compress = false;
    bool scorm = false;
    std::optional<std::string> watermark;
    bool no_fast_remux = false;
    std::uint32_t max_video_height = 1080;
    bool allow_media_download = false;
};

struct Compress {
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    CompressPreset preset = CompressPreset::balanced;
    VideoFormat video_format = VideoFormat::hevc;
    bool no_prune_orphans = false;
    bool no_deduplicate = false;
};

struct Pdf {
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    bool no_compress = false;
    std::optional<std::string> watermark;
};

struct Inspect {
    std::filesystem::path input;
};

struct Batch {
    std::filesystem::path input_dir;
    std::filesystem::path output_dir;
    VideoFormat video_format = VideoFormat::hevc;
    PlayerTheme theme = PlayerTheme::dark;
    bool single_file = false;
    bool multi_file = false;
    bool no_compress = false;
    bool scorm = false;
    std::optional<std::string> watermark;
    bool allow_media_download = false;
};

struct Ui {
    std::uint16_t port = 18880;
    std::optional<std::filesystem::path> work_dir;
    std::uint64_t max_concurrency = 4;
    bool browser = false;
    // Hours a finished job and its files are kept (0: for ever).
    std::uint64_t retention_hours = 24;
    // Open connections one client address may hold (none: the server's
    // default share; 0: no limit of its own).
    std::optional<std::uint64_t> max_connections_per_client;
};

struct Serve {
    std::string host = "0.0.0.0";
    std::uint16_t port = 18880;
    std::filesystem::path work_dir = "./tevlo-jobs";
    std::uint64_t max_concurrency = 4;
    // Queued plus running jobs accepted at once.
    std::uint64_t max_jobs = 64;
    // Hours a finished job and its files are kept (0: for ever).
    std::uint64_t retention_hours = 24;
    // Open connections one client address may hold (none: the server's
    // default share; 0: no limit of its own).
    std::optional<std::uint64_t> max_connections_per_client;
};

using CliCommand = std::variant<Convert, Compress, Pdf, Inspect, Batch, Ui, Serve>;

struct Cli {
    std::optional<CliCommand> command;
};

// --- The declared definition ---------------------------------------------

enum class ValueType : std::uint8_t { none, path, text, u16, u32, u64, video_format, theme, preset };

struct ArgDef {
    std::string id;              // field name
    bool positional = false;
    bool takes_value = false;    // false: a flag
    char short_name = 0;         // 'o' or none
    std::string long_name;       // without "--"
    std::string value_name;
    bool required = false;
    std::optional<std::string> default_text;
    std::string help;
    ValueType type = ValueType::none;
};

struct SubcommandDef {
    std::string name;
    std::string about;
    std::vector<ArgDef> args;
};

struct CommandDef {
    std::string name;
    std::string version;
    std::string about;
    std::vector<SubcommandDef> subcommands;
};

// A fresh definition of the whole command line.
CommandDef cli_command();

// --- Parsing ---------------------------------------------------------------

// What a parse ends in: a record, or a text to print with an exit code
// (help and version on standard output with 0, usage errors on the error
// stream with 2).
struct ParseOutcome {
    std::optional<Cli> cli;
    std::string text;
    bool to_stderr = false;
    int exit_code = 0;
};

// Matches `args` (the program's path first) against the definition.
ParseOutcome parse_arguments(const std::vector<std::string>& args);

// The parsed command line of `args`. Help and version are printed to
// standard output and end the process with code 0; a usage error is printed
// to the error stream and ends it with code 2.
Cli parse_cli(const std::vector<std::string>& args);

// Help of the program (empty name) or of one subcommand, for the given program name.
std::string render_help(const CommandDef& def, std::string_view program, std::string_view subcommand);

}  // namespace tevlo::cli
