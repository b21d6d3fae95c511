// SPDX-License-Identifier: MIT
// The record filter of only.h.
#include "only.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "unpack_failures.h"

namespace qxf::unpack {

bool reserve_names(OnlyNames& only, std::size_t most)
{
    // The extra element keeps the request above zero bytes when most is 0, so a null result can
    // only mean failure. If just one array is had, it stays in only for free_names.
    only.names = static_cast<const char**>(std::calloc(most + 1, sizeof *only.names));
    only.took = static_cast<bool*>(std::calloc(most + 1, sizeof *only.took));
    return only.names && only.took;
}

bool lies_within(std::string_view path, std::string_view name)
{
    std::size_t p = 0, n = 0;
    for (;;) {
        std::string_view wanted = qxf::next_component(name, n);
        // A name without components, such as "/" or ".", ends here at once and so holds every
        // path.
        if (wanted.empty())
            return true;
        // A path that runs out first yields an empty component, which differs from wanted: "d"
        // does not lie within "d/x.pfb".
        if (qxf::next_component(path, p) != wanted)
            return false;
    }
}

bool takes(OnlyNames& only, const char* path)
{
    if (only.count == 0)
        return true;
    bool taken = false;
    // No early exit: with "d" and "d/x.pfb" both given, one record must mark both, or
    // report_not_found would list the second.
    for (std::size_t i = 0; i < only.count; ++i)
        if (lies_within(path, only.names[i]))
            taken = only.took[i] = true;
    return taken;
}

std::size_t report_not_found(const OnlyNames& only)
{
    std::size_t missing = 0;
    const char* message = exit_for(Failure::not_found).message;
    for (std::size_t i = 0; i < only.count; ++i) {
        if (only.took[i])
            continue;
        ++missing;
        // A name from the command line may be longer than any record's.
        std::string_view name = only.names[i];
        char room[cli::shown_name_capacity];
        // Either buffer has four characters per name byte and one more.
        char* shown = 4 * name.size() < sizeof room
                          ? room
                          : static_cast<char*>(std::malloc(4 * name.size() + 1));
        if (shown)
            cli::show_name(name, shown);
        // Without memory the name is printed as given.
        std::fprintf(stderr, message, shown ? shown : only.names[i]);
        if (shown != room)
            std::free(shown);
    }
    return missing;
}

void free_names(OnlyNames& only)
{
    std::free(only.names);
    std::free(only.took);
    // Nulled pointers make a second call harmless.
    only = {};
}

}  // namespace qxf::unpack
