// Video encode benchmark: the in-process back end against the ffmpeg command
// line with the same encoder and settings, on one generated 1080p clip; then
// three encodes at once through the encoder gate against the same three one
// after the other.
//
// "deck" compares instead whole slimmings: a deck with one such movie, and a
// deck with three, slimmed by compress_pptx, against the ffmpeg command line
// with the same encoder, preset and rate control at its default thread count
// (once, and three side by side).
//
// Usage: video_bench [seconds] [gate|deck [1|3]]   (clip length, default 4;
// "gate": only the three-encode comparison)
#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compress/compress.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "media/native/audio.hpp"
#include "media/native/runtime.hpp"
#include "media/native/video.hpp"
#include "media/video_rules.hpp"
#include "support/deck_builder.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tevlo::media;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run(const std::vector<std::string>& argv) {
    tevlo::process::RunOptions opts;
    opts.capture_stderr = true;
    auto r = tevlo::process::run(argv, opts);
    if (!r.ok()) fmt::print(stderr, "{} failed: {}\n", argv[0], r.err);
    return r.ok();
}

std::uint64_t size_of(const stdfs::path& p) {
    std::error_code ec;
    auto s = stdfs::file_size(p, ec);
    return ec ? 0 : s;
}

struct Settings {
    VideoTarget target;
    std::uint32_t gop;
    int threads;
};

// The command line doing what transcode_video_mf does for this clip; with
// 0 threads, ffmpeg's and the encoders' own default.
std::vector<std::string> cli_args(const stdfs::path& src, const stdfs::path& out, const Settings& s) {
    const std::string t = std::to_string(s.threads);
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (s.threads > 0) a.insert(a.end(), {"-threads", t});
    a.insert(a.end(), {"-i", src.string()});
    if (s.target.hevc) {
        const auto level = encoder_quality_level(s.target.quality, true);
        a.insert(a.end(), {"-c:v", "libx265", "-preset", "fast", "-x265-params",
                           s.threads > 0 ? "log-level=none:pools=" + t : std::string("log-level=none")});
        if (level) {
            a.insert(a.end(), {"-crf", fmt::format("{:.1f}", 51.0 - 0.4 * level)});
        } else {
            a.insert(a.end(), {"-b:v", std::to_string(clamp_video_bitrate(s.target.bitrate_bps))});
        }
        a.insert(a.end(), {"-tag:v", "hvc1"});
    } else {
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "fast", "-profile:v", "high"});
        if (s.threads > 0) a.insert(a.end(), {"-threads", t});
        a.insert(a.end(), {"-b:v", std::to_string(clamp_video_bitrate(s.target.bitrate_bps))});
    }
    a.insert(a.end(), {"-g", std::to_string(s.gop), "-pix_fmt", "yuv420p", "-color_primaries", "bt709",
                       "-color_trc", "bt709", "-colorspace", "bt709", "-c:a", "aac", "-b:a", "96k", "-ac", "2",
                       "-ar", "48000", "-movflags", "+faststart", out.string()});
    return a;
}

void compare(const char* name, const stdfs::path& src, const stdfs::path& dir, const Settings& s) {
    VideoProgressLine no_progress;
    double best_ours = 1e9, best_cli = 1e9;
    std::uint64_t ours_size = 0, cli_size = 0;
    for (int round = 0; round < 2; ++round) {
        const auto ours = dir / fmt::format("ours_{}.mp4", name);
        auto t0 = Clock::now();
        EncoderSlot slot = acquire_encoder_slot();
        if (!transcode_video_mf(src, ours, s.target, no_progress)) {
            fmt::print("{}: in-process encode failed\n", name);
            return;
        }
        best_ours = std::min(best_ours, seconds_since(t0));
        ours_size = size_of(ours);

        const auto cli = dir / fmt::format("cli_{}.mp4", name);
        t0 = Clock::now();
        if (!run(cli_args(src, cli, s))) return;
        best_cli = std::min(best_cli, seconds_since(t0));
        cli_size = size_of(cli);
    }
    fmt::print("{:<6} in-process {:7.2f} s {:9} B | command line {:7.2f} s {:9} B | time x{:.3f}  size {:+.1f}%\n",
               name, best_ours, ours_size, best_cli, cli_size, best_ours / best_cli,
               100.0 * (double(ours_size) - double(cli_size)) / double(cli_size));
}

// A deck whose slides each show one of `movies` copies of the clip (each
// with its own trailing byte, so that none is merged with another).
std::string movie_deck(const stdfs::path& clip, int movies) {
    tevlo::testing::DeckBuilder deck;
    const std::string bytes = tevlo::fs::read_file(clip);
    for (int i = 0; i < movies; ++i) {
        const std::string name = fmt::format("media{}.mov", i + 1);
        deck.add_media("ppt/media/" + name, bytes + std::string(static_cast<std::size_t>(i), '\0'));
        const std::string slide = deck.add_slide(
            {}, "<p:pic><p:nvPicPr><p:cNvPr id=\"5\" name=\"Movie\"/><p:cNvPicPr/><p:nvPr>"
                "<a:videoFile r:link=\"rIdMovie\"/></p:nvPr></p:nvPicPr><p:blipFill/><p:spPr/></p:pic>");
        deck.add_relationship(slide, "rIdMovie",
                              "http://schemas.openxmlformats.org/officeDocument/2006/relationships/video",
                              "../media/" + name);
    }
    return deck.bytes();
}

// Best of three: the deck slimmed, then the command line on each copy at once.
void compare_decks(const stdfs::path& clip, const stdfs::path& dir, const Settings& cli, int movies) {
    const auto deck = dir / fmt::format("deck{}.pptx", movies);
    tevlo::fs::write_file(deck, movie_deck(clip, movies));
    double best_deck = 1e9, best_cli = 1e9;
    std::uint64_t compressed = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        const auto report =
            tevlo::compress::compress_pptx(deck, dir / "slim.pptx", {}, [](tevlo::compress::CompressProgress) {});
        best_deck = std::min(best_deck, seconds_since(t0));
        compressed = report.videos_compressed;
        t0 = Clock::now();
        std::vector<std::thread> runs;
        for (int i = 0; i < movies; ++i)
            runs.emplace_back([&, i] { run(cli_args(clip, dir / fmt::format("cli{}.mp4", i), cli)); });
        for (auto& r : runs) r.join();
        best_cli = std::min(best_cli, seconds_since(t0));
    }
    fmt::print("deck of {} movie(s): slimmed {:7.2f} s ({} re-encoded) | command line x{} at once {:7.2f} s | "
               "x{:.3f}\n",
               movies, best_deck, compressed, movies, best_cli, best_deck / best_cli);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    tevlo::fs::TempDir dir("tevlo_video_bench_");
    const auto src = dir.path() / "clip.mov";
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
              fmt::format("testsrc2=size=1920x1080:rate=25:duration={}", seconds), "-f", "lavfi", "-i",
              fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds), "-c:v", "libx264",
              "-preset", "ultrafast", "-b:v", "12M", "-c:a", "pcm_s16le", "-ac", "2", src.string()}))
        return 1;
    const auto probe = probe_video(src);
    if (!probe) return 1;
    const auto preset = CompressPreset::balanced;
    const std::uint32_t max_height = 1080;
    fmt::print("clip: {}x{} {:.0f} fps {} s, {} bytes; {} logical processors, {} threads per encode\n", probe->width,
               probe->height, probe->fps, seconds, size_of(src), std::thread::hardware_concurrency(),
               encoder_thread_budget());
    const auto gop = plan_frame_rate(25, 1).gop;
    Settings hevc{{max_height, true, target_video_bitrate(probe->width, probe->height, max_height, probe->bitrate, true, preset),
                   0.62f, 96000},
                  gop, encoder_thread_budget()};
    Settings h264{{max_height, false,
                   target_video_bitrate(probe->width, probe->height, max_height, probe->bitrate, false, preset), 0.0f,
                   96000},
                  gop, encoder_thread_budget()};
    if (argc > 2 && std::string(argv[2]) == "deck") {
        Settings default_threads = hevc;
        default_threads.threads = 0;
        // The encode alone with the whole machine, as a deck of one movie gets it.
        Settings whole = default_threads;
        whole.target.threads = logical_processors();
        compare("alone", src, dir.path(), whole);
        // "deck N": only the deck of N movies.
        const int only = argc > 3 ? std::atoi(argv[3]) : 0;
        if (only == 0 || only == 1) compare_decks(src, dir.path(), default_threads, 1);
        if (only == 0 || only == 3) compare_decks(src, dir.path(), default_threads, 3);
        return 0;
    }
    if (!(argc > 2 && std::string(argv[2]) == "gate")) {
        compare("hevc", src, dir.path(), hevc);
        compare("h264", src, dir.path(), h264);
    }

    // Three encodes through the gate at once, against the same three in turn.
    VideoProgressLine no_progress;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EncoderSlot slot = acquire_encoder_slot();
        transcode_video_mf(src, dir.path() / fmt::format("seq{}.mp4", i), hevc.target, no_progress);
    }
    const double sequential = seconds_since(t0);
    const double sequential_cpu = cpu_seconds() - cpu0;
    cpu0 = cpu_seconds();
    t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            EncoderSlot slot = acquire_encoder_slot();
            transcode_video_mf(src, dir.path() / fmt::format("par{}.mp4", i), hevc.target, no_progress);
        });
    for (auto& t : threads) t.join();
    const double parallel = seconds_since(t0);
    const double parallel_cpu = cpu_seconds() - cpu0;
    fmt::print("three hevc encodes: one after the other {:.2f} s ({:.0f}% CPU), at once through the gate {:.2f} s "
               "({:.0f}% CPU) (x{:.2f})\n",
               sequential, 100 * sequential_cpu / sequential, parallel, 100 * parallel_cpu / parallel,
               parallel / sequential);
    return 0;
}
