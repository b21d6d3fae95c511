// SPDX-License-Identifier: MIT
// The comparison of compare.h, through the packer's own reading and
// transform (fontfile.h), so that "the same" means what a fresh pack of the
// file gives.
#include "compare.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "sysio.h"
#include "unpack_failures.h"

namespace qxf::unpack {

// Carries one reason through opening, allocating, reading the head and packing, so the first
// failure skips the later steps and reaches the shared cleanup. The packed result is then compared
// with the record's body, and report_difference picks its message by that same reason.
fontfile::Reason compare_with_file(const char* path, const qxf::byte* body, std::size_t length,
                                   bool& differs)
{
    using fontfile::Reason;
    differs = false;
    int in = -1;
    std::size_t size = 0;
    Reason reason = fontfile::open_font(path, in, size);
    qxf::byte* font = nullptr;
    if (reason == Reason::none) {
        // An empty file still asks for one byte, so that null can only mean memory ran out.
        font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
        reason = font ? Reason::none : Reason::out_of_memory;
    }
    fontfile::FontHead head;
    if (reason == Reason::none)
        reason = fontfile::read_font_head(in, size, head);
    if (reason == Reason::none) {
        fontfile::Packed packed = fontfile::pack_opened_font(in, head, font, size, true, path);
        in = -1;
        reason = packed.reason;
        // Lengths are compared first, which keeps memcmp within both buffers.
        differs = reason == Reason::none &&
                  (packed.body_length != length || std::memcmp(font, body, length) != 0);
    }
    if (in >= 0)
        close(in);
    std::free(font);
    return reason;
}

void report_difference(const char* path, fontfile::Reason not_packed)
{
    char shown[cli::shown_name_capacity];
    cli::show_name(path, shown);
    if (not_packed == fontfile::Reason::none) {
        std::fprintf(stderr, exit_for(Failure::contents_differ).message, shown);
        return;
    }
    std::string_view reason = fontfile::reason_text(not_packed);
    // A string_view need not end in a null byte, so its length is passed too.
    std::fprintf(stderr, exit_for(Failure::font_not_packed).message, shown, int(reason.size()),
                 reason.data());
}

}  // namespace qxf::unpack
