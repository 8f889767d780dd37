/*
 * Gathers small writes in memory and passes them to a file descriptor in call order. A failed
 * write may surface only in a later write, flush or close, so callers need close to learn whether
 * the last bytes went out.
 */
#include "convert/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace tevlo::convert {

namespace {
[[noreturn]] void throw_errno(int err) { throw Error(std::strerror(err)); }
}  // namespace

BufferedOutput::BufferedOutput(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno(errno);
    buffer_.reserve(kBufferBytes);
}

BufferedOutput::BufferedOutput(fs::ResultFile& file) : fd_(file.fd()), owned_(false) { buffer_.reserve(kBufferBytes); }

BufferedOutput::~BufferedOutput() {
    if (fd_ < 0) return;
    try {
        write_through(buffer_);
    } catch (...) {
    }
    if (owned_) ::close(fd_);
}

void BufferedOutput::write_through(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void BufferedOutput::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= kBufferBytes) {
        buffer_.append(bytes);
        return;
    }
    // Held bytes go first to keep the order: with 200000 held, a piece of 100000 would pass
    // 262144, so the 200000 are written and the piece is buffered.
    flush();
    if (bytes.size() >= kBufferBytes) {
        write_through(bytes);  // large pieces skip the buffer
    } else {
        buffer_.append(bytes);
    }
}

void BufferedOutput::flush() {
    if (buffer_.empty()) return;
    const std::string_view pending = buffer_;
    try {
        write_through(pending);
    } catch (...) {
        // Part may already be written; kept, the destructor would write it all again.
        buffer_.clear();
        throw;
    }
    buffer_.clear();
}

void BufferedOutput::close() {
    if (fd_ < 0) return;
    flush();
    const int fd = fd_;
    // Reset before closing so the destructor does nothing more; when flush throws, the destructor
    // still closes an owned file.
    fd_ = -1;
    if (owned_ && ::close(fd) != 0 && errno != EINTR) throw_errno(errno);
}

}  // namespace tevlo::convert
