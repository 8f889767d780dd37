#pragma once
// The page's output file behind a 256 KiB write buffer.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result_file.hpp"

namespace tevlo::convert {

class BufferedOutput {
public:
    static constexpr std::size_t kBufferBytes = 262144;

    // Creates or truncates `path`. Throws tevlo::Error with the system's message.
    explicit BufferedOutput(const std::filesystem::path& path);
    // Writes into a result's temporary file, which stays open for its owner.
    explicit BufferedOutput(fs::ResultFile& file);
    // Writes out what the buffer still holds, ignoring errors, and closes
    // the file when it is its own.
    ~BufferedOutput();
    BufferedOutput(const BufferedOutput&) = delete;
    BufferedOutput& operator=(const BufferedOutput&) = delete;

    void write(std::string_view bytes);
    void flush();
    // Flushes and closes (a result's file: flushes only); errors are thrown.
    void close();

private:
    void write_through(std::string_view bytes);
    int fd_ = -1;
    bool owned_ = true;
    std::string buffer_;
};

}  // namespace tevlo::convert
