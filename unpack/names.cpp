// The naming rules of names.h.
#include "names.h"

namespace driver {

const char* output_path(const char* name)
{
    while (*name == '/')
        ++name;
    return name;
}

bool path_is_safe(std::string_view path)
{
    // The bound is <= so that an empty last component ends the loop normally: "a/.." is checked as
    // "a" at 0, then ".." at 2, and refused.
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(begin, end - begin) == "..")
            return false;
        begin = end + 1;
    }
    return true;
}

}  // namespace driver
