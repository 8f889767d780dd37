// PDF print benchmark: builds a deck whose media total several hundred MB
// (400 by default; the first argument sets the total in MB, the second the
// number of media), compiles its print page against a local cloud double and
// prints it with the local browser, then reports the page's size, the
// print's memory limit for it, the most memory the browser was seen to hold
// (all its processes together, as the print's memory watch counts it) and
// the time. The limit must leave room above that peak.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

#include "convert/detail/print_limit.hpp"
#include "convert/html5.hpp"
#include "convert/pdf.hpp"
#include "core/fs.hpp"
#include "core/result_file.hpp"
#include "support/cloud_double.hpp"
#include "support/deck_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
    namespace convert = tevlo::convert;
    const std::uint64_t total_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400;
    const std::uint64_t count = argc > 2 ? std::max<std::uint64_t>(1, std::strtoull(argv[2], nullptr, 10)) : 4;
    if (!convert::find_local_browser()) {
        std::fprintf(stderr, "no local browser\n");
        return 1;
    }
    tevlo::fs::TempDir dir("tevlo_print_bench_");
    const auto deck = dir.path() / "media.pptx";
    {
        tevlo::testing::DeckBuilder builder;
        const std::string slide = builder.add_slide({}, "");
        for (std::uint64_t i = 1; i <= count; ++i) {
            const std::string name = fmt::format("media{}.mp4", i);
            builder.add_media("ppt/media/" + name, tevlo::testing::noise_bytes((total_mb << 20) / count));
            builder.add_relationship(slide, fmt::format("rIdM{}", i), "video", "../media/" + name);
        }
        builder.write(deck);
    }
    tevlo::testing::CloudDouble cloud;
    tevlo::testing::UseCloudDouble use(cloud);

    const auto pdf_path = dir.path() / "media.pdf";
    tevlo::fs::ResultFile pdf(pdf_path);
    const convert::PrintFolder folder(pdf);
    auto t0 = Clock::now();
    convert::thin_convert_html5(deck, folder.page(), convert::print_page_options(std::nullopt), nullptr);
    const double compile_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t page = std::filesystem::file_size(folder.page());
    t0 = Clock::now();
    convert::print_html_to_pdf(folder.page(), pdf, convert::kPrintTimeLimit);
    const double print_s = std::chrono::duration<double>(Clock::now() - t0).count();
    pdf.commit();
    const std::uint64_t peak = convert::detail::last_print_memory_peak();
    fmt::print("media {} x {:.0f} MB, page {:.1f} MB (compiled in {:.1f} s)\n", count, mb((total_mb << 20) / count),
               mb(page), compile_s);
    fmt::print("print: {:.1f} s, browser peak {:.0f} MB, limit {:.0f} MB ({:.0f}% of it), PDF {:.2f} MB\n", print_s,
               mb(peak), mb(convert::print_memory_limit(page)),
               100.0 * static_cast<double>(peak) / static_cast<double>(convert::print_memory_limit(page)),
               mb(std::filesystem::file_size(pdf_path)));
    return 0;
}
