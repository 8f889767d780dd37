#pragma once
// The one error type of the program: a message and an ordered chain of
// causes, outermost first. Fallible operations throw it; context is added on
// the way up with Error::wrap.
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tevlo {

class Error : public std::exception {
public:
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // A new error whose message is `context` and whose causes are the inner
    // error's message followed by the inner error's own causes.
    static Error wrap(std::string context, const Error& inner) {
        std::vector<std::string> causes;
        causes.reserve(inner.causes_.size() + 1);
        causes.push_back(inner.message_);
        causes.insert(causes.end(), inner.causes_.begin(), inner.causes_.end());
        return Error(std::move(context), std::move(causes));
    }
    static Error wrap(std::string context, const std::exception& inner) {
        if (auto* e = dynamic_cast<const Error*>(&inner)) return wrap(std::move(context), *e);
        return Error(std::move(context), {inner.what()});
    }

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// The error on one line: its message followed, for each cause, by ": " and
// the cause (what() alone for an exception that is no Error).
inline std::string one_line(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    if (!err) return e.what();
    std::string out = err->message();
    for (const auto& cause : err->causes()) out += ": " + cause;
    return out;
}

}  // namespace tevlo
