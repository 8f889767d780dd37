// The bounds on sound that is decoded: rates, channel counts, and declared
// durations against what the file's bytes can hold.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/audio_bounds.hpp"
#include "media/ffmpeg.hpp"

namespace tevlo::media {
namespace {

TEST(AudioBounds, RatesChannelsAndDurations) {
    // 1000 bytes may give 128000 samples: 2.67 s at 48 kHz.
    const struct {
        double rate;
        std::uint64_t channels;
        double duration_s;
        std::uint64_t bytes;
        bool ok;
    } cases[] = {
        {8000, 1, 0, 0, true},        {7999.5, 1, 0, 0, false},    {1, 1, 0, 0, false},
        {384000, 8, 0, 0, true},      {384001, 2, 0, 0, false},    {44100, 0, 0, 0, false},
        {44100, 9, 0, 0, false},      {NAN, 2, 0, 0, false},       {44100, 2, 2.6, 1000, true},
        {44100, 2, 2.7, 1000, false}, {44100, 2, 1e9, 0, true},    {44100, 2, NAN, 1000, true},
        {44100, 2, 8000, 3'000'000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_stream_in_bounds(c.rate, c.channels, c.duration_s, c.bytes), c.ok)
            << c.rate << " Hz, " << c.channels << " ch, " << c.duration_s << " s, " << c.bytes << " bytes";
    }
    EXPECT_EQ(max_output_samples(1000), 128000u);
    EXPECT_EQ(max_output_samples(UINT64_MAX), UINT64_MAX);

    // From a probe: no audio is nothing to judge; a 1 Hz track is refused.
    FfprobeInfo info;
    EXPECT_TRUE(probed_audio_in_bounds(info, 1000));
    info.has_audio = true;
    info.sample_rate = 1;
    info.channels = 1;
    EXPECT_FALSE(probed_audio_in_bounds(info, 1000));
    info.sample_rate = 48000;
    EXPECT_TRUE(probed_audio_in_bounds(info, 1000));
}

TEST(AudioBounds, FramesAgainstMemoryAndFileSize) {
    // 16 MiB of 32-bit samples: 524288 samples in 8 channels, 2 Mi in 2.
    const struct {
        std::uint64_t samples, channels;
        double rate;
        std::uint64_t bytes;
        bool ok;
    } cases[] = {
        {0, 8, 44100, 100, true},             // none declared
        {65535, 8, 44100, 1000, true},        // FLAC's largest block in eight channels
        {524288, 8, 44100, 0, true},          {524289, 8, 44100, 0, false},
        {2u << 20, 2, 44100, 0, true},        {(2u << 20) + 1, 2, 44100, 0, false},
        {524289, 0, 44100, 0, false},         // unknown channels count as eight
        {524289, 40, 44100, 0, false},        // and so do too many
        {16777216, 8, 44100, 1 << 30, false},  // ALAC's largest frame, whatever the file's size
        {4096, 2, 48000, 32, true},           {4097, 2, 48000, 32, false},  // one frame, more than the file may give
        {4096, 2, 0, 11, true},               // an unknown rate counts as the highest
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_frame_in_bounds(c.samples, c.channels, c.rate, c.bytes), c.ok)
            << c.samples << " samples, " << c.channels << " ch, " << c.rate << " Hz, " << c.bytes << " bytes";
    }
}

TEST(AudioBounds, FramesDeclaredByCodecSetUpData) {
    const auto bytes = [](std::initializer_list<int> list) {
        std::vector<std::uint8_t> v;
        for (const int b : list) v.push_back(static_cast<std::uint8_t>(b));
        return v;
    };
    // ALAC's config: frame length 0x01000000, 8 channels.
    const auto config = bytes({1, 0, 0, 0, 0, 16, 40, 10, 14, 8, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44});
    const auto atom = [&](const char* tag, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> v = bytes({0, 0, 0, int(12 + body.size())});
        v.insert(v.end(), tag, tag + 4);
        v.insert(v.end(), {0, 0, 0, 0});
        v.insert(v.end(), body.begin(), body.end());
        return v;
    };
    const auto alac = atom("alac", config);
    auto frma = bytes({0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'});
    frma.insert(frma.end(), alac.begin(), alac.end());
    for (const auto& cookie : {config, alac, frma}) {
        const DeclaredFrame f = declared_frame("alac", cookie.data(), cookie.size());
        EXPECT_EQ(f.samples, 16777216u) << cookie.size();
        EXPECT_EQ(f.channels, 8u) << cookie.size();
    }
    // An untagged header is read where the decoder reads it as well.
    auto untagged = alac;
    untagged[4] = 'x';
    EXPECT_EQ(declared_frame("alac", untagged.data(), untagged.size()).samples, 16777216u);
    EXPECT_EQ(declared_frame("alac", config.data(), 23).samples, 0u);

    // FLAC's STREAMINFO, alone and behind its marker: largest block 4608, 6 channels.
    std::vector<std::uint8_t> info = bytes({0x10, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x4A, 0xF0});
    info.resize(34);
    auto marked = bytes({'f', 'L', 'a', 'C', 0x80, 0, 0, 34});
    marked.insert(marked.end(), info.begin(), info.end());
    for (const auto& data : {info, marked}) {
        const DeclaredFrame f = declared_frame("flac", data.data(), data.size());
        EXPECT_EQ(f.samples, 4608u);
        EXPECT_EQ(f.channels, 6u);
    }
    EXPECT_EQ(declared_frame("aac", config.data(), config.size()).samples, 0u);
}

TEST(AudioBounds, DecodedSamplesAgainstTheBytesFed) {
    // A real file may open with a long silence ...
    DecodeMeter quiet_start;
    quiet_start.add_bytes(4000);
    EXPECT_TRUE(quiet_start.add_samples(50 * 44100, 44100));
    // ... and then gives far fewer samples than 128 per byte.
    for (int i = 0; i < 1000; ++i) {
        quiet_start.add_bytes(2000);
        ASSERT_TRUE(quiet_start.add_samples(1152, 44100));
    }
    // Frames of 65535 samples from 16 bytes each pass the bound after a
    // minute of sound and stay past it.
    DecodeMeter silence;
    int frames = 0;
    for (; frames < 100000 && silence.within(); ++frames) {
        silence.add_bytes(16);
        silence.add_samples(65535, 44100);
    }
    EXPECT_LT(frames, 60);
    EXPECT_FALSE(silence.add_samples(0, 44100));
    // A rate the meter cannot trust counts as the lowest.
    DecodeMeter unknown;
    EXPECT_FALSE(unknown.add_samples(kDecodeHeadroomSamples / 6 + 1, 0));
}

}  // namespace
}  // namespace tevlo::media
