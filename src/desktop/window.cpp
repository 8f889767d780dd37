#include "desktop/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "desktop/window_text.hpp"
#include "platform/downloads.hpp"
#include "platform/os_text.hpp"
#include "platform/shell.hpp"

namespace tevlo::desktop {

// Shared by every copy of a WindowCloser and by the idle callbacks that carry
// a close request to the main thread.
struct CloseState {
    std::mutex mutex;
    bool requested = false;
    // Main thread only: set while the loop of run_desktop_window runs.
    bool running = false;
    bool ended = false;
    WindowEnd end = WindowEnd::close_requested;
};

namespace {

constexpr int kWidth = 780;
constexpr int kHeight = 820;
constexpr int kMinWidth = 620;
constexpr int kMinHeight = 640;
constexpr GdkRGBA kBackground{11 / 255.0, 17 / 255.0, 32 / 255.0, 1.0};  // #0b1120
constexpr const char* kFailedKey = "tevlo-download-failed";
constexpr const char* kDeckMimeType = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

// Ends the loop once, whichever of the two ways comes first.
void end_loop(CloseState& state, WindowEnd end) {
    if (!state.running || state.ended) return;
    state.ended = true;
    state.end = end;
    gtk_main_quit();
}

gboolean on_close_idle(gpointer data) {
    auto* state = static_cast<std::shared_ptr<CloseState>*>(data);
    end_loop(**state, WindowEnd::close_requested);
    return G_SOURCE_REMOVE;
}

void free_close_state(gpointer data) { delete static_cast<std::shared_ptr<CloseState>*>(data); }

struct Hooks {
    std::shared_ptr<CloseState> state;
    std::function<void()> on_user_close;
    std::filesystem::path downloads_dir;
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* hooks = static_cast<Hooks*>(data);
    if (!hooks->state->ended) {
        if (hooks->on_user_close) hooks->on_user_close();
        end_loop(*hooks->state, WindowEnd::user_closed);
    }
    return TRUE;  // the window stays until the process ends
}

// A page answered as an attachment, or in a form the view cannot show, is
// downloaded (the view's own default would drop it).
bool is_download(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// A page that wants a new window: its address goes to the user's browser
// (web addresses only) and the view opens nothing.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!is_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && platform::is_web_address(uri)) platform::open_with_shell(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A crashed or killed web process would leave a blank window: load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    webkit_web_view_reload(view);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* hooks = static_cast<Hooks*>(data);
    std::error_code ec;
    std::filesystem::create_directories(hooks->downloads_dir, ec);
    const std::filesystem::path target =
        platform::unique_save_path(hooks->downloads_dir, download_name(suggested ? suggested : ""));
    if (gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr)) {
        // Never over an existing file: a name taken meanwhile fails the download.
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* e, gpointer) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
}

// "finished" also follows "failed" and a cancel: only a download that
// succeeded is shown in the file manager.
void on_download_finished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), kFailedKey)) return;
    const char* uri = webkit_download_get_destination(download);
    if (!uri) return;
    if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        platform::reveal_in_explorer(std::filesystem::path(path));
        g_free(path);
    }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// The window bears the page's own title (it follows the page's language);
// a page without one leaves the title the window was given.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const gchar* title = webkit_web_view_get_title(view);
    if (title && *title) gtk_window_set_title(GTK_WINDOW(data), title);
}

// The page's file picker, with the kinds of file it accepts offered first
// and every file as the second choice.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // The window shows the workbench, whose picker takes decks: they come
    // first, with any type the page names, then every file.
    GtkFileFilter* decks = gtk_file_filter_new();
    gtk_file_filter_set_name(decks, kDeckFilterName);
    for (const std::string_view ext : kDeckExtensions) {
        // "*.[pP][pP][tT][xX]": the extension in any letter case.
        const std::string upper = text::ascii_upper(ext);
        std::string pattern = "*.";
        for (std::size_t i = 0; i < ext.size(); ++i)
            pattern += ext[i] == upper[i] ? std::string(1, ext[i]) : std::string{'[', ext[i], upper[i], ']'};
        gtk_file_filter_add_pattern(decks, pattern.c_str());
    }
    gtk_file_filter_add_mime_type(decks, kDeckMimeType);
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
        for (; *types; ++types) gtk_file_filter_add_mime_type(decks, *types);
    }
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, kAllFilesFilterName);
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), decks);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), decks);
    g_object_ref(request);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* req = static_cast<WebKitFileChooserRequest*>(data);
        GSList* files = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)) : nullptr;
        if (files) {
            std::vector<const gchar*> names;
            for (GSList* f = files; f; f = f->next) names.push_back(static_cast<const gchar*>(f->data));
            names.push_back(nullptr);
            webkit_file_chooser_request_select_files(req, names.data());
            g_slist_free_full(files, g_free);
        } else {
            webkit_file_chooser_request_cancel(req);
        }
        g_object_unref(req);
        g_object_unref(dialog);
    }), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

std::vector<std::string> system_language_names() {
    std::vector<std::string> names;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
    return names;
}

std::string display_name() {
    if (auto v = fs::env_raw("WAYLAND_DISPLAY"); v && !v->empty()) return platform::lossy_utf8(*v);
    if (auto v = fs::env_raw("DISPLAY"); v && !v->empty()) return platform::lossy_utf8(*v);
    return {};
}

Error window_error() {
    const std::string display = display_name();
    return Error(std::string(kWindowFailed),
                 {display.empty() ? std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set")
                                  : "cannot open display " + display,
                  std::string(kWithoutWindowHint)});
}

}  // namespace

WindowCloser::WindowCloser() : state_(std::make_shared<CloseState>()) {}

void WindowCloser::request_close() const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->requested) return;
        state_->requested = true;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, on_close_idle, new std::shared_ptr<CloseState>(state_), free_close_state);
}

// Reaches into the closer's shared state for run_desktop_window.
class WindowRun {
public:
    static std::shared_ptr<CloseState> state(const WindowCloser& closer) { return closer.state_; }
};

void open_display() {
    if (!gtk_init_check(nullptr, nullptr)) throw window_error();
}

WindowEnd run_desktop_window(const DesktopWindowOptions& options) {
    open_display();

    const std::shared_ptr<CloseState> state = WindowRun::state(options.closer);
    {
        std::lock_guard lock(state->mutex);
        if (state->requested) return WindowEnd::close_requested;
    }
    // Lives as long as the process: the signal handlers refer to it.
    auto* hooks = new Hooks{state, options.on_user_close, options.downloads_dir};

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) throw window_error();
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), hooks);

    if (hooks->downloads_dir.empty()) hooks->downloads_dir = platform::downloads_dir();

    WebKitWebContext* context = webkit_web_context_get_default();
    const std::vector<std::string> languages = preferred_languages(system_language_names());
    std::vector<const gchar*> language_list;
    for (const auto& l : languages) language_list.push_back(l.c_str());
    language_list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, language_list.data());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), hooks);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (!view) {
        throw Error("Failed to initialize native OS WebView (WebView2 / WKWebView)",
                    {"the web view could not be created"});
    }
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kBackground);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), window);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));

    hooks->state->running = true;
    gtk_main();
    hooks->state->running = false;
    gtk_widget_hide(window);
    return hooks->state->end;
}

std::vector<std::string> preferred_languages(const std::vector<std::string>& language_names) {
    std::vector<std::string> out;
    for (const std::string& name : language_names) {
        if (name.empty() || name == "C" || name == "POSIX") continue;
        if (name.find_first_of(".@") != std::string::npos) continue;
        std::string tag = name;
        for (char& c : tag) {
            if (c == '_') c = '-';
        }
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
    }
    // Without any (the C locale) the view would report "C", which no page
    // understands.
    if (out.empty()) out.emplace_back("en-US");
    return out;
}

std::string download_name(std::string_view proposed) {
    const std::filesystem::path name = std::filesystem::path(std::string(proposed)).filename();
    const std::string text = platform::lossy_utf8(name);
    if (text.empty() || text == "." || text == "..") return std::string(kNamelessDownload);
    return text;
}

}  // namespace tevlo::desktop
