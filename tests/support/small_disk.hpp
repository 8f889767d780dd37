#pragma once
// A small file system of the test's own, for runs whose disk fills: a tmpfs
// of a given size mounted on a fresh private folder and unmounted when the
// object goes. Mounting needs root; where it cannot be done, `reason()` says
// why and the test skips.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tevlo::testing {

class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why no disk could be mounted (empty when it was).
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace tevlo::testing
