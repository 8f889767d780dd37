// Sounds that the format stores as embedded WAV keep their bytes and name;
// other sounds are re-encoded as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "compress/compress.hpp"
#include "compress/sounds.hpp"
#include "core/fs.hpp"
#include "core/zip.hpp"
#include "support/deck_builder.hpp"
#include "test_env.hpp"

namespace tevlo::testing {
namespace {

namespace stdfs = std::filesystem;
using compress::media_named_as_wav_sounds;
using compress::PackageParts;

// A few seconds of a 16-bit stereo tone: large enough to be worth re-encoding.
std::string wav_tone(double hz, int seconds) {
    // Each frame holds two 16-bit samples, hence 4 bytes. Three seconds give 132300 frames and
    // 529200 data bytes.
    const std::uint32_t rate = 44100, frames = rate * static_cast<std::uint32_t>(seconds);
    const std::uint32_t data_bytes = frames * 4;
    std::string s;
    // Appends the low n bytes of v, lowest first, as RIFF wants its numbers: put(16, 2) writes 10
    // 00.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    s += "RIFF";
    // The RIFF size counts what follows this field: 4 bytes for "WAVE", 24 for the fmt chunk and 8
    // for the data chunk's header make 36, plus the samples.
    put(36 + data_bytes, 4);
    s += "WAVEfmt ";
    // Length of the fmt body. The fields after it are PCM (1), two channels, the sample rate,
    // bytes per second, bytes per frame and bits per sample; they must agree with the frame size
    // used above.
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(rate, 4);
    put(rate * 4, 4);
    put(4, 2);
    put(16, 2);
    s += "data";
    put(data_bytes, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The peak of 8000 lies well inside the 16-bit range, so the cast cannot overflow. The
        // same sample is then written for left and right.
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate));
        put(static_cast<std::uint16_t>(v), 2);
        put(static_cast<std::uint16_t>(v), 2);
    }
    return s;
}

// Elements are matched by their whole local name: p:snd, a:snd and pp:sndTgt count, while p:sndLst
// does not although it begins with "snd". The id is then looked up in the relationships of the
// part holding the element.
TEST(WavSounds, ScanFindsTheThreeElementsWithAnyPrefix) {
    const std::string rels =
        R"(<Relationships><Relationship Id="rId1" Type="t" Target="../media/audio1.wav"/>)"
        R"(<Relationship Id="rId2" Type="t" Target="../media/audio2.wav"/>)"
        R"(<Relationship Id="rId3" Type="t" Target="../media/audio3.wav"/>)"
        R"(<Relationship Id="rId4" Type="t" Target="../media/audio4.wav"/>)"
        R"(<Relationship Id="rId5" Type="t" Target="../media/audio5.wav"/></Relationships>)";
    const PackageParts parts = {
        {"ppt/slides/slide1.xml",
         R"(<p:sld><p:transition><p:sndAc><p:stSnd><p:snd r:embed="rId1" name="click.wav"/></p:stSnd></p:sndAc>)"
         R"(</p:transition><p:timing><pp:sndTgt r:embed="rId2" name="x"/></p:timing>)"
         R"(<a:hlinkClick><a:snd r:embed="rId5"/></a:hlinkClick>)"
         R"(<a:wavAudioFile r:embed='rId3'/><a:audioFile r:link="rId4"/><p:sndLst r:embed="rId4"/></p:sld>)"},
        {"ppt/slides/_rels/slide1.xml.rels", rels},
        // The same ids in a part without relationships name nothing.
        {"ppt/slides/slide2.xml", R"(<p:sld><p:snd r:embed="rId4"/></p:sld>)"},
    };
    // audio4.wav has to be absent. It is reached only through a:audioFile and p:sndLst, and
    // through slide2, which has no relationships to resolve rId4.
    EXPECT_EQ(media_named_as_wav_sounds(parts),
              (std::unordered_set<std::string>{"ppt/media/audio1.wav", "ppt/media/audio2.wav", "ppt/media/audio3.wav",
                                                "ppt/media/audio5.wav"}));
}

// Adds nothing to the base fixture; it gives these tests a suite name along with the private
// folders.
class WavSoundDeck : public SlimmingTest {};

TEST_F(WavSoundDeck, TransitionSoundStaysWavWhileAnAudioFileIsReencoded) {
    // The two pitches give the sounds different bytes, so the comparison at the end cannot be met
    // by the wrong file.
    const std::string click = wav_tone(440, 3);
    const std::string music = wav_tone(660, 3);
    DeckBuilder deck;
    deck.add_media("ppt/media/audio1.wav", click);
    deck.add_media("ppt/media/audio2.wav", music);
    const std::string slide = deck.add_slide(
        {}, R"(<p:pic><p:nvPicPr><p:cNvPr id="5" name="a"/><p:cNvPicPr/><p:nvPr><a:audioFile r:link="rIdA"/>)"
            R"(</p:nvPr></p:nvPicPr></p:pic>)");
    // The markup passed to this slide uses rIdA but not rIdS. What marks audio1.wav as an embedded
    // WAV is the p:snd in slide2, so one such use must protect a part that several slides refer
    // to.
    deck.add_relationship(slide, "rIdS", "audio", "../media/audio1.wav");
    deck.add_relationship(slide, "rIdA", "audio", "../media/audio2.wav");
    // The transition sound sits after the shape tree, inside the slide.
    deck.add_part("ppt/slides/slide2.xml",
                  R"(<p:sld><p:cSld><p:spTree/></p:cSld><p:transition><p:sndAc><p:stSnd>)"
                  R"(<p:snd r:embed="rId1" name="click.wav"/></p:stSnd></p:sndAc></p:transition></p:sld>)",
                  "application/vnd.openxmlformats-officedocument.presentationml.slide+xml");
    deck.add_relationship("ppt/slides/slide2.xml", "rId1", "audio", "../media/audio1.wav");
    // Stored as some writers store sounds, so that re-encoding makes the deck smaller.
    fs::write_file(work_ / "in.pptx", deck.bytes(6, true));

    compress::compress_pptx(work_ / "in.pptx", work_ / "out.pptx", {}, {});
    auto out = zip::ZipReader::open(work_ / "out.pptx");
    const auto kept = out.find("ppt/media/audio1.wav");
    // Stops the test here if the part is gone, because the next line dereferences the result.
    ASSERT_TRUE(kept);
    EXPECT_EQ(out.read(*kept), click);
    // The sound that only a:audioFile names went the usual way.
    EXPECT_FALSE(out.find("ppt/media/audio2.wav"));
    // Re-encoding also changes the part's extension, so the old name must be gone and the new one
    // present.
    EXPECT_TRUE(out.find("ppt/media/audio2.m4a"));
}

}  // namespace
}  // namespace tevlo::testing
