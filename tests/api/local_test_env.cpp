#include "local_test_env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace tevlo::server::api::test {

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

EnvVar::~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TestHome::TestHome()
    : dir_("tevlo-local-home-"),
      home_("HOME", dir_.path().string()),
      profile_("USERPROFILE", std::nullopt),
      config_("XDG_CONFIG_HOME", std::nullopt) {
    std::filesystem::create_directories(dir_.path() / ".config");
    fs::write_file(dir_.path() / ".config" / "user-dirs.dirs",
                   "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
}

RecordingOpener::RecordingOpener()
    : dir_("tevlo-local-opener-"), path_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "calls");
    const std::string calls = (dir_.path() / "calls").string();
    fs::write_file(dir_.path() / "bin" / "xdg-open",
                   "#!/bin/sh\nf='" + calls + "'/$$\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$f.tmp\"; done\n"
                   "mv \"$f.tmp\" \"$f\"\n");
    ::chmod((dir_.path() / "bin" / "xdg-open").c_str(), 0755);
}

std::vector<std::vector<std::string>> RecordingOpener::calls(std::size_t count, std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<std::vector<std::string>> out;
    for (;;) {
        out.clear();
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "calls"))
            if (e.path().extension() != ".tmp") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const std::string text = fs::read_file(f);
            std::vector<std::string> argv;
            std::size_t start = 0;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\0') {
                    argv.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
            }
            out.push_back(argv);
        }
        if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tevlo::server::api::test
