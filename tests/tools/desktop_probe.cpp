// Runs the desktop window on a page and reports what happens on standard
// output, one line each, for the desktop tests:
//   loaded <address>          a page load finished
//   result <text>             what --eval gave
//   until                     the --until condition has come true
//   chooser <filters> current <name>   a file picker opened (--chooser): its
//                             filters' names joined by "|" and the one
//                             chosen; the picker is then cancelled
//   takes <names>             which of a fixed list of file names the
//                             chosen filter shows
//   user-close                the user closed the window
//   ended <how>               the loop ended (user_closed or close_requested)
//   error <message> / cause <text>   the window could not be opened (exit 1)
// After the first load: --eval <script> runs a script in the page (as the
// user would), --until <expression> is checked every quarter second until
// it is true, --chooser reports the file picker the page opens, --close runs a close request from another thread (as a server
// that is told to stop does), --kill-web-process kills the page's process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "desktop/window.hpp"
#include "server/server.hpp"

namespace {

struct Probe {
    std::string eval;
    std::string until;
    WebKitWebView* view = nullptr;
    bool close = false;
    bool kill_web_process = false;
    bool chooser = false;
    bool first_load_done = false;
    tevlo::desktop::WindowCloser closer;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The page's process: a child of ours named after the web process.
void kill_web_processes() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
    }
}

void on_eval_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        say(std::string("result-error ") + (error ? error->message : "?"));
        g_clear_error(&error);
        return;
    }
    gchar* text = jsc_value_to_string(value);
    say(std::string("result ") + (text ? text : ""));
    g_free(text);
    g_object_unref(value);
}

void on_until_done(GObject* view, GAsyncResult* result, gpointer data) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    const bool met = value && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (met) say("until");
    else g_timeout_add(250, [](gpointer p) -> gboolean {
        auto* probe = static_cast<Probe*>(p);
        webkit_web_view_evaluate_javascript(probe->view, probe->until.c_str(), -1, nullptr, nullptr, nullptr,
                                            on_until_done, probe);
        return G_SOURCE_REMOVE;
    }, data);
}

// Looks for the file picker every tenth of a second; reports and cancels it.
gboolean find_chooser(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(windows);
    if (!found) return G_SOURCE_CONTINUE;
    std::string names;
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(found));
    for (GSList* f = filters; f; f = f->next) {
        if (!names.empty()) names += "|";
        names += gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
    }
    g_slist_free(filters);
    GtkFileFilter* current = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(found));
    say("chooser " + names + " current " + (current ? gtk_file_filter_get_name(current) : "none"));
    // Which of these names the chosen filter lets through.
    std::string taken;
    for (const char* name : {"a.pptx", "b.PPTM", "c.ppsx", "d.PpSm", "e.potx", "f.potm", "g.ppt", "h.txt",
                             "i.pptx.txt", "pptx"}) {
        GtkFileFilterInfo info{};
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
        const std::string file = "/tmp/" + std::string(name);
        info.filename = file.c_str();
        info.display_name = name;
        if (current && gtk_file_filter_filter(current, &info)) taken += std::string(taken.empty() ? "" : " ") + name;
    }
    say("takes " + taken);
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* probe = static_cast<Probe*>(data);
    say(std::string("loaded ") + webkit_web_view_get_uri(view));
    if (probe->first_load_done) return;
    probe->first_load_done = true;
    if (!probe->eval.empty()) {
        webkit_web_view_evaluate_javascript(view, probe->eval.c_str(), -1, nullptr, nullptr, nullptr, on_eval_done,
                                            nullptr);
    }
    if (!probe->until.empty()) {
        probe->view = view;
        webkit_web_view_evaluate_javascript(view, probe->until.c_str(), -1, nullptr, nullptr, nullptr, on_until_done,
                                            probe);
    }
    if (probe->close) std::thread([closer = probe->closer] { closer.request_close(); }).detach();
    if (probe->kill_web_process) kill_web_processes();
    if (probe->chooser) g_timeout_add(100, find_chooser, nullptr);
}

gboolean attach(gpointer data) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) g_signal_connect(child, "load-changed", G_CALLBACK(on_load_changed), data);
    }
    g_list_free(windows);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: desktop_probe URL [--eval SCRIPT] [--until EXPRESSION] [--chooser] [--close] [--kill-web-process]\n", stderr);
        return 2;
    }
    auto* probe = new Probe;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--eval" && i + 1 < argc) probe->eval = argv[++i];
        else if (a == "--until" && i + 1 < argc) probe->until = argv[++i];
        else if (a == "--close") probe->close = true;
        else if (a == "--kill-web-process") probe->kill_web_process = true;
        else if (a == "--chooser") probe->chooser = true;
    }
    tevlo::desktop::DesktopWindowOptions options;
    options.url = argv[1];
    options.title = std::string(tevlo::server::product_title);
    options.closer = probe->closer;
    options.on_user_close = [] { say("user-close"); };
    g_idle_add(attach, probe);
    try {
        const auto end = tevlo::desktop::run_desktop_window(options);
        say(end == tevlo::desktop::WindowEnd::user_closed ? "ended user_closed" : "ended close_requested");
    } catch (const tevlo::Error& e) {
        say("error " + e.message());
        for (const auto& c : e.causes()) say("cause " + c);
        std::fflush(stdout);
        _exit(1);
    }
    std::fflush(stdout);
    _exit(0);
}
