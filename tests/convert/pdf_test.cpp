/*
 * Prints HTML pages to PDF through a local browser and checks both how that browser is started and
 * what it leaves behind. A shell script that records its arguments plays the browser where the
 * command line and the error paths matter; the ChromiumPrint tests run the real one and are
 * skipped where it is not installed. There a deck goes through the compile double into a page in a
 * print folder, from there into the PDF, and pdftotext turns the result back into text to search.
 * The environment steers the runs: TEVLO_CHROME_PATH picks the browser, and TMPDIR and HOME point
 * into the test's own folder, so they must be set before a print starts.
 */
#include "convert/pdf.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "convert/detail/print_limit.hpp"
#include "convert/html5.hpp"
#include "convert_test_util.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/cloud_double.hpp"
#include "support/deck_builder.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"

namespace tevlo::convert {
namespace {

using tevlo::testing::names_in;
using tevlo::testing::ScopedEnv;

// Splits at newlines without adding an empty line for a final newline: "a\n\nb\n" gives "a", ""
// and "b". An empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then moves past the
        // size and ends the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A stand-in browser that speaks no DevTools: it records its arguments one
// per line and the mode of the folder that holds its profile, then exits 0
// ("silent") or 1 ("fail") as TEVLO_TEST_BROWSER_MODE says.
class FakeBrowser {
public:
    FakeBrowser() : dir_("tevlo_fake_browser_") {
        script_ = dir_.path() / "fake-browser";
        log_ = dir_.path() / "args.txt";
        // The script empties its log at each start, so the log describes the latest run alone. The
        // folder mode is appended after the arguments and is therefore the last line. The
        // temporary stream is closed at the end of this statement, which matters because a file
        // still open for writing cannot be executed. An unknown mode exits with 3.
        std::ofstream(script_) << "#!/bin/sh\n"
                                  ": > \"$TEVLO_TEST_BROWSER_LOG\"\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$TEVLO_TEST_BROWSER_LOG\"; done\n"
                                  "for a in \"$@\"; do case \"$a\" in --user-data-dir=*)\n"
                                  "  stat -c 'folder %a' \"$(dirname \"${a#--user-data-dir=}\")\" >> \"$TEVLO_TEST_BROWSER_LOG\";;\n"
                                  "esac; done\n"
                                  "case \"$TEVLO_TEST_BROWSER_MODE\" in\n"
                                  "  silent) exit 0;;\n"
                                  "  fail) exit 1;;\n"
                                  "esac\n"
                                  "exit 3\n";
        ::chmod(script_.c_str(), 0755);
    }
    const std::filesystem::path& path() const { return script_; }
    // Reads the log anew on each call, so it must be called after the browser has run and before
    // the next run overwrites it.
    std::vector<std::string> args() const { return lines_of(test::slurp(log_)); }
    std::string log() const { return log_.string(); }

private:
    fs::TempDir dir_;
    std::filesystem::path script_;
    std::filesystem::path log_;
};

// A UDP service on a loopback port that answers every STUN request as a
// STUN server would ("you are 10.66.77.88:4242") and counts the datagrams
// that reach it.
class UdpListener {
public:
    // Binds to port 0, so the system picks a free one, and getsockname then tells which. The
    // thread starts last, when the socket and the port are in place.
    UdpListener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot open a UDP port");
        // The kernel reports the port in network byte order; the page's URLs need it as a plain
        // number.
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpListener() {
        // The order is flag, join, close. Closing the socket first would leave the thread polling
        // a descriptor that is gone or already reused. The thread notices the flag after at most
        // one poll timeout of 50 ms without traffic.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int datagrams() const { return datagrams_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout and a poll error both lead back to the loop condition, which is how the
            // thread gets to see the stop flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char in[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            // Counted before the content is looked at, so a datagram that is no STUN request still
            // shows up in the total.
            ++datagrams_;
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;  // a Binding request is answered
            // Success: the request's magic cookie and transaction id, and an
            // XOR-MAPPED-ADDRESS of 10.66.77.88:4242.
            unsigned char out[32] = {0x01, 0x01, 0x00, 0x0C};
            // Bytes 4 to 19 of the request are copied back unchanged, because a client matches an
            // answer to its request by them.
            std::memcpy(out + 4, in + 4, 16);
            // STUN sends the address XORed with the magic cookie 0x2112A442, and the port with its
            // upper half. Port 4242 is 0x1092, so its bytes become 0x10 ^ 0x21 = 0x31 and 0x92 ^
            // 0x12 = 0x80. The attribute is 12 bytes long, the length given in the header, and
            // fills the 32-byte answer after the 20-byte header.
            const unsigned char attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                            static_cast<unsigned char>((4242 >> 8) ^ 0x21),
                                            static_cast<unsigned char>((4242 & 0xFF) ^ 0x12),
                                            10 ^ 0x21, 66 ^ 0x12, 77 ^ 0xA4, 88 ^ 0x42};
            std::memcpy(out + 20, attr, sizeof attr);
            ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Set by the destructor's thread and read by the serving thread, hence atomic; the counter
    // below is shared the other way round.
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    // Declared after the members it uses, so these are initialised before a thread can exist.
    std::thread thread_;
};

// Print folders left in `folder`.
std::vector<std::string> print_folders_in(const std::filesystem::path& folder) {
    return names_in(folder, "tevlo_pdf_");
}

TEST(PdfExport, FindsTheBrowserNamedByTheEnvironment) {
    FakeBrowser fake;
    {
        // Blanks and tabs around the value are ignored; the path is found without them.
        ScopedEnv env("TEVLO_CHROME_PATH", ("  " + fake.path().string() + "\t").c_str());
        EXPECT_EQ(find_local_browser(), fake.path());
    }
    fs::TempDir dir("tevlo_pdf_test_");
    // Quotes are not stripped, and a folder, a missing file or blanks alone do not count as a
    // browser either.
    for (const std::string& value : {"\"" + fake.path().string() + "\"", dir.path().string(),
                                     (dir.path() / "missing").string(), std::string("   ")}) {
        ScopedEnv env("TEVLO_CHROME_PATH", value.c_str());
        const auto found = find_local_browser();
        // With an unusable value the search may still find a browser installed on the machine, or
        // none. So the test demands only that the result is not the fake one and, if there is one,
        // that it is a regular file. stat follows links, so a link to a program passes.
        EXPECT_NE(found, fake.path()) << value;
        if (found) {
            struct stat st {};
            EXPECT_TRUE(::stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode));
        }
    }
}

TEST(PdfExport, PageUrlIsPercentEncoded) {
    // Left as they are, "#" and "?" would end the path early and "%" would start an escape. The
    // slashes stay, and the query that asks for the print view is added after the encoding.
    EXPECT_EQ(print_page_url("/tmp/a b/#1?x%/print.html"), "file:///tmp/a%20b/%231%3Fx%25/print.html?print=1");
    // Characters outside ASCII are encoded byte by byte in UTF-8, so one character of three bytes
    // becomes three escapes.
    EXPECT_EQ(print_page_url("/t/\xE6\x96\x87.html"), "file:///t/%E6%96%87.html?print=1");
    EXPECT_EQ(print_page_url("/a/B-c_d.e~f/x.html"), "file:///a/B-c_d.e~f/x.html?print=1");
}

TEST(PdfExport, PrintPageOptions) {
    // Runs once without and once with a watermark: the value must pass through unchanged, and its
    // absence must not turn into an empty string.
    for (const std::optional<std::string>& watermark : {std::optional<std::string>(), std::optional<std::string>("draft")}) {
        const ThinConvertOptions options = print_page_options(watermark);
        EXPECT_EQ(options.theme, "light");
        EXPECT_EQ(options.watermark, watermark);
        EXPECT_TRUE(options.disable_media_download);
        EXPECT_FALSE(options.scorm);
        EXPECT_FALSE(options.title) << "the caller names the deck";
    }
}

// The browser is started sealed (a private profile in a private folder,
// no network), and a print that fails leaves nothing behind: no print
// folder, no half-written PDF, and an earlier PDF stays as it was.
TEST(PdfExport, AFailedPrintLeavesNothingAndKeepsAnEarlierPdf) {
    FakeBrowser fake;
    testing::ScratchDir dir;
    // The print folder is created under TMPDIR, so pointing it into the scratch folder makes
    // leftovers visible to the listings below.
    ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
    std::filesystem::create_directories(dir / "tmp");
    ScopedEnv env("TEVLO_CHROME_PATH", fake.path().c_str());
    ScopedEnv log("TEVLO_TEST_BROWSER_LOG", fake.log().c_str());
    const auto html = dir / "page.html";
    fs::write_file(html, "<html></html>");
    const auto pdf = dir / "deck.pdf";
    fs::write_file(pdf, "%PDF earlier run");

    // "silent" exits with 0 without having printed, so a zero exit status alone must not pass for
    // success.
    for (const char* mode : {"silent", "fail"}) {
        SCOPED_TRACE(mode);
        ScopedEnv m("TEVLO_TEST_BROWSER_MODE", mode);
        try {
            print_html_to_pdf(html, pdf);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "本地浏览器 PDF 导出失败");
            ASSERT_FALSE(e.causes().empty()) << "the failure says why";
        }
        EXPECT_EQ(fs::read_file(pdf), "%PDF earlier run");
        // The exact listing would also reveal a partial file written next to the target under
        // another name.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"deck.pdf", "page.html", "tmp"}));
        EXPECT_TRUE(print_folders_in(dir / "tmp").empty());

        // Read inside the loop, because the next start of the script empties the log.
        const auto args = fake.args();
        ASSERT_FALSE(args.empty());
        const auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
        // Chromium normally connects to loopback addresses directly; "<-loopback>" takes that
        // exception away, so requests to this machine go to the proxy address too. The resolver
        // rule makes host name lookups fail, and the WebRTC policy rules out UDP that bypasses the
        // proxy. DevTools is reached through a pipe and not through a port.
        for (const char* a : {"--headless=new", "--no-sandbox", "--remote-debugging-pipe", "--proxy-server=127.0.0.1:9",
                              "--proxy-bypass-list=<-loopback>", "--host-resolver-rules=MAP * ~NOTFOUND",
                              "--webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic", "about:blank"})
            EXPECT_TRUE(has(a)) << a;
        // The name of the profile folder differs between runs, so the argument is found by its
        // prefix and its path is taken apart.
        const auto profile = std::find_if(args.begin(), args.end(), [](const std::string& a) {
            return a.starts_with("--user-data-dir=");
        });
        ASSERT_NE(profile, args.end());
        const std::filesystem::path profile_dir = profile->substr(std::string("--user-data-dir=").size());
        // The profile lies one level down, as in tmp/tevlo_pdf_.../profile, so the check goes up
        // two levels to reach the temporary folder.
        EXPECT_EQ(profile_dir.parent_path().parent_path(), dir / "tmp");
        EXPECT_TRUE(profile_dir.parent_path().filename().string().starts_with("tevlo_pdf_"));
        // The last line comes from the script's stat call and not from an argument: the folder
        // around the profile is open to its owner alone.
        EXPECT_EQ(args.back(), "folder 700");
    }
}

TEST(PdfExport, BrowserThatCannotStart) {
    fs::TempDir dir("tevlo_pdf_test_");
    const auto not_exec = dir.path() / "browser";
    // Without an execute bit the file is still accepted as the named browser, and the failure
    // comes when it is started. That has its own message, apart from the one for a browser that
    // ran and failed.
    fs::write_file(not_exec, "not a program");
    ::chmod(not_exec.c_str(), 0644);
    ScopedEnv env("TEVLO_CHROME_PATH", not_exec.c_str());
    const auto html = dir.path() / "print.html";
    fs::write_file(html, "<html></html>");
    try {
        print_html_to_pdf(html, dir.path() / "x.pdf");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "启动本地浏览器导出 PDF 失败");
        EXPECT_FALSE(e.causes().empty());
    }
}

// Prints through the real Chromium with the system temporary folder and
// the home folder of the test's own, so that whatever the browser leaves
// would be seen; the compile double answers as the test scripts it.
class ChromiumPrint : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, although the members below have
        // already been constructed.
        if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
        // The members below have already pointed TMPDIR and HOME at these folders; they have to
        // exist before a browser starts.
        std::filesystem::create_directories(dir / "tmp");
        std::filesystem::create_directories(dir / "home");
    }

    // Converts `deck` through the double and prints it into `pdf`.
    void print_deck(const std::filesystem::path& deck, const std::filesystem::path& pdf,
                    std::chrono::milliseconds limit = kPrintTimeLimit) {
        // The order is the contract: the page is compiled into the print folder, printed into the
        // pending result, and commit comes last. An error in between throws past the commit. The
        // folder is built from the result and is destroyed before it.
        fs::ResultFile out(pdf);
        const PrintFolder folder(out);
        thin_convert_html5(deck, folder.page(), print_page_options(std::nullopt), nullptr);
        print_html_to_pdf(folder.page(), out, limit);
        out.commit();
    }

    // The PDF's text as pdftotext reads it.
    static std::string text_of(const std::filesystem::path& pdf) {
        process::RunOptions capture;
        // The "-" makes pdftotext write to standard output, so the output has to be captured to be
        // returned.
        capture.capture_stdout = true;
        const auto run = process::run({"pdftotext", pdf.string(), "-"}, capture);
        EXPECT_TRUE(run.ok()) << "pdftotext " << pdf;
        return run.out;
    }

    // Nothing of the print is left in the temporary folder (but what the
    // test put there) or the home folder.
    // Nothing in the temporary folder, nothing in the home folder, and no
    // process of the browser's (its crash reporter included) still running.
    void expect_nothing_left(const std::vector<std::string>& planted = {}) {
        const auto running = testing::processes_of(-1, (dir / "tmp").string());
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(running.empty()) << "still running: " << running.front().second;
        EXPECT_EQ(names_in(dir / "tmp"), planted);
        EXPECT_EQ(names_in(dir / "home"), std::vector<std::string>{});
    }

    // Declared first, because the members below build their values from it. They are destroyed
    // before it, so the environment is restored before the folder goes away.
    testing::ScratchDir dir;
    ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv browser{"TEVLO_CHROME_PATH", std::string("/usr/bin/chromium")};
    testing::CloudDouble cloud;
    testing::UseCloudDouble use{cloud};
};

TEST_F(ChromiumPrint, PrintsAConvertedPageAndLeavesNothing) {
    // The test does not create "pdf out", so printing has to make the folder, and the blank in its
    // name has to survive the trip.
    const auto pdf = dir / "pdf out" / "deck.pdf";
    print_deck(testing::decks_dir() / "shp-picture.pptx", pdf);
    process::RunOptions capture;
    capture.capture_stdout = true;
    const auto info = process::run({"pdfinfo", pdf.string()}, capture);
    EXPECT_TRUE(info.ok());
    EXPECT_NE(info.out.find("Pages:"), std::string::npos) << info.out;
    expect_nothing_left();

    // A page is printed where it lies, and stays as it was.
    const auto page = dir / "published" / "index.html";
    thin_convert_html5(testing::decks_dir() / "shp-picture.pptx", page, print_page_options(std::nullopt), nullptr);
    const std::string before = fs::read_file(page);
    // Given a plain path, the print finishes the PDF by itself; there is no commit by the caller
    // as in print_deck.
    print_html_to_pdf(page, dir / "again.pdf");
    EXPECT_NE(text_of(dir / "again.pdf"), "");
    EXPECT_EQ(fs::read_file(page), before);
    // Nothing was put next to the page, not even for the duration of the print that is now over.
    EXPECT_EQ(names_in(dir / "published"), std::vector<std::string>{"index.html"});
    expect_nothing_left();
}

// A reply whose page reaches for everything outside itself: other files
// (absolute, relative, a listing of the folders above), this machine's
// network (images, style sheets, fonts, frames, fetch, XHR, WebSocket, a
// worker, WebRTC over UDP to a STUN and a TURN server and to a peer's
// candidate) and navigations away. None of it reaches the PDF or the
// servers, no datagram is sent, and no address of this machine is printed;
// what the page holds itself (data: and blob: URLs) still works.
TEST_F(ChromiumPrint, ThePrintLoadsNothingButItsPage) {
    std::filesystem::create_directories(dir / "secrets");
    // Writes a file whose content carries its own name and returns its file URL, so text that
    // leaks into the PDF tells which route let it through.
    const auto secret = [&](const std::string& name) {
        fs::write_file(dir / "secrets" / name, "SECRET" + name + "CONTENT");
        return "file://" + (dir / "secrets" / name).string();
    };
    // These two files are empty: it is their names that would appear in the PDF if a frame on
    // "../" or "../../" drew a folder listing.
    fs::write_file(dir / "tmp" / "LISTEDENTRYINTMP", "");
    fs::write_file(dir / "LISTEDENTRYABOVE", "");
    // The server that answers the compile request also plays the local network service that the
    // page tries to reach.
    const std::string local = cloud.base_url();
    const UdpListener udp;
    const std::string head = fmt::format(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"0;url={}\">"
        "<link rel=\"stylesheet\" href=\"{}/link.css\"><link rel=\"stylesheet\" href=\"{}\">",
        secret("refresh"), local, secret("link"));
    const std::string fonts = fmt::format(
        "<style>@font-face{{font-family:f;src:url({0}/font)}} body{{font-family:f,serif;background:url({0}/bg)}}"
        "</style></head><body>",
        local);
    // The text goes through fmt, so the braces of the scripts are doubled. Placeholders 0, 2, 3
    // and 5 are file URLs, 1 is the local server, 4 the same server as a WebSocket and 6 the UDP
    // port. Scripts write what they receive, or a note of the refusal, into the "out" element, so
    // that a success would become visible text in the PDF.
    const std::string body = fmt::format(
        R"page(<p>VISIBLE-PAGE-TEXT</p><div id="out"></div>
<iframe src="{0}" width="800" height="600"></iframe><iframe src="../" width="800" height="600"></iframe>
<iframe src="../../" width="800" height="600"></iframe><iframe src="{1}/frame" width="800" height="600"></iframe>
<img src="{1}/img"><object data="{2}" width="800" height="600"></object>
<script>
const say = t => document.getElementById('out').append(' ' + t);
fetch('{1}/fetch').then(r => r.text()).then(say, () => say('fetch-refused'));
const x = new XMLHttpRequest(); x.open('GET', '{3}');
x.onload = () => say(x.responseText); x.onerror = () => say('xhr-refused'); x.send();
try {{ const ws = new WebSocket('{4}/ws'); ws.onmessage = e => say(e.data); }} catch (e) {{}}
const w = new Worker(URL.createObjectURL(new Blob(["fetch('{1}/worker').then(r => r.text()).then(t => postMessage(t), () => postMessage('worker-refused'))"])));
w.onmessage = e => say(e.data);
fetch(URL.createObjectURL(new Blob(['BLOB-READ-OK']))).then(r => r.text()).then(say);
fetch('data:text/plain,DATA-READ-OK').then(r => r.text()).then(say);
window.open('{5}');
setTimeout(() => {{ location.href = '{5}'; }}, 500);
const ice = [{{urls: 'stun:127.0.0.1:{6}'}}, {{urls: 'turn:127.0.0.1:{6}?transport=udp', username: 'u', credential: 'c'}}];
const pc = new RTCPeerConnection({{iceServers: ice}});
pc.onicecandidate = e => {{ if (e.candidate) say('ICE-CANDIDATE ' + e.candidate.candidate); }};
pc.createDataChannel('d');
pc.createOffer().then(o => pc.setLocalDescription(o));
(async () => {{
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.createDataChannel('d');
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await a.addIceCandidate({{candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 {6} typ host', sdpMid: '0', sdpMLineIndex: 0}});
}})().catch(e => say('PEER-' + e.name));
</script></body></html>)page",
        secret("frame"), local, secret("object"), secret("xhr"), "ws://" + local.substr(std::string("http://").size()),
        secret("navigation"), udp.port());
    // The compile request is the one POST; other methods come from the page. Those get a real
    // answer with an open cross-origin header, so that a missing answer is due to the print and
    // not to the browser's origin rules.
    cloud.set_script([&](const testing::CloudRequest& request) {
        if (request.method != "POST") {
            testing::CloudReply r;
            r.body = "LOCAL-ANSWER" + request.target;
            r.headers.emplace_back("Access-Control-Allow-Origin", "*");
            return r;
        }
        // Starting from the echo keeps the reply complete and valid; just the four parts that make
        // up the page are replaced.
        testing::CloudReply r = testing::CloudDouble::echo(request);
        auto j = nlohmann::json::parse(r.body);
        j["head_prefix"] = head;
        j["packed_script_tag"] = "";
        j["fonts_html"] = fonts;
        j["body_suffix"] = body;
        r.body = j.dump();
        return r;
    });

    const auto pdf = dir / "deck.pdf";
    print_deck(testing::decks_dir() / "shp-picture.pptx", pdf);
    const std::string text = text_of(pdf);
    // This text would be missing if the refresh, the new window or the delayed change of location
    // had carried the page away.
    EXPECT_NE(text.find("VISIBLE-PAGE-TEXT"), std::string::npos) << "the page stayed where it was\n" << text;
    // These two show that the scripts ran and could write into the page. Without them, the absence
    // of the markers below would prove nothing.
    for (const char* own : {"BLOB-READ-OK", "DATA-READ-OK"})
        EXPECT_NE(text.find(own), std::string::npos) << own << " (what the page holds itself still loads)\n" << text;
    // One marker per source: file contents, folder listings, the local server, WebRTC candidates,
    // and the address that the UDP service hands out.
    for (const char* leak : {"SECRET", "LISTEDENTRY", "LOCAL-ANSWER", "ICE-CANDIDATE", "10.66.77.88"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak << " reached the PDF\n" << text;
    for (const int family : {AF_INET, AF_INET6})
        if (const auto own = tevlo::test::own_outside_address(family))
            EXPECT_EQ(text.find(*own), std::string::npos) << "this machine's address " << *own << " reached the PDF\n"
                                                           << text;
    EXPECT_EQ(udp.datagrams(), 0) << "the page sent UDP datagrams";
    const auto requests = cloud.requests();
    // The compile request itself is a POST to the same server, so the method is what tells it from
    // a request made by the page.
    for (const auto& r : requests) EXPECT_EQ(r.method, "POST") << "the page reached the local server: " << r.target;
    // The planted file is the test's own and has to survive the cleaning up.
    expect_nothing_left({"LISTEDENTRYINTMP"});
}

// A navigation, or a stop, made while the page still loads ends that load
// without its "load" event: the print does not wait for one, and prints the
// page where it is (the page itself where the navigation was cancelled, a
// page of its own making where it went to one).
TEST_F(ChromiumPrint, ANavigationWhileThePageLoadsStillPrintsThePage) {
    fs::write_file(dir / "SECRET.txt", "SECRET-FILE-CONTENT");
    const std::string secret = "file://" + (dir / "SECRET.txt").string();
    struct Case {
        std::string script;
        const char* printed;
    };
    // Navigations to a file are cancelled, so the original text is expected. The blob URL is
    // content of the page's own making and may be opened, so its text is expected instead. Some
    // scripts act at once, others when the document has been parsed.
    const Case cases[] = {
        {"location.reload();", "PAGE-TEXT"},
        {fmt::format("const f = document.createElement('form'); f.action = '{}'; document.body.append(f); f.submit();",
                     secret),
         "PAGE-TEXT"},
        {fmt::format("const a = document.createElement('a'); a.href = '{}'; a.target = '_top'; document.body.append(a); "
                     "a.click();",
                     secret),
         "PAGE-TEXT"},
        {"location.href = URL.createObjectURL(new Blob(['<p>BLOB-PAGE-TEXT</p>'], {type: 'text/html'}));",
         "BLOB-PAGE-TEXT"},
        {fmt::format("document.addEventListener('DOMContentLoaded', () => {{ location.href = '{}'; }});", secret),
         "PAGE-TEXT"},
        {"document.addEventListener('DOMContentLoaded', () => location.reload());", "PAGE-TEXT"},
        {"window.stop();", "PAGE-TEXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto page = dir / "page.html";
        // The script stands before the image, so it acts while the page still has something left
        // to load. The image points at the secret file, too.
        fs::write_file(page, "<!DOCTYPE html><html><body><p>PAGE-TEXT</p><script>" + c.script +
                                 "</script><img src=\"" + secret + "\"></body></html>");
        const auto pdf = dir / "page.pdf";
        try {
            fs::ResultFile out(pdf);
            // A print that waited for the lost "load" event would run into this limit and end in
            // the error below.
            print_html_to_pdf(page, out, std::chrono::seconds(120));
            out.commit();
        } catch (const Error& e) {
            ADD_FAILURE() << e.message() << ": " << (e.causes().empty() ? "" : e.causes()[0]);
            // There is no new PDF to read after a failure; the remaining scripts are still tried.
            continue;
        }
        const std::string text = text_of(pdf);
        EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    expect_nothing_left();
}

// A page that takes more memory than the print allows is stopped with its
// whole browser, and says so; the limit grows with the page.
TEST_F(ChromiumPrint, APageThatTakesTooMuchMemoryIsStopped) {
    // The limit is a floor plus a share for each byte of the page. For the largest possible size
    // the sum stays at the maximum and does not wrap round to a small limit.
    EXPECT_EQ(print_memory_limit(0), kPrintMemoryFloor);
    EXPECT_EQ(print_memory_limit(100u << 20), kPrintMemoryFloor + kPrintMemoryPerPageByte * (100u << 20));
    EXPECT_EQ(print_memory_limit(~std::uint64_t{0}), ~std::uint64_t{0});

    // The destructor puts the normal floor back however the test ends, also when an ASSERT returns
    // early; otherwise later prints in this process would run with the lowered one.
    struct Floor {
        Floor() { detail::set_print_memory_floor_for_testing(std::uint64_t{640} << 20); }
        ~Floor() { detail::set_print_memory_floor_for_testing(std::nullopt); }
    } floor;
    const auto page = dir / "page.html";
    // Twelve arrays of 128 MiB make 1536 MiB, well over the lowered floor of 640 MiB. Filling them
    // makes the memory really used, and the array "held" keeps it from being collected.
    fs::write_file(page,
                   "<!DOCTYPE html><html><body><p>PAGE-TEXT</p><script>const held = [];"
                   "for (let i = 0; i < 12; ++i) held.push(new Uint8Array(128 << 20).fill(i + 1));"
                   "</script></body></html>");
    // Taken from the same function and the real file size, then cut down to whole megabytes as in
    // the message.
    const std::uint64_t limit_mb = print_memory_limit(std::filesystem::file_size(page)) >> 20;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        print_html_to_pdf(page, dir / "page.pdf");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "本地浏览器 PDF 导出失败");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], fmt::format("the page needed more than {} MB to print", limit_mb));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_FALSE(std::filesystem::exists(dir / "page.pdf"));
    expect_nothing_left();
}

// A page that never finishes is stopped at the time limit, with its
// browser, and says so.
TEST_F(ChromiumPrint, APageThatNeverEndsIsStoppedInTime) {
    cloud.set_script([](const testing::CloudRequest& request) {
        testing::CloudReply r = testing::CloudDouble::echo(request);
        auto j = nlohmann::json::parse(r.body);
        // A script that does not return blocks the page for good, so the browser cannot finish by
        // itself.
        j["packed_script_tag"] = "<script>for (;;) {}</script>";
        r.body = j.dump();
        return r;
    });
    const auto t0 = std::chrono::steady_clock::now();
    try {
        // The short limit replaces the default of print_deck and appears as "3 s" in the expected
        // cause.
        print_deck(testing::decks_dir() / "minimal.pptx", dir / "deck.pdf", std::chrono::seconds(3));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "本地浏览器 PDF 导出失败");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "the browser did not finish printing within 3 s and was stopped");
    }
    // Far more than the 3 s limit, because the conversion, the start of the browser and its
    // stopping are measured as well.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_FALSE(std::filesystem::exists(dir / "deck.pdf"));
    // Only the two folders made in SetUp remain, so no partial PDF lies beside the target under
    // another name.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"home", "tmp"}));
    expect_nothing_left();
}

}  // namespace
}  // namespace tevlo::convert
