#pragma once
// The desktop window as the executable sees it: a module (a shared library
// beside the executable, holding everything that needs GTK and WebKitGTK)
// that is loaded only when the window opens, so that no other start of the
// program pays for those libraries.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct tevlo_desktop_module;
struct tevlo_desktop_closer;

namespace tevlo::desktop {

// The module's file name; it sits in the executable's own folder.
std::string_view module_file_name();

// The module beside the running executable (/proc/self/exe, links
// resolved); never looked for on a search path.
std::filesystem::path module_path();

class DesktopModule {
public:
    // Loads the module at `path` (once per process; it stays loaded). Only a
    // regular file owned by root or by this user, writable by no other user
    // (group write only for the owner's private group), and a whole shared
    // library of this machine's kind is loaded; its entry must be of this
    // program's interface version. Throws tevlo::Error "Failed to create native desktop window"
    // naming the module and why it could not be loaded.
    static DesktopModule load(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

    // As desktop::open_display in the module: connects to the display.
    // Throws the module's tevlo::Error.
    void open_display() const;

    // Asks the window to close; copies share one request, and any thread may
    // call request_close(), before the window runs or while it runs.
    class Closer {
    public:
        void request_close() const;

    private:
        friend class DesktopModule;
        std::shared_ptr<tevlo_desktop_closer> closer_;
        const tevlo_desktop_module* table_ = nullptr;
    };
    Closer make_closer() const;

    struct WindowOptions {
        std::string url;
        std::string title;
        // Where downloads are saved; decided when the window opens when empty.
        std::filesystem::path downloads_dir;
        // Runs on the main thread when the user closes the window.
        std::function<void()> on_user_close;
        Closer closer;
    };
    enum class End { user_closed, close_requested };

    // Opens the window and runs its loop on the calling (main) thread until
    // the user closes it or the closer asks it to. Throws the module's
    // tevlo::Error when the window cannot be opened.
    End run_window(const WindowOptions& options) const;

private:
    DesktopModule(const tevlo_desktop_module* table, std::filesystem::path path)
        : table_(table), path_(std::move(path)) {}
    const tevlo_desktop_module* table_;
    std::filesystem::path path_;
};

}  // namespace tevlo::desktop
