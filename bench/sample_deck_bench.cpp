// Cost of a demo request's deck: the sample picture rendered for every deck
// (baseline) against the picture rendered once per process and reused, and
// the parts of the rendering (formula, level-1 deflate).
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "server/api/local_hero_png.hpp"
#include "server/api/local_sample_deck.hpp"

namespace api = tevlo::server::api;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    constexpr int rounds = 8;
    tevlo::fs::TempDir dir("tevlo-sample-bench-");

    auto t = std::chrono::steady_clock::now();
    std::size_t raw_bytes = 0;
    for (int i = 0; i < rounds; ++i) raw_bytes += api::render_hero_raw().size();
    const double formula = ms_since(t) / rounds;

    t = std::chrono::steady_clock::now();
    std::size_t png_bytes = 0;
    for (int i = 0; i < rounds; ++i) png_bytes += api::render_hero_png().size();
    const double png = ms_since(t) / rounds;

    // Baseline: every deck renders its own picture.
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const std::string fresh = api::render_hero_png();
        tevlo::fs::write_file(dir.path() / fmt::format("fresh{}.png", i), fresh);
        api::write_sample_deck(dir.path() / fmt::format("base{}.pptx", i), "en");
    }
    const double per_request = ms_since(t) / rounds;

    (void)api::hero_png();  // rendered once
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) api::write_sample_deck(dir.path() / fmt::format("deck{}.pptx", i), "zh");
    const double cached = ms_since(t) / rounds;

    std::printf("sample picture: formula %.1f ms (%zu raw bytes), formula + PNG at level 1 %.1f ms (%zu bytes)\n",
                formula, raw_bytes / rounds, png, png_bytes / rounds);
    std::printf("demo deck: picture rendered per request %.1f ms (baseline), rendered once per process %.1f ms\n",
                per_request, cached);
    return 0;
}
