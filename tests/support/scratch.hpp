#pragma once
// Test scaffolding shared by several test programs: scratch folders,
// environment variables set for a scope, whole-file reads and writes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace tevlo::testing {

// A fresh private folder under the system temporary folder, removed afterwards.
class ScratchDir {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

private:
    tevlo::fs::TempDir dir_{"tevlo_test_"};
};

// A scratch folder as above that an interrupt's clean-up leaves alone (for
// tests that run that clean-up and look at what it left).
class KeptScratchDir {
public:
    KeptScratchDir();
    ~KeptScratchDir();
    KeptScratchDir(const KeptScratchDir&) = delete;
    KeptScratchDir& operator=(const KeptScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string slurp(const std::filesystem::path& p);
// The names of the entries of a folder, sorted (hidden ones included).
std::vector<std::string> names_in(const std::filesystem::path& folder);
void spit(const std::filesystem::path& p, const std::string& bytes);

}  // namespace tevlo::testing
