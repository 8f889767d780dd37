// The streaming multipart reader over in-memory bodies delivered in pieces.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/multipart.hpp"

namespace {

using namespace tevlo::server::http;
namespace asio = boost::asio;

// Hands out a body in pieces of `step` bytes; a generator may stand in for
// huge bodies.
class MemoryBody : public BodySource {
public:
    // A `step` of 0 would make every read return 0, which readers take as the end of the body, so
    // tests pass at least 1.
    MemoryBody(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
    asio::awaitable<std::size_t> read_some(std::span<char> out) override {
        // The smallest of three bounds decides: room in `out`, the step, and what is left. Since
        // `pos_` never passes the end, the subtraction cannot wrap, and at the end the result is
        // 0. With 25 bytes, step 10 and a large `out`, the reads give 10, 10, 5, then 0.
        const std::size_t n = std::min({out.size(), step_, bytes_.size() - pos_});
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    // True as soon as the last byte has been handed out, without waiting for a read that returns
    // 0; an empty body is complete from the start.
    bool complete() const override { return pos_ == bytes_.size(); }
    // Shows how far a reader went into the body, including bytes it buffered but did not use.
    std::size_t taken() const { return pos_; }

private:
    std::string bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

struct Part {
    PartInfo info;
    std::string data;
    bool text_over_cap = false;
};

struct Outcome {
    // Holds parts read to their end; those finished before an error stay here beside it.
    std::vector<Part> parts;
    std::string error;  // what ended the form early, if anything
};

// Runs the coroutine made by `f` to its end on the calling thread. `f` is kept as a parameter
// because a lambda coroutine uses its captures through the closure, which must outlive it.
// `ioc.run()` returns once no work is left, so the future is ready by then, and `get()` passes on
// the result or rethrows what the coroutine threw.
template <class F>
auto run(F f) {
    asio::io_context ioc;
    auto fut = asio::co_spawn(ioc, f(), asio::use_future);
    ioc.run();
    return fut.get();
}

// Collects a whole form: an empty optional from `next_part()` ends the loop, and a `read()` of 0
// ends a part. Exceptions become `error` instead of leaving the coroutine, so tests can check both
// the error and the parts that came before it.
Outcome read_form(BodySource& body, std::string boundary, MultipartLimits limits = {}) {
    return run([&]() -> asio::awaitable<Outcome> {
        Outcome out;
        MultipartReader reader(body, boundary, limits);
        try {
            while (auto info = co_await reader.next_part()) {
                Part p{*info, {}};
                // Smaller than the large parts in these tests, so their data has to be put
                // together from many `read()` calls.
                char buf[1000];
                while (std::size_t n = co_await reader.read(std::span<char>(buf, sizeof buf))) p.data.append(buf, n);
                // Reached after the part's data has ended. A body cut in the middle of a part
                // throws in the loop above, so that part is not listed.
                out.parts.push_back(std::move(p));
            }
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        co_return out;
    });
}

TEST(Multipart, BoundaryFromContentType) {
    // 70 characters is the longest boundary allowed. The case that adds one more `b` makes 71 and
    // must give no boundary, quoted and bare values of 70 must both pass.
    const std::string seventy(70, 'b');
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=x", "x"},
        {"multipart/form-data; boundary=\"x\"", "x"},
        {"Multipart/Form-Data;boundary=" + seventy, seventy},
        {"multipart/form-data; boundary=\"" + seventy + "\"", seventy},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/mixed; boundary=x", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(form_data_boundary(c.content_type), c.boundary) << c.content_type;
}

// Every boundary length and every split of the body across reads and across
// the reader's 256 KiB buffer edge give the same parts.
TEST(Multipart, DelimiterSplitAnywhere) {
    for (const std::string boundary : {std::string("b"), std::string(70, 'z')}) {
        // The first part's data ends near 256 KiB so its delimiter straddles the
        // reader's buffer edge at every offset.
        for (std::size_t around = 262144 - 80; around < 262144 + 80; around += 7) {
            const std::string a(around, 'a');
            // Text before the first delimiter belongs to no part. The second part's name is sent
            // without quotes, which must read the same as a quoted one.
            const std::string body = "preamble text\r\n--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.pptx\"\r\n\r\n" + a +
                                     "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=t\r\n\r\nv\r\n--" +
                                     boundary + "--\r\nepilogue";
            // 262144 lets one read fill a whole buffer, while 4093 is odd and so drifts against
            // the power-of-two edge from read to read.
            for (std::size_t step : {std::size_t(1000), std::size_t(262144), std::size_t(4093)}) {
                MemoryBody mb(body, step);
                auto out = read_form(mb, boundary);
                ASSERT_EQ(out.error, "");
                ASSERT_EQ(out.parts.size(), 2u);
                EXPECT_EQ(out.parts[0].info.name, "file");
                EXPECT_EQ(out.parts[0].info.filename, "d.pptx");
                ASSERT_EQ(out.parts[0].data.size(), a.size());
                EXPECT_EQ(out.parts[1].info.name, "t");
                EXPECT_EQ(out.parts[1].data, "v");
                // Holds only if the reader goes on past the closing delimiter and takes the
                // epilogue too.
                EXPECT_TRUE(mb.complete());
            }
        }
    }
    // Data full of near misses ("\n-", "\n--", the delimiter with its last
    // byte changed) at every alignment, across the buffer edge, comes back
    // byte for byte.
    for (const std::string boundary : {std::string("b"), std::string(70, 'z')}) {
        // For `b` this gives "\r\n--y"; for the long boundary, 69 times `z` and then `y`, so a
        // match fails only at its very last byte.
        std::string near_miss = "\r\n--" + boundary;
        near_miss.back() = 'y';
        const std::string pieces[] = {"\n", "\n-", "\n-x", "\n--", "\r\n--", near_miss, "-\n\n--"};
        std::string data;
        // Filler lengths repeat every 29 rounds and pieces every 7. As these share no factor, each
        // piece follows each filler length once in 203 rounds. A filler of length 0 puts two
        // pieces directly together.
        for (std::size_t i = 0; data.size() < 262144 + 600; ++i) {
            data.append(i % 29, 'd');
            data += pieces[i % std::size(pieces)];
        }
        const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + data +
                                 "\r\n--" + boundary + "--\r\n";
        for (std::size_t step : {std::size_t(1000), std::size_t(262144), std::size_t(4093), std::size_t(17)}) {
            MemoryBody mb(body, step);
            auto out = read_form(mb, boundary);
            ASSERT_EQ(out.error, "");
            ASSERT_EQ(out.parts.size(), 1u);
            // Compared as a bool, so a failure prints the step and not a quarter of a megabyte of
            // data.
            EXPECT_TRUE(out.parts[0].data == data) << "step " << step;
        }
    }
    // Small bodies, one byte at a time, every split point.
    const std::string body = "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--Q\r\n-q\r\n--q--";
    for (std::size_t step = 1; step < 8; ++step) {
        MemoryBody mb(body, step);
        auto out = read_form(mb, "q");
        ASSERT_EQ(out.parts.size(), 1u);
        EXPECT_EQ(out.parts[0].data, "x\r\n--Q\r\n-q");
    }
}

TEST(Multipart, FramingVariants) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> parts;  // name, data
        // A body may end directly after a delimiter, but once a line break follows, a new part has
        // begun and its missing headers are an error. The part before it is still delivered. In
        // "1\r\r\n--b--" the delimiter owns just the last CR LF, so the first CR stays in the
        // data.
        bool error;
    } cases[] = {
        {"LF-only lines", "--b\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b\nContent-Disposition: form-data; name=\"c\"\n\n2\n--b--\n",
         {{"a", "1"}, {"c", "2"}}, false},
        {"no closing dashes", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b", {{"a", "1"}}, false},
        {"no closing dashes, line break", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n",
         {{"a", "1"}}, true},
        {"cut inside a part", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n12345", {}, true},
        {"cut inside headers", "--b\r\nContent-Disposition: form-da", {}, true},
        {"empty body", "", {}, false},
        {"no parts", "--b--\r\n", {}, false},
        {"transport padding", "--b  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--", {{"a", "1"}}, false},
        {"garbage after delimiter", "--bx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--", {}, true},
        {"CR in data kept", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\r\n--b--", {{"a", "1\r"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads of 3 bytes are shorter than a delimiter with its line break, "\r\n--b" or "\n--b",
        // so one between parts always spans at least two reads.
        MemoryBody mb(c.body, 3);
        auto out = read_form(mb, "b");
        EXPECT_EQ(!out.error.empty(), c.error) << out.error;
        ASSERT_EQ(out.parts.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(out.parts[i].info.name, c.parts[i].first);
            EXPECT_EQ(out.parts[i].data, c.parts[i].second);
        }
    }
}

// After the closing delimiter the reader drops a short epilogue so that the
// body ends; a long one is left unread once 64 KiB of it have gone.
TEST(Multipart, EpilogueIsDroppedUpToItsLimit) {
    constexpr std::size_t step = 1000;
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
    struct Case {
        // 60 KiB stays under the 64 KiB limit and is read to the end; 1 MiB is far over it.
        std::size_t epilogue;
        bool complete;
    } cases[] = {{0, true}, {8, true}, {60 * 1024, true}, {1 << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epilogue);
        MemoryBody mb(form + std::string(c.epilogue, 'e'), step);
        auto out = read_form(mb, "b");
        EXPECT_EQ(out.error, "");
        ASSERT_EQ(out.parts.size(), 1u);
        EXPECT_EQ(out.parts[0].data, "1");
        EXPECT_EQ(mb.complete(), c.complete);
        // Reads do not line up with the end of the form or with the limit, so up to one step may
        // be taken at either place. Here the bound is 59 + 65536 + 2000 = 67595 bytes.
        EXPECT_LE(mb.taken(), form.size() + 64 * 1024 + 2 * step);
    }
}

TEST(BodySource, DiscardStopsOncePastTheLimit) {
    struct Case {
        // A read takes at most the smaller of `step` and `scratch`, and the total is compared with
        // the limit after it. With 16-byte pieces and limit 100, six reads make 96 and go on; the
        // seventh makes 112 and stops. At size 101 the result is false although the source is then
        // empty, because the total passed the limit.
        std::size_t size, step, scratch;
        std::uint64_t limit;
        bool ended;
        std::size_t taken;
    } cases[] = {
        {0, 10, 16, 100, true, 0},
        {100, 10, 16, 100, true, 100},    // exactly the limit
        {101, 10, 16, 100, false, 101},   // the last read passes it
        {1000, 10, 16, 100, false, 110},  // stops after the read that passed it
        {1000, 64, 16, 100, false, 112},  // pieces no larger than the scratch buffer
        {50, 10, 16, 0, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.limit);
        MemoryBody mb(std::string(c.size, 'x'), c.step);
        std::vector<char> scratch(c.scratch);
        const bool ended = run([&]() { return discard_body(mb, c.limit, scratch); });
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(mb.taken(), c.taken);
    }
}

TEST(Multipart, FileNamesAreTakenAsSent) {
    // Names come back with directories and ".." intact, so code that builds a path from one must
    // deal with those itself. A backslash escapes a quote but otherwise stays, as in
    // "C:\x\deck.pptx". No `filename` at all gives an empty optional. A sequence broken off after
    // two bytes becomes one replacement character, while C0 AF FF becomes three.
    struct Case {
        std::string disposition;
        std::optional<std::string> filename;
    } cases[] = {
        {"form-data; name=\"file\"; filename=\"C:\\x\\deck.pptx\"", "C:\\x\\deck.pptx"},
        {"form-data; name=\"file\"; filename=\"..\"", ".."},
        {"form-data; name=\"file\"; filename=\"a\\\"b.pptx\"", "a\"b.pptx"},
        {"form-data; name=\"file\"; filename=\"semi;colon.pptx\"", "semi;colon.pptx"},
        {"form-data; name=\"file\"; filename=plain.pptx", "plain.pptx"},
        {"form-data; name=\"file\"", std::nullopt},
        {"form-data; NAME=\"file\"; FileName=\"x\"", "x"},
        // One name for the file, the record and the download: valid UTF-8,
        // each ill-formed sequence replaced.
        {"form-data; name=\"file\"; filename=\"\xE8\xAF\xBE\xE4\xBB\xB6.pptx\"", "\xE8\xAF\xBE\xE4\xBB\xB6.pptx"},
        {"form-data; name=\"file\"; filename=\"Pr\xE4sentation.pptx\"", "Pr\xEF\xBF\xBDsentation.pptx"},
        {"form-data; name=\"file\"; filename=\"a\xE8\xAF.pptx\"", "a\xEF\xBF\xBD.pptx"},
        {"form-data; name=\"file\"; filename=\"\xC0\xAF\xFF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string body = "--b\r\nContent-Disposition: " + c.disposition + "\r\n\r\nD\r\n--b--";
        MemoryBody mb(body, 100);
        auto out = read_form(mb, "b");
        ASSERT_EQ(out.parts.size(), 1u) << c.disposition;
        EXPECT_EQ(out.parts[0].info.name, "file");
        EXPECT_EQ(out.parts[0].info.filename, c.filename) << c.disposition;
    }
}

TEST(Multipart, LimitsOnPartsAndHeaders) {
    std::string many;
    // The line break after each `x` belongs to the next delimiter. The first 1000 parts arrive,
    // and the 1001st ends the form with an error.
    for (int i = 0; i < 1001; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
    many += "--b--";
    MemoryBody mb(many, 65536);
    auto out = read_form(mb, "b");
    EXPECT_EQ(out.parts.size(), 1000u);
    EXPECT_NE(out.error, "");

    // The padding makes this one part's headers over 9000 bytes long, which is refused before the
    // part is handed out.
    const std::string big_header = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(9000, 'p') +
                                   "\r\n\r\n1\r\n--b--";
    MemoryBody mb2(big_header, 65536);
    auto out2 = read_form(mb2, "b");
    EXPECT_TRUE(out2.parts.empty());
    EXPECT_NE(out2.error, "");
}

// A generated body: a 100 MB text part that is never held in memory.
class HugeTextBody : public BodySource {
public:
    explicit HugeTextBody(std::uint64_t size) : size_(size) {
        head_ = "--b\r\nContent-Disposition: form-data; name=\"watermark\"\r\n\r\n";
        // Opens with the delimiter that ends the huge part, then carries a small second part, so
        // the test can see that reading goes on correctly after a dropped text.
        tail_ = "\r\n--b\r\nContent-Disposition: form-data; name=\"theme\"\r\n\r\nlight\r\n--b--";
    }
    asio::awaitable<std::size_t> read_some(std::span<char> out) override {
        // The body is treated as head, filler and tail laid end to end, with `pos_` as an offset
        // into the whole. At `head_.size() + size_` the filler is over and the next byte is
        // `tail_[0]`.
        const std::uint64_t total = head_.size() + size_ + tail_.size();
        std::size_t n = 0;
        while (n < out.size() && pos_ < total) {
            char c;
            if (pos_ < head_.size()) c = head_[pos_];
            else if (pos_ < head_.size() + size_) c = 't';
            else c = tail_[pos_ - head_.size() - size_];
            out[n++] = c;
            ++pos_;
        }
        co_return n;
    }
    bool complete() const override { return pos_ == head_.size() + size_ + tail_.size(); }

private:
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::string head_, tail_;
};

// On Linux `ru_maxrss` is in KiB and is the highest value the process has reached; it does not
// fall when memory is freed. A difference of two calls therefore shows growth beyond the earlier
// peak.
long peak_rss_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST(Multipart, TextOverTheCapIsDroppedInFlatMemory) {
    HugeTextBody body(100'000'000);
    const long before = peak_rss_kib();
    auto result = run([&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
        std::vector<std::optional<std::string>> texts;
        MultipartReader reader(body, "b");
        while (auto info = co_await reader.next_part()) texts.push_back(co_await reader.read_text(64 * 1024));
        co_return texts;
    });
    ASSERT_EQ(result.size(), 2u);
    // A text over the 64 KiB cap gives an empty optional, not its first 64 KiB.
    EXPECT_FALSE(result[0]);
    EXPECT_EQ(result[1], "light");
    // The limit is 16 MiB, well below the roughly 95 MiB that holding the text would need.
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024);
}

TEST(Multipart, PartTextDecoding) {
    // Without a charset the bytes are taken as UTF-8, where a lone E9 is ill-formed and is
    // replaced; declared as ISO-8859-1, the same byte is é and becomes C3 A9.
    EXPECT_EQ(decode_part_text("caf\xc3\xa9", ""), "caf\xc3\xa9");
    EXPECT_EQ(decode_part_text("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_part_text("caf\xe9", "text/plain"), "caf\xef\xbf\xbd");
}

}  // namespace
