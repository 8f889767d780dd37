#include "convert/pdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "convert/html5.hpp"
#include "convert_test_util.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/cloud_double.hpp"
#include "support/deck_builder.hpp"
#include "support/scratch.hpp"

namespace tevlo::convert {
namespace {

using tevlo::testing::names_in;
using tevlo::testing::ScopedEnv;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A stand-in browser: records its arguments one per line and, as
// TEVLO_TEST_BROWSER_MODE says, writes the PDF and exits 0 ("ok"), exits 0
// without writing ("silent") or writes and exits 1 ("fail").
class FakeBrowser {
public:
    FakeBrowser() : dir_("tevlo_fake_browser_") {
        script_ = dir_.path() / "fake-browser";
        log_ = dir_.path() / "args.txt";
        std::ofstream(script_) << "#!/bin/sh\n"
                                  ": > \"$TEVLO_TEST_BROWSER_LOG\"\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$TEVLO_TEST_BROWSER_LOG\"; done\n"
                                  "pdf=\n"
                                  "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) pdf=\"${a#--print-to-pdf=}\";; esac; done\n"
                                  "case \"$TEVLO_TEST_BROWSER_MODE\" in\n"
                                  "  ok) printf '%%PDF-1.4 fake' > \"$pdf\"; exit 0;;\n"
                                  "  silent) exit 0;;\n"
                                  "  fail) printf '%%PDF-1.4 fake' > \"$pdf\"; exit 1;;\n"
                                  "esac\n"
                                  "exit 3\n";
        ::chmod(script_.c_str(), 0755);
    }
    const std::filesystem::path& path() const { return script_; }
    std::vector<std::string> args() const { return lines_of(test::slurp(log_)); }
    std::string log() const { return log_.string(); }

private:
    fs::TempDir dir_;
    std::filesystem::path script_;
    std::filesystem::path log_;
};

TEST(PdfExport, FindsTheBrowserNamedByTheEnvironment) {
    FakeBrowser fake;
    {
        ScopedEnv env("TEVLO_CHROME_PATH", ("  " + fake.path().string() + "\t").c_str());
        EXPECT_EQ(find_local_browser(), fake.path());
    }
    fs::TempDir dir("tevlo_pdf_test_");
    for (const std::string& value : {"\"" + fake.path().string() + "\"", dir.path().string(),
                                     (dir.path() / "missing").string(), std::string("   ")}) {
        ScopedEnv env("TEVLO_CHROME_PATH", value.c_str());
        const auto found = find_local_browser();
        EXPECT_NE(found, fake.path()) << value;
        if (found) {
            struct stat st {};
            EXPECT_TRUE(::stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode));
        }
    }
}

TEST(PdfExport, PageUrlIsPercentEncoded) {
    EXPECT_EQ(print_page_url("/tmp/a b/#1?x%/print.html"), "file:///tmp/a%20b/%231%3Fx%25/print.html?print=1");
    EXPECT_EQ(print_page_url("/t/\xE6\x96\x87.html"), "file:///t/%E6%96%87.html?print=1");
    EXPECT_EQ(print_page_url("/a/B-c_d.e~f/x.html"), "file:///a/B-c_d.e~f/x.html?print=1");
}

TEST(PdfExport, PrintPageOptions) {
    for (const std::optional<std::string>& watermark : {std::optional<std::string>(), std::optional<std::string>("draft")}) {
        const ThinConvertOptions options = print_page_options(watermark);
        EXPECT_EQ(options.theme, "light");
        EXPECT_EQ(options.watermark, watermark);
        EXPECT_TRUE(options.disable_media_download);
        EXPECT_FALSE(options.scorm);
        EXPECT_FALSE(options.title) << "the caller names the deck";
    }
}

TEST(PdfExport, RunsTheBrowserWithExactlyTheseArguments) {
    FakeBrowser fake;
    ScopedEnv env("TEVLO_CHROME_PATH", fake.path().c_str());
    ScopedEnv log("TEVLO_TEST_BROWSER_LOG", fake.log().c_str());
    ScopedEnv mode("TEVLO_TEST_BROWSER_MODE", "ok");
    fs::TempDir dir("tevlo_pdf_test_");
    const auto folder = dir.path() / "Q3 #1 ?100%";
    std::filesystem::create_directories(folder);
    const auto html = folder / "print.html";
    fs::write_file(html, "<html></html>");
    const auto pdf = dir.path() / "out" / "deck.pdf";

    print_html_to_pdf(html, pdf);
    const std::string url = print_page_url(std::filesystem::canonical(html));
    // The browser prints into a temporary file beside the PDF, which is
    // then renamed onto it.
    auto args = fake.args();
    ASSERT_EQ(args.size(), 8u);
    const std::string printed = args[6].substr(std::string("--print-to-pdf=").size());
    EXPECT_TRUE(args[6].starts_with("--print-to-pdf=")) << args[6];
    EXPECT_EQ(std::filesystem::path(printed).parent_path(), pdf.parent_path());
    EXPECT_NE(std::filesystem::path(printed).filename(), pdf.filename());
    EXPECT_FALSE(std::filesystem::exists(printed));
    args[6] = "--print-to-pdf=";
    EXPECT_EQ(args, (std::vector<std::string>{
                        "--headless=new",
                        "--disable-gpu",
                        "--no-sandbox",
                        "--run-all-compositor-stages-before-draw",
                        "--virtual-time-budget=12000",
                        "--no-pdf-header-footer",
                        "--print-to-pdf=",
                        url,
                    }));
    EXPECT_EQ(names_in(pdf.parent_path()), std::vector<std::string>{"deck.pdf"});
    EXPECT_NE(url.find("Q3%20%231%20%3F100%25/print.html?print=1"), std::string::npos) << url;
    EXPECT_TRUE(std::filesystem::is_regular_file(pdf));

    // A page that does not exist still reaches the browser, as given.
    print_html_to_pdf(dir.path() / "missing.html", pdf);
    EXPECT_EQ(fake.args().back(), print_page_url(dir.path() / "missing.html"));
}

TEST(PdfExport, OnlyAFreshPdfCountsAsSuccess) {
    FakeBrowser fake;
    ScopedEnv env("TEVLO_CHROME_PATH", fake.path().c_str());
    ScopedEnv log("TEVLO_TEST_BROWSER_LOG", fake.log().c_str());
    fs::TempDir dir("tevlo_pdf_test_");
    const auto html = dir.path() / "print.html";
    fs::write_file(html, "<html></html>");
    const auto pdf = dir.path() / "deck.pdf";

    // A PDF left by an earlier run does not pass for this run's result, and
    // it stays as it was when this run fails.
    fs::write_file(pdf, "%PDF earlier run");
    {
        ScopedEnv mode("TEVLO_TEST_BROWSER_MODE", "silent");
        try {
            print_html_to_pdf(html, pdf);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "本地浏览器 PDF 导出失败");
            EXPECT_TRUE(e.causes().empty());
        }
        EXPECT_EQ(fs::read_file(pdf), "%PDF earlier run");
    }
    // A failing exit code fails even when a file was written.
    {
        ScopedEnv mode("TEVLO_TEST_BROWSER_MODE", "fail");
        try {
            print_html_to_pdf(html, pdf);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "本地浏览器 PDF 导出失败");
        }
        EXPECT_EQ(fs::read_file(pdf), "%PDF earlier run");
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"deck.pdf", "print.html"}));
}

TEST(PdfExport, BrowserThatCannotStart) {
    fs::TempDir dir("tevlo_pdf_test_");
    const auto not_exec = dir.path() / "browser";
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

// A converted print page printed by the local Chromium.
TEST(PdfExport, ChromiumPrintsAConvertedPage) {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
    ScopedEnv env("TEVLO_CHROME_PATH", "/usr/bin/chromium");
    testing::CloudDouble d;
    testing::UseCloudDouble use(d);
    fs::TempDir dir("tevlo_pdf_test_");
    const auto folder = dir.path() / "print #1";
    const auto html = folder / "print.html";
    ThinConvertOptions o;
    o.theme = "light";
    o.disable_media_download = true;
    thin_convert_html5(testing::decks_dir() / "shp-picture.pptx", html, o, nullptr);
    const auto pdf = dir.path() / "pdf out" / "deck.pdf";
    print_html_to_pdf(html, pdf);
    process::RunOptions capture;
    capture.capture_stdout = true;
    const auto info = process::run({"pdfinfo", pdf.string()}, capture);
    EXPECT_TRUE(info.ok());
    EXPECT_NE(info.out.find("Pages:"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace tevlo::convert
