/*
 * Drives one browser through loading a single page and streaming its PDF into a descriptor, over a
 * pair of pipe ends. run_print_session wraps the pipe, builds the conversation on it and runs
 * print_page, which issues the commands in a fixed order. It all runs on the calling thread:
 * events are handled only while call() or wait_until() is reading, and they change the
 * conversation's state, which later steps test. One deadline bounds the waits on the pipe, and
 * failures leave as exceptions.
 */
#include "convert/print_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tevlo::convert {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// No message of the browser is larger than this (the largest are the PDF's
// pieces below, as base64).
constexpr std::size_t kMaxMessageBytes = 32u << 20;
// Raw bytes of the PDF asked for per read.
constexpr int kPdfPieceBytes = 1 << 20;

std::string sys_message(int err) { return std::strerror(err); }

// Milliseconds to the deadline for poll(); PrintTimedOut once it has passed.
int wait_ms(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) throw PrintTimedOut();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // One is added because duration_cast rounds down: with 0.4 ms left, poll() gets 1 and not 0,
    // which would make the caller spin. The cap keeps the value within int; wait_for_fd simply
    // polls again after a minute.
    return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Returns once the descriptor has anything to report, a hang-up or an error included, which the
// caller's next read or write then meets. A poll timeout or EINTR goes round again; wait_ms ends
// the loop by throwing at the deadline.
void wait_for_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait_ms(deadline));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) throw Error("cannot wait for the browser", {sys_message(errno)});
    }
}

// Strict base64 ("=" padding only at the end).
std::string base64_decode(std::string_view text) {
    // Built once, on the first call. -1 marks the bytes outside the alphabet, "=" among them, so
    // padding in the middle is refused below.
    static const std::array<std::int8_t, 256> values = [] {
        std::array<std::int8_t, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return v;
    }();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four characters carry three bytes. Two or three left over still give one or two bytes, but a
    // single one holds 6 bits and cannot make a byte.
    if (text.size() % 4 == 1) throw Error("the browser sent a PDF piece that is not base64");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int v = values[c];
        if (v < 0) throw Error("the browser sent a PDF piece that is not base64");
        // "TW" is 19 and 22: acc becomes 19 * 64 + 22 = 1238 with 12 bits, the top 8 give 77
        // ("M"), and 4 bits wait for the next character. Bits already written may run off the top
        // of acc without harm.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// One write may take only part of the bytes, so it goes on with the rest. EAGAIN counts as a
// failure here, unlike on the pipe, so the descriptor is expected to be a blocking one.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot write the PDF", {sys_message(errno)});
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The pipe: messages are JSON texts, each ended by a NUL byte. Both ends are
// non-blocking, so no read or write waits past the deadline.
class DevtoolsPipe {
public:
    // The descriptors stay the caller's: they are never closed here.
    DevtoolsPipe(int to_browser, int from_browser, Clock::time_point deadline)
        : out_(to_browser), in_(from_browser), deadline_(deadline) {
        // The flag is added to those already set. send() and receive() depend on it: on a blocking
        // descriptor the call itself would wait, and the deadline would not be looked at.
        for (int fd : {out_, in_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    void send(std::string message) {
        // dump() writes a NUL inside a string as an escape, so this one can only be the end of the
        // message.
        message.push_back('\0');
        std::string_view rest = message;
        while (!rest.empty()) {
            const ssize_t n = ::write(out_, rest.data(), rest.size());
            if (n >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throw Error("the browser stopped reading its DevTools pipe", {sys_message(errno)});
            wait_for_fd(out_, POLLOUT, deadline_);
        }
    }

    // One read may bring several messages or a part of one. After "A", NUL, "B" this returns "A";
    // "B" stays in the buffer, and the next call reads on until its NUL comes.
    std::string receive() {
        for (;;) {
            const auto end = buffer_.find('\0', scanned_);
            if (end != std::string::npos) {
                std::string message = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                return message;
            }
            // No NUL so far, so the next search starts at the new bytes. A PDF piece of about 1.4
            // MB arrives in chunks of at most 64 KiB and would otherwise be searched from its
            // start after each.
            scanned_ = buffer_.size();
            if (buffer_.size() > kMaxMessageBytes) throw Error("the browser sent a message larger than 32 MiB");
            char chunk[1 << 16];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                throw Error("the browser ended before the PDF was made");
            } else if (errno == EAGAIN) {
                wait_for_fd(in_, POLLIN, deadline_);
            } else if (errno != EINTR) {
                throw Error("cannot read the browser's DevTools pipe", {sys_message(errno)});
            }
        }
    }

private:
    int out_;
    int in_;
    Clock::time_point deadline_;
    std::string buffer_;
    // Bytes at the start of buffer_ known to hold no NUL; back to 0 whenever a message is cut off
    // the front.
    std::size_t scanned_ = 0;
};

// The pattern matches every URL, so each request of the session is held until decide() answers it.
json fetch_everything() { return json{{"patterns", json::array({json{{"urlPattern", "*"}}})}}; }

// A new child target is held at its start until Runtime.runIfWaitingForDebugger. "flatten" brings
// its messages over this same pipe, marked with their sessionId.
json auto_attach_paused() { return json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

// The conversation: commands with their replies, and the events that come
// between them, each handled as it arrives.
class Conversation {
public:
    explicit Conversation(DevtoolsPipe& pipe) : pipe_(pipe) {}

    // Sends a command and returns its result; an error reply throws.
    json call(std::string_view method, json params, const std::string& session = {}) {
        const std::uint64_t id = post(method, std::move(params), session);
        for (;;) {
            // Events that come before the reply are handled first, so their effects are in place
            // when the call returns.
            json message = next();
            if (message.contains("method")) {
                on_event(message);
                continue;
            }
            // An error reply to a post() is dropped here as well.
            if (!message.contains("id") || message["id"] != id) continue;  // a reply to a post()
            if (message.contains("error")) {
                const json& error = message["error"];
                const std::string text = error.is_object() && error.contains("message") && error["message"].is_string()
                                             ? error["message"].get<std::string>()
                                             : error.dump();
                throw Error(fmt::format("the browser refused {}", method), {text});
            }
            return message.contains("result") ? message["result"] : json::object();
        }
    }

    // Sends a command whose reply is not waited for.
    std::uint64_t post(std::string_view method, json params, const std::string& session) {
        // One counter serves all sessions, so a reply is matched by its id alone.
        const std::uint64_t id = next_id_++;
        json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
        // Without a sessionId the command goes to the browser itself.
        if (!session.empty()) message["sessionId"] = session;
        pipe_.send(message.dump());
        return id;
    }

    // Handles messages until `done` holds.
    void wait_until(const std::function<bool()>& done) {
        // Tested before reading, because the awaited event may have been handled during an earlier
        // call(); waiting for another one could then last until the deadline.
        while (!done()) {
            json message = next();
            if (message.contains("method")) on_event(message);
        }
    }

    // This and main_frame are filled in by print_page before it navigates; the handlers use them
    // to tell the page's own events from those of its children.
    std::string page_session;
    std::string main_frame;
    bool navigating = false;   // the page's own navigation has been asked for
    // Loaders of the main frame whose document loaded, or was in the frame
    // when it stopped loading.
    std::set<std::string> settled;
    bool budget_expired = false;

private:
    json next() {
        // With exceptions off, a text that does not parse comes back as a discarded value and gets
        // the error below.
        json message = json::parse(pipe_.receive(), nullptr, false);
        if (message.is_discarded() || !message.is_object()) throw Error("the browser sent a message that is not JSON");
        return message;
    }

    // A missing key or another type gives an empty string, so an event of unexpected form matches
    // nothing instead of throwing.
    static std::string text_of(const json& object, const char* key) {
        if (!object.is_object()) return {};
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    void on_event(const json& message) {
        const std::string method = text_of(message, "method");
        const std::string session = text_of(message, "sessionId");
        const json params = message.contains("params") ? message["params"] : json::object();
        if (method == "Fetch.requestPaused") {
            decide(params, session);
        } else if (method == "Target.attachedToTarget") {
            // A frame in a process of its own, a worker: sealed like the
            // page before it may run.
            const std::string child = text_of(params, "sessionId");
            // Posted and not called: this runs inside the reading loop of call() or wait_until(),
            // and a nested call() would read and drop the reply that an outer one waits for. The
            // release must stay last of the three.
            post("Fetch.enable", fetch_everything(), child);
            // Makes the child's own children stop at their start too, so they are sealed the same
            // way.
            post("Target.setAutoAttach", auto_attach_paused(), child);
            post("Runtime.runIfWaitingForDebugger", json::object(), child);
        } else if (method == "Page.frameNavigated") {
            const json frame = params.contains("frame") ? params["frame"] : json::object();
            if (session == page_session && text_of(frame, "id") == main_frame)
                committed_.insert(text_of(frame, "loaderId"));
        } else if (method == "Page.lifecycleEvent") {
            if (session == page_session && text_of(params, "name") == "load" &&
                text_of(params, "frameId") == main_frame)
                settled.insert(text_of(params, "loaderId"));
        } else if (method == "Page.frameStoppedLoading") {
            // A navigation made while the page loads stops that load (no
            // "load" follows) and is then cancelled, or ends in a page of
            // the page's own making: the frame stops loading either way,
            // and what it shows then is printed.
            if (session == page_session && text_of(params, "frameId") == main_frame)
                settled.insert(committed_.begin(), committed_.end());
        } else if (method == "Emulation.virtualTimeBudgetExpired") {
            if (session == page_session) budget_expired = true;
        } else if (method == "Page.javascriptDialogOpening") {
            // A dialog would hold the page until the deadline.
            post("Page.handleJavaScriptDialog", json{{"accept", false}}, session);
        } else if (method == "Inspector.targetCrashed") {
            // Without this the print would wait for a dead page until the deadline.
            if (session == page_session) throw Error("the page's renderer crashed");
        } else if (method == "Target.detachedFromTarget") {
            // The session that ended is named in the parameters; the message's own sessionId is
            // that of its parent, if any.
            if (text_of(params, "sessionId") == page_session) throw Error("the browser closed the page");
        }
    }

    // The page's own request goes through, once; any other navigation of the
    // page is answered "no content", so that the page stays; every other
    // request fails.
    void decide(const json& params, const std::string& session) {
        // Each branch answers the request once; one left unanswered would stay held, and the load
        // with it.
        const std::string id = text_of(params, "requestId");
        // The document of an iframe is a "Document" too, but its frame id differs from main_frame,
        // so it fails like an image or a script.
        const bool page_document = session == page_session && text_of(params, "frameId") == main_frame &&
                                   text_of(params, "resourceType") == "Document";
        if (page_document && navigating && !page_let_through_) {
            page_let_through_ = true;
            post("Fetch.continueRequest", json{{"requestId", id}}, session);
        } else if (page_document) {
            post("Fetch.fulfillRequest", json{{"requestId", id}, {"responseCode", 204}, {"responseHeaders", json::array()}},
                 session);
        } else {
            post("Fetch.failRequest", json{{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
        }
    }

    // Not owned; the pipe must outlive the conversation.
    DevtoolsPipe& pipe_;
    std::set<std::string> committed_;  // loaders whose document took the main frame
    std::uint64_t next_id_ = 1;
    // Never reset, so one conversation serves one print.
    bool page_let_through_ = false;
};

// For replies the print cannot go on without: where text_of gives an empty string, this throws.
std::string string_at(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw Error(fmt::format("the browser's reply has no \"{}\"", key));
    return it->get<std::string>();
}

void print_page(Conversation& c, const std::string& page_url, int pdf_fd) {
    // No download of the page lands anywhere.
    c.call("Browser.setDownloadBehavior", json{{"behavior", "deny"}});
    // Starts on a blank page, so that the holding of requests is in place before the real URL is
    // asked for.
    const std::string target = string_at(c.call("Target.createTarget", json{{"url", "about:blank"}}), "targetId");
    c.page_session = string_at(c.call("Target.attachToTarget", json{{"targetId", target}, {"flatten", true}}), "sessionId");
    const std::string& page = c.page_session;
    c.call("Fetch.enable", fetch_everything(), page);
    c.call("Target.setAutoAttach", auto_attach_paused(), page);
    // Needed for the Inspector.targetCrashed event.
    c.call("Inspector.enable", json::object(), page);
    c.call("Page.enable", json::object(), page);
    // Needed for the "load" event that fills `settled`.
    c.call("Page.setLifecycleEventsEnabled", json{{"enabled", true}}, page);
    const json tree = c.call("Page.getFrameTree", json::object(), page);
    if (!tree.contains("frameTree") || !tree["frameTree"].contains("frame"))
        throw Error("the browser's reply has no \"frameTree\"");
    // Must be known before the navigation, since decide() recognises the page's request by it.
    c.main_frame = string_at(tree["frameTree"]["frame"], "id");

    // Set before the call: the page's request is held, and decided on, while call() still waits
    // for the reply to Page.navigate. Set afterwards, that request would be answered "no content"
    // and the page never load.
    c.navigating = true;
    const json navigated = c.call("Page.navigate", json{{"url", page_url}}, page);
    // A navigation that fails can still get a normal reply, with the reason in "errorText".
    if (const auto error = navigated.find("errorText"); error != navigated.end() && error->is_string() &&
                                                         !error->get<std::string>().empty())
        throw Error("the page could not be loaded", {error->get<std::string>()});
    // Ties the wait to this navigation: the blank page's loader may be in `settled` as well and
    // must not count.
    const std::string loader = string_at(navigated, "loaderId");
    c.wait_until([&] { return c.settled.count(loader) > 0; });

    // As the browser's own --virtual-time-budget does after the load.
    c.call("Emulation.setVirtualTimePolicy",
           json{{"policy", "pauseIfNetworkFetchesPending"},
                {"budget", kPrintVirtualTimeBudgetMs},
                {"maxVirtualTimeTaskStarvationCount", 9999}},
           page);
    // The budget is 12,000 ms of the page's virtual time, which can pass much faster than the
    // clock.
    c.wait_until([&] { return c.budget_expired; });

    // As its --print-to-pdf with --no-pdf-header-footer does.
    const std::string stream = string_at(c.call("Page.printToPDF",
                                                json{{"displayHeaderFooter", false},
                                                     {"generateTaggedPDF", true},
                                                     {"printBackground", true},
                                                     {"preferCSSPageSize", true},
                                                     {"transferMode", "ReturnAsStream"}},
                                                page),
                                         "stream");
    // The PDF comes through a stream handle because a large one in a single reply could exceed
    // kMaxMessageBytes. A piece of 1 MiB is about 1.4 MB as base64, well below it.
    for (;;) {
        const json piece = c.call("IO.read", json{{"handle", stream}, {"size", kPdfPieceBytes}}, page);
        const std::string data = piece.contains("data") && piece["data"].is_string() ? piece["data"].get<std::string>()
                                                                                      : std::string();
        const bool encoded = piece.contains("base64Encoded") && piece["base64Encoded"] == true;
        // Written before "eof" is looked at, since the last piece may carry both data and the
        // mark.
        write_all(pdf_fd, encoded ? base64_decode(data) : data);
        if (piece.contains("eof") && piece["eof"] == true) break;
        // An empty piece without the end mark would otherwise be asked for again and again.
        if (data.empty()) throw Error("the browser's PDF stream stopped before its end");
    }
    c.call("IO.close", json{{"handle", stream}}, page);
    // Not waited for: the PDF is whole by now, and a browser that quits before replying would turn
    // a finished print into an error.
    c.post("Browser.close", json::object(), {});
}

}  // namespace

void run_print_session(int to_browser, int from_browser, const std::string& page_url, int pdf_fd,
                       Clock::time_point deadline) {
    DevtoolsPipe pipe(to_browser, from_browser, deadline);
    Conversation conversation(pipe);
    try {
        print_page(conversation, page_url, pdf_fd);
    } catch (const json::exception& e) {
        // json throws its own type when a value is not of the expected kind; it becomes an Error
        // here, as callers are promised. Errors thrown below, PrintTimedOut included, pass through
        // unchanged.
        throw Error("the browser sent a message of an unexpected form", {e.what()});
    }
}

}  // namespace tevlo::convert
