// HTML5 conversion benchmark: builds a deck with one large medium (1 GB by
// default; the first argument sets the size in MB), then measures
//   - the Base122 encoder's throughput on one core,
//   - reading the deck's media once (the floor for any conversion),
//   - writing as many bytes as the page holds,
//   - the whole conversion against a local cloud double, in a child process
//     whose peak memory is taken from wait4(), best of a few runs (second
//     argument).
// TMPDIR chooses where deck and page go (e.g. /dev/shm to leave the disk
// out of the figures).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "convert/base122.hpp"
#include "convert/detail/cloud_endpoint.hpp"
#include "convert/html5.hpp"
#include "convert/media_blocks.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/zip.hpp"
#include "support/cloud_double.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tevlo::convert::kMediaChunkBytes;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Incompressible bytes, like already-compressed video.
void fill_random(std::vector<unsigned char>& buf, std::uint64_t& state) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buf.data() + i, &state, 8);
    }
}

void sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

const char* kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

void build_deck(const std::filesystem::path& path, std::uint64_t media_bytes) {
    tevlo::zip::ZipWriter w = tevlo::zip::ZipWriter::create_file(path);
    tevlo::zip::EntryOptions xml;
    xml.level = 6;
    w.add("[Content_Types].xml",
          std::string(kXml) +
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Default Extension=\"mp4\" ContentType=\"video/mp4\"/></Types>",
          xml);
    w.add("ppt/presentation.xml", std::string(kXml) + "<p:presentation/>", xml);
    w.add("ppt/slides/slide1.xml", std::string(kXml) + "<p:sld/>", xml);
    tevlo::zip::EntryOptions stored;
    stored.deflate = false;
    stored.zip64 = media_bytes >= 0xFFFFFFFFull;
    w.begin_entry("ppt/media/media1.mp4", stored);
    std::vector<unsigned char> buf(8 << 20);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t left = media_bytes; left > 0;) {
        fill_random(buf, state);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        w.write(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
        left -= n;
    }
    w.end_entry();
    w.finish();
}

int child_convert(const char* deck, const char* out, const char* base_url) {
    tevlo::convert::detail::set_cloud_endpoint_for_testing(tevlo::convert::detail::CloudEndpoint{base_url, 180});
    // The progress points split the time into phases: 0.08 -> 0.24 builds
    // the skeleton (media hashed), 0.24 -> 0.45 is the request, 0.45 -> 1.0
    // streams the media into the page.
    std::vector<std::pair<double, Clock::time_point>> points;
    try {
        tevlo::convert::thin_convert_html5(deck, out, tevlo::convert::ThinConvertOptions{},
                                           [&](double f, const std::string&) { points.emplace_back(f, Clock::now()); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "conversion failed: %s\n", e.what());
        return 1;
    }
    const auto at = [&](double f) {
        for (const auto& p : points)
            if (p.first >= f - 1e-9) return p.second;
        return points.back().second;
    };
    const auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    if (!points.empty())
        fmt::print("  phases: skeleton and hashing {:.2f} s, request {:.2f} s, media blocks {:.2f} s\n",
                   secs(at(0.08), at(0.24)), secs(at(0.24), at(0.45)), secs(at(0.45), at(1.0)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--convert-child") return child_convert(argv[2], argv[3], argv[4]);

    const std::uint64_t media_mb = argc > 1 ? std::stoull(argv[1]) : 1000;
    const std::uint64_t media_bytes = media_mb * 1000 * 1000;
    tevlo::fs::TempDir dir("tevlo_convert_bench_");
    const auto deck = dir.path() / "bench.pptx";
    const auto out = dir.path() / "bench.html";

    // 1. Base122 throughput on one core (thread CPU time, so that other
    //    load on the machine does not count).
    {
        std::vector<unsigned char> chunk(kMediaChunkBytes);
        std::uint64_t state = 12345;
        fill_random(chunk, state);
        std::string text;
        std::vector<char> raw(tevlo::convert::base122_raw_capacity(kMediaChunkBytes));
        double best_string = 0, best_raw = 0;
        for (int round = 0; round < 5; ++round) {
            double t0 = thread_cpu_seconds();
            for (int i = 0; i < 16; ++i) {
                text.clear();
                tevlo::convert::encode_base122(chunk, text);
            }
            best_string = std::max(best_string, 16.0 * kMediaChunkBytes / (thread_cpu_seconds() - t0) / 1e9);
            t0 = thread_cpu_seconds();
            for (int i = 0; i < 16; ++i) tevlo::convert::encode_base122_raw(chunk, raw.data());
            best_raw = std::max(best_raw, 16.0 * kMediaChunkBytes / (thread_cpu_seconds() - t0) / 1e9);
        }
        fmt::print("base122 encoder, one core, 12 MiB chunks of random input (best of 5 x 16; goal >= 1 GB/s):\n"
                   "  into a cleared std::string: {:.2f} GB/s\n"
                   "  into the page writer's reused buffer: {:.2f} GB/s\n",
                   best_string, best_raw);
    }

    // 2. The deck.
    auto t0 = Clock::now();
    build_deck(deck, media_bytes);
    fmt::print("deck: {} MB medium (stored), built in {:.1f} s\n", media_mb, seconds_since(t0));
    // The deck's pages go to disk now: left dirty, they would make the
    // kernel throttle the page's writes, which a deck saved long ago does
    // not.
    sync_file(deck);

    // 3. Reading the media once (page cache warm after the build; fastest
    //    of three), and hashing as many bytes with SHA-256 on one core: the
    //    skeleton must hash every medium before the request, so one large
    //    medium costs at least this.
    double read_s = 0;
    {
        tevlo::zip::ZipReader r = tevlo::zip::ZipReader::open(deck);
        const auto idx = r.find("ppt/media/media1.mp4");
        for (int round = 0; round < 3; ++round) {
            t0 = Clock::now();
            r.read_chunks(*idx, [&](std::string_view) {}, 1 << 20);
            const double s = seconds_since(t0);
            if (round == 0 || s < read_s) read_s = s;
        }
        fmt::print("read media once: {:.2f} s ({:.2f} GB/s)\n", read_s,
                   static_cast<double>(media_bytes) / read_s / 1e9);

        std::vector<unsigned char> buf(1 << 20);
        std::uint64_t state = 99;
        fill_random(buf, state);
        tevlo::Sha256 hash;
        t0 = Clock::now();
        for (std::uint64_t left = media_bytes; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            hash.update(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
            left -= n;
        }
        hash.finish();
        const double sha_s = seconds_since(t0);
        fmt::print("SHA-256 of the media's size, one core: {:.2f} s ({:.2f} GB/s)\n", sha_s,
                   static_cast<double>(media_bytes) / sha_s / 1e9);
    }

    // 3b. Writing as many bytes as the page holds (the other floor: the
    //     page is ~8/7 the size of the media). The file is removed
    //     unflushed, so its dirty pages do not burden the conversion.
    double write_s = 0;
    {
        const auto probe = dir.path() / "write_probe.bin";
        const std::uint64_t page_bytes = media_bytes / 7 * 8;
        std::vector<unsigned char> buf(kMediaChunkBytes);
        std::uint64_t state = 777;
        fill_random(buf, state);
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        t0 = Clock::now();
        for (std::uint64_t left = page_bytes; left > 0 && fd >= 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
            left -= n;
        }
        write_s = seconds_since(t0);
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(probe);
        fmt::print("write the page's size once: {:.2f} s ({:.2f} GB/s)\n", write_s,
                   static_cast<double>(page_bytes) / write_s / 1e9);
    }

    // 4. The whole conversion in a child process.
    tevlo::testing::CloudDouble cloud;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string base = cloud.base_url();
    std::vector<std::string> args = {self, "--convert-child", deck.string(), out.string(), base};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The machine may be shared: the conversion runs `runs` times (second
    // argument, default 3) and the fastest run counts.
    const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
    double convert_s = 0, peak_mb = 0;
    for (int run = 0; run < runs; ++run) {
        std::filesystem::remove(out);
        pid_t pid = -1;
        t0 = Clock::now();
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, cargs.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start the conversion child\n");
            return 1;
        }
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        const double wall = seconds_since(t0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "conversion child failed\n");
            return 1;
        }
        fmt::print("conversion: {:.2f} s wall, {:.2f} s user, {:.2f} s system, page {:.1f} MB\n", wall,
                   static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec * 1e-6,
                   static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec * 1e-6,
                   static_cast<double>(std::filesystem::file_size(out)) / 1e6);
        if (run == 0 || wall < convert_s) convert_s = wall;
        peak_mb = std::max(peak_mb, static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    fmt::print("fastest of {} conversions: {:.2f} s\n", runs, convert_s);
    {
        // The page's digest, to compare the output of two builds byte for byte.
        tevlo::Sha256 hash;
        std::vector<char> buf(1 << 20);
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;)
            hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (fd >= 0) ::close(fd);
        const auto digest = hash.finish();
        std::string hex;
        for (std::size_t k = 0; k < 8; ++k) hex += fmt::format("{:02x}", digest[k]);
        fmt::print("page SHA-256 (first 8 bytes): {}\n", hex);
    }
    fmt::print("peak memory of the conversion: {:.1f} MB (goal < 150 MB)\n", peak_mb);
    fmt::print("conversion / read-once: {:.2f}x (goal <= 1.5x); / (read-once + write-once): {:.2f}x\n",
               convert_s / read_s, convert_s / (read_s + write_s));
    return 0;
}
