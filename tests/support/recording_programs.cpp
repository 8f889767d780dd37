/*
 * Writes small shell scripts into a temporary bin folder and reads back the argument files they
 * leave. The constructor puts that folder first on PATH and gives each name a script that exits
 * with 0; set_exit_status can replace it later. Each run drops one file into the program's
 * ".calls" folder, which calls_now parses and calls polls.
 */
#include "support/recording_programs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace tevlo::testing {

// path_ is built from dir_, so dir_ must stay declared before it in the class.
RecordingPrograms::RecordingPrograms(const std::vector<std::string>& names)
    : path_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(bin());
    for (const auto& name : names) {
        // The script's redirection doesn't create folders, and calls_now throws when this one is
        // absent.
        std::filesystem::create_directories(dir_.path() / (name + ".calls"));
        set_exit_status(name, 0);
    }
}

void RecordingPrograms::set_exit_status(const std::string& name, int status, std::chrono::seconds run_for) {
    const auto calls = dir_.path() / (name + ".calls");
    // The call's file appears whole, once every argument is in it. Written
    // under another name and renamed, so that a call never runs half a script.
    const auto script = bin() / name;
    const auto next = bin() / ("." + name + ".next");
    // The file is created before the loop, so a call without arguments still counts. The sleep
    // follows the mv, so a call can be read while its program is still running.
    fs::write_file(next, "#!/bin/sh\nf='" + calls.string() + "'/$(date +%s%N).$$\n: > \"$f.tmp\"\n"
                         "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$f.tmp\"; done\nmv \"$f.tmp\" \"$f\"\n" +
                             (run_for.count() > 0 ? "sleep " + std::to_string(run_for.count()) + "\n" : "") + "exit " +
                             std::to_string(status) + "\n");
    ::chmod(next.c_str(), 0755);
    std::filesystem::rename(next, script);
}

std::vector<std::vector<std::string>> RecordingPrograms::calls_now(const std::string& name) const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / (name + ".calls")))
        if (e.path().extension() != ".tmp") files.push_back(e.path());
    // Named by the time of the call, then the process.
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    for (const auto& f : files) {
        const std::string text = fs::read_file(f);
        std::vector<std::string> argv;
        std::size_t start = 0;
        // The bytes "a\0\0" give {"a", ""}: empty arguments survive, and an empty file gives an
        // empty vector.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\0') {
                argv.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        out.push_back(std::move(argv));
    }
    return out;
}

std::vector<std::vector<std::string>> RecordingPrograms::calls(const std::string& name, std::size_t count,
                                                               std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto out = calls_now(name);
        // Looks before it checks the time, so even a zero wait reads the folder once.
        if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tevlo::testing
