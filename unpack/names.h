// Where qxfunpack writes a record's name. A name is data from elsewhere:
// like tar, the unpacker writes below its working directory only, so
// leading slashes are dropped and a ".." component is refused.
#ifndef QXF_NAMES_H
#define QXF_NAMES_H

#include <string_view>

namespace driver {

// The path a record's name is written at: the name without its leading "/".
const char* output_path(const char* name);

// False when path has a ".." component.
bool path_is_safe(std::string_view path);

}  // namespace driver

#endif
