#include "cli_test_util.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/deck_builder.hpp"

namespace tevlo::cli::test {

// path_env_ is built from dir_, so dir_ must stay declared before it in the class.
FakeOpener::FakeOpener() : path_env_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(dir_ / "bin");
    const std::string tmp = (dir_ / "calls.tmp").string();
    const std::string done = (dir_ / "calls").string();
    // The script appends to calls.tmp and renames it to calls as its last step, so a reader that
    // finds calls sees the whole argument list.
    spit(dir_ / "bin" / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + tmp +
                                        "'; done\nmv '" + tmp + "' '" + done + "'\n");
    ::chmod((dir_ / "bin" / "xdg-open").c_str(), 0755);
}

std::optional<std::string> FakeOpener::calls(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(dir_ / "calls")) {
            std::string text = slurp(dir_ / "calls");
            // Removing the record lets the next calls() wait for a new run instead of returning
            // this one again.
            std::filesystem::remove(dir_ / "calls");
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

process::RunResult run_program(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd) {
    std::vector<std::string> argv{TEVLO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    // A bound for a hung program only; a busy machine may be slow.
    options.timeout = std::chrono::minutes(15);
    options.working_dir = cwd;
    return process::run(argv, options);
}

std::filesystem::path real_deck(const std::string& name) { return std::filesystem::path(TEVLO_TESTDATA_DIR) / name; }

void copy_deck(const std::string& name, const std::filesystem::path& to) {
    std::filesystem::copy_file(real_deck(name), to, std::filesystem::copy_options::overwrite_existing);
    // copy_file takes over the source's mode, so a read-only test deck would give a copy that the
    // test cannot change.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void write_medium_deck(const std::filesystem::path& deck, const std::string& medium, std::string bytes,
                       const std::string& type) {
    testing::DeckBuilder builder;
    builder.add_media(medium, std::move(bytes));
    const std::string slide = builder.add_slide({}, "");
    // The target is relative to the slide's folder: ppt/media/media1.mp4 becomes
    // ../media/media1.mp4.
    builder.add_relationship(slide, "rIdM", type, "../media/" + medium.substr(medium.rfind('/') + 1));
    builder.write(deck);
}

void write_movie_deck(const std::filesystem::path& deck, std::string movie) {
    write_medium_deck(deck, "ppt/media/media1.mp4", std::move(movie), "video");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": empty lines inside count, a final line break adds none,
    // and empty text gives no lines.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tevlo::cli::test
