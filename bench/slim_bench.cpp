// Whole slimming of two decks with their media passed through, against
// Info-ZIP's unzip + zip -9 of the same deck in the same run.
//
// The ~200 MB deck: 48 pictures (png/jpg, 1.5 MiB each of opaque bytes that
// no picture decoder accepts, so they come back unchanged), 10 videos (mp4,
// 8 MiB each of opaque bytes) and 2,000 slides with their relationship parts
// and notes (about 6,000 XML parts, ~45 MiB of text).
// The ~2 GB deck: the same, with 1.9 GB of video (24 movies of 80 MiB).
// Media are not held in memory, so both peaks stay near the XML's size.
// Last, a small hostile deck: 1,000 tiny orphan media and one 16 MiB XML
// part, whose orphan search must stay linear (goal: under 1 s in all).
//
// Media pass through: the slimming runs with TEVLO_FORCE_FFMPEG=1 while no
// ffmpeg can be found (TEVLO_FFMPEG_DIR and PATH name an empty folder), so
// videos are kept without running anything; the pictures reach the picture
// branch, which rejects their bytes at the header and keeps them.
//
// Each side runs as child processes; wall time, CPU time (user + system) and
// peak resident memory come from wait4's rusage of each child.
//
//   slim_bench [work folder]      (the folder is kept when given)
//   SLIM_BENCH_VERBOSE=1 prints the slimming's progress lines.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compress.hpp"
#include "compress/progress_printer.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/zip.hpp"
#include "support/deck_builder.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

struct Measure {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user + system
    long peak_kb = 0;
    int status = 0;
};

Measure run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  const std::optional<stdfs::path>& cwd = std::nullopt) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& kv : extra_env) {
        const auto key = kv.substr(0, kv.find('=') + 1);
        std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(key); });
        env_store.push_back(kv);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    for (auto& s : argv_store) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw tevlo::Error(fmt::format("cannot start {}", argv[0]));
    Measure m;
    struct rusage ru {};
    if (wait4(pid, &m.status, 0, &ru) < 0) throw tevlo::Error("wait4 failed");
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    m.peak_kb = ru.ru_maxrss;
    if (!WIFEXITED(m.status) || WEXITSTATUS(m.status) != 0)
        throw tevlo::Error(fmt::format("{} failed (status {})", argv[0], m.status));
    return m;
}

std::string opaque(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    s[0] = 'X';  // never a picture signature
    return s;
}

std::string slide_text(std::mt19937_64& rng, int index) {
    static const char* words[] = {"quarterly", "revenue", "growth", "market", "share", "customer", "product",
                                  "launch", "roadmap", "team", "budget", "forecast", "risk", "plan", "review",
                                  "strategy", "region", "sales", "margin", "target"};
    std::string xml;
    for (int p = 0; p < 24; ++p) {
        xml += fmt::format(
            R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="TextBox {}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
            R"(<p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="5000000" cy="400000"/></a:xfrm>)"
            R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr wrap="square"/>)"
            R"(<a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="1800" dirty="0"><a:latin typeface="Calibri"/></a:rPr><a:t>)",
            100 + p, p, (rng() % 9000000), (rng() % 6000000));
        for (int w = 0; w < 12; ++w) {
            xml += words[rng() % 20];
            xml += ' ';
        }
        xml += fmt::format("{}</a:t></a:r></a:p></p:txBody></p:sp>", index * 100 + p);
    }
    return xml;
}

std::uint64_t build_deck(const stdfs::path& path, int movies, std::size_t movie_bytes) {
    std::mt19937_64 rng(42);
    tevlo::testing::DeckBuilder deck;
    std::vector<std::string> pictures;
    for (int i = 1; i <= 48; ++i) {
        const std::string name = fmt::format("ppt/media/image{}.{}", i, i % 2 ? "png" : "jpg");
        deck.add_media(name, opaque(rng, 1536 * 1024));
        pictures.push_back(name);
    }
    for (int i = 1; i <= movies; ++i) deck.add_media(fmt::format("ppt/media/media{}.mp4", i), opaque(rng, movie_bytes));
    for (int s = 0; s < 2000; ++s) {
        const std::string slide = deck.add_slide({tevlo::testing::SlidePicture(pictures[s % pictures.size()])},
                                                 slide_text(rng, s));
        // A notes part per slide, related from the slide.
        const std::string notes = fmt::format("ppt/notesSlides/notesSlide{}.xml", s + 1);
        deck.add_part(notes, "<?xml version=\"1.0\"?><p:notes>" + slide_text(rng, s).substr(0, 4000) + "</p:notes>",
                      "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml");
        deck.add_relationship(slide, "rIdN", "notesSlide", fmt::format("../notesSlides/notesSlide{}.xml", s + 1));
    }
    for (int i = 1; i <= movies; ++i) {
        const std::string slide =
            deck.add_slide({}, R"(<p:pic><p:nvPicPr><p:cNvPr id="9" name="v"/><p:cNvPicPr/><p:nvPr>)"
                               R"(<a:videoFile r:link="rIdV"/></p:nvPr></p:nvPicPr></p:pic>)");
        deck.add_relationship(slide, "rIdV", "video", fmt::format("../media/media{}.mp4", i));
    }
    deck.write(path);
    return stdfs::file_size(path);
}

}  // namespace

int main(int argc, char** argv) {
    // Child modes: build the deck; one slimming. Both run in children so that
    // the measuring parent stays small (a spawned child's peak includes the
    // parent's memory at the moment of the spawn).
    if (argc == 3 && std::string(argv[1]) == "--build") {
        build_deck(argv[2], 10, 8u << 20);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--build-orphans") {
        tevlo::testing::DeckBuilder deck;
        for (int i = 0; i < 1000; ++i) deck.add_media(fmt::format("ppt/media/image{}.png", i), "x");
        std::string xml;
        while (xml.size() < (16u << 20)) xml += "<a:t>image text image.png imagery 12345</a:t>";
        deck.add_slide({}, xml);
        deck.write(argv[2]);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--build-big") {
        build_deck(argv[2], 24, 80u << 20);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--slim") {
        try {
            const auto start = std::chrono::steady_clock::now();
            tevlo::compress::ProgressCallback progress;
            if (std::getenv("SLIM_BENCH_VERBOSE"))
                progress = [start](tevlo::compress::CompressProgress e) {
                    tevlo::compress::print_compress_progress(start, e);
                };
            tevlo::compress::compress_pptx(argv[2], argv[3], {}, progress);
            return 0;
        } catch (const tevlo::Error& e) {
            std::fprintf(stderr, "Error: %s\n", e.message().c_str());
            for (const auto& c : e.causes()) std::fprintf(stderr, "  %s\n", c.c_str());
            return 1;
        }
    }
    try {
        const stdfs::path root = argc > 1 ? stdfs::path(argv[1]) : tevlo::fs::temp_root() / "tevlo_slim_bench";
        const std::string self = stdfs::read_symlink("/proc/self/exe").string();
        std::printf("cores: %u\n", std::thread::hardware_concurrency());
        for (const std::string size : {"200mb", "2gb"}) {
            const stdfs::path work = root / size;
            stdfs::remove_all(work);
            stdfs::create_directories(work / "empty");
            stdfs::create_directories(work / "unzipped");
            const stdfs::path deck = work / "deck.pptx";
            std::printf("\nbuilding the %s deck...\n", size.c_str());
            std::fflush(stdout);
            run_child({self, size == "2gb" ? "--build-big" : "--build", deck.string()}, {});
            const auto deck_bytes = stdfs::file_size(deck);

            // Uncompressed size of the deck.
            std::uint64_t uncompressed = 0;
            {
                auto r = tevlo::zip::ZipReader::open(deck);
                for (std::uint64_t i = 0; i < r.size(); ++i) uncompressed += r.entry(i).size;
            }

            const std::string empty = (work / "empty").string();
            const Measure slim = run_child({self, "--slim", deck.string(), (work / "slim.pptx").string()},
                                           {"TEVLO_FORCE_FFMPEG=1", "TEVLO_FFMPEG_DIR=" + empty, "PATH=" + empty});

            const Measure unzip =
                run_child({"/usr/bin/unzip", "-q", deck.string(), "-d", (work / "unzipped").string()}, {});
            const Measure zip = run_child({"/usr/bin/zip", "-q", "-9", "-r", "-n",
                                           "jpg:png:gif:mp4:m4v:mp3:m4a:aac:jpeg:webp",
                                           (work / "baseline.zip").string(), "."},
                                          {}, work / "unzipped");
            const double base_wall = unzip.wall + zip.wall;
            const double base_cpu = unzip.cpu + zip.cpu;
            const long base_peak = std::max(unzip.peak_kb, zip.peak_kb);
            const double mem_goal_mb = 400;

            std::printf("deck: %.1f MB on disk, %.1f MB uncompressed\n", deck_bytes / 1048576.0,
                        uncompressed / 1048576.0);
            std::printf("%-22s %10s %10s %12s %12s\n", "", "wall s", "cpu s", "peak MB", "output MB");
            std::printf("%-22s %10.2f %10.2f %12.1f %12.1f\n", "slimming (tevlo)", slim.wall, slim.cpu,
                        slim.peak_kb / 1024.0, stdfs::file_size(work / "slim.pptx") / 1048576.0);
            std::printf("%-22s %10.2f %10.2f %12.1f %12.1f\n", "unzip -q + zip -9", base_wall, base_cpu,
                        base_peak / 1024.0, stdfs::file_size(work / "baseline.zip") / 1048576.0);
            std::printf("wall ratio: %.2f (goal <= 0.50)\n", slim.wall / base_wall);
            std::printf("peak memory: %.1f MB (goal <= %.1f MB)\n", slim.peak_kb / 1024.0, mem_goal_mb);
            std::fflush(stdout);
            if (argc <= 1) stdfs::remove_all(work);
        }
        {
            const stdfs::path deck = root / "orphans.pptx";
            stdfs::create_directories(root);
            run_child({self, "--build-orphans", deck.string()}, {});
            const Measure slim = run_child({self, "--slim", deck.string(), (root / "orphans_slim.pptx").string()}, {});
            std::printf("\norphan deck (%.0f KB, 1,000 orphans, 16 MiB XML): wall %.2f s (goal < 1 s), peak %.1f MB\n",
                        stdfs::file_size(deck) / 1024.0, slim.wall, slim.peak_kb / 1024.0);
        }
        if (argc <= 1) stdfs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
