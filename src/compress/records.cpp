/*
 * Sorts lowercased part names into media and slides by plain prefix and suffix tests, and cuts the
 * file name from a path.
 */
#include "compress/records.hpp"

namespace tevlo::compress {

bool is_media_path(std::string_view lower_name) {
    return lower_name.size() > 10 && lower_name.starts_with("ppt/media/");
}

bool is_slide_path(std::string_view lower_name) {
    return lower_name.starts_with("ppt/slides/slide") && lower_name.ends_with(".xml") &&
           lower_name.find("_rels") == std::string_view::npos;
}

std::string_view file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    // The result is a view into the caller's text and must not outlive it.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tevlo::compress
