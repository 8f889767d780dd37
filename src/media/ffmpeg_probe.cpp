// ffprobe's report reduced to what the ffmpeg branches need.
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"
#include "media/audio_bounds.hpp"
#include "media/ffmpeg.hpp"
#include "media/native/input.hpp"

namespace tevlo::media {

namespace {

// Runs ffprobe, reduces its text report to one FfprobeInfo, and builds the input arguments and
// limits that tool runs share. probe_media captures the report and passes it to
// parse_ffprobe_report, which collects the fields of one stream at a time and takes them over when
// the stream's block closes. The number parsers turn unusable text into nothing or 0, so a damaged
// report leaves defaults instead of raising an error. A failed tool run comes back as none from
// probe_media and as false from alpha_plane_is_opaque. No state is kept between calls.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal floating-point text, whole: an optional sign, digits with an
// optional point and exponent, or inf / nan.
std::optional<double> parse_f64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    // from_chars does not accept a leading plus, so it is taken off here. A second sign is
    // refused, or "+-5" would be read as -5.
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The whole text must be a number: "25fps" stops at the "f" and is refused, as is a value out
    // of double's range.
    if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_positive_duration(std::string_view s) {
    const auto v = parse_f64(s);
    // parse_f64 lets "inf" and "nan" through, so finiteness has to be tested here.
    if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
    return v;
}

// An optional "+" then decimal digits that fit 32 bits; anything else is 0.
std::uint32_t parse_u32_or_zero(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v far from 64-bit overflow, however long the text.
        // 4294967295 is accepted and 4294967296 gives 0.
        if (v > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

// False for nan as well, since its comparisons fail.
bool usable_rate(double f) { return f > 0.5 && f <= 240.0; }

// The values of one [STREAM] block. They are held here until the block closes, so the order of its
// keys does not matter.
struct StreamFields {
    std::string codec_type, codec_name, pix_fmt, r_frame_rate, avg_frame_rate;
    std::uint32_t width = 0, height = 0, channels = 0, sample_rate = 0;
    double duration = 0;
};

}  // namespace

double parse_frame_rate(std::string_view text) {
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        const double num = parse_f64(text.substr(0, slash)).value_or(0.0);
        const double den = parse_f64(text.substr(slash + 1)).value_or(0.0);
        // "30000/1001" gives about 29.97. "0/0", which ffprobe writes for an unknown rate, gives 0
        // without a division. The result can be negative or huge, so callers check the range.
        return den > 0 ? num / den : 0.0;
    }
    return parse_f64(text).value_or(0.0);
}

FfprobeInfo parse_ffprobe_report(std::string_view report) {
    FfprobeInfo info;
    StreamFields stream;
    bool in_stream = false;
    bool in_format = false;

    std::size_t pos = 0;
    while (pos < report.size()) {
        // A last line without a line end runs to the end of the report; pos then lies past the end
        // and stops the loop.
        auto end = report.find('\n', pos);
        if (end == std::string_view::npos) end = report.size();
        std::string_view raw = report.substr(pos, end - pos);
        pos = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // line may view this string, so it is declared outside the branch and lives for the whole
        // pass.
        std::string trimmed_store;
        std::string_view line;
        if (text::is_valid_utf8(raw)) {
            trimmed_store = text::trim_unicode_space(raw);
            line = trimmed_store;
        } else {
            // Text that is not valid UTF-8 is still read, trimmed of ASCII space only.
            line = trim_ascii(raw);
        }

        if (line == "[STREAM]") {
            // Starts from empty fields, so a key this stream lacks does not keep the value of the
            // stream before.
            stream = StreamFields{};
            in_stream = true;
            continue;
        }
        if (line == "[/STREAM]") {
            in_stream = false;
            if (stream.codec_type == "video" && !info.has_video) {
                info.codec_name = stream.codec_name;
                info.pix_fmt = stream.pix_fmt;
                // The average rate comes first, then r_frame_rate, then 25. With "0/0" and "30/1"
                // the result is 30; with "0/0" and "90000/1" neither is usable and it is 25.
                double f = parse_frame_rate(stream.avg_frame_rate);
                if (!usable_rate(f)) f = parse_frame_rate(stream.r_frame_rate);
                if (!usable_rate(f)) f = 25.0;
                info.fps = f;
                info.width = stream.width;
                info.height = stream.height;
                if (stream.duration > 0 && !(info.duration_s > 0)) info.duration_s = stream.duration;
                info.has_video = true;
            } else if (stream.codec_type == "audio" && !info.has_audio) {
                info.channels = stream.channels;
                info.sample_rate = stream.sample_rate;
                info.has_audio = true;
            }
            continue;
        }
        if (line == "[FORMAT]") {
            in_format = true;
            continue;
        }
        if (line == "[/FORMAT]") {
            in_format = false;
            continue;
        }
        // Splits at the first "=", so a value may contain further ones.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (in_format) {
            if (key == "duration") {
                // Overwrites a duration taken from the video stream, while a stream never replaces
                // one already set. The container's value thus wins whichever block comes first,
                // and an unusable one leaves the stream's in place.
                if (const auto d = parse_positive_duration(value)) info.duration_s = *d;
            }
            continue;
        }
        if (!in_stream) continue;
        if (key == "codec_type") stream.codec_type = value;
        else if (key == "codec_name") stream.codec_name = value;
        else if (key == "pix_fmt") stream.pix_fmt = value;
        else if (key == "r_frame_rate") stream.r_frame_rate = value;
        else if (key == "avg_frame_rate") stream.avg_frame_rate = value;
        else if (key == "width") stream.width = parse_u32_or_zero(value);
        else if (key == "height") stream.height = parse_u32_or_zero(value);
        else if (key == "channels") stream.channels = parse_u32_or_zero(value);
        else if (key == "sample_rate") stream.sample_rate = parse_u32_or_zero(value);
        else if (key == "duration") {
            if (const auto d = parse_positive_duration(value)) stream.duration = *d;
        }
    }
    return info;
}

bool probed_audio_in_bounds(const FfprobeInfo& info, std::uint64_t file_bytes) {
    if (!info.has_audio) return true;
    return audio_stream_in_bounds(double(info.sample_rate), info.channels, info.duration_s, file_bytes);
}

std::vector<std::string> input_whitelist_arguments(MediaKind kind) {
    const char* demuxers = kind == MediaKind::image ? "bmp_pipe,tiff_pipe" : native::kDemuxerWhitelist;
    return {"-protocol_whitelist", "file", "-format_whitelist", demuxers};
}

std::string tool_path_arg(const std::filesystem::path& p) {
    std::error_code ec;
    // With an error code absolute() reports failure without throwing, and the path is then used as
    // given.
    auto abs = std::filesystem::absolute(p, ec);
    return (ec ? p : abs).string();
}

void append_input(std::vector<std::string>& args, MediaKind kind, const std::filesystem::path& source) {
    // The restrictions must stand before -i, because ffmpeg applies options to the next file
    // named.
    const auto whitelist = input_whitelist_arguments(kind);
    args.insert(args.end(), whitelist.begin(), whitelist.end());
    args.insert(args.end(), {"-i", tool_path_arg(source)});
}

process::ResourceLimits sound_tool_limits(std::uint64_t file_bytes) {
    // Rounding up keeps a fraction of a second from being cut off: 12.3 becomes 13.
    return {kSoundToolDataBytes, static_cast<std::uint64_t>(std::ceil(audio_cpu_seconds(file_bytes)))};
}

std::optional<FfprobeInfo> probe_media(const std::filesystem::path& ffprobe, const std::filesystem::path& file,
                                       MediaKind kind, const std::optional<process::ResourceLimits>& limits) {
    try {
        process::RunOptions options;
        options.capture_stdout = true;
        options.limits = limits;
        std::vector<std::string> args = {ffprobe.string(), "-v", "error"};
        const auto whitelist = input_whitelist_arguments(kind);
        args.insert(args.end(), whitelist.begin(), whitelist.end());
        // The path is a bare argument and is not made absolute here. Callers pass it through
        // tool_path_arg first, since a relative name beginning with "-" would be read as an
        // option.
        args.insert(args.end(), {"-show_streams", "-show_format", file.string()});
        const auto r = process::run(args, options);
        if (!r.ok()) return std::nullopt;
        return parse_ffprobe_report(r.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool pix_fmt_has_no_alpha(std::string_view pix_fmt) {
    // Only exact names count. A format not listed, or the empty one left by a failed probe, gives
    // false, which callers must take as "may have alpha".
    static constexpr std::string_view kNoAlpha[] = {"gray",     "rgb24",    "bgr24",    "rgb48be",  "rgb48le",
                                                    "yuv420p",  "yuv422p",  "yuv444p",  "gray16be", "gray16le",
                                                    "yuvj420p", "yuvj422p", "yuvj444p"};
    for (const auto name : kNoAlpha)
        if (pix_fmt == name) return true;
    return false;
}

bool alpha_plane_is_opaque(const std::filesystem::path& ffmpeg, const std::filesystem::path& picture) {
    try {
        process::RunOptions options;
        options.capture_stdout = true;
        std::vector<std::string> args = {ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
        append_input(args, MediaKind::image, picture);
        // Writes the alpha plane of one frame to stdout as raw gray, one byte per pixel, so a 2x2
        // picture gives four bytes.
        args.insert(args.end(), {"-vf", "alphaextract", "-f", "rawvideo", "-pix_fmt", "gray", "-frames:v", "1", "-"});
        const auto r = process::run(args, options);
        // Empty output has to be refused here, because the search below would find no other byte
        // in it and call the picture opaque.
        if (!r.ok() || r.out.empty()) return false;
        return r.out.find_first_not_of('\xff') == std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tevlo::media
