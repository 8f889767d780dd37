// The static tree's answers to Range and If-Range, straight from the handler.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.hpp"
#include "server/http/static_files.hpp"

namespace {

using namespace tevlo::server::http;

// Calls the handler directly on a scratch tree of two files, one of 1000 bytes and one empty, so
// each expectation rests on a known size and no socket is involved.
class StaticRanges : public ::testing::Test {
protected:
    StaticRanges() : tmp_("tevlo_static_ranges_") {
        tevlo::fs::write_file(tmp_.path() / "f.bin", std::string(1000, 'x'));
        tevlo::fs::write_file(tmp_.path() / "empty.bin", "");
        struct stat st {};
        ::stat((tmp_.path() / "f.bin").c_str(), &st);
        // The time is read back from the disk because the If-Range cases need the exact second the
        // file carries, not the second the test ran.
        mtime_ = st.st_mtim.tv_sec;
    }
    Reply get(const std::string& file, std::vector<std::pair<std::string, std::string>> headers) {
        Request req;
        req.method = "GET";
        req.path = req.target = "/preview/" + file;
        // The name below the tree's root goes in mount_path, while path and target keep the
        // /preview/ prefix of the full address.
        req.mount_path = "/" + file;
        for (auto& h : headers) req.headers.emplace_back(std::move(h));
        return serve_static_tree(req, StaticTreeOptions{tmp_.path(), {}});
    }

    tevlo::fs::TempDir tmp_;
    std::int64_t mtime_ = 0;
};

// A suffix range counts from the end: "-10" of 1000 bytes starts at 1000 - 10 = 990 and ends at
// 999. A suffix or end beyond the file is cut to its size, even when the number would overflow 64
// bits.
TEST_F(StaticRanges, RangesServedIgnoredOrUnsatisfiable) {
    struct Case {
        const char* range;
        unsigned status;
        std::uint64_t offset, length;  // of the reply's slice
        const char* content_range;     // none for a 200
    } cases[] = {
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"Bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"BYTES=-10", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=0-99,", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes= , 5-9 ,", 206, 5, 5, "bytes 5-9/1000"},
        {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=10-99999999999999999999999", 206, 10, 990, "bytes 10-999/1000"},
        {"bytes=-99999999999999999999999", 206, 0, 1000, "bytes 0-999/1000"},
        // Touching or overlapping ranges make one; an unsatisfiable one drops out.
        {"bytes=0-9,10-19", 206, 0, 20, "bytes 0-19/1000"},
        {"bytes=5-20,0-9", 206, 0, 21, "bytes 0-20/1000"},
        {"bytes=0-9,5000-6000", 206, 0, 10, "bytes 0-9/1000"},
        // Several ranges: the whole file.
        {"bytes=0-1,5-6", 200, 0, 1000, nullptr},
        // Not understood: ignored.
        {"items=0-1", 200, 0, 1000, nullptr},
        {"bytes 0-1", 200, 0, 1000, nullptr},
        {"bytes=", 200, 0, 1000, nullptr},
        {"bytes=,", 200, 0, 1000, nullptr},
        {"bytes=5-1", 200, 0, 1000, nullptr},
        {"bytes=a-b", 200, 0, 1000, nullptr},
        {"bytes=1", 200, 0, 1000, nullptr},
        {"bytes=0-1,x", 200, 0, 1000, nullptr},
        {"bytes=-", 200, 0, 1000, nullptr},
        {"bytes=+1-2", 200, 0, 1000, nullptr},
        // Well-formed, nothing inside the file: 416.
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=99999999999999999999999-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=2000-3000,4000-", 416, 0, 0, "bytes */1000"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range);
        const Reply r = get("f.bin", {{"range", k.range}});
        EXPECT_EQ(r.status, k.status);
        // A null content_range becomes nullopt, which demands that the header be absent. Building
        // a string_view from the null pointer would be undefined.
        EXPECT_EQ(r.header("content-range"), k.content_range ? std::optional<std::string_view>(k.content_range)
                                                             : std::nullopt);
        // An unsatisfiable range carries neither file nor body, so the loop moves on before the
        // slice is dereferenced.
        if (k.status == 416) {
            EXPECT_FALSE(r.file);
            EXPECT_EQ(r.body, "");
            continue;
        }
        ASSERT_TRUE(r.file);
        EXPECT_EQ(r.file->offset, k.offset);
        EXPECT_EQ(r.file->length, k.length);
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
    }
}

TEST_F(StaticRanges, EmptyFileAndIfRange) {
    // An empty file has no byte to send: a suffix is served whole, a first byte is unsatisfiable.
    EXPECT_EQ(get("empty.bin", {{"range", "bytes=-5"}}).status, 200u);
    // Position 0 is already past the end of a file of size 0.
    EXPECT_EQ(get("empty.bin", {{"range", "bytes=0-"}}).status, 416u);

    // If-Range: the range counts only for the file's own modification time.
    const std::string date = http_date(mtime_);
    EXPECT_EQ(get("f.bin", {{"range", "bytes=0-9"}, {"if-range", date}}).status, 206u);
    // One second of difference is enough to drop the range and send the whole file.
    EXPECT_EQ(get("f.bin", {{"range", "bytes=0-9"}, {"if-range", http_date(mtime_ - 1)}}).status, 200u);
    EXPECT_EQ(get("f.bin", {{"range", "bytes=0-9"}, {"if-range", "\"an-etag\""}}).status, 200u);
    // Without If-Range this range would give 416, since 5000 lies past the 1000 bytes. The 200
    // shows that a failed If-Range discards the range before it is judged.
    EXPECT_EQ(get("f.bin", {{"range", "bytes=5000-"}, {"if-range", "\"an-etag\""}}).status, 200u);
}

}  // namespace
