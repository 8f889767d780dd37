#pragma once
// One print, driven over the browser's DevTools pipe: the page is loaded
// with every other request refused, given its virtual time budget, printed,
// and the PDF streamed into a file. What the page may load is decided here:
// the page itself, once, and nothing else (no other file, no network; a
// navigation of the page is cancelled and the page stays).
#include <chrono>
#include <string>

#include "core/error.hpp"

namespace tevlo::convert {

// Virtual time the page gets after its load before it is printed.
inline constexpr int kPrintVirtualTimeBudgetMs = 12000;

// The print did not finish before its deadline.
class PrintTimedOut : public Error {
public:
    PrintTimedOut() : Error("the print did not finish in time") {}
};

// Talks to a browser started with --remote-debugging-pipe: `to_browser` is
// our end of its descriptor 3, `from_browser` our end of its descriptor 4.
// Loads `page_url`, prints it and writes the PDF to `pdf_fd`. Throws
// tevlo::Error saying what went wrong (PrintTimedOut at the deadline).
void run_print_session(int to_browser, int from_browser, const std::string& page_url, int pdf_fd,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace tevlo::convert
