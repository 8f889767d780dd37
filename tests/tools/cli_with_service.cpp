// Linked with the program's own main(): the program's command line with the
// cloud compile service (which cannot run here) at the address that the
// test gives in TEVLO_TEST_COMPILE_URL, for tests that signal a whole run.
// The program itself never reads that variable.
#include <cstdlib>

#include "convert/detail/cloud_endpoint.hpp"

namespace {

const bool endpoint_set = [] {
    if (const char* url = std::getenv("TEVLO_TEST_COMPILE_URL"))
        tevlo::convert::detail::set_cloud_endpoint_for_testing(tevlo::convert::detail::CloudEndpoint{url, 180});
    return true;
}();

}  // namespace
