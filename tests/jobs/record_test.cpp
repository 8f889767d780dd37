// The job record's two JSON forms, job ids and path names.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/path_names.hpp"
#include "server/jobs/record.hpp"
#include "support/scratch.hpp"

namespace tevlo::server::jobs {
namespace {

// Builds a record whose values are hard to write as JSON: quotes, control characters, broken
// UTF-8, a NaN and the largest 64-bit integer. Both JSON forms are tested against it, so a change
// here also changes the expected texts below.
JobRecord awkward_record() {
    JobRecord r;
    r.id = "0123abcd-456";
    r.job_type = JobKind::process;
    r.state = JobState::running;
    r.phase = JobPhase::pptx;
    r.stage = "say \"hi\" \\ back\tslash\n";
    // The explicit length of 13 keeps the NUL at the end; built from the bare literal, the string
    // would stop in front of it.
    r.detail = std::string("ctl \x01\x1f\x7f \b\f\r/\0", 13);
    r.progress = 42;
    r.slide_count = 12;
    r.videos_total = 3;
    r.active_tasks = {"视频 1/3", "a"};
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. Each is replaced by its own U+FFFD, so the
    // expected text has two of them in a row.
    r.logs = {"[0.0s] 已接收课件 (1.5 MB)，开始一站式处理", "bad \xff\xfe utf8"};
    // 18446744073709551615 does not fit a signed 64-bit integer and a double would round it, so
    // exact output shows that the value stays unsigned all the way.
    r.elapsed_ms = std::numeric_limits<std::uint64_t>::max();
    r.single_file = false;
    r.output_name = "季度报告";
    r.original_size_bytes = 1572864;
    compress::CompressReport rep;
    rep.original_bytes = 10;
    // JSON has no NaN, so this must come out as null.
    rep.saved_pct = std::nan("");
    r.compress_report = rep;
    OutputEntry e;
    e.kind = "pptx";
    e.label = "瘦身版 PPTX";
    e.file_name = "季度报告_压缩版.pptx";
    e.file_path = "/w/季度报告_压缩版.pptx";
    e.size_bytes = 5;
    e.download_url = "/download/0123abcd-456/pptx";
    e.note = "n";
    r.outputs.push_back(e);
    r.output_dir = "/w";
    return r;
}

TEST(JobRecordJson, CompactFormIsExactOneLineInDeclarationOrder) {
    // Raw literals keep their backslashes as written, which suits the escaped parts. The bytes
    // that must appear unescaped, 0x7F and the two U+FFFD, need ordinary literals in between. JSON
    // demands escapes only for control characters below 0x20, so 0x7F passes through as it is.
    const std::string expected =
        R"({"id":"0123abcd-456","job_type":"process","state":"running","phase":"pptx",)"
        R"("stage":"say \"hi\" \\ back\tslash\n","detail":"ctl \u0001\u001f)"
        "\x7f"
        R"( \b\f\r/\u0000","progress":42,"slide_count":12,"assets_done":0,"assets_total":0,"images":0,)"
        R"("images_total":0,"videos":0,"videos_total":3,"audios":0,"audios_total":0,)"
        R"("active_tasks":["视频 1/3","a"],"logs":["[0.0s] 已接收课件 (1.5 MB)，开始一站式处理","bad )"
        "\xEF\xBF\xBD\xEF\xBF\xBD"
        R"( utf8"],"elapsed_ms":18446744073709551615,"single_file":false,"output_name":"季度报告",)"
        R"("original_size_bytes":1572864,"output_size_bytes":null,"compress_report":{"original_bytes":10,)"
        R"("compressed_bytes":0,"saved_bytes":0,"saved_pct":null,"slide_count":0,"total_media_before":0,)"
        R"("total_media_after":0,"orphans_removed":0,"orphan_bytes_saved":0,"duplicates_merged":0,)"
        R"("duplicate_bytes_saved":0,"images_total":0,"images_compressed":0,"videos_total":0,)"
        R"("videos_compressed":0,"audios_total":0,"audios_compressed":0,"media_before_bytes":0,)"
        R"("media_after_bytes":0},"outputs":[{"kind":"pptx","label":"瘦身版 PPTX",)"
        R"("file_name":"季度报告_压缩版.pptx","file_path":"/w/季度报告_压缩版.pptx","size_bytes":5,)"
        R"("preview_url":null,"download_url":"/download/0123abcd-456/pptx","note":"n"}],)"
        R"("preview_url":null,"download_url":null,"output_dir":"/w","error":null})";
    EXPECT_EQ(job_record_json(awkward_record()), expected);
}

TEST(JobRecordJson, ValueFormHasSortedKeysAndTheSameValues) {
    const JobRecord r = awkward_record();
    const nlohmann::json v = job_record_to_value(r);
    // The strict handler throws on invalid UTF-8, so getting a text at all shows that the bad log
    // bytes were already replaced when the value was built.
    const std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    EXPECT_EQ(text.rfind(R"({"active_tasks":["视频 1/3","a"],"assets_done":0,)", 0), 0u) << text;
    // The closing brace is part of the match: with sorted keys videos_total must be the last one,
    // just as active_tasks must be the first.
    EXPECT_NE(text.find(R"("videos_total":3})"), std::string::npos);
    EXPECT_NE(text.find(R"("compress_report":{"audios_compressed":0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("saved_pct":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("outputs":[{"download_url":"/download/0123abcd-456/pptx","file_name")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("stage":"say \"hi\" \\ back\tslash\n")"), std::string::npos);
    EXPECT_NE(text.find("\"detail\":\"ctl \\u0001\\u001f\x7f \\b\\f\\r/\\u0000\""), std::string::npos);
    EXPECT_EQ(v["elapsed_ms"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    // Both forms read back to the same document.
    EXPECT_EQ(nlohmann::json::parse(job_record_json(r)).dump(), text);
}

TEST(JobRecordJson, QueuedPdfRecordReadsAsDocumented) {
    JobRecord r;
    r.id = "0123abcd-456";
    r.job_type = JobKind::pdf;
    r.stage = "排队等待执行槽位...";
    r.detail = "原始大小 0.0 MB，准备生成 PDF";
    r.progress = 2;
    r.logs = {"[0.0s] 已接收 PPTX (0.0 MB)，准备转 PDF"};
    r.output_name = "deck.pdf";
    r.output_dir = "/o/deck.pdf";
    const std::string s = job_record_json(r);
    // State and phase are not set above, so this also pins the defaults of a new record, as
    // single_file does further down.
    EXPECT_EQ(s.rfind(R"({"id":"0123abcd-456","job_type":"pdf","state":"queued","phase":"queued","stage":"排队等待执行槽位...")", 0), 0u);
    EXPECT_NE(s.find(R"("progress":2,"slide_count":0,"assets_done":0)"), std::string::npos);
    EXPECT_NE(s.find(R"("active_tasks":[],"logs":["[0.0s] 已接收 PPTX (0.0 MB)，准备转 PDF"],"elapsed_ms":0,"single_file":true)"), std::string::npos);
    EXPECT_NE(s.find(R"("outputs":[],"preview_url":null,"download_url":null,"output_dir":"/o/deck.pdf","error":null})"), std::string::npos);
    EXPECT_EQ(s.find('\n'), std::string::npos);
}

// Every text a record shows, in both JSON forms.
std::vector<std::string> shown_texts(const JobRecord& r) {
    std::vector<std::string> out{job_record_json(r), job_record_to_value(r).dump()};
    return out;
}

TEST(JobRecordJson, ARemoteClientsRecordNamesFilesWithinTheJob) {
    tevlo::testing::ScratchDir tmp;
    std::filesystem::create_directories(tmp / "real/jobs");
    // Gives the jobs folder two spellings, one through the link and one through the real folder.
    // Messages may contain either, so both have to be cut.
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    const auto given = tmp / "link/jobs";  // the jobs root as the server was told it
    const std::string resolved = (tmp / "real/jobs").string();
    const std::string id = "0123abcd-456";
    // Neither the job's folder nor the temporary file below is created; the trimming has to work
    // on the text alone.
    const std::string job = given.string() + "/" + id;
    const std::string slim_temp = (tevlo::fs::temp_root() / "tevlo_slim_q/media/a.png").string();

    // Paths within the job lose the jobs root and the job id. Another job's path loses only the
    // root, so feedbeef-123/y.pptx keeps its id, and a temporary file loses only the temporary
    // root. The last row has slashes but no server path and must stay unchanged.
    struct Row {
        std::string text, shown;
    } rows[] = {
        {job + "/x.pptx is not a PowerPoint presentation", "x.pptx is not a PowerPoint presentation"},
        {"Cannot write ZIP archive " + resolved + "/" + id + "/deck_压缩版.pptx: No space left",
         "Cannot write ZIP archive deck_压缩版.pptx: No space left"},
        {"Cannot create folder " + job + "/.pdf_work", "Cannot create folder .pdf_work"},
        {"see " + given.string() + "/feedbeef-123/y.pptx", "see feedbeef-123/y.pptx"},
        {"ffmpeg: " + slim_temp + ": Invalid data", "ffmpeg: tevlo_slim_q/media/a.png: Invalid data"},
        {"图片/视频仅压缩一次 1/3", "图片/视频仅压缩一次 1/3"},
    };
    JobRecord r;
    r.id = id;
    r.output_dir = job + "/published";
    for (const auto& row : rows) r.logs.push_back(row.text);
    r.error = rows[0].text;
    r.stage = rows[1].text;
    r.detail = rows[2].text;
    r.active_tasks = {rows[4].text};
    OutputEntry e;
    e.kind = "html";
    e.file_path = job + "/published/index.html";
    r.outputs.push_back(e);
    // The cause of a medium kept because its work failed names a file in
    // the server's temporary folder.
    compress::CompressReport report;
    report.media_failures.push_back({"ppt/media/media1.mp4", compress::MediaKind::video, rows[4].text});
    r.compress_report = report;

    // A loopback client sees the paths as they are.
    for (const auto& text : shown_texts(r)) EXPECT_NE(text.find(job + "/x.pptx is not"), std::string::npos);

    // Until here the flag had its default, under which paths are shown in full. The folders tell
    // the view which roots to cut.
    r.loopback_client = false;
    r.folders = server_folders(given);
    const JobRecord view = client_view(r);
    // Stops the test on a wrong count, as the loop below indexes the logs by row.
    ASSERT_EQ(view.logs.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(view.logs[i], rows[i].shown) << rows[i].text;
    EXPECT_EQ(*view.error, rows[0].shown);
    EXPECT_EQ(view.stage, rows[1].shown);
    EXPECT_EQ(view.detail, rows[2].shown);
    EXPECT_EQ(view.active_tasks[0], rows[4].shown);
    EXPECT_EQ(view.outputs[0].file_path, "published/index.html");
    EXPECT_EQ(view.compress_report->media_failures.at(0).cause, rows[4].shown);
    // The output folder keeps the job id, unlike the file path above: the same job prefix gives
    // 0123abcd-456/published here but published/index.html there.
    EXPECT_EQ(view.output_dir, id + "/published");
    // Both forms write that view: no server folder is left in either.
    for (const auto& text : shown_texts(r)) {
        // Both spellings of the jobs root lie under this folder, so one search covers the two. The
        // texts were made from r itself, not from the view, so the writers must do the trimming on
        // their own.
        EXPECT_EQ(text.find(tmp.path().string()), std::string::npos) << text;
        EXPECT_EQ(text.find(tevlo::fs::temp_root().string() + "/"), std::string::npos) << text;
        EXPECT_NE(text.find("x.pptx is not a PowerPoint presentation"), std::string::npos);
    }

    // A jobs root given relative to the current folder.
    r.folders = server_folders("./tevlo-jobs");
    // The leading "./" has to be matched as it was given. The folder again keeps the id and
    // becomes 0123abcd-456/deck_压缩版.pptx, while the error text loses the id too.
    r.output_dir = "./tevlo-jobs/" + id + "/deck_压缩版.pptx";
    r.error = "./tevlo-jobs/" + id + "/deck.pptx is not a PowerPoint presentation";
    EXPECT_EQ(client_view(r).output_dir, id + "/deck_压缩版.pptx");
    EXPECT_EQ(*client_view(r).error, "deck.pptx is not a PowerPoint presentation");
}

TEST(JobId, TwelveCharactersEightHexDashThreeHex) {
    for (int i = 0; i < 200; ++i) {
        const JobId id = new_job_id();
        EXPECT_TRUE(is_job_id(id)) << id;
    }
    EXPECT_NE(new_job_id(), new_job_id());
    // Each entry breaks the form in its own way: upper-case hex, a digit in place of the dash, one
    // character short, a letter that is not hex, and a path. The path is exactly twelve characters
    // long, so a length check alone would let it through.
    for (const char* bad : {"0123ABCD-456", "0123abcd4567", "0123abcd-45", "0123abcd-45g", "../../etc/pa"}) {
        EXPECT_FALSE(is_job_id(bad)) << bad;
    }
}

TEST(PathNames, FileNameAndStemRows) {
    struct Row {
        const char* path;
        // Empty when the path does not end in a real name, as with "..", "/" or an empty path; the
        // stem then falls back to "presentation".
        std::optional<std::string> name;
        std::string stem;
    };
    // Only the last dot splits off an extension, so deck.final.pptx gives deck.final, and a name
    // that merely starts with a dot is kept whole. A byte that is not UTF-8 turns into U+FFFD in
    // both the name and the stem.
    const Row rows[] = {
        {"/d/deck.pptx", "deck.pptx", "deck"},
        {"deck.final.pptx", "deck.final.pptx", "deck.final"},
        {"/d/.pptx", ".pptx", ".pptx"},
        {"dir/deck.pptx/", "deck.pptx", "deck"},   // trailing separator ignored
        {"dir/deck.pptx/.", "deck.pptx", "deck"},  // trailing "." ignored
        {"foo/..", std::nullopt, "presentation"},
        {"..", std::nullopt, "presentation"},
        {".", std::nullopt, "presentation"},
        {"/", std::nullopt, "presentation"},
        {"", std::nullopt, "presentation"},
        {"noext", "noext", "noext"},
        {"a/deck.", "deck.", "deck"},
        {"/d/\xff.pptx", "\xEF\xBF\xBD.pptx", "\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fs::file_name_text(row.path), row.name) << row.path;
        EXPECT_EQ(fs::input_stem(row.path), row.stem) << row.path;
    }
}

}  // namespace
}  // namespace tevlo::server::jobs
