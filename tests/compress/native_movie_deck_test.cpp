// A real deck with a movie goes through the whole slimming on the in-process
// encoder back end, and its movie stays wired up and playable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "compress/compress.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/zip.hpp"

namespace {

namespace stdfs = std::filesystem;

TEST(NativeMovieDeck, MovieIsReencodedAndStaysReferenced) {
    unsetenv("TEVLO_FORCE_FFMPEG");
    const stdfs::path input = stdfs::path(TEVLO_TESTDATA_DIR) / "shp-movie-props.pptx";
    tevlo::fs::TempDir dir("tevlo_movie_deck_test_");
    const auto output = dir.path() / "slim.pptx";
    tevlo::compress::CompressOptions options;  // HEVC, balanced
    const auto report = tevlo::compress::compress_pptx(input, output, options, [](tevlo::compress::CompressProgress) {});
    EXPECT_EQ(report.videos_total, 1u);
    EXPECT_EQ(report.videos_compressed, 1u);

    auto zip = tevlo::zip::ZipReader::open(output);
    const auto rels_index = zip.find("ppt/slides/_rels/slide1.xml.rels");
    const auto types_index = zip.find("[Content_Types].xml");
    ASSERT_TRUE(rels_index && types_index);
    const std::string rels = zip.read(*rels_index);
    const std::string types = zip.read(*types_index);
    // Every media target the slide names exists, with a content type for its extension.
    std::size_t pos = 0, movies = 0;
    while ((pos = rels.find("Target=\"../media/", pos)) != std::string::npos) {
        pos += 17;
        const std::string name = rels.substr(pos, rels.find('"', pos) - pos);
        ASSERT_TRUE(zip.find("ppt/media/" + name)) << name;
        const std::string ext = name.substr(name.rfind('.') + 1);
        EXPECT_NE(types.find("Extension=\"" + ext + "\""), std::string::npos) << ext;
        if (ext == "mp4") {
            ++movies;
            const auto movie = dir.path() / name;
            tevlo::fs::write_file(movie, zip.read(*zip.find("ppt/media/" + name)));
            tevlo::process::RunOptions opts;
            opts.capture_stdout = true;
            opts.capture_stderr = true;
            auto probe = tevlo::process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=codec_name,codec_tag_string", "-of", "csv=p=0",
                                              movie.string()},
                                             opts);
            EXPECT_EQ(probe.out, "hevc,hvc1\n");
            auto decode = tevlo::process::run({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-f",
                                               "null", "-"},
                                              opts);
            EXPECT_TRUE(decode.ok());
            EXPECT_EQ(decode.err, "");
        }
    }
    EXPECT_EQ(movies, 2u);  // the video and the media relationship name the same part
}

}  // namespace
