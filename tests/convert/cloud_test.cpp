/*
 * Exercises the client of the cloud compile service against a local HTTP double: the form it
 * sends, the errors it reports, the replies it accepts and the time and memory it may spend. A
 * test typically scripts the double's answer, calls detail::request_cloud_compile on an endpoint
 * built by at(), then examines the returned reply, the caught Error or the request the double
 * recorded. last_request() has to be read before the next call replaces it. Value and bound checks
 * also call the parser directly. The memory tests run the client in a forked child, so that its
 * peak can be measured apart from the double's.
 */
#include "convert/cloud.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "convert/detail/cloud_reply.hpp"
#include "core/error.hpp"
#include "support/cloud_double.hpp"

namespace tevlo::convert {
namespace {

using testing::CloudDouble;
using testing::CloudReply;
using testing::CloudRequest;

// The default of 30 seconds keeps the limit out of the way of cases that are not about time; the
// time limit test passes its own.
detail::CloudEndpoint at(const CloudDouble& d, unsigned timeout = 30) { return {d.base_url(), timeout}; }

// A reply that parses, as a JSON object the cases below edit.
nlohmann::ordered_json good_reply() {
    // The doubled braces around the slot matter: the inner list of pairs becomes an object, the
    // outer one an array holding it. Each call builds a new value, so an edit in one case can't
    // leak into the next.
    return {
        {"meta", {{"title", "T"}, {"slide_width", 960}, {"slide_height", 540.5}, {"slide_count", 12}}},
        {"packed_script_tag", "<script>p</script>"},
        {"head_prefix", "<html>"},
        {"fonts_html", "<style></style>"},
        {"body_suffix", "</html>"},
        {"asset_slots",
         {{{"id", "1"}, {"zip_path", "ppt/media/a.png"}, {"asset_key", "k"}, {"ext", "png"}, {"kind", "image"}}}},
    };
}

// Scripts one answer, makes the call with fixed arguments and hands back the Error it throws, so a
// caller can compare message and causes. A call that succeeds is recorded as a failure and yields
// an Error with an empty text, which lets the caller's loop go on to its next case.
Error request_error(CloudDouble& d, int status, std::string body) {
    d.set_script(CloudDouble::answer(status, std::move(body)));
    try {
        detail::request_cloud_compile("skeleton", "title", ThinConvertOptions{}, at(d));
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error for status " << status;
    return Error("");
}

// Two requests are made so that theme, scorm and disable_media_download are each seen with two
// values; the boolean options travel as "1" and "0".
TEST(CloudRequest, SendsTheFormInOrderWithTheClientSettings) {
    CloudDouble d;
    ThinConvertOptions o;
    o.theme = "dark";
    o.scorm = true;
    detail::request_cloud_compile("PK-skeleton-bytes", "Quarterly.Review", o, at(d));
    const CloudRequest r = d.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/cloud/compile");
    EXPECT_EQ(r.header("user-agent").value_or(""), "Brimsel-ThinClient/0.1.0");
    EXPECT_TRUE(r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
    // This has to be fatal, because the loop below indexes r.parts by the positions of want.
    ASSERT_EQ(r.parts.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"skeleton", "PK-skeleton-bytes"}, {"title", "Quarterly.Review"}, {"theme", "dark"},
        {"disable_media_download", "0"},   {"scorm", "1"},                {"redacted", "0"},
    };
    // Comparing by index rather than by name is what pins the order of the parts.
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.parts[i].name, want[i].first);
        EXPECT_EQ(r.parts[i].data, want[i].second);
    }
    // The skeleton is the one part sent as a file, with a name and a type; the loop after it
    // requires the others to be plain fields with neither.
    EXPECT_EQ(r.parts[0].file_name.value_or(""), "skeleton.zip");
    EXPECT_EQ(r.parts[0].content_type.value_or(""), "application/zip");
    for (std::size_t i = 1; i < r.parts.size(); ++i) {
        EXPECT_FALSE(r.parts[i].file_name) << r.parts[i].name;
        EXPECT_FALSE(r.parts[i].content_type) << r.parts[i].name;
    }

    // The print page's options.
    o.theme = "light";
    o.disable_media_download = true;
    o.scorm = false;
    detail::request_cloud_compile("s", "t", o, at(d));
    const CloudRequest p = d.last_request();
    EXPECT_EQ(p.field("theme"), "light");
    EXPECT_EQ(p.field("disable_media_download"), "1");
    EXPECT_EQ(p.field("scorm"), "0");
}

// Blank is judged by Unicode white space, not just ASCII: two ideographic spaces, six bytes of
// UTF-8, count as blank. The test decides only whether the part is sent and never trims it, so " A
// " arrives as all three characters.
TEST(CloudRequest, WatermarkOnlyWhenNotBlank) {
    CloudDouble d;
    const struct {
        std::optional<std::string> watermark;
        bool sent;
    } cases[] = {
        {std::nullopt, false},
        {"", false},
        {"   ", false},
        {"\xE3\x80\x80\xE3\x80\x80", false},  // U+3000 twice
        {"\t\n", false},
        {" A ", true},
        {"\xE5\x86\x85\xE9\x83\xA8", true},
    };
    for (const auto& c : cases) {
        ThinConvertOptions o;
        o.watermark = c.watermark;
        detail::request_cloud_compile("s", "t", o, at(d));
        // The request is held in a named local because w points into its parts.
        const CloudRequest r = d.last_request();
        const testing::CloudPart* w = r.part("watermark");
        EXPECT_EQ(w != nullptr, c.sent) << c.watermark.value_or("(none)");
        if (w != nullptr) {
            EXPECT_EQ(w->data, *c.watermark);
            // Comparing addresses shows that the watermark is the last part, after the fixed six,
            // whatever its text is.
            EXPECT_EQ(&r.parts.back(), w);
        }
    }
}

// A non-empty string code gives "code:error" without the status; otherwise the text is the error
// followed by the status. A missing error is replaced by the default text, so {"code":"E1"} gives
// "E1:" plus that text, while {"error":""} counts as present and leaves just " (HTTP 403)". A code
// that is not a string is ignored, and a body that is not wholly one JSON object, such as an array
// or an object with trailing text, is treated like an empty one.
TEST(CloudRequest, RefusalTexts) {
    CloudDouble d;
    const struct {
        int status;
        const char* body;
        const char* text;
    } cases[] = {
        {403, R"({"code":"E1","error":"quota"})", "E1:quota"},
        {403, R"({"error":"denied"})", "denied (HTTP 403)"},
        {403, R"({"code":"","error":"denied"})", "denied (HTTP 403)"},
        {403, R"({"code":5})", "云端编译被拒绝 (HTTP 403)"},
        {403, R"({"code":"E1"})", "E1:云端编译被拒绝"},
        {403, "", "云端编译被拒绝 (HTTP 403)"},
        {403, "<html>no</html>", "云端编译被拒绝 (HTTP 403)"},
        {403, R"(["code","E1"])", "云端编译被拒绝 (HTTP 403)"},
        {403, R"({"error":""})", " (HTTP 403)"},
        {502, "Bad Gateway", "云端编译被拒绝 (HTTP 502)"},
        {404, R"({"error":"nope","extra":[1,2]})", "nope (HTTP 404)"},
        {301, "", "云端编译被拒绝 (HTTP 301)"},
        {500, R"({"code":"E2","error":"x"} trailing)", "云端编译被拒绝 (HTTP 500)"},
    };
    for (const auto& c : cases) {
        const Error e = request_error(d, c.status, c.body);
        EXPECT_EQ(e.message(), c.text) << c.status << " " << c.body;
        // A refusal is complete in its message; causes are left to failures of connecting and of
        // reading the reply.
        EXPECT_TRUE(e.causes().empty());
    }
}

// The reply reader, one case per rule: each body is served by the double
// and read through the client.
TEST(CloudRequest, ReplyReader) {
    CloudDouble d;
    // Applies one edit to a fresh good reply and returns its text. Rows that need what a JSON
    // value can't hold, such as duplicate keys or the spellings 1e1 and 1e309, write their body by
    // hand instead.
    const auto with = [](auto edit) {
        nlohmann::ordered_json j = good_reply();
        edit(j);
        return j.dump();
    };
    const struct {
        std::string name;
        std::string body;
        std::string error;  // empty: parses
    } cases[] = {
        {"object", good_reply().dump(), ""},
        {"null packed tag", with([](auto& j) { j["packed_script_tag"] = nullptr; }), ""},
        {"no packed tag", with([](auto& j) { j.erase("packed_script_tag"); }), ""},
        {"extra keys everywhere",
         with([](auto& j) {
             // Unknown keys are put at all three levels, reply, meta and slot, since each record
             // has to skip them for itself.
             j["zzz"] = {{"deep", {1, 2, {{"x", nullptr}}}}};
             j["meta"]["extra"] = true;
             j["asset_slots"][0]["more"] = "x";
         }),
         ""},
        {"white space after", good_reply().dump() + " \r\n\t", ""},
        {"empty slot list", with([](auto& j) { j["asset_slots"] = nlohmann::ordered_json::array(); }), ""},
        {"slot with empty path", with([](auto& j) { j["asset_slots"][0]["zip_path"] = ""; }), ""},
        {"array form",
         R"([{"title":"T","slide_width":960,"slide_height":540.5,"slide_count":12},"<script>p</script>","<html>","<style></style>","</html>",[["1","ppt/media/a.png","k","png","image"]]])",
         ""},
        {"meta as array", with([](auto& j) { j["meta"] = {"T", 960, 540.5, 12}; }), ""},
        {"array of five", R"([{"title":"T","slide_width":1,"slide_height":1,"slide_count":1},null,"","",""])",
         "struct CloudCompileResponse with 6 elements"},
        {"array of seven",
         R"([{"title":"T","slide_width":1,"slide_height":1,"slide_count":1},null,"","","",[],1])", "invalid length 7"},
        {"slot array of four", with([](auto& j) { j["asset_slots"][0] = {"1", "p", "k", "png"}; }),
         "struct CloudAssetSlot with 5 elements"},
        {"meta array of three", with([](auto& j) { j["meta"] = {"T", 1, 1}; }), "struct CloudCompileMeta with 4 elements"},
        {"duplicate meta", R"({"meta":{"title":"a","slide_width":1,"slide_height":1,"slide_count":1},"meta":{"title":"b","slide_width":1,"slide_height":1,"slide_count":1},"head_prefix":"","fonts_html":"","body_suffix":"","asset_slots":[]})",
         "duplicate field `meta`"},
        {"duplicate unknown key is fine", R"({"x":1,"x":2,"meta":{"title":"a","slide_width":1,"slide_height":1,"slide_count":1},"head_prefix":"","fonts_html":"","body_suffix":"","asset_slots":[]})",
         ""},
        {"missing head_prefix", with([](auto& j) { j.erase("head_prefix"); }), "missing field `head_prefix`"},
        {"missing slot kind", with([](auto& j) { j["asset_slots"][0].erase("kind"); }), "missing field `kind`"},
        {"slot list null", with([](auto& j) { j["asset_slots"] = nullptr; }), "invalid type: null"},
        {"reply not a record", "42", "expected struct CloudCompileResponse"},
        {"meta not a record", with([](auto& j) { j["meta"] = "m"; }), "expected struct CloudCompileMeta"},
        {"slot not a record", with([](auto& j) { j["asset_slots"][0] = 1; }), "expected struct CloudAssetSlot"},
        {"title a number", with([](auto& j) { j["meta"]["title"] = 5; }), "invalid type: integer `5`"},
        {"fonts null", with([](auto& j) { j["fonts_html"] = nullptr; }), "invalid type: null"},
        {"slide_count 12.0", with([](auto& j) { j["meta"]["slide_count"] = 12.0; }), "expected u64"},
        {"slide_count 1e1", R"({"meta":{"title":"a","slide_width":1,"slide_height":1,"slide_count":1e1},"head_prefix":"","fonts_html":"","body_suffix":"","asset_slots":[]})",
         "expected u64"},
        {"slide_count -1", with([](auto& j) { j["meta"]["slide_count"] = -1; }), "expected u64"},
        // The deck's numbers are range-checked.
        {"slide_count 2^64-1", with([](auto& j) { j["meta"]["slide_count"] = 18446744073709551615ull; }),
         "invalid value: slide_count `18446744073709551615`, expected at most 100000"},
        {"slide_count 100001", with([](auto& j) { j["meta"]["slide_count"] = 100001; }), "expected at most 100000"},
        {"slide_width -1e308", with([](auto& j) { j["meta"]["slide_width"] = -1e308; }),
         "invalid value: slide_width `-1e+308`"},
        {"slide_width 0", with([](auto& j) { j["meta"]["slide_width"] = 0; }), "invalid value: slide_width `0`"},
        {"slide_height 1e309", R"({"meta":{"title":"a","slide_width":1,"slide_height":1e309,"slide_count":1},"head_prefix":"","fonts_html":"","body_suffix":"","asset_slots":[]})",
         "number overflow"},
        {"slide_height 1e9", with([](auto& j) { j["meta"]["slide_height"] = 1e9; }), "invalid value: slide_height"},
        {"unused id not a string", with([](auto& j) { j["asset_slots"][0]["id"] = 1; }), "expected a string"},
        {"second value", good_reply().dump() + " {}", "syntax error"},
        {"not JSON", "<html>", "syntax error"},
        {"empty body", "", "unexpected end of input"},
    };
    // All rows share one double, so each sets its own answer before the call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.set_script(CloudDouble::answer(200, c.body));
        if (c.error.empty()) {
            const CloudCompileResponse r = detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d));
            // Rows that parse carry the title "T", apart from this hand-written one, whose title
            // is "a".
            EXPECT_EQ(r.meta.title, c.name == "duplicate unknown key is fine" ? "a" : "T");
            continue;
        }
        try {
            detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d));
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "解析云端编译响应失败");
            // The first cause is the general decoding error and the second the reader's own
            // detail, so the count must hold before index 1 is used. The detail is searched for a
            // fragment, which leaves room for other words around it.
            ASSERT_EQ(e.causes().size(), 2u);
            EXPECT_NE(e.causes()[1].find(c.error), std::string::npos) << e.causes()[1];
        }
    }
}

// Calls the parser without HTTP to compare the values themselves, where the table above checks
// little more than the title.
TEST(CloudRequest, ReplyValues) {
    nlohmann::ordered_json j = good_reply();
    const CloudCompileResponse r = detail::parse_cloud_compile_response(j.dump());
    EXPECT_EQ(r.meta.title, "T");
    EXPECT_EQ(r.meta.slide_width, 960.0);
    EXPECT_EQ(r.meta.slide_height, 540.5);
    EXPECT_EQ(r.meta.slide_count, 12u);
    EXPECT_EQ(r.packed_script_tag.value_or("-"), "<script>p</script>");
    EXPECT_EQ(r.head_prefix, "<html>");
    EXPECT_EQ(r.fonts_html, "<style></style>");
    EXPECT_EQ(r.body_suffix, "</html>");
    ASSERT_EQ(r.asset_slots.size(), 1u);
    EXPECT_EQ(r.asset_slots[0].zip_path, "ppt/media/a.png");
    EXPECT_EQ(r.asset_slots[0].asset_key, "k");

    // An empty tag must stay distinct from none: "" gives an optional holding an empty string,
    // null gives an empty optional.
    j["packed_script_tag"] = "";
    EXPECT_EQ(detail::parse_cloud_compile_response(j.dump()).packed_script_tag, std::optional<std::string>(""));
    j["packed_script_tag"] = nullptr;
    EXPECT_FALSE(detail::parse_cloud_compile_response(j.dump()).packed_script_tag);
    // The ends of the ranges.
    j["meta"]["slide_count"] = 100000;
    // Both ends are inclusive. With the reader table this brackets the limits: 100000 slides pass
    // and 100001 fail, 1e8 passes and 1e9 fails, 1e-3 passes and 0 fails.
    j["meta"]["slide_width"] = 1e8;
    j["meta"]["slide_height"] = 1e-3;
    const CloudCompileMeta m = detail::parse_cloud_compile_response(j.dump()).meta;
    EXPECT_EQ(m.slide_count, 100000u);
    EXPECT_EQ(m.slide_width, 1e8);
    EXPECT_EQ(m.slide_height, 1e-3);

    // A hostile depth is refused, not recursed into, also under a key that
    // is skipped.
    EXPECT_THROW(detail::parse_cloud_compile_response(std::string(100000, '[')), Error);
    EXPECT_THROW(detail::parse_cloud_compile_response("{\"x\":" + std::string(100000, '[')), Error);
}

// What is kept of a reply is bounded like its body: a slot list of many small
// slots is refused once holding it would pass the bound.
TEST(CloudRequest, KeptPartOfTheReplyIsBounded) {
    nlohmann::ordered_json j = good_reply();
    j["asset_slots"] = nlohmann::ordered_json::array();
    // Five empty strings make a slot in array form, 16 bytes of text and a comma. 20000 of them
    // take about 340 KB, under the 1 MiB bound as text, yet the bound is passed once a kept slot
    // counts for more than about 52 bytes.
    for (int i = 0; i < 20000; ++i) j["asset_slots"].push_back({"", "", "", "", ""});
    const std::string body = j.dump();
    ASSERT_LT(body.size(), 1u << 20);
    // The same body parses under a larger bound, which shows that the refusal below comes from the
    // bound and not from the slots.
    EXPECT_EQ(detail::parse_cloud_compile_response(body, 64u << 20).asset_slots.size(), 20000u);
    try {
        detail::parse_cloud_compile_response(body, 1u << 20);
        ADD_FAILURE() << "kept more than the bound";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "the reply is larger than the 1 MB allowed");
    }
}

// Texts of the service reach a terminal and a job's detail only without
// control characters and cut short, however long they are.
TEST(CloudRequest, ShownTextsOfTheServiceAreCleanAndShort) {
    CloudDouble d;
    // A refusal's body is read up to 1 MiB.
    const std::string hostile = "\x1b[2J\x1b]0;pwned\x07\r\n" + std::string(400u << 10, 'k') + "\xc2\x9b" + "31m";
    // Checks raw bytes, as unsigned char, because with a signed char every byte from 0x80 up would
    // compare as less than 0x20 and UTF-8 text would fail. U+009B is searched for as its two-byte
    // sequence, since 0x9b alone may be a continuation byte of a harmless character.
    const auto clean_and_short = [](const std::string& s) {
        EXPECT_LT(s.size(), 1024u);
        for (unsigned char c : s) EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
        EXPECT_EQ(s.find("\xc2\x9b"), std::string::npos);
    };
    // A refusal's code and error.
    const nlohmann::json refusal = {{"code", hostile}, {"error", hostile}};
    const Error refused = request_error(d, 403, refusal.dump());
    clean_and_short(refused.message());
    // Control characters are dropped and the printable ones next to them stay, so the remains of
    // both escape sequences open the message.
    EXPECT_TRUE(refused.message().starts_with("[2J]0;pwned")) << refused.message();
    // The JSON reader's message, which quotes where it stopped.
    const Error bad = request_error(d, 200, "{\"meta\":\"" + std::string(30u << 20, 'k') + "\x1b[2J");
    ASSERT_EQ(bad.causes().size(), 2u);
    clean_and_short(bad.causes()[1]);
}


// Any 2xx status, here up to 299, is read as a reply, so an empty 200 or 204 is a reading failure
// rather than a refusal.
TEST(CloudRequest, StatusClasses) {
    CloudDouble d;
    d.set_script(CloudDouble::answer(299, good_reply().dump()));
    EXPECT_EQ(detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d)).meta.title, "T");

    for (int status : {204, 200}) {
        d.set_script(CloudDouble::answer(status, ""));
        try {
            detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d));
            ADD_FAILURE() << status;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "解析云端编译响应失败") << status;
        }
    }
    // A redirect is not followed: it is a refusal.
    d.set_script([](const CloudRequest&) {
        CloudReply r;
        r.status = 301;
        r.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
        return r;
    });
    // EXPECT_THROW discards the exception, so the message is checked inside and the error thrown
    // on.
    EXPECT_THROW(
        {
            try {
                detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d));
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "云端编译被拒绝 (HTTP 301)");
                throw;
            }
        },
        Error);
    // One request for 299, two from the loop and one for the redirect: the client repeated none of
    // them.
    EXPECT_EQ(d.request_count(), 4u);
}

TEST(CloudRequest, UnreachableServiceIsAConnectionFailure) {
    std::string url;
    {
        // The double lives only in this block and its URL outlives it, so the call below finds
        // nobody serving there.
        CloudDouble gone;
        url = gone.base_url();
    }
    try {
        detail::request_cloud_compile("s", "t", ThinConvertOptions{}, {url, 5});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "连接云端核心编译服务失败");
        ASSERT_FALSE(e.causes().empty());
    }
}

// The limit bounds the wait for the status and headers, and then, anew, the
// wait for the body.
TEST(CloudRequest, TimeLimitHasTwoPhases) {
    using namespace std::chrono;
    // The message tells the phases apart: running out of time before the headers is a connection
    // failure, after them a failure to read the reply.
    CloudDouble d;
    const std::string body = good_reply().dump();

    d.set_script([&](const CloudRequest&) {
        CloudReply r;
        r.body = body;
        // The delay is 20 s against a limit of 2 s. A client that waited for the reply would
        // overrun the 15 s checked below, while a slow machine still has 13 s to spare.
        r.delay_before_headers = milliseconds(20000);
        return r;
    });
    auto t0 = steady_clock::now();
    try {
        detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d, 2));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "连接云端核心编译服务失败");
    }
    EXPECT_LT(steady_clock::now() - t0, milliseconds(15000));

    d.set_script([&](const CloudRequest&) {
        CloudReply r;
        r.body = body;
        // The headers arrive at once this time, so only the second phase can run out.
        r.delay_in_body = milliseconds(20000);
        return r;
    });
    t0 = steady_clock::now();
    try {
        detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d, 2));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "解析云端编译响应失败");
    }
    EXPECT_LT(steady_clock::now() - t0, milliseconds(15000));

    // 2.5 s to the headers and 2.5 s more for the body: each phase is within
    // the limit although the whole exchange is not (with room for a busy
    // machine on either side).
    d.set_script([&](const CloudRequest&) {
        CloudReply r;
        r.body = body;
        r.delay_before_headers = milliseconds(2500);
        r.delay_in_body = milliseconds(2500);
        return r;
    });
    // With a limit of 4 s, one clock for the whole exchange would stop it before the 5 s are over.
    EXPECT_EQ(detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d, 4)).meta.title, "T");
}

// Resident bytes of this process now.
std::uint64_t resident_bytes() {
    // The first two numbers of statm are the total and the resident size, both in pages, hence the
    // factor below. If the file can't be read the result is 0, which makes the growth computed
    // from it larger and the checks stricter, not looser.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct ChildOutcome {
    std::string said;          // "ok", or the error's message and causes joined by " | "
    std::uint64_t growth = 0;  // its peak resident memory over what it started with
};

// Reads the double's reply in a child process (forked, so that the double
// serves on in this one) and takes the child's peak memory from wait4.
ChildOutcome read_reply_in_child(const CloudDouble& d) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Taken before the fork, because the child begins with this process's memory and that share
    // must not count as its growth.
    const std::uint64_t start = resident_bytes();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // From here to _exit is the child. Both kinds of exception are turned into text, so none
        // can unwind into the test runner's copy.
        std::string said = "ok";
        try {
            detail::request_cloud_compile("s", "t", ThinConvertOptions{}, at(d));
        } catch (const Error& e) {
            said = e.message();
            for (const auto& c : e.causes()) said += " | " + c;
        } catch (const std::exception& e) {
            said = e.what();
        }
        // A short or failed write becomes exit status 1, which the parent reports. _exit skips the
        // exit handlers and static destructors, which belong to the parent.
        const ssize_t n = ::write(fds[1], said.data(), said.size());
        ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    ChildOutcome out;
    char buf[4096];
    // Reads until end of file, which comes only because the parent has closed its own copy of the
    // write end; otherwise this would wait for ever. Draining the pipe before wait4 also means
    // that the child can't hang on a full one.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) out.said.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    // Retried when a signal interrupts the wait, as status and ru are filled in only by a call
    // that succeeds.
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Linux gives ru_maxrss in KiB.
    const std::uint64_t peak = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
    // Both numbers are unsigned, so a peak below the start would wrap to a huge growth without
    // this test.
    out.growth = peak > start ? peak - start : 0;
    return out;
}

// A reply of 1 GiB, made while it is sent: with its length declared it is
// refused at its headers, without one as soon as it passes the bound; either
// way before the memory is spent.
TEST(CloudReplyBounds, OversizedReplyFailsWhileItIsRead) {
    CloudDouble d;
    std::string zeros;
    // 2^19 times two bytes makes a piece of 1 MiB, so the double can send 1 GiB by repeating one
    // string.
    for (int i = 0; i < (1 << 19); ++i) zeros += "0,";
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "length declared" : "no length");
        d.set_script([&](const CloudRequest&) {
            CloudReply r;
            r.streamed_bytes = 1ull << 30;
            r.no_length = !declared;
            // The parameter is the offset in the body and hides the helper at(). The first piece
            // opens an array under an unknown key and the later ones fill it, so the bytes are
            // valid JSON as far as they go and size alone ends the read.
            r.body_piece = [&](std::uint64_t at) { return at == 0 ? std::string("{\"x\":[") : zeros; };
            return r;
        });
        const ChildOutcome c = read_reply_in_child(d);
        EXPECT_EQ(c.said,
                  "解析云端编译响应失败 | error decoding response body | the reply is larger than the 128 MB allowed");
        // Refused at its headers, the reply should cost next to nothing; without a length up to
        // 128 MB may be held first, hence the wider allowance.
        EXPECT_LT(c.growth, declared ? (32u << 20) : (200u << 20));
    }
}

// A 10 MB reply whose bulk is one long array under a key nothing reads is
// read in little more than its own size.
TEST(CloudReplyBounds, ValuesNothingReadsAreNotKept) {
    std::string body = "{\"unused\":[";
    while (body.size() < (10u << 20)) body += "[1.5,\"x\",{\"k\":null}],";
    // Each element is 21 bytes, so the array has about half a million. Its last comma becomes the
    // closing bracket, and the good reply, without its opening brace, then completes the same
    // object.
    body.back() = ']';
    body += "," + good_reply().dump().substr(1);
    CloudDouble d(CloudDouble::answer(200, body));
    const ChildOutcome c = read_reply_in_child(d);
    EXPECT_EQ(c.said, "ok");
    // Building a value for every number, string and object in the array would cost far more than
    // the text, which this limit of three times the body is there to notice.
    EXPECT_LT(c.growth, 3 * body.size());
}

TEST(CloudRequest, BuiltInEndpoint) {
    EXPECT_EQ(detail::cloud_endpoint().base_url, cloud_compile_base_url());
    EXPECT_EQ(detail::cloud_endpoint().timeout_seconds, 180u);
    // Request paths begin with a slash, so a base ending in one would double it.
    EXPECT_FALSE(cloud_compile_base_url().ends_with("/"));
}

}  // namespace
}  // namespace tevlo::convert
