// The entry of the desktop window module: the window of window.hpp behind
// the plain C table of module_abi.h. Nothing thrown here leaves the module.
#include <exception>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "desktop/module_abi.h"
#include "desktop/window.hpp"
#include "desktop/window_text.hpp"

// The handle behind the C table's opaque closer. Copies of the WindowCloser share one state, so a
// request made through this handle reaches the window that was given a copy.
struct tevlo_desktop_closer {
    tevlo::desktop::WindowCloser closer;
};

namespace tevlo::desktop {
namespace {

// Without a sink the error is dropped and the caller sees only the result code.
void report(const tevlo_desktop_error_sink* sink, const std::string& message, const std::vector<std::string>& causes) {
    if (!sink || !sink->report) return;
    // These pointers borrow from `causes`, so the receiver must copy whatever it keeps.
    std::vector<const char*> texts;
    texts.reserve(causes.size());
    for (const auto& c : causes) texts.push_back(c.c_str());
    sink->report(sink->context, message.c_str(), texts.data(), texts.size());
}

// Runs `body`, turning whatever it throws into a report and TEVLO_DESKTOP_FAILED.
template <class F>
int guarded(const tevlo_desktop_error_sink* sink, F&& body) {
    try {
        return body();
    } catch (const Error& e) {
        // An Error passes on its own message and causes; other exceptions go under kWindowFailed
        // with a single cause.
        report(sink, e.message(), e.causes());
    } catch (const std::exception& e) {
        report(sink, std::string(kWindowFailed), {e.what()});
    } catch (...) {
        report(sink, std::string(kWindowFailed), {"unknown error in the desktop window module"});
    }
    return TEVLO_DESKTOP_FAILED;
}

int open_display_entry(const tevlo_desktop_error_sink* error) {
    return guarded(error, [] {
        open_display();
        return TEVLO_DESKTOP_OK;
    });
}

tevlo_desktop_closer* closer_new() noexcept {
    try {
        return new tevlo_desktop_closer;
    } catch (...) {
        // Null is the only sign of failure here, as this call has no error sink.
        return nullptr;
    }
}

void closer_request_close(tevlo_desktop_closer* closer) noexcept {
    if (!closer) return;
    try {
        closer->closer.request_close();
    } catch (...) {
        // Out of memory: the request is lost, as a failed post would be.
    }
}

// Drops only this handle's share of the state; a running window holds its own. Null is allowed.
void closer_free(tevlo_desktop_closer* closer) noexcept { delete closer; }

int run_window_entry(const tevlo_desktop_window_options* in, const tevlo_desktop_error_sink* error) {
    return guarded(error, [in] {
        DesktopWindowOptions options;
        // A std::string cannot be built from a null pointer, so null becomes an empty text.
        options.url = in->url ? in->url : "";
        options.title = in->title ? in->title : "";
        // Left empty, the folder is chosen by run_desktop_window.
        if (in->downloads_dir && *in->downloads_dir) options.downloads_dir = in->downloads_dir;
        if (in->on_user_close) {
            // Copies the function and its context, not `in`, since the window's hooks outlive this
            // call.
            options.on_user_close = [f = in->on_user_close, context = in->on_user_close_context] { f(context); };
        }
        // If a close was already requested through this handle, run_desktop_window returns before
        // it builds a window.
        if (in->closer) options.closer = in->closer->closer;
        return run_desktop_window(options) == WindowEnd::user_closed ? TEVLO_DESKTOP_USER_CLOSED
                                                                      : TEVLO_DESKTOP_CLOSE_REQUESTED;
    });
}

// The values are positional and must follow the field order of tevlo_desktop_module.
constexpr tevlo_desktop_module kModule{
    TEVLO_DESKTOP_ABI_VERSION, sizeof(tevlo_desktop_module), open_display_entry, closer_new, closer_request_close,
    closer_free,               run_window_entry,
};

}  // namespace
}  // namespace tevlo::desktop

// C linkage keeps the name equal to TEVLO_DESKTOP_ENTRY_SYMBOL, which the loader passes to dlsym;
// default visibility keeps it exported even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const tevlo_desktop_module* tevlo_desktop_module_entry() {
    return &tevlo::desktop::kModule;
}
