// SPDX-License-Identifier: MIT
// qxfpack: one PFB font in, one qxf record out on standard output; or, with
// --files-from or --files0-from, every font of a list, their records in
// list order.
//
// The I/O is plain system calls: the font is measured, read into one buffer
// in one go and the record leaves in one gathered write, with no stdio
// buffers to allocate and fault in on the way.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "files_from.h"
#include "font_io.h"
#include "pack_failures.h"
#include "sysio.h"

namespace {

const char usage[] =
    "Usage: qxfpack FONT.pfb             write the font as one qxf record named FONT.pfb\n"
    "       qxfpack < FONT.pfb           the same from standard input, named (stdin).pfb\n"
    "       qxfpack --files-from LIST    one record per font path of LIST (- for standard\n"
    "                                    input), one path a line, the records in list order\n"
    "       qxfpack --files0-from LIST   the same with each path ended by NUL, as find\n"
    "                                    -print0 writes them\n"
    "       qxfpack --compact ...        any of the above, each font as a compact record\n"
    "                                    where that gains something: its charstrings\n"
    "                                    decrypted whatever reads them, such as RD\n"
    "       qxfpack --help               show this text\n"
    "       qxfpack --version            show the version\n"
    "The records go to standard output, never to a terminal; qxfunpack rebuilds the\n"
    "fonts from them. A name with a \"..\" component is refused, as qxfunpack\n"
    "refuses it.\n"
    "The manual: man qxfpack\n";

}  // namespace

int main(int argc, char** argv)
{
    using namespace qxf::pack;
    qxf::sysio::fill_closed_standard_descriptors();
    const auto& write_failure = exit_for(Failure::error_writing);
    qxf::cli::answer_help_or_version(argc, argv, "qxfpack", usage, write_failure.message,
                                     write_failure.status);
    // --compact first: the rest of the command line is as without it,
    // but for a second font, which is refused.
    const bool compact = argc >= 2 && std::strcmp(argv[1], "--compact") == 0;
    if (compact) {
        argv[1] = argv[0];
        ++argv;
        --argc;
        if (argc > 2 && std::strcmp(argv[1], "--files-from") != 0 &&
            std::strcmp(argv[1], "--files0-from") != 0)
            fail(Failure::font_usage);
    }
    const bool files_from = argc >= 2 && std::strcmp(argv[1], "--files-from") == 0;
    const bool files0_from = argc >= 2 && std::strcmp(argv[1], "--files0-from") == 0;
    if (files_from && argc != 3)
        fail(Failure::files_from_usage);
    if (files0_from && argc != 3)
        fail(Failure::files0_from_usage);
    // Decrypted binary is of no use on a screen, and may drive it.
    if (isatty(STDOUT_FILENO))
        fail(Failure::terminal_output);
    // find -print0 ends each path with NUL, so that a path may hold an LF
    // (and then fails as any such name does).
    if (files_from || files0_from)
        pack_files_from(argv[2], files_from ? '\n' : '\0', compact);

    const char* name = "(stdin).pfb";
    int in = STDIN_FILENO;
    std::size_t size = 0;
    Failure failure = Failure::none;
    if (argc == 2) {
        name = argv[1];
        failure = open_font(name, in, size);
    } else {
        failure = measure_font(in, nullptr, size);
    }
    if (failure != Failure::none)
        fail(failure, name);

    // A font refused for its first header is not read any further.
    FontHead head;
    if ((failure = read_font_head(in, size, head)) != Failure::none)
        fail(failure);
    // The whole font is held in one buffer.
    auto* font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
    if (!font)
        fail(Failure::out_of_memory);
    Packed packed = pack_opened_font(in, head, font, size, true, name, compact);
    if (packed.failure != Failure::none)
        fail(packed.failure);

    RecordParts record;
    record_parts(record, name, font, packed.body_length, packed.token);
    if (!write_record(STDOUT_FILENO, record))
        fail(Failure::error_writing);
    std::free(font);
    return 0;
}
