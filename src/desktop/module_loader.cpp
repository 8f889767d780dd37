#include "desktop/module_loader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "desktop/module_abi.h"
#include "desktop/window_text.hpp"
#include "platform/os_text.hpp"
#include "platform/user_groups.hpp"

#ifndef TEVLO_DESKTOP_MODULE_FILE
#error "TEVLO_DESKTOP_MODULE_FILE names the module's file"
#endif

namespace tevlo::desktop {

namespace {

Error load_error(const std::filesystem::path& path, const std::string& why) {
    return Error(std::string(kWindowFailed),
                 {fmt::format("cannot load the desktop window module {}: {}", platform::lossy_utf8(path), why),
                  "the module is built beside the executable and must stay there when the program is copied "
                  "elsewhere; " +
                      std::string(kWithoutWindowHint)});
}

// Collects the error the module reports.
struct ErrorSink {
    std::string message;
    std::vector<std::string> causes;
    bool reported = false;

    tevlo_desktop_error_sink sink() {
        return {this, [](void* context, const char* message, const char* const* causes, std::size_t count) {
                    auto* self = static_cast<ErrorSink*>(context);
                    try {
                        self->message = message ? message : "";
                        for (std::size_t i = 0; i < count; ++i) self->causes.emplace_back(causes[i] ? causes[i] : "");
                    } catch (...) {
                    }
                    self->reported = true;
                }};
    }
    Error error() const {
        if (!reported) return Error(std::string(kWindowFailed), {"the desktop window module gave no reason"});
        return Error(message, causes);
    }
};

// Libraries of the window start threads of their own while they are loaded
// (the JavaScript engine's memory scavenger). SIGINT and SIGTERM are blocked
// meanwhile, so those threads keep them blocked and never take them from the
// thread that watches for them.
void* open_library(const std::string& name) {
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    // RTLD_NODELETE: the window's libraries are never unloaded.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return handle;
}

// Who besides the owner may change the file; none when nobody may.
std::optional<std::string> other_writers(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return "users other than its owner may change it";
    // Group write is the default of a build under umask 002, and harmless
    // when the group is the owner's own.
    if ((st.st_mode & S_IWGRP) != 0 && !platform::is_private_group_of(st.st_gid, st.st_uid))
        return fmt::format("users other than its owner may change it (its group, gid {}, has other members than "
                           "its owner or is not the owner's own group)",
                           st.st_gid);
    return std::nullopt;
}

// Checks that the file is a whole shared library of this machine's kind:
// the ELF header, the program headers, and every segment they name lying
// within the file. A library cut short would otherwise be mapped by the
// loader and fault on its first touch past the end. None when sound, else
// why not.
std::optional<std::string> elf_problem(int fd, std::uint64_t file_size) {
    ElfW(Ehdr) header{};
    if (file_size < sizeof header || ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return std::string("invalid ELF header (it is no shared library)");
#if __SIZEOF_POINTER__ == 8
    constexpr unsigned char kClass = ELFCLASS64;
#else
    constexpr unsigned char kClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned char kData = ELFDATA2LSB;
#else
    constexpr unsigned char kData = ELFDATA2MSB;
#endif
    if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kData || header.e_type != ET_DYN)
        return std::string("invalid ELF header (not a shared library for this machine)");
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM)
        return std::string("invalid ELF header (no usable program headers)");
    const std::uint64_t table_size = std::uint64_t(header.e_phnum) * sizeof(ElfW(Phdr));
    if (header.e_phoff > file_size || table_size > file_size - header.e_phoff)
        return fmt::format("it is cut short: its program headers end past its {} bytes", file_size);
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (::pread(fd, segments.data(), table_size, static_cast<off_t>(header.e_phoff)) != static_cast<ssize_t>(table_size))
        return std::string("its program headers cannot be read");
    for (const auto& segment : segments) {
        if (segment.p_filesz == 0) continue;
        if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset)
            return fmt::format("it is cut short: a segment ends at byte {} of a file of {} bytes",
                               std::uint64_t(segment.p_offset) + segment.p_filesz, file_size);
    }
    return std::nullopt;
}

}  // namespace

std::string_view module_file_name() { return TEVLO_DESKTOP_MODULE_FILE; }

std::filesystem::path module_path() { return fs::executable_dir() / std::string(module_file_name()); }

DesktopModule DesktopModule::load(const std::filesystem::path& path) {
    // The checks and the load see the same file: the module is loaded
    // through the descriptor that was checked. Opening never waits (a FIFO
    // or a device in its place is refused below, not waited on).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw load_error(path, std::strerror(errno));
    // The loader knows a loaded library by the name it was opened under
    // (/proc/self/fd/N): once loaded, the descriptor stays open with it, so
    // that no later load under a reused number is taken for this one.
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw load_error(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw load_error(path, "it is not a regular file");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        throw load_error(path, fmt::format("it belongs to another user (uid {}), not to root or this user", st.st_uid));
    }
    if (const auto writers = other_writers(st)) throw load_error(path, *writers);
    if (const auto problem = elf_problem(fd, static_cast<std::uint64_t>(st.st_size))) throw load_error(path, *problem);

    const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
    void* handle = open_library(by_descriptor);
    if (!handle) {
        const char* error = ::dlerror();
        std::string why = error ? error : "the dynamic loader refused it";
        // The module's own path is named already.
        if (why.starts_with(by_descriptor + ": ")) why.erase(0, by_descriptor.size() + 2);
        throw load_error(path, why);
    }
    guard.fd = -1;
    ::dlerror();
    auto entry = reinterpret_cast<tevlo_desktop_entry_fn>(::dlsym(handle, TEVLO_DESKTOP_ENTRY_SYMBOL));
    if (!entry) throw load_error(path, "it has no entry " TEVLO_DESKTOP_ENTRY_SYMBOL);
    const tevlo_desktop_module* table = entry();
    if (!table || table->abi_version != TEVLO_DESKTOP_ABI_VERSION || table->size < sizeof(tevlo_desktop_module)) {
        throw load_error(path, fmt::format("its interface is version {}; this program needs version {} "
                                           "(a module of another build of the program)",
                                           table ? table->abi_version : 0u, TEVLO_DESKTOP_ABI_VERSION));
    }
    return DesktopModule(table, path);
}

void DesktopModule::open_display() const {
    ErrorSink error;
    const tevlo_desktop_error_sink sink = error.sink();
    if (table_->open_display(&sink) != TEVLO_DESKTOP_OK) throw error.error();
}

void DesktopModule::Closer::request_close() const {
    if (table_ && closer_) table_->closer_request_close(closer_.get());
}

DesktopModule::Closer DesktopModule::make_closer() const {
    Closer c;
    tevlo_desktop_closer* made = table_->closer_new();
    if (!made) throw std::bad_alloc();
    c.closer_ = std::shared_ptr<tevlo_desktop_closer>(made, table_->closer_free);
    c.table_ = table_;
    return c;
}

DesktopModule::End DesktopModule::run_window(const WindowOptions& options) const {
    struct UserClose {
        const std::function<void()>* f;
        std::exception_ptr failed;
    } user_close{&options.on_user_close, nullptr};
    tevlo_desktop_window_options in{};
    in.url = options.url.c_str();
    in.title = options.title.c_str();
    const std::string downloads = options.downloads_dir.string();
    in.downloads_dir = downloads.c_str();
    if (options.on_user_close) {
        // Nothing thrown may cross into the module's event loop.
        in.on_user_close = [](void* context) {
            auto* u = static_cast<UserClose*>(context);
            try {
                (*u->f)();
            } catch (...) {
                u->failed = std::current_exception();
            }
        };
        in.on_user_close_context = &user_close;
    }
    in.closer = options.closer.closer_.get();
    ErrorSink error;
    const tevlo_desktop_error_sink sink = error.sink();
    const int end = table_->run_window(&in, &sink);
    if (user_close.failed) std::rethrow_exception(user_close.failed);
    if (end == TEVLO_DESKTOP_USER_CLOSED) return End::user_closed;
    if (end == TEVLO_DESKTOP_CLOSE_REQUESTED) return End::close_requested;
    throw error.error();
}

}  // namespace tevlo::desktop
