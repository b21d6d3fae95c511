// What the command lines of qxfpack and qxfunpack share: the answers to
// --help and --version, and how a name is shown on a terminal.
#ifndef QXF_CLI_H
#define QXF_CLI_H

#include <cstddef>
#include <string_view>

#include "qxfcore.h"

namespace qxf {

// With --help or --version as the only operand, prints usage, or the
// program's name and version, on standard output and ends the run with 0;
// where that write fails, with write_failure's message and status. Anywhere
// else they are paths ("./--help" names a file) and this returns.
void answer_help_or_version(int argc, char** argv, const char* program, const char* usage,
                            const Failure& write_failure);

// Room for a name with every byte escaped, and its NUL.
inline constexpr std::size_t shown_name_capacity = (name_capacity - 1) * 4 + 1;

// The name as a terminal is shown it: every control byte (below 32, and
// 127, and NUL) as a backslash and three octal digits, in out, which has
// room for 4 * name.size() + 1 bytes; returns the length, before the NUL
// that ends it.
std::size_t show_name(std::string_view name, char* out);

// The same for a record's name, which is shorter than name_capacity.
inline void show_name(const char* name, char (&out)[shown_name_capacity])
{
    std::string_view n(name);
    show_name(n.substr(0, name_capacity - 1), out);
}

}  // namespace qxf

#endif
