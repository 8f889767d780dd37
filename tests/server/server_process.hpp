#pragma once
// The real executable started as a server, its output captured in a file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"

extern char** environ;

namespace tevlo::test {

class ServerProcess {
public:
    // `env` entries ("NAME=value") are added to (or replace) the environment.
    // `launcher`, when given, is a program on PATH with its arguments that
    // runs the executable in its own process (such as prlimit). `exe` is the
    // program started (the real executable unless told).
    ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& out_file,
                  const std::vector<std::string>& env = {}, const std::vector<std::string>& launcher = {},
                  const std::string& exe = TEVLO_EXE)
        : out_file_(out_file) {
        std::vector<std::string> argv = launcher;
        argv.push_back(exe);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const auto& add : env)
                if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
            if (!replaced) envs.push_back(entry);
        }
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> cenv;
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ServerProcess() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        try {
            return fs::read_file(out_file_);
        } catch (...) {
            return {};
        }
    }
    // Waits until the output holds `needle`; false when the process ended or the time passed.
    bool wait_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(needle) != std::string::npos) return true;
            if (exited_ || poll_exit()) return output().find(needle) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The exit code, or none when it did not end in time (or was killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!exited_ && std::chrono::steady_clock::now() < end) {
            if (poll_exit()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited_) return std::nullopt;
        if (WIFEXITED(status_)) return WEXITSTATUS(status_);
        return std::nullopt;
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    bool poll_exit() {
        if (exited_) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }
    std::filesystem::path out_file_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// The port in the pid file of the server serving `work_dir`.
inline std::uint16_t pid_file_port(const std::filesystem::path& work_dir) {
    const std::string text = fs::read_file(work_dir / ".tevlo-server.pid");
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.find(':') + 1)));
}

}  // namespace tevlo::test
