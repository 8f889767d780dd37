// Throughput of the ZIP writer and reader on a deck-like package: many XML
// parts deflated at level 9 (serially and prepared on several threads) plus
// a few large Stored media, then read back whole.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/zip.hpp"

namespace tz = tevlo::zip;

namespace {

// The steady clock never steps back, so a change of the system time during a phase cannot distort
// its result.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    std::vector<std::string> xml;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        // The size is tested before each append, so a part ends at or slightly above 60000 bytes.
        // The growing s.size() in the shape name keeps the repeated records from being identical.
        while (s.size() < 60000)
            s += fmt::format("<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"Shape {}\"/></p:nvSpPr>"
                             "<a:t>Slide text {}</a:t></p:sp>\n", i, s.size(), i * 7);
        xml.push_back(std::move(s));
    }
    // A fixed seed gives the same media bytes on every run, so timings of different runs compare
    // like with like.
    std::mt19937 rng(7);
    std::vector<std::string> media;
    for (int i = 0; i < 8; ++i) {
        std::string m(16u << 20, '\0');
        // Random bytes barely deflate, which is why these entries are stored; each call gives one
        // byte, the low eight bits.
        for (auto& c : m) c = static_cast<char>(rng());
        media.push_back(std::move(m));
    }
    std::uint64_t raw = 0;
    for (auto& s : xml) raw += s.size();
    for (auto& s : media) raw += s.size();

    tevlo::fs::TempDir dir("tevlo_bench_");
    const auto path = dir.path() / "bench.pptx";
    const tz::EntryOptions deflate, stored{.deflate = false, .level = 9, .dos_date = tz::kDosDate1980,
                                           .dos_time = tz::kDosTime0, .zip64 = false, .unix_mode = {}};

    auto t = std::chrono::steady_clock::now();
    {
        // The writer lives in its own block, so its destruction also falls within the measured
        // time.
        auto w = tz::ZipWriter::create_file(path);
        for (std::size_t i = 0; i < xml.size(); ++i) w.add(fmt::format("ppt/slides/slide{}.xml", i), xml[i], deflate);
        for (std::size_t i = 0; i < media.size(); ++i) w.add(fmt::format("ppt/media/m{}.png", i), media[i], stored);
        w.finish();
    }
    const double serial = seconds_since(t);

    t = std::chrono::steady_clock::now();
    {
        // Sized before the threads start: each one assigns only its own elements, so the vector
        // needs no lock.
        std::vector<tz::PreparedEntry> prepared(xml.size());
        // hardware_concurrency may return 0, which would start no thread and leave every entry
        // unprepared.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> pool;
        for (unsigned k = 0; k < threads; ++k)
            pool.emplace_back([&, k] {
                // Thread k takes every threads-th part: with 8 threads, thread 1 prepares 1, 9, 17
                // and so on.
                for (std::size_t i = k; i < xml.size(); i += threads) prepared[i] = tz::prepare_entry(xml[i], deflate);
            });
        // All entries must be complete before the writer below uses them.
        for (auto& th : pool) th.join();
        auto w = tz::ZipWriter::create_file(path);
        for (std::size_t i = 0; i < xml.size(); ++i)
            w.add_prepared(fmt::format("ppt/slides/slide{}.xml", i), prepared[i], deflate);
        for (std::size_t i = 0; i < media.size(); ++i) w.add(fmt::format("ppt/media/m{}.png", i), media[i], stored);
        w.finish();
    }
    const double parallel = seconds_since(t);

    t = std::chrono::steady_clock::now();
    std::uint64_t read_bytes = 0;
    {
        auto r = tz::ZipReader::open(path);
        for (std::uint64_t i = 0; i < r.size(); ++i) read_bytes += r.read(i).size();
    }
    const double reading = seconds_since(t);

    // Both write rates divide the uncompressed size, media included, by the elapsed time.
    const double mb = static_cast<double>(raw) / 1048576.0;
    std::printf("package: %.1f MB uncompressed (%zu XML parts, %zu media), archive %.1f MB\n", mb, xml.size(),
                media.size(), static_cast<double>(std::filesystem::file_size(path)) / 1048576.0);
    std::printf("write, serial deflate:       %.3f s (%.0f MB/s)\n", serial, mb / serial);
    std::printf("write, prepared in parallel: %.3f s (%.0f MB/s)\n", parallel, mb / parallel);
    std::printf("read back whole:             %.3f s (%.0f MB/s)\n", reading,
                static_cast<double>(read_bytes) / 1048576.0 / reading);
    // A read-back total that differs from the generated bytes makes the exit status 1.
    return read_bytes == raw ? 0 : 1;
}
