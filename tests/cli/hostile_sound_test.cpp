// Sound whose header claims one sample per second would have the resampler
// turn a few kilobytes into hours of output; an ALAC cookie that declares the
// codec's largest frame would have the decoder allocate gigabytes for one
// packet; a FLAC with no declared length and nothing but tiny silent frames
// would decode for minutes. A deck with such a sound, or with a movie whose
// sound track says so, is slimmed in moments and little memory on both roads
// (in process and through the ffmpeg programs), and the medium stays as it
// was. Ordinary speech and music are still slimmed.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "cli_test_util.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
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

void put_be(std::string& s, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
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

// Bits written most significant first.
class BitWriter {
public:
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ == 0) bytes_.push_back('\0');
            if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> used_));
            used_ = (used_ + 1) % 8;
        }
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    int used_ = 0;
};

constexpr std::uint32_t kAlacLargestFrame = 1u << 24;  // 16,777,216 samples
constexpr std::uint32_t kAlacRate = 44100;

// One ALAC packet of `channels` single-channel elements, each a whole frame
// of the length the cookie declares (no size of its own) made of runs of
// 65535 zeros: a few bytes per 65536 samples.
std::string alac_silent_packet(std::uint32_t frame_length, int channels) {
    BitWriter w;
    for (int ch = 0; ch < channels; ++ch) {
        w.put(0, 3);                   // a single-channel element
        w.put(0, 4 + 12);              // its tag, unused bits
        w.put(0, 1);                   // no size: the cookie's frame length
        w.put(0, 2);                   // no extra bits
        w.put(0, 1);                   // compressed
        w.put(0, 8 + 8);               // no interlacing
        w.put(0, 4), w.put(1, 4);      // prediction type 0, quantisation 1
        w.put(4, 3), w.put(0, 5);      // history multiplier 4, predictor order 0
        for (std::uint32_t i = 0; i < frame_length / 65536; ++i) {
            w.put(0, 1);               // one residual of 0 ...
            w.put(0x1FF, 9);           // ... then an escaped run length
            w.put(0xFFFF, 16);         // of 65535 zeros
        }
    }
    w.put(7, 3);  // end of frame
    return w.bytes();
}

// ALAC's 24-byte specific config.
std::string alac_cookie(std::uint32_t frame_length, int channels) {
    std::string c;
    put_be(c, frame_length, 4);
    for (const int b : {0, 16, 40, 10, 14}) c.push_back(static_cast<char>(b));  // version, depth, pb, mb, kb
    c.push_back(static_cast<char>(channels));
    put_be(c, 255, 2);        // max run
    put_be(c, 0, 4);          // max frame bytes
    put_be(c, 0, 4);          // average bit rate
    put_be(c, kAlacRate, 4);  // sample rate
    return c;
}

std::string caf_chunk(const std::string& type, const std::string& body) {
    std::string s = type;
    put_be(s, body.size(), 8);
    return s + body;
}

// A CAF holding one 8-channel ALAC packet of the codec's largest frame, its
// declared length (380 s) within the samples a file of its size may give
// thanks to `padding` bytes in a free chunk.
std::string hostile_alac_caf(std::size_t padding) {
    const std::string packet = alac_silent_packet(kAlacLargestFrame, 8);
    std::string desc;
    put_be(desc, std::bit_cast<std::uint64_t>(double(kAlacRate)), 8);
    desc += "alac";
    put_be(desc, 1, 4);                  // 16-bit source
    put_be(desc, 0, 4);                  // packets of varying size
    put_be(desc, kAlacLargestFrame, 4);  // frames per packet
    put_be(desc, 8, 4);                  // channels
    put_be(desc, 0, 4);
    std::string pakt;
    put_be(pakt, 1, 8);                  // one packet
    put_be(pakt, kAlacLargestFrame, 8);  // valid frames
    put_be(pakt, 0, 8);                  // priming, remainder
    pakt.push_back(static_cast<char>(0x80 | (packet.size() >> 7)));
    pakt.push_back(static_cast<char>(packet.size() & 0x7F));
    std::string data(4, '\0');  // edit count
    std::string s = "caff";
    put_be(s, 0x00010000, 4);
    return s + caf_chunk("desc", desc) + caf_chunk("kuki", alac_cookie(kAlacLargestFrame, 8)) +
           caf_chunk("pakt", pakt) + caf_chunk("free", std::string(padding, '\0')) + caf_chunk("data", data + packet);
}

std::uint8_t crc8(std::string_view d) {
    std::uint8_t c = 0;
    for (const char b : d) {
        c ^= static_cast<std::uint8_t>(b);
        for (int i = 0; i < 8; ++i) c = static_cast<std::uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

std::uint16_t crc16(std::string_view d) {
    std::uint16_t c = 0;
    for (const char b : d) {
        c ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(b) << 8);
        for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
}

// A stereo 44.1 kHz FLAC of at least `bytes` bytes whose STREAMINFO gives no
// total length, made of frames of 65535 samples of silence, 16 to 18 bytes
// each: about 3800 samples per byte.
std::string silent_flac_without_length(std::size_t bytes) {
    std::string s = "fLaC";
    s += std::string("\x80\x00\x00\x22", 4);  // the last block: STREAMINFO, 34 bytes
    put_be(s, 65535, 2);                      // smallest block
    put_be(s, 65535, 2);                      // largest block
    put_be(s, 0, 6);                          // frame sizes unknown
    // 44100 Hz, 2 channels, 16 bits, total samples 0 (unknown).
    put_be(s, (std::uint64_t(44100) << 44) | (std::uint64_t(1) << 41) | (std::uint64_t(15) << 36), 8);
    s += std::string(16, '\0');  // no MD5
    for (std::uint32_t n = 0; s.size() < bytes; ++n) {
        std::string f("\xFF\xF8\x79\x18", 4);  // 16-bit block size at the end, 44.1 kHz, stereo, 16 bits
        text::append_utf8(f, n);  // the frame number, UTF-8 coded
        put_be(f, 65534, 2);  // block size - 1
        f.push_back(static_cast<char>(crc8(f)));
        f += std::string(6, '\0');  // two constant subframes of 0
        put_be(f, crc16(f), 2);
        s += f;
    }
    return s;
}

// An MP4 or QuickTime file with a free box at its end, so that it is large
// enough for the length its sound declares.
std::string padded(std::string mp4) {
    put_be(mp4, 8 + 400000, 4);
    return mp4 + "free" + std::string(400000, '\0');
}

process::RunResult make_with_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions quiet;
    quiet.capture_stderr = true;
    return process::run(argv, quiet);
}

class HostileSound : public ::testing::TestWithParam<bool> {
protected:
    test::ScratchDir dir;

    // Slims the deck in a child and checks that it ended in time and within
    // the memory bound; the slimmed deck is opened for the caller.
    zip::ZipReader slim_in_bounds(const stdfs::path& deck) {
        const bool forced = GetParam();
        tevlo::testing::ChildProcess child({{TEVLO_EXE, "compress", deck.string(), "-o", (dir / "slim.pptx").string()},
                                            {{"TEVLO_FORCE_FFMPEG", forced ? std::optional<std::string>("1") : std::nullopt},
                                             {"TMPDIR", dir.path().string()}},
                                            dir.path()});
        const auto end = child.wait(60s, kMemoryLimit);
        EXPECT_FALSE(end.timed_out) << "still running after a minute";
        EXPECT_FALSE(end.over_memory) << "more than 1.5 GB resident";
        EXPECT_LT(end.max_rss_bytes, kMemoryLimit);
        EXPECT_EQ(end.exit_code, 0) << child.err();
        // A sound out of bounds is no failure of the run: it is kept as it is.
        EXPECT_EQ(child.out().find("压缩失败"), std::string::npos) << child.out();
        return zip::ZipReader::open(dir / "slim.pptx");
    }

    // As slim_in_bounds, for a deck of one medium that must stay as it was.
    void expect_slimmed_in_bounds(const stdfs::path& deck, const std::string& medium, const std::string& bytes) {
        auto out = slim_in_bounds(deck);
        const auto entry = out.find(medium);
        ASSERT_TRUE(entry) << medium;
        EXPECT_TRUE(out.read(*entry) == bytes) << "the medium was changed";
    }

    void expect_sound_kept(const std::string& medium, const std::string& bytes) {
        test::write_medium_deck(dir / "sound.pptx", medium, bytes, "audio");
        expect_slimmed_in_bounds(dir / "sound.pptx", medium, bytes);
    }
};

TEST_P(HostileSound, AWavClaimingOneSamplePerSecond) {
    expect_sound_kept("ppt/media/media1.wav", wav(1, 262144));  // 131072 samples: a day and a half at 1 Hz
}

TEST_P(HostileSound, AMovieWhoseSoundTrackClaimsOneSamplePerSecond) {
    // Two seconds of picture and 8192 sound samples declared at 1 Hz.
    test::spit(dir / "sound.raw", tevlo::testing::noise_bytes(16384));
    const auto made = make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "s16le",
                                        "-ar", "1", "-ac", "1", "-i", (dir / "sound.raw").string(), "-c:v", "libx264",
                                        "-preset", "ultrafast", "-c:a", "pcm_s16le", (dir / "movie.mov").string()});
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string bytes = test::slurp(dir / "movie.mov");
    test::write_medium_deck(dir / "movie.pptx", "ppt/media/media1.mov", bytes, "video");
    expect_slimmed_in_bounds(dir / "movie.pptx", "ppt/media/media1.mov", bytes);
}

TEST_P(HostileSound, AlacDeclaringTheLargestFrame) {
    // Stored under a .wav name, as a CAF and as an ordinary MP4 sound.
    const std::string caf = hostile_alac_caf(200000);
    expect_sound_kept("ppt/media/media1.wav", caf);

    test::spit(dir / "alac.caf", caf);
    // The MP4 gets the packet's length from the packet itself.
    const auto made = make_with_ffmpeg({"-i", (dir / "alac.caf").string(), "-c", "copy", "-bsf:a",
                                        "setts=duration=" + std::to_string(kAlacLargestFrame),
                                        (dir / "alac.m4a").string()});
    ASSERT_TRUE(made.ok()) << made.err;
    expect_sound_kept("ppt/media/media2.m4a", padded(test::slurp(dir / "alac.m4a")));

    // The same sound as the sound track of a movie.
    const auto movie = make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-i",
                                         (dir / "alac.caf").string(), "-c:v", "libx264", "-preset", "ultrafast",
                                         "-c:a", "copy", "-bsf:a",
                                         "setts=duration=" + std::to_string(kAlacLargestFrame),
                                         (dir / "movie.mov").string()});
    ASSERT_TRUE(movie.ok()) << movie.err;
    const std::string bytes = padded(test::slurp(dir / "movie.mov"));
    test::write_medium_deck(dir / "movie.pptx", "ppt/media/media3.mov", bytes, "video");
    expect_slimmed_in_bounds(dir / "movie.pptx", "ppt/media/media3.mov", bytes);
}

TEST_P(HostileSound, FlacOfSilenceWithoutALength) {
    expect_sound_kept("ppt/media/media1.flac", silent_flac_without_length(8u << 20));
}

TEST_P(HostileSound, OrdinarySpeechAndMusicAreStillSlimmed) {
    // Pink noise under a tone stands for speech and music; a few seconds each.
    const struct {
        std::string name;
        std::string rate, channels, seconds;
        std::vector<std::string> codec;
    } sounds[] = {
        {"speech8k.wav", "8000", "1", "5", {"-c:a", "pcm_s16le"}},
        {"speech16k.flac", "16000", "1", "5", {"-c:a", "flac"}},
        {"music22k.m4a", "22050", "2", "5", {"-c:a", "alac"}},
        {"talk32k.mp3", "32000", "1", "8", {"-c:a", "libmp3lame", "-b:a", "320k"}},
        {"music44k.m4a", "44100", "2", "12", {"-c:a", "aac", "-b:a", "256k"}},
        {"music48k.wav", "48000", "2", "3", {"-c:a", "pcm_s16le"}},
    };
    testing::DeckBuilder builder;
    const std::string slide = builder.add_slide({}, "");
    std::vector<std::pair<std::string, std::string>> inputs;
    int id = 0;
    for (const auto& s : sounds) {
        const stdfs::path file = dir / s.name;
        std::vector<std::string> args = {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:r=" + s.rate + ":d=" + s.seconds,
                                         "-f", "lavfi", "-i", "sine=f=330:r=" + s.rate + ":d=" + s.seconds,
                                         "-filter_complex", "amix=inputs=2", "-ac", s.channels};
        args.insert(args.end(), s.codec.begin(), s.codec.end());
        args.push_back(file.string());
        const auto made = make_with_ffmpeg(args);
        ASSERT_TRUE(made.ok()) << s.name << ": " << made.err;
        inputs.emplace_back(s.name, test::slurp(file));
        builder.add_media("ppt/media/" + s.name, inputs.back().second);
        builder.add_relationship(slide, "rIdA" + std::to_string(++id), "audio", "../media/" + s.name);
    }
    builder.write(dir / "sounds.pptx");

    auto out = slim_in_bounds(dir / "sounds.pptx");
    const std::string ext = GetParam() ? ".mp3" : ".m4a";
    for (const auto& [name, bytes] : inputs) {
        const std::string slimmed = "ppt/media/" + name.substr(0, name.rfind('.')) + ext;
        const auto entry = out.find(slimmed);
        ASSERT_TRUE(entry) << name << " was not slimmed to " << slimmed;
        EXPECT_LT(out.read(*entry).size(), bytes.size() * 9 / 10) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, HostileSound, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ffmpeg" : "in_process"; });

}  // namespace
}  // namespace tevlo::cli
