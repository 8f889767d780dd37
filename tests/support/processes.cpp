/*
 * Looks up processes and their state by reading /proc directly. Processes may end between listing
 * and reading, so proc_file turns a failed read into an empty string, which processes_of skips and
 * has_ended takes as gone.
 */
#include "support/processes.hpp"

#include <filesystem>
#include <sstream>

#include "core/fs.hpp"

namespace tevlo::testing {

namespace {

// A file of /proc; empty when the process has gone meanwhile.
std::string proc_file(const std::filesystem::path& p) {
    try {
        return fs::read_file(p);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// Finds children of parent, and also processes with any other parent whose command line contains
// needle; an empty needle matches nothing by itself. Zombies are left out.
std::vector<std::pair<pid_t, std::string>> processes_of(pid_t parent, std::string_view needle) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat_line = proc_file(e.path() / "stat");
        // The program name stands in parentheses and may itself hold spaces or ")", so the last
        // ")" is the one to trust: "12 (a) b) S 7" gives state S and parent 7.
        const auto close = stat_line.rfind(')');
        if (close == std::string::npos || close + 2 >= stat_line.size()) continue;
        std::istringstream rest(stat_line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z') continue;
        std::string cmd = proc_file(e.path() / "cmdline");
        // The arguments in cmdline are separated by NUL bytes; spaces let a needle span several of
        // them.
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (ppid == parent || (!needle.empty() && cmd.find(needle) != std::string::npos))
            out.emplace_back(static_cast<pid_t>(std::stoi(name)), std::move(cmd));
    }
    return out;
}

// A zombie counts as ended although its /proc entry remains until its parent collects it.
bool has_ended(pid_t pid) {
    const std::string stat_line = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat_line.rfind(')');
    return close == std::string::npos || stat_line.compare(close + 2, 1, "Z") == 0;
}

// Both words must be in the same command line, so an ffmpeg run without -progress does not count.
bool has_ffmpeg_encode(const std::vector<std::pair<pid_t, std::string>>& processes) {
    for (const auto& [pid, cmd] : processes)
        if (cmd.find("ffmpeg") != std::string::npos && cmd.find("-progress") != std::string::npos) return true;
    return false;
}

}  // namespace tevlo::testing
