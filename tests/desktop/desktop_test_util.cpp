/*
 * Gives window tests a display, a web server, background programs and an X client to observe and
 * drive them. PrivateDisplay comes first: it puts its display name into DISPLAY, which later
 * spawned programs inherit and which each X helper reads when it opens its own short-lived
 * connection. TinyServer and Child do their work on threads of their own and share their records
 * with the test under a mutex; Child also signals a condition variable for waiting readers. The
 * window helpers take a window id, usually from find_windows, and wait_until polls any of these
 * for a change.
 */
#include "desktop_test_util.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tevlo::desktop::test {

// Xvfb picks a free display number itself and writes it with a newline to the descriptor given by
// -displayfd, so parallel tests need not agree on numbers. The pipe is made without close-on-exec
// because Xvfb must inherit its write end.
PrivateDisplay::PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; otherwise the read below would never see end of
    // file if Xvfb died early.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    pid_ = pid;
    std::string number;
    // Blocks until Xvfb reports its number: "99\n" gives number "99" and the name ":99". End of
    // file without any digit leaves number empty.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display");
    name_ = ":" + number;
    env_.emplace("DISPLAY", name_);
}

PrivateDisplay::~PrivateDisplay() {
    // DISPLAY is restored before the server ends, so it no longer names a server that is going
    // away.
    env_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Reaps the process, so no zombie stays and the server has really ended when the
        // destructor returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

TinyServer::TinyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // One thread accepts and gives each connection a thread of its own, so a slow client does not
    // hold up the others. The loop ends when accept4 fails, which the destructor brings about.
    thread_ = std::thread([this] {
        std::vector<std::thread> connections;
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            connections.emplace_back([this, fd] { serve(fd); });
        }
        for (auto& t : connections) t.join();
    });
}

// Shutting down the listener wakes the blocked accept4 with an error. The join then also waits for
// connections still being served, which use the mutex and the tables of this object.
TinyServer::~TinyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
}

// May be called while the server runs: a request looked up afterwards gets the new reply, which
// replaces any earlier one for the same key.
void TinyServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
}

std::string TinyServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> TinyServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares the whole target, query included: "/a?x" does not count towards "/a".
std::size_t TinyServer::count(const std::string& target) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), target));
}

void TinyServer::serve(int fd) {
    // A client that connects and stays silent gives up its thread after ten seconds, so the
    // destructor's join is not held forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the headers, in as many pieces as they come; a request
    // body is not interpreted. The size bound stops a head that never ends.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = head.find(' ');
    // With no first space the search is skipped, since npos + 1 would wrap to 0 and start again at
    // the front.
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        ::close(fd);
        return;
    }
    // For "GET /a?x HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters "/a?x"
    // and the path is "/a".
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    // The reply is copied out under the lock, so sending needs no lock and route may change the
    // table meanwhile.
    std::optional<Reply> reply;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so requests answered with 404 are listed too.
        requests_.push_back(target);
        // The exact target wins over the bare path: with routes "/" and "/?x", only "/?x" itself
        // gets the second.
        if (auto it = routes_.find(target); it != routes_.end()) reply = it->second;
        else if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string out;
    if (!reply) {
        out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        // Content-Length states the full body even when it is cut: with 1000 bytes and cut_after
        // 10, the client is promised 1000 and gets at most 10.
        out = "HTTP/1.1 200 OK\r\nContent-Type: " + reply->content_type + "\r\nContent-Length: " +
              std::to_string(reply->body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" +
              reply->extra_headers + "\r\n" + reply->body.substr(0, reply->cut_after.value_or(std::string::npos));
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (reply && reply->cut_after) {
        linger l{1, 0};  // a reset, not a clean end
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
}

// A failed spawn does not throw: started stays false and done_ is set, so wait_line and finish
// return without waiting.
Child::Child(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the program keeps
    // just its descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        done_ = true;
        return;
    }
    // Set before the thread starts, which reads pid_ without the lock.
    pid_ = pid;
    result_.started = true;
    // Both pipes are drained by one thread, so the program cannot block on a full error pipe while
    // the test waits for its output.
    thread_ = std::thread([this, out = out[0], err = err[0], limit] {
        const auto until = std::chrono::steady_clock::now() + limit;
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        bool timed_out = false;
        char buf[4096];
        // Goes on after the kill too, so output written before it is still collected. It ends once
        // both pipes are closed by all processes that hold them.
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !timed_out) {
                timed_out = true;
                ::kill(pid_, SIGKILL);
            }
            // Sleeps for the time left but at most a second: 400 ms left gives 400, 90 s gives
            // 1000. After the kill the time left is negative, which poll would take as no timeout,
            // so a fixed second is used.
            if (::poll(fds, 2, timed_out ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000))) < 0) break;
            for (auto& f : fds) {
                if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(f.fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(f.fd);
                    // poll skips negative descriptors, so a closed pipe is not read again.
                    f.fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mutex_);
                (&f == &fds[0] ? out_ : result_.err).append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::lock_guard lock(mutex_);
        result_.timed_out = timed_out;
        // An end by signal, the kill at the limit included, gives -1.
        result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Set last and under the lock, so whoever sees done_ also sees the full output and result.
        done_ = true;
        changed_.notify_all();
    });
}

// Waits for the program rather than stopping it, so a test should make it end first; otherwise
// this can last until the limit.
Child::~Child() {
    if (thread_.joinable()) thread_.join();
}

// A match moves seen_ past it, dropping earlier lines that did not match; without a match seen_
// stays, so another prefix can still find them. With "a 1\nb 2\nb 3", prefix "b" returns "b 2" and
// sets seen_ to 8.
std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Look at whole lines after the last one returned.
        std::size_t pos = seen_;
        while (pos < out_.size()) {
            const std::size_t end = out_.find('\n', pos);
            // A line still being written is left for the next round, so half a line is never
            // returned.
            if (end == std::string::npos) break;
            std::string line = out_.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind(prefix, 0) == 0) {
                seen_ = pos;
                return line;
            }
        }
        // Checked after the scan, so lines printed just before the end are still found.
        if (done_) return std::nullopt;
        if (changed_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
}

// Can be called again: later calls skip the join and return the same result.
Child::Result Child::finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return result_;
}

// Gives all output so far, whatever wait_line has passed over, including a last line without a
// newline.
std::vector<std::string> Child::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> probe_argv(const std::string& url, const std::vector<std::string>& options) {
    std::vector<std::string> argv{DESKTOP_PROBE, url};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

namespace {

// Windows come and go while the tests look at them: an error about a window
// that has just gone is no reason to end the test program (Xlib's default).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* open_x() {
    // The handler belongs to the whole process; the static sets it once, before the first
    // connection opens.
    static const auto previous = XSetErrorHandler(ignore_x_error);
    (void)previous;
    return XOpenDisplay(nullptr);
}

std::string utf8_title(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::string title;
    // The length counts 32-bit units, so up to 16384 bytes are read. A missing property or another
    // type leaves the title empty.
    if (XGetWindowProperty(d, w, name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
}

}  // namespace

std::vector<WindowFacts> find_windows(const std::string& title, int px, int py) {
    std::vector<WindowFacts> out;
    Display* d = open_x();
    if (!d) return out;
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    // Only direct children of the root are looked at. If the query fails, n stays 0 and the result
    // is empty.
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        // A window that went away since the query fails here and is skipped.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        const std::string shown = utf8_title(d, children[i]);
        const bool prefix = !title.empty() && title.back() == '*';
        // For "at *" the text "at " must stand at position 0; without the star the titles must be
        // equal.
        if (prefix ? shown.rfind(title.substr(0, title.size() - 1), 0) != 0 : shown != title) continue;
        WindowFacts f;
        f.id = children[i];
        f.title = shown;
        f.width = attrs.width;
        f.height = attrs.height;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
            f.min_width = hints.min_width;
            f.min_height = hints.min_height;
        }
        // XGetImage fails when the point lies outside the window, and pixel then keeps its 0,
        // which looks the same as black.
        if (XImage* image = XGetImage(d, children[i], px, py, 1, 1, AllPlanes, ZPixmap)) {
            f.pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
            XDestroyImage(image);
        }
        out.push_back(f);
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return out;
}

std::size_t count_mapped_windows() {
    Display* d = open_x();
    if (!d) return 0;
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::size_t mapped = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable) ++mapped;
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return mapped;
}

void click(unsigned long id, int x, int y) {
    Display* d = open_x();
    if (!d) return;
    int rx = 0, ry = 0;
    Window child;
    // The test extension moves the pointer on the screen, so the window's coordinates are first
    // turned into those of the root.
    XTranslateCoordinates(d, id, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, 50);
    XTestFakeButtonEvent(d, 1, False, 100);
    XFlush(d);
    // Waits until the server has handled the requests before the connection closes.
    XSync(d, False);
    XCloseDisplay(d);
}

// Takes the window's size and place from X, then lets ffmpeg grab that part of the screen, so
// anything covering the window is in the picture too.
bool screenshot(unsigned long id, const std::filesystem::path& png) {
    Display* d = open_x();
    if (!d) return false;
    XWindowAttributes attrs;
    int x = 0, y = 0;
    Window child;
    const bool known = XGetWindowAttributes(d, id, &attrs) &&
                       XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XCloseDisplay(d);
    if (!known) return false;
    std::filesystem::create_directories(png.parent_path());
    const char* display = std::getenv("DISPLAY");
    // For an 800x600 window at 10,20 on ":99" the input is ":99+10,20" with size 800x600.
    const auto result = process::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                                      std::to_string(attrs.width) + "x" + std::to_string(attrs.height), "-i",
                                      std::string(display ? display : "") + "+" + std::to_string(x) + "," +
                                          std::to_string(y),
                                      "-frames:v", "1", png.string()});
    return result.ok() && std::filesystem::exists(png);
}

// This is a request, not a kill: the program decides how to close. With an empty event mask the
// event goes to the client that created the window.
void send_delete_window(unsigned long id) {
    Display* d = open_x();
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

// The condition is tested before the clock, so it runs at least once even with a zero wait, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace tevlo::desktop::test
