#pragma once
// Helpers of the slimming tests: read a written package back, check that it
// is whole, and collect the progress events of a run.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compress/compress.hpp"

namespace tevlo::testing {

struct Entry {
    std::string name;
    std::string data;
};

// Every entry of a ZIP file, in directory order.
std::vector<Entry> read_package_entries(const std::filesystem::path& path);

// Problems of a written package: relationship targets that no entry holds,
// parts without a content type. Empty when the package is whole.
std::vector<std::string> package_problems(const std::vector<Entry>& entries);

// ASCII text as a UTF-16 part (little- or big-endian) with its byte-order
// mark.
std::string ascii_as_utf16(std::string_view ascii, bool big_endian);

// True when Info-ZIP's `unzip -t` accepts the file.
bool unzip_test_passes(const std::filesystem::path& path);

// Page counts of decks as LibreOffice renders them (one run for all, with
// its profile in `profile`); 0 for a deck it cannot render.
std::vector<int> page_counts(const std::vector<std::filesystem::path>& decks, const std::filesystem::path& outdir,
                             const std::filesystem::path& profile);

// Collects progress events; safe from several threads.
class EventLog {
public:
    compress::ProgressCallback callback() {
        return [this](compress::CompressProgress e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        };
    }
    std::vector<compress::CompressProgress> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<compress::CompressProgress> events_;
};

// Temporary folders in the system temporary folder whose names begin with
// "tevlo_compress_".
std::vector<std::filesystem::path> compress_temp_folders();

}  // namespace tevlo::testing
