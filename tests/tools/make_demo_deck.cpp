// Writes a demo deck whose slimming shows real savings: large pictures shown
// small, a duplicate picture and an orphan medium.
//   make_demo_deck out/demo.pptx
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/deck_builder.hpp"

namespace {

namespace stdfs = std::filesystem;
using tevlo::testing::DeckBuilder;
using tevlo::testing::SlidePicture;
using tevlo::testing::SrcRect;

// Runs ffmpeg with the caller's input and encoding options placed between the shared flags and the
// output path, then returns the finished file's bytes. Because of -y, an existing file of that
// name is overwritten without a prompt.
std::string make_picture(const stdfs::path& dir, const std::string& name, const std::vector<std::string>& args) {
    const stdfs::path out = dir / name;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    const auto r = tevlo::process::run(argv);
    // The cause tells a program that never started from one that ran and failed.
    if (!r.ok()) throw tevlo::Error("ffmpeg could not make " + name, {r.started ? "ffmpeg failed" : "ffmpeg not found"});
    return tevlo::fs::read_file(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_deck <output.pptx>\n");
        return 2;
    }
    try {
        // Holds the pictures only while the deck is built; the folder goes when the try block is
        // left, also by an exception.
        tevlo::fs::TempDir temp("tevlo_demo_");
        // A photo-like 3000x2000 PNG (test pattern with grain) and a
        // 3000x2000 JPEG, each shown at about 4 x 2.7 inches.
        const std::string png = make_picture(
            temp.path(), "photo.png",
            {"-f", "lavfi", "-i", "testsrc2=size=3000x2000:rate=1", "-vf", "noise=alls=18:allf=t", "-frames:v", "1"});
        const std::string jpg = make_picture(
            temp.path(), "fractal.jpg",
            {"-f", "lavfi", "-i", "mandelbrot=size=3000x2000:rate=1", "-frames:v", "1", "-q:v", "1"});
        const std::string orphan = make_picture(
            temp.path(), "unused.jpg",
            {"-f", "lavfi", "-i", "testsrc2=size=1600x1200:rate=1", "-frames:v", "1", "-q:v", "2"});

        DeckBuilder deck;
        deck.add_media("ppt/media/image1.png", png);
        deck.add_media("ppt/media/image2.jpeg", jpg);
        deck.add_media("ppt/media/image3.png", png);      // the same picture again
        deck.add_media("ppt/media/image4.jpeg", orphan);  // named by nothing
        // Sizes are in EMU, 914400 to the inch: 3657600 / 914400 = 4. A 3000 pixel wide picture
        // over 4 inches has 750 pixels per inch, far more than a screen shows.
        const std::int64_t w = 3657600, h = 2438400;      // 4 x 2.67 inches
        deck.add_slide({SlidePicture("ppt/media/image1.png", w, h)});
        deck.add_slide({SlidePicture("ppt/media/image2.jpeg", w, h, SrcRect{10000, 0, 10000, 0})});
        // Half size, 2 x 1.33 inches, so the bytes shared with image1.png appear at two sizes:
        // 1500 pixels per inch here against 750 on the first slide.
        deck.add_slide({SlidePicture("ppt/media/image3.png", w / 2, h / 2)});
        const stdfs::path out = argv[1];
        deck.write(out);
        std::printf("%s\n", out.c_str());
        return 0;
    } catch (const tevlo::Error& e) {
        // This handler also prints the causes, such as the one make_picture attaches. Failures
        // exit with 1, wrong usage with 2.
        std::fprintf(stderr, "Error: %s\n", e.message().c_str());
        for (const auto& c : e.causes()) std::fprintf(stderr, "  caused by: %s\n", c.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
