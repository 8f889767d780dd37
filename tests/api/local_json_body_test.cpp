// The request-record reader of the path routes: both body forms and the
// exact wording and position of its faults.
#include <gtest/gtest.h>

#include <array>

#include "server/api/local_json_body.hpp"

namespace tevlo::server::api {
namespace {

// Feeds literal request bodies to read_json_record under one three-field schema and checks either
// the returned values or the JsonBodyError it throws. Values come back in the order of kFields,
// whatever order the body uses, so the tests read pptx_path from v[0], output_dir from v[1] and
// single_file from v[2]. That order is also the order of the array form of a body. Only pptx_path
// is marked as required, so only its absence is a fault; adding a field changes the lengths that
// the fault table expects.
constexpr std::array<JsonField, 3> kFields = {{
    {"pptx_path", JsonFieldKind::string, true},
    {"output_dir", JsonFieldKind::string, false},
    {"single_file", JsonFieldKind::boolean, false},
}};

std::vector<JsonFieldValue> read(std::string_view body) { return read_json_record(body, "ConvertPathReq", kFields); }

TEST(JsonRecord, ReadsObjectsAndArrays) {
    auto v = read(R"({"single_file": false, "extra": [1, {"a": null}], "pptx_path": "a\\b\u00e9\ud83d\ude00"})");
    EXPECT_TRUE(v[0].given);
    EXPECT_EQ(v[0].text, "a\\bé😀");
    EXPECT_FALSE(v[1].given);
    // An explicit false still counts as given, which is how a caller tells it from an absent
    // field.
    EXPECT_TRUE(v[2].given);
    EXPECT_FALSE(v[2].flag);

    // In the array form a null holds its place but counts as not given, so the true after it still
    // lands in single_file.
    v = read(" [\"/d.pptx\", null, true] \r\n\t");
    EXPECT_EQ(v[0].text, "/d.pptx");
    EXPECT_FALSE(v[1].given);
    EXPECT_TRUE(v[2].flag);

    v = read(R"({"pptx_path":"x","output_dir":null})");
    EXPECT_FALSE(v[1].given);
}

TEST(JsonRecord, FaultsAreWordedAndPlaced) {
    // `syntax` separates text that is not valid JSON from valid JSON that does not fit the record.
    struct Case { std::string body; bool syntax; std::string detail; };
    // Columns count from 1 within a line and name the last byte read. In the first duplicate case
    // the second key spans columns 18 to 28, so the fault is placed at 28, its closing quote. A
    // sequence is reported before its bracket is taken, hence 13 and not 14, and an empty body
    // gives column 0.
    const std::vector<Case> cases = {
        {"{}", false, "missing field `pptx_path` at line 1 column 2"},
        {"{\n  \"output_dir\": \"o\"\n}", false, "missing field `pptx_path` at line 3 column 1"},
        {R"({"pptx_path":"a","pptx_path":"b"})", false, "duplicate field `pptx_path` at line 1 column 28"},
        {R"({"output_dir":null,"output_dir":"b","pptx_path":"c"})", false,
         "duplicate field `output_dir` at line 1 column 31"},
        {R"({"pptx_path":5})", false, "pptx_path: invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"pptx_path":null})", false, "pptx_path: invalid type: null, expected a string at line 1 column 17"},
        {R"({"pptx_path":"a","single_file":"no"})", false,
         "single_file: invalid type: string \"no\", expected a boolean at line 1 column 35"},
        {R"({"pptx_path":-1.5e0})", false,
         "pptx_path: invalid type: floating point `-1.5`, expected a string at line 1 column 19"},
        {R"({"pptx_path":[1]})", false, "pptx_path: invalid type: sequence, expected a string at line 1 column 13"},
        {"5", false, "invalid type: integer `5`, expected struct ConvertPathReq at line 1 column 1"},
        {"\"x\"", false, "invalid type: string \"x\", expected struct ConvertPathReq at line 1 column 3"},
        {R"(["a",null])", false, "invalid length 2, expected struct ConvertPathReq with 3 elements at line 1 column 10"},
        {"[]", false, "invalid length 0, expected struct ConvertPathReq with 3 elements at line 1 column 2"},
        {R"(["a",null,true,1])", true, "trailing characters at line 1 column 16"},
        {R"(["a",7,true])", false, "[1]: invalid type: integer `7`, expected a string at line 1 column 6"},
        {R"({"pptx_path":"C:\dir"})", true, "pptx_path: invalid escape at line 1 column 18"},
        {R"({"pptx_path":"a"} x)", true, "trailing characters at line 1 column 19"},
        {R"({"pptx_path":"a"}})", true, "trailing characters at line 1 column 18"},
        {"", true, "EOF while parsing a value at line 1 column 0"},
        {"{\"pptx_path\":\"a\"", true, "EOF while parsing an object at line 1 column 16"},
        {"{\"pptx_path\" \"a\"}", true, "pptx_path: expected `:` at line 1 column 14"},
        {"{\"pptx_path\":\"a\",}", true, "trailing comma at line 1 column 18"},
        {"{pptx_path:1}", true, "key must be a string at line 1 column 2"},
        {"nope", true, "expected ident at line 1 column 2"},
        {"{\"pptx_path\":\"a\",\"x\":01}", true, "x: invalid number at line 1 column 23"},
        {"{\"pptx_path\":\"a\u0001\"}", true,
         "pptx_path: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        // Control characters of a key are shown escaped, never cut the text.
        {R"({"a\u0000b": })", true, "a\\u{0}b: expected value at line 1 column 14"},
        {R"({"pptx_path":"a","a\nb\u001f\u007f":[01]})", true, "a\\nb\\u{1f}\\u{7f}: invalid number at line 1 column 39"},
    };
    // A body that is accepted is recorded with ADD_FAILURE, which does not leave the test, so the
    // remaining rows still run.
    for (const auto& c : cases) {
        try {
            read(c.body);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const JsonBodyError& e) {
            EXPECT_EQ(e.what(), c.detail) << c.body;
            EXPECT_EQ(e.syntax(), c.syntax) << c.body;
        }
    }
}

TEST(JsonRecord, DeepNestingIsRefused) {
    // The brackets balance, so depth is the only thing wrong with this body. They sit under a key
    // the record lacks, which shows that the limit also holds for values that are merely skipped.
    const std::string deep = "{\"pptx_path\":\"a\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    try {
        read(deep);
        FAIL();
    } catch (const JsonBodyError& e) {
        EXPECT_TRUE(e.syntax());
        EXPECT_NE(std::string(e.what()).find("recursion limit exceeded"), std::string::npos);
    }
}

}  // namespace
}  // namespace tevlo::server::api
