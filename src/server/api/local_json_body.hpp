#pragma once
// A small JSON reader for the flat request records of the path routes. It
// reads a record from an object (keys in any order, unknown keys skipped) or
// from an array (every field in order), tracks the line and column of each
// fault and words its faults as the routes answer them, e.g. "pptx_path:
// invalid type: integer `5`, expected a string at line 1 column 16".
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::server::api {

enum class JsonFieldKind { string, boolean };

struct JsonField {
    std::string_view key;
    JsonFieldKind kind;
    bool required = false;
};

// One field as read: `given` is false when it was absent or null.
struct JsonFieldValue {
    bool given = false;
    std::string text;
    bool flag = false;
};

// A body that does not hold the record. `syntax` tells a malformed text
// (trailing characters, too many array elements and an early end included)
// from well-formed JSON of the wrong shape.
class JsonBodyError : public std::runtime_error {
public:
    JsonBodyError(bool syntax, const std::string& detail) : std::runtime_error(detail), syntax_(syntax) {}
    bool syntax() const noexcept { return syntax_; }

private:
    bool syntax_;
};

// Reads the record named `record_name` (as in "struct ConvertPathReq") with
// `fields` from `body`. Throws JsonBodyError.
std::vector<JsonFieldValue> read_json_record(std::string_view body, std::string_view record_name,
                                             std::span<const JsonField> fields);

}  // namespace tevlo::server::api
