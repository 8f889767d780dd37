#pragma once
// The desktop window: a native window (GTK 3) with a web view (WebKitGTK)
// showing the workbench page, run on the main thread.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::desktop {

// Name of a download that comes without one.
inline constexpr std::string_view kNamelessDownload = "Brimsel_output";

// The kinds of deck the picker offers first (letter case aside), as the
// page's own file input takes them.
inline constexpr std::array<std::string_view, 6> kDeckExtensions = {"pptx", "pptm", "ppsx", "ppsm", "potx", "potm"};

// The choices of the window's file picker, in the order offered.
inline constexpr const char* kDeckFilterName = "PowerPoint (*.pptx *.pptm *.ppsx *.ppsm *.potx *.potm)";
inline constexpr const char* kAllFilesFilterName = "All files";

struct CloseState;

// Asks the window to close. Copies share one request; any thread may call
// request_close(), before the window runs (it then closes as soon as it
// would open) or while it runs.
class WindowCloser {
public:
    WindowCloser();
    void request_close() const;

private:
    friend class WindowRun;
    std::shared_ptr<CloseState> state_;
};

struct DesktopWindowOptions {
    std::string url;
    std::string title;
    // Where downloads are saved; decided when the window opens when empty.
    std::filesystem::path downloads_dir;
    // Runs on the main thread when the user closes the window, before
    // run_desktop_window returns.
    std::function<void()> on_user_close;
    WindowCloser closer;
};

enum class WindowEnd { user_closed, close_requested };

// Connects to the display (once per process). Throws tevlo::Error "Failed to
// create native desktop window" when there is none, naming the way to start
// the server without a window.
void open_display();

// Opens the window and runs its event loop on the calling thread (the main
// thread) until the user closes it or the closer asks it to close. One window
// per process: the process is meant to end soon after this returns (the web
// view is left to the process's end rather than torn down).
// Throws tevlo::Error when there is no display or the web view cannot be made.
WindowEnd run_desktop_window(const DesktopWindowOptions& options);

// The languages handed to the web view, from the user's language names
// (g_get_language_names(): "de_DE.UTF-8", "de_DE", "de", "C", ...): names
// with an encoding or modifier and the C locale are left out, "_" becomes
// "-", duplicates go; "en-US" when none is left.
std::vector<std::string> preferred_languages(const std::vector<std::string>& language_names);

// The file name a download is saved under: the last component of the name
// the web view proposes, shown as text; kNamelessDownload when there is none.
std::string download_name(std::string_view proposed);

}  // namespace tevlo::desktop
