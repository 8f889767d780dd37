// Sound whose header claims one sample per second would have the resampler
// turn a few kilobytes into hours of output. A deck with such a WAV, or with
// a movie whose sound track says so, is slimmed in moments and little memory
// on both roads (in process and through the ffmpeg programs), and the medium
// stays as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli_test_util.hpp"
#include "core/process.hpp"
#include "core/zip.hpp"
#include "support/child_process.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMemoryLimit = 1536ull << 20;  // 1.5 GiB

void put_le(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16-bit mono PCM WAV whose header says `rate` samples per second.
std::string wav(std::uint32_t rate, std::size_t data_bytes) {
    std::string s = "RIFF";
    put_le(s, static_cast<std::uint32_t>(36 + data_bytes), 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    put_le(s, 1, 2);         // PCM
    put_le(s, 1, 2);         // channels
    put_le(s, rate, 4);      // sample rate
    put_le(s, rate * 2, 4);  // bytes per second
    put_le(s, 2, 2);         // block align
    put_le(s, 16, 2);        // bits per sample
    s += "data";
    put_le(s, static_cast<std::uint32_t>(data_bytes), 4);
    return s + tevlo::testing::noise_bytes(data_bytes);
}

class HostileSound : public ::testing::TestWithParam<bool> {
protected:
    test::ScratchDir dir;

    // Slims the deck in a child and checks that it ended in time, within the
    // memory bound, and kept `medium` as it was.
    void expect_slimmed_in_bounds(const stdfs::path& deck, const std::string& medium, const std::string& bytes) {
        const bool forced = GetParam();
        tevlo::testing::ChildProcess child({{TEVLO_EXE, "compress", deck.string(), "-o", (dir / "slim.pptx").string()},
                                            {{"TEVLO_FORCE_FFMPEG", forced ? std::optional<std::string>("1") : std::nullopt},
                                             {"TMPDIR", dir.path().string()}},
                                            dir.path()});
        const auto end = child.wait(60s, kMemoryLimit);
        EXPECT_FALSE(end.timed_out) << "still running after a minute";
        EXPECT_FALSE(end.over_memory) << "more than 1.5 GB resident";
        EXPECT_LT(end.max_rss_bytes, kMemoryLimit);
        ASSERT_EQ(end.exit_code, 0) << child.err();
        auto out = zip::ZipReader::open(dir / "slim.pptx");
        const auto entry = out.find(medium);
        ASSERT_TRUE(entry) << medium;
        EXPECT_TRUE(out.read(*entry) == bytes) << "the medium was changed";
    }
};

TEST_P(HostileSound, AWavClaimingOneSamplePerSecond) {
    const std::string bytes = wav(1, 262144);  // 131072 samples: a day and a half at 1 Hz
    test::write_medium_deck(dir / "sound.pptx", "ppt/media/media1.wav", bytes, "audio");
    expect_slimmed_in_bounds(dir / "sound.pptx", "ppt/media/media1.wav", bytes);
}

TEST_P(HostileSound, AMovieWhoseSoundTrackClaimsOneSamplePerSecond) {
    // Two seconds of picture and 8192 sound samples declared at 1 Hz.
    test::spit(dir / "sound.raw", tevlo::testing::noise_bytes(16384));
    process::RunOptions quiet;
    quiet.capture_stderr = true;
    const auto made = process::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=160x120:rate=10:duration=2", "-f", "s16le", "-ar", "1", "-ac", "1",
                                    "-i", (dir / "sound.raw").string(), "-c:v", "libx264", "-preset", "ultrafast",
                                    "-c:a", "pcm_s16le", (dir / "movie.mov").string()},
                                   quiet);
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string bytes = test::slurp(dir / "movie.mov");
    test::write_medium_deck(dir / "movie.pptx", "ppt/media/media1.mov", bytes, "video");
    expect_slimmed_in_bounds(dir / "movie.pptx", "ppt/media/media1.mov", bytes);
}

INSTANTIATE_TEST_SUITE_P(Roads, HostileSound, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ffmpeg" : "in_process"; });

}  // namespace
}  // namespace tevlo::cli
