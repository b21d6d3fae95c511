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
#include "fontfile.h"
#include "record_out.h"
#include "pack_failures.h"
#include "sysio.h"

namespace {

using namespace qxf::pack;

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
    "Options may stand anywhere before a -- that ends them; a value is the next\n"
    "argument or follows an = (--files-from=LIST). An option that is not one of\n"
    "these is refused. Given any option or --, a list option allows no FONT, and\n"
    "otherwise at most one FONT is taken, - for standard input.\n"
    "The records go to standard output, never to a terminal; qxfunpack rebuilds the\n"
    "fonts from them. A name with a \"..\" component is refused, as qxfunpack\n"
    "refuses it.\n"
    "The manual: man qxfpack\n";

// What the command line asks for.
struct PackOptions {
    bool compact = false;
    const char* list = nullptr;  // --files-from or --files0-from: the list, "-" for standard input
    char separator = '\n';       // what ends each entry of the list
    Failure list_usage = Failure::none;  // the usage line of the list option given
    const char* font = nullptr;          // null: standard input
};

// Takes the command line. Without an option or "--", one operand is the
// font and any other count means standard input, as ever; with one, at
// most one FONT, and none beside a list. Usage errors end the run here.
PackOptions take_operands(int argc, char** argv)
{
    PackOptions o;
    if (!qxf::cli::uses_options(argc, argv)) {
        if (argc == 2)
            o.font = argv[1];
        return o;
    }
    const auto& write_failure = exit_for(Failure::error_writing);
    qxf::cli::ArgScan scan{argc, argv};
    qxf::cli::Arg arg;
    int operands = 0;
    while (qxf::cli::next_arg(scan, arg)) {
        if (arg.operand) {
            if (operands++ == 0)
                o.font = arg.operand;
            continue;
        }
        const bool lines = arg.name == "--files-from";
        if (lines || arg.name == "--files0-from") {
            Failure this_usage = lines ? Failure::files_from_usage : Failure::files0_from_usage;
            // A second list: the first one's usage.
            if (o.list_usage != Failure::none)
                fail(o.list_usage);
            o.list_usage = this_usage;
            o.list = qxf::cli::option_value(scan, arg);
            if (!o.list)
                fail(this_usage);
            o.separator = lines ? '\n' : '\0';
            continue;
        }
        if (!arg.inline_value) {
            if (arg.name == "--compact") {
                o.compact = true;
                continue;
            }
            if (arg.name == "--help")
                qxf::cli::answer_help(usage, write_failure.message, write_failure.status);
            if (arg.name == "--version")
                qxf::cli::answer_version("qxfpack", write_failure.message, write_failure.status);
        }
        say(STDERR_FILENO, Failure::unknown_option, arg.option);
        fail(Failure::usage);
    }
    if (o.list_usage != Failure::none && operands > 0)
        fail(o.list_usage);
    if (operands > 1)
        fail(Failure::usage);
    if (o.font && std::strcmp(o.font, "-") == 0)
        o.font = nullptr;
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    qxf::sysio::fill_closed_standard_descriptors();
    const PackOptions o = take_operands(argc, argv);
    // Decrypted binary is of no use on a screen, and may drive it.
    if (isatty(STDOUT_FILENO))
        fail(Failure::terminal_output);
    // find -print0 ends each path with NUL, so that a path may hold an LF
    // (and then fails as any such name does).
    if (o.list)
        pack_files_from(o.list, o.separator, o.compact);

    const char* name = o.font ? o.font : "(stdin).pfb";
    int in = STDIN_FILENO;
    std::size_t size = 0;
    Failure failure = Failure::none;
    if (o.font)
        failure = failure_of(qxf::fontfile::open_font(name, in, size));
    else
        failure = failure_of(qxf::fontfile::measure_font(in, nullptr, size));
    if (failure != Failure::none)
        fail(failure, name);

    // A font refused for its first header is not read any further.
    qxf::fontfile::FontHead head;
    if ((failure = failure_of(qxf::fontfile::read_font_head(in, size, head))) != Failure::none)
        fail(failure);
    // The whole font is held in one buffer.
    auto* font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
    if (!font)
        fail(Failure::out_of_memory);
    qxf::fontfile::Packed packed =
        qxf::fontfile::pack_opened_font(in, head, font, size, true, name, o.compact);
    if (packed.reason != qxf::fontfile::Reason::none)
        fail(failure_of(packed.reason));

    RecordParts record;
    record_parts(record, name, font, packed.body_length, packed.token);
    if (!write_record(STDOUT_FILENO, record))
        fail(Failure::error_writing);
    std::free(font);
    return 0;
}
