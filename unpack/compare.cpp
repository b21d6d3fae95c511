// SPDX-License-Identifier: MIT
// The comparison of compare.h, through the packer's own reading and
// transform, so that "the same" means what a fresh pack of the file gives.
#include "compare.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "font_io.h"
#include "sysio.h"
#include "unpack_failures.h"

namespace qxf::unpack {

pack::Failure compare_with_file(const char* path, const qxf::byte* body, std::size_t length,
                                bool& differs)
{
    // Set before anything can fail, so a caller that gets a failure back also finds differs false
    // and must look at the returned failure first.
    differs = false;
    int in = -1;
    std::size_t size = 0;
    pack::Failure failure = pack::open_font(path, in, size);
    qxf::byte* font = nullptr;
    if (failure == pack::Failure::none) {
        // An empty file still asks for one byte, since malloc(0) may return null and would then
        // pass for out_of_memory.
        font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
        failure = font ? pack::Failure::none : pack::Failure::out_of_memory;
    }
    pack::FontHead head;
    if (failure == pack::Failure::none)
        failure = pack::read_font_head(in, size, head);
    if (failure == pack::Failure::none) {
        // The descriptor is given up with this call: clearing in keeps the close below for the
        // paths that fail before it.
        pack::Packed packed = pack::pack_opened_font(in, head, font, size, true, path);
        in = -1;
        failure = packed.failure;
        // Lengths are compared first, so memcmp runs only when the body packed into font is
        // exactly length bytes long.
        differs = failure == pack::Failure::none &&
                  (packed.body_length != length || std::memcmp(font, body, length) != 0);
    }
    if (in >= 0)
        close(in);
    std::free(font);
    return failure;
}

void report_difference(const char* path, pack::Failure packed)
{
    char shown[cli::shown_name_capacity];
    cli::show_name(path, shown);
    // A pack that succeeded means the bodies differ, so this is called only after a difference or
    // a failure.
    if (packed == pack::Failure::none) {
        std::fprintf(stderr, exit_for(Failure::contents_differ).message,
                     shown);
        return;
    }
    std::string_view reason = pack::failure_reason(packed);
    std::fprintf(stderr, exit_for(Failure::font_not_packed).message, shown,
                 int(reason.size()), reason.data());
}

}  // namespace qxf::unpack
