/*
 * Looks up the served assets by name with find_asset and checks what comes back: content type,
 * bytes, and text the bytes must or must not hold. The lookup yields an empty result for an
 * unknown name, so each known name is tested for presence first in the table test, and the others
 * go straight to the contents. Those checks pin the markers the page must still carry, the exact
 * shape of the icon, the absence of outside URLs and the size limits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/assets/assets.hpp"

using tevlo::server::assets::find_asset;

TEST(Assets, EveryNameHasItsBytesAndType) {
    struct Case {
        const char* name;
        const char* type;
    };
    // The name and the type need not agree: favicon.ico is served as SVG, so the type cannot be
    // worked out from the extension.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"zero-upload.js", "application/javascript; charset=utf-8"},
        {"favicon.ico", "image/svg+xml"},
        {"legal/terms", "text/html; charset=utf-8"},
        {"legal/privacy", "text/html; charset=utf-8"},
        {"legal/support", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto a = find_asset(c.name);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->content_type, c.type) << c.name;
        EXPECT_FALSE(a->bytes.empty()) << c.name;
        EXPECT_EQ(a->bytes.find('\0'), std::string_view::npos) << c.name;
    }
    // Names match exactly: no default for an empty name, no added or dropped extension, no folder
    // index and no resolving of "..".
    for (const char* unknown : {"", "index", "favicon.svg", "legal/", "legal/terms.html", "../index.html"}) {
        EXPECT_FALSE(find_asset(unknown)) << unknown;
    }
}

TEST(Assets, IconIsTheOneLineSvg) {
    auto a = find_asset("favicon.ico");
    ASSERT_TRUE(a);
    // The exact size fails on any edit that changes the length of the icon, so a new icon needs a
    // new number here.
    EXPECT_EQ(a->bytes.size(), 434u);
    EXPECT_TRUE(a->bytes.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"));
    EXPECT_TRUE(a->bytes.ends_with("</svg>"));
    EXPECT_EQ(a->bytes.find('\n'), std::string_view::npos);
}

TEST(Assets, PageIsOneDocumentWithItsSlots) {
    auto page = find_asset("index.html")->bytes;
    EXPECT_NE(page.find("<title>__TITLE__</title>"), std::string_view::npos);
    EXPECT_NE(page.find("__TEVLO_THIN_CLIENT__"), std::string_view::npos);
    EXPECT_NE(page.find("<script src=\"/static/zero-upload.js\" defer></script>"), std::string_view::npos);
    // The style sheet and the script are inlined when the page is built.
    EXPECT_EQ(page.find("workbench.css"), std::string_view::npos);
    EXPECT_EQ(page.find("workbench.js"), std::string_view::npos);
}

TEST(Assets, NothingLoadsFromAnotherOrigin) {
    for (const char* name : {"index.html", "zero-upload.js", "legal/terms", "legal/privacy", "legal/support"}) {
        std::string body(find_asset(name)->bytes);
        for (const char* needle : {"http://", "https://", "//fonts.", "@import", "url(http"}) {
            EXPECT_EQ(body.find(needle), std::string::npos) << name << " holds " << needle;
        }
    }
}

// The page carries every text in eight languages; the budget keeps it from
// growing by accident.
TEST(Assets, SizeBudget) {
    const auto page = find_asset("index.html")->bytes.size();
    const auto engine = find_asset("zero-upload.js")->bytes.size();
    std::printf("workbench page %zu bytes (budget 135168), engine %zu bytes (budget 49152)\n", page, engine);
    // The limits are inclusive: 132 * 1024 = 135168 and 48 * 1024 = 49152, the numbers printed
    // above. Change both places together.
    EXPECT_LE(page, 132u * 1024);
    EXPECT_LE(engine, 48u * 1024);
}
