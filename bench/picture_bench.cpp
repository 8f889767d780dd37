// Picture slimming benchmark.
//
// Builds a deck of 40 photographs (4000 x 3000 JPEG) and 20 screenshots
// (2560 x 1440 PNG shown at a quarter of their width) from ffmpeg test
// sources, then measures, each in a child process of its own so that peak
// memory and CPU time belong to one run:
//   slim       the deck slimmed by compress_pptx on all cores
//   slim-1     the same on one core (for the parallel speed-up)
//   images     the pictures alone through recompress_image on the pool
//              (images-1: on one core), without the package work
//   baseline   every picture decoded once at full scale, resized to its target
//              and encoded once, on all cores, with the same libraries
//   baseline-1 the same on one core
//   gif-bomb   a GIF of 2000 frames on a 4096 x 4096 screen, slimmed
// and prints wall time, CPU time, peak memory and bytes saved.
//
// "picture_bench giant" measures instead a small deck of eight 16384 x 8192
// PNGs slimmed with the shared decode memory budget (all cores, then 32
// threads), against the same with an unlimited budget.
//
// Usage: picture_bench [giant] [work folder]   (default: a temporary folder)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "compress/compress.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "media/branches.hpp"
#include "media/image_codec.hpp"
#include "media/image_resize.hpp"
#include "media/memory_budget.hpp"
#include "media/picture_fixtures.hpp"
#include "support/deck_builder.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 40;
constexpr int kShots = 20;
constexpr std::uint32_t kPhotoW = 4000, kPhotoH = 3000;
constexpr std::uint32_t kShotW = 2560, kShotH = 1440;
// Photos shown 800 px wide: twice that is the balanced maximum width, 1600.
constexpr std::uint32_t kPhotoShownW = 800, kPhotoShownH = 600;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Puts the shared options in front: only errors are logged, and -y overwrites files left by an
// earlier run instead of asking. A failed run becomes an exception.
void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tevlo::process::run(argv);
    if (!r.ok()) throw std::runtime_error("ffmpeg failed");
}

// Pictures in `dir`: photo_00.jpg .. and shot_00.png ..; made once.
void make_pictures(const stdfs::path& dir) {
    // The marker is written last, after all threads are joined, so a folder from an interrupted
    // run lacks it and its pictures are made again. A work folder kept between runs skips this
    // step.
    if (stdfs::exists(dir / "done")) return;
    stdfs::create_directories(dir);
    std::vector<std::thread> jobs;
    const int per_job = 5;
    for (int j = 0; j < kPhotos / per_job; ++j) {
        // The index is captured by value because the loop moves on while the thread runs. Each
        // thread has its own seed and file numbers: j = 3 uses seed 4 and writes photo_15.jpg to
        // photo_19.jpg.
        jobs.emplace_back([&, j] {
            run_ffmpeg({"-f", "lavfi", "-i",
                        fmt::format("gradients=s={}x{}:seed={}:speed=0.02:nb_colors=6,noise=alls=1:allf=t", kPhotoW,
                                    kPhotoH, j + 1),
                        "-frames:v", std::to_string(per_job), "-q:v", "6", "-start_number",
                        std::to_string(j * per_job), (dir / "photo_%02d.jpg").string()});
        });
    }
    // The screenshots come from a single ffmpeg process, as 20 successive frames of one moving
    // test pattern, so their contents differ from each other.
    jobs.emplace_back([&] {
        run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}", kShotW, kShotH), "-frames:v",
                    std::to_string(kShots), "-start_number", "0", (dir / "shot_%02d.png").string()});
    });
    for (auto& t : jobs) t.join();
    tevlo::fs::write_file(dir / "done", "");
}

// Puts each picture on a slide of its own. Numbers run on across both kinds, image1.jpg to
// image40.jpg and then image41.png to image60.png, so no two media share a number.
std::string deck_bytes(const stdfs::path& dir) {
    tevlo::testing::DeckBuilder deck;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string media = fmt::format("ppt/media/image{}.jpg", i + 1);
        deck.add_media(media, tevlo::fs::read_file(dir / fmt::format("photo_{:02}.jpg", i)));
        // The shown size in pixels is scaled by 9525, so a width of 800 is passed as 7,620,000.
        // This size, not the 4000 pixels of the file, is what makes the photo oversized for its
        // slide.
        deck.add_slide({{media, std::int64_t{kPhotoShownW} * 9525, std::int64_t{kPhotoShownH} * 9525, {}, ""}});
    }
    for (int i = 0; i < kShots; ++i) {
        const std::string media = fmt::format("ppt/media/image{}.png", kPhotos + i + 1);
        deck.add_media(media, tevlo::fs::read_file(dir / fmt::format("shot_{:02}.png", i)));
        deck.add_slide({{media, std::int64_t{kShotW / 4} * 9525, std::int64_t{kShotH / 4} * 9525, {}, ""}});
    }
    return deck.bytes();
}

// Builds a GIF that is small as a file but huge if each frame is expanded: one 4096 x 4096 RGBA
// screen takes 64 MiB, so 2000 of them would need 125 GiB. Only the first frame covers the screen;
// the other 1999 are single pixels.
std::string gif_bomb() {
    using namespace tevlo::testing::pics;
    const std::uint32_t side = 4096;
    GifPlan s{side, side, ramp_colors(), {}};
    s.frames.push_back(full_frame(side, side, 3, 200));
    for (int i = 1; i < 2000; ++i) {
        GifFramePlan f;
        // The remainder keeps each pixel on the screen while spreading the changes over it: frame
        // 200 lands at left 7400 % 4096 = 3304 and top 18200 % 4096 = 1816.
        f.left = static_cast<std::uint32_t>(i * 37 % side);
        f.top = static_cast<std::uint32_t>(i * 91 % side);
        f.width = f.height = 1;
        // Odd and even frames use two different palette entries, so neighbouring frames differ in
        // colour as well as in place.
        f.indices = {static_cast<std::uint8_t>(i % 2 ? 200 : 60)};
        f.delay_cs = 200;
        s.frames.push_back(f);
    }
    return encode_gif(s);
}

// Eight 16384 x 8192 RGBA PNGs (transparent, so a few hundred KB each) on
// eight slides; each carries different padding after its end so that none
// is merged with another.
constexpr std::uint32_t kGiantW = 16384, kGiantH = 8192;
constexpr int kGiants = 8;

// Encodes the picture once and reuses the bytes for all eight slides. The raw pixels alone take
// 16384 x 8192 x 4 bytes, or 512 MiB, which is why main has this done in a child process.
std::string giant_deck_bytes() {
    using namespace tevlo::testing::pics;
    std::vector<std::uint8_t> rgba(std::size_t{kGiantW} * kGiantH * 4, 0);
    // Makes one pixel opaque in every 64th row, at the column equal to the row number, so the
    // picture is not wholly transparent. The last such row is 8128, well inside the width of
    // 16384.
    for (std::uint32_t y = 0; y < kGiantH; y += 64) rgba[(std::size_t{y} * kGiantW + y) * 4 + 3] = 255;
    const std::string png = rgba_png(kGiantW, kGiantH, rgba);
    rgba = {};
    tevlo::testing::DeckBuilder deck;
    for (int i = 0; i < kGiants; ++i) {
        const std::string media = fmt::format("ppt/media/image{}.png", i + 1);
        deck.add_media(media, png + std::string(static_cast<std::size_t>(i) + 1, '\0'));
        deck.add_slide({{media, std::int64_t{1600} * 9525, std::int64_t{800} * 9525, {}, ""}});
    }
    return deck.bytes();
}

// The deck slimmed on `threads` pool threads (0: all cores) with the shared
// decode budget (`unlimited`: none).
int mode_giant(const stdfs::path& deck, const stdfs::path& out, int threads, bool unlimited) {
    // Must happen before compress_pptx starts to decode. It changes a setting of the whole
    // process, which is harmless to the other measurements because each mode runs in its own
    // child.
    if (unlimited) tevlo::media::picture_memory_budget().set_capacity(UINT64_MAX);
    std::optional<tbb::global_control> limit;
    // The limit is one above the arena's size, so the arena decides how many threads work: for 32
    // threads the limit is 33. Raising it matters on a machine with fewer cores, where TBB would
    // otherwise not provide that many workers.
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads + 1);
    tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
    const auto t = Clock::now();
    tevlo::compress::CompressReport report;
    // Running inside the arena makes the parallel loops started by this call use the arena's slots
    // instead of the default ones.
    arena.execute([&] { report = tevlo::compress::compress_pptx(deck, out, {}, {}); });
    std::printf("%.3f %llu\n", seconds_since(t), static_cast<unsigned long long>(report.saved_bytes));
    return 0;
}

// ---- child modes: each prints "wall_s saved_bytes" on stdout ---------------

int mode_slim(const stdfs::path& deck, const stdfs::path& out, int threads) {
    std::optional<tbb::global_control> limit;
    // The limit lasts as long as this object, so it is held in an optional that lives until the
    // function returns. With 1, only the calling thread works; with 0, TBB keeps its default.
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    tevlo::compress::CompressOptions options;
    const auto t = Clock::now();
    // The media stage runs from its first event to the first event after it.
    std::string last_stage;
    double media_start = 0, media_end = 0;
    // Acts only when the stage name changes, so many events within one stage cost a comparison
    // each. If media is first reported at 0.4 s and the next stage at 2.9 s, the media stage took
    // 2.5 s.
    auto report = tevlo::compress::compress_pptx(deck, out, options, [&](tevlo::compress::CompressProgress p) {
        if (p.stage == last_stage) return;
        if (p.stage == "media") media_start = seconds_since(t);
        if (last_stage == "media") media_end = seconds_since(t);
        last_stage = p.stage;
    });
    // This mode prints a third number, the media time. run_child reads the values by position, so
    // their order here must match its format string.
    std::printf("%.3f %llu %.3f\n", seconds_since(t), static_cast<unsigned long long>(report.saved_bytes),
                media_end - media_start);
    return 0;
}

// One picture of the baseline: decoded once at full scale, resized to its
// target, encoded once.
void baseline_one(std::uint32_t tw, std::uint32_t th, const std::string& bytes, std::atomic<std::uint64_t>& saved) {
    using namespace tevlo::media;
    // A picture that cannot be decoded is left out and adds nothing to the savings.
    auto d = decode_picture(bytes);
    if (!d) return;
    Raster r{tw, th, d->raster.channels, {}};
    r.pixels = resize_triangle(d->raster.pixels.data(), d->raster.width, d->raster.height, d->raster.channels, tw, th);
    auto out = encode_jpeg_rgb(to_rgb(std::move(r)), 80, bytes.size() / 2);
    // The size check also protects the subtraction: both sizes are unsigned, and a larger result
    // would wrap to an enormous saving. The counter is atomic because tasks on several threads add
    // to it.
    if (out && out->size() < bytes.size()) saved += bytes.size() - out->size();
}

int mode_baseline(const stdfs::path& dir, int threads) {
    using namespace tevlo::media;
    std::optional<tbb::global_control> limit;
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    struct Job {
        stdfs::path path;
        std::uint32_t tw, th;
    };
    std::vector<Job> jobs;
    // The height is multiplied before it is divided: 3000 * 1600 / 4000 gives 1200, whereas 1600 /
    // 4000 in integers would give 0.
    for (int i = 0; i < kPhotos; ++i)
        jobs.push_back({dir / fmt::format("photo_{:02}.jpg", i), 1600, kPhotoH * 1600 / kPhotoW});
    // The target is 1280 x 720, twice the 640 x 360 at which the deck shows a screenshot, the same
    // factor as for the photos.
    for (int i = 0; i < kShots; ++i)
        jobs.push_back({dir / fmt::format("shot_{:02}.png", i), kShotW / 2, kShotH / 2});
    // Inputs read before timing; one task per picture, largest first.
    std::vector<std::string> inputs;
    // Inputs keep the order of jobs, so one index is valid for both lists; reading them here keeps
    // disk time out of the measurement.
    for (const auto& j : jobs) inputs.push_back(tevlo::fs::read_file(j.path));
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Sorts indices, so neither the jobs nor their loaded bytes move. Starting with large pictures
    // lowers the risk that one long task begins late and leaves the other cores idle at the end.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return inputs[a].size() > inputs[b].size(); });
    std::atomic<std::uint64_t> saved{0};
    const auto t = Clock::now();
    // A grain of 1 with the simple partitioner splits the range down to single pictures; another
    // partitioner could hand several pictures to one thread as a block.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, order.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const Job& j = jobs[order[i]];
                baseline_one(j.tw, j.th, inputs[order[i]], saved);
            }
        },
        tbb::simple_partitioner());
    std::printf("%.3f %llu\n", seconds_since(t), static_cast<unsigned long long>(saved.load()));
    return 0;
}

// The pictures alone through recompress_image on the pool, one task per
// picture, largest first (as the pipeline orders them).
int mode_images(const stdfs::path& dir, int threads) {
    using namespace tevlo::media;
    std::optional<tbb::global_control> limit;
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    // Item and layout travel together, so the sort below cannot separate a picture from its
    // displayed width.
    struct Job {
        MediaItem item;
        MediaLayout layout;
    };
    std::vector<Job> jobs;
    // Fills in by hand what recompress_image needs, so no package is opened. The displayed width
    // is 800 for photos and 640 for screenshots, the same as in the deck.
    auto add = [&](const stdfs::path& file, const std::string& ext, std::uint32_t shown) {
        Job j;
        j.item.path = "ppt/media/" + file.filename().string();
        j.item.label = file.filename().string();
        j.item.ext = ext;
        j.item.data = tevlo::fs::read_file(file);
        j.item.kind = MediaKind::image;
        j.layout.displayed = shown;
        jobs.push_back(std::move(j));
    };
    for (int i = 0; i < kPhotos; ++i) add(dir / fmt::format("photo_{:02}.jpg", i), "jpg", kPhotoShownW);
    for (int i = 0; i < kShots; ++i) add(dir / fmt::format("shot_{:02}.png", i), "png", kShotW / 4);
    // The items themselves are sorted here, since each job owns its data; the loop can then use
    // the position directly.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.item.data.size() > b.item.data.size(); });
    std::atomic<std::uint64_t> saved{0};
    const CompressOptions options;
    const auto t = Clock::now();
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, jobs.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                // An empty result means there is no replacement for this picture, and it adds
                // nothing to the savings.
                auto res = recompress_image(jobs[k].item, &jobs[k].layout, options);
                if (res) saved += jobs[k].item.data.size() - res->data.size();
            }
        },
        tbb::simple_partitioner());
    std::printf("%.3f %llu\n", seconds_since(t), static_cast<unsigned long long>(saved.load()));
    return 0;
}

// The GIF is built before the clock starts, so its cost is not in the wall time; it does count
// towards this child's CPU time and peak memory.
int mode_gif_bomb() {
    using namespace tevlo::media;
    MediaItem item;
    item.path = "ppt/media/image1.gif";
    item.label = "image1.gif";
    item.ext = "gif";
    item.data = gif_bomb();
    // Taking the larger of the two sizes means this can only lengthen the data: a GIF already
    // above 300,000 bytes is not cut.
    item.data.resize(std::max<std::size_t>(item.data.size(), 300000), '\0');  // a few hundred KB, padding after the trailer
    item.kind = MediaKind::image;
    const std::size_t in = item.data.size();
    const auto t = Clock::now();
    // No layout is passed, so the picture is handled without a displayed width.
    auto r = recompress_image(item, nullptr, {});
    // Prints -1 when there is no result, which sets that case apart from a saving of zero; the
    // subtraction is done in signed numbers because a result could be larger than the input.
    std::printf("%.3f %lld\n", seconds_since(t), r ? static_cast<long long>(in) - static_cast<long long>(r->data.size())
                                                   : -1LL);
    return 0;
}

// ---- orchestration ----------------------------------------------------------

struct Measure {
    // A wall time of 0 stands for not measured yet, which the keep helper in main relies on. Wall
    // time and savings come from the child's output, CPU time and peak memory from the kernel.
    double wall = 0, cpu = 0;
    double peak_mb = 0;
    long long saved = 0;
    double media = 0;  // media stage wall time (slim runs)
};

// Runs this same program again with a mode argument, reads its one line of figures through a pipe
// and collects its resource usage. Any failure, including a non-zero exit status, becomes an
// exception.
Measure run_child(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, so argv must not be changed between here and
    // the spawn. The list has to end with a null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child, in this order: the pipe becomes its standard output, the
    // unused read end is closed, and standard input is /dev/null.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, cargv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write end, or the read loop would never see the end of the data
    // and would wait forever after the child has exited.
    close(pipefd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    rusage ru{};
    // Waiting comes after the pipe is drained, so a child with much output cannot block on a full
    // pipe while the parent waits for it. The usage returned is that of this child, not a sum over
    // all runs.
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed: " + args[0]);
    Measure m;
    // Modes that print two numbers leave media at its initial 0.
    std::sscanf(out.c_str(), "%lf %lld %lf", &m.wall, &m.saved, &m.media);
    // User and system time are summed over all threads of the child, so on several cores this can
    // exceed the wall time.
    m.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // Linux reports the peak in KiB, so dividing by 1024 gives MiB.
    m.peak_mb = ru.ru_maxrss / 1024.0;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        // The child modes are handled first and use their arguments without counting them, as
        // run_child passes the full list. A thread count of 0 means all cores.
        if (mode == "--slim") return mode_slim(argv[2], argv[3], std::atoi(argv[4]));
        if (mode == "--baseline") return mode_baseline(argv[2], std::atoi(argv[3]));
        if (mode == "--gif-bomb") return mode_gif_bomb();
        if (mode == "--images") return mode_images(argv[2], std::atoi(argv[3]));
        if (mode == "--giant") return mode_giant(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "1");
        if (mode == "--giant-build") {
            tevlo::fs::write_file(argv[2], giant_deck_bytes());
            // run_child expects a wall time and a saving from every mode, so the build modes print
            // zeros; their callers ignore the result.
            std::printf("0 0\n");
            return 0;
        }
        if (mode == "--build") {
            make_pictures(stdfs::path(argv[2]) / "pictures");
            // The deck is written on each run, even when the pictures are reused from an earlier
            // one.
            tevlo::fs::write_file(stdfs::path(argv[2]) / "deck.pptx", deck_bytes(stdfs::path(argv[2]) / "pictures"));
            std::printf("0 0\n");
            return 0;
        }

        const bool giant = mode == "giant";
        // The word giant moves the work folder one place along: in "picture_bench giant /data" it
        // is argument 2, in "picture_bench /data" argument 1.
        const int work_arg = giant ? 2 : 1;
        // Declared out here so that the temporary folder lasts until the measurements are over. A
        // folder given by the user is created if needed and kept afterwards.
        std::optional<tevlo::fs::TempDir> temp;
        stdfs::path work;
        if (argc > work_arg) {
            work = argv[work_arg];
            stdfs::create_directories(work);
        } else {
            temp.emplace("tevlo_picbench_");
            work = temp->path();
        }
        const unsigned cores = std::thread::hardware_concurrency();
        std::printf("cores: %u\n", cores);
        if (giant) {
            const stdfs::path deck = work / "giant.pptx";
            run_child({"--giant-build", deck.string()});
            std::printf("deck: %d PNGs of %ux%u, %.1f KB; decode budget %.0f MiB\n", kGiants, kGiantW, kGiantH,
                        static_cast<double>(stdfs::file_size(deck)) / 1024.0,
                        static_cast<double>(tevlo::media::default_picture_memory_budget()) / 1048576.0);
            // Savings are shown in KB here, since the giant deck is small; the table of the main
            // benchmark uses MB.
            auto row = [](const char* name, const Measure& m) {
                std::printf("%-22s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  saved %7.1f KB\n", name, m.wall, m.cpu,
                            m.peak_mb, m.saved / 1024.0);
            };
            const stdfs::path out = work / "giant_slim.pptx";
            // The last two arguments are the thread count and the switch for an unlimited budget.
            // The three runs go one after another and may overwrite the same output, because only
            // their figures are used.
            const Measure unlimited = run_child({"--giant", deck.string(), out.string(), "0", "1"});
            const Measure budget = run_child({"--giant", deck.string(), out.string(), "0", "0"});
            const Measure budget32 = run_child({"--giant", deck.string(), out.string(), "32", "0"});
            row("no budget, all cores", unlimited);
            row("budget, all cores", budget);
            row("budget, 32 threads", budget32);
            // Both runs with the budget must meet the goal, so the higher peak is the one
            // compared.
            const double worst = std::max(budget.peak_mb, budget32.peak_mb);
            std::printf("peak memory with the budget: %.1f MB (goal < 1500 MB)  %s\n", worst,
                        worst < 1500 ? "ok" : "MISSED");
            return 0;
        }
        auto t = Clock::now();
        // Built in a child so that this process stays small: a spawned child
        // starts its peak-memory count from its parent's.
        run_child({"--build", work.string()});
        const stdfs::path deck = work / "deck.pptx";
        const double deck_mb = static_cast<double>(stdfs::file_size(deck)) / 1048576.0;
        std::printf("deck: %d photos %ux%u, %d screenshots %ux%u shown at a quarter; %.1f MB (built in %.1f s)\n",
                    kPhotos, kPhotoW, kPhotoH, kShots, kShotW, kShotH, deck_mb, seconds_since(t));

        // Each run three times, interleaved; the fastest run of each counts
        // (other load on the machine only ever slows a run down).
        Measure base, base1, slim, slim1, images, images1, bomb;
        // Replaces the whole record, so CPU time and peak memory belong to the fastest run and are
        // not maxima of their own. Of 5.1, 4.8 and 5.0 s, the 4.8 s run is kept.
        auto keep = [](Measure& best, const Measure& m) {
            if (best.wall == 0 || m.wall < best.wall) best = m;
        };
        for (int rep = 0; rep < 3; ++rep) {
            keep(base, run_child({"--baseline", (work / "pictures").string(), "0"}));
            keep(slim, run_child({"--slim", deck.string(), (work / "slim.pptx").string(), "0"}));
            keep(base1, run_child({"--baseline", (work / "pictures").string(), "1"}));
            keep(slim1, run_child({"--slim", deck.string(), (work / "slim1.pptx").string(), "1"}));
            keep(images, run_child({"--images", (work / "pictures").string(), "0"}));
            keep(images1, run_child({"--images", (work / "pictures").string(), "1"}));
            keep(bomb, run_child({"--gif-bomb"}));
        }

        auto row = [](const char* name, const Measure& m) {
            std::printf("%-11s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  saved %7.1f MB\n", name, m.wall, m.cpu,
                        m.peak_mb, m.saved / 1048576.0);
        };
        row("baseline", base);
        row("baseline-1", base1);
        row("slim", slim);
        row("slim-1", slim1);
        row("images", images);
        row("images-1", images1);
        row("gif-bomb", bomb);
        const double ratio = slim.wall / base.wall;
        // Dividing this by the number of cores gives the figure judged below: 40 s on one core
        // against 4 s on 16 is 10x, or about 0.63 per core, which misses the goal of 0.70.
        const double speedup = slim1.wall / slim.wall;
        // The allowance grows with the machine: a deck of 100 MB on 16 cores may use 100 + 64 * 16
        // = 1124 MB.
        const double mem_goal = deck_mb + 64.0 * cores;
        std::printf("wall vs baseline: %.2fx (goal <= 1.30)  %s\n", ratio, ratio <= 1.3 ? "ok" : "MISSED");
        std::printf("parallel speed-up: %.2fx on %u cores = %.2f per core (goal >= 0.70)  %s\n", speedup, cores,
                    speedup / cores, speedup / cores >= 0.7 ? "ok" : "MISSED");
        std::printf("  baseline alone: %.2fx = %.2f per core\n", base1.wall / base.wall, base1.wall / base.wall / cores);
        std::printf("  pictures alone (recompress_image on the pool): %.2fx = %.2f per core; %.2fx the baseline's wall\n",
                    images1.wall / images.wall, images1.wall / images.wall / cores, images.wall / base.wall);
        // The check avoids a division by zero when no media time was recorded; the speed-up is
        // then shown as 0.
        const double media_speedup = slim.media > 0 ? slim1.media / slim.media : 0;
        std::printf("  media stage alone: %.2f s on 1 core, %.2f s on %u: %.2fx = %.2f per core\n", slim1.media,
                    slim.media, cores, media_speedup, media_speedup / cores);
        std::printf("peak memory: %.1f MB (goal <= %.1f MB)  %s\n", slim.peak_mb, mem_goal,
                    slim.peak_mb <= mem_goal ? "ok" : "MISSED");
        std::printf("gif bomb: %.2f s, peak %.1f MB (goal < 1024 MB)  %s\n", bomb.wall, bomb.peak_mb,
                    bomb.peak_mb < 1024 ? "ok" : "MISSED");
        return 0;
    } catch (const std::exception& e) {
        // Serves parent and child alike: a child that fails prints its reason here and exits with
        // 1, which run_child in the parent turns into an exception that ends the benchmark the
        // same way.
        std::fprintf(stderr, "picture_bench: %s\n", e.what());
        return 1;
    }
}
