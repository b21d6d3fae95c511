// SPDX-License-Identifier: MIT
// qxfpack's failures: every way a run can end, its message and its exit
// status, the font file's reasons mapped to them, and the one exit.
#ifndef QXF_PACK_FAILURES_H
#define QXF_PACK_FAILURES_H

#include <unistd.h>

#include <string_view>

#include "cli.h"
#include "fontfile.h"

namespace qxf::pack {

enum class Failure {
    none,
    bad_block_header,
    eof_within_block,
    out_of_memory,
    error_reading,
    unexpected_eof,
    bad_charstring_lead,
    cannot_open,  // message takes the operand
    error_writing,
    no_eexec_switch,  // an ASCII block without "currentfile eexec"
    not_seekable,
    no_closefile,  // a binary block without "mark currentfile closefile"
    cannot_seek_back,
    no_definefont,  // ... without "dup/FontName get exch definefont pop"
    eexec_too_short,
    name_too_long,  // the record name would not be read back
    newline_in_name,
    files_from_usage,     // --files-from without exactly one list
    fonts_not_packed,     // message takes "N of M"
    unsafe_name,          // a ".." component, which every reader refuses
    terminal_output,      // standard output is a terminal
    list_entry_too_long,  // an entry of a list of PATH_MAX bytes or more
    files0_from_usage,    // --files0-from without exactly one list
    usage,                // more than one font, or an option's value missing
    unknown_option,       // message takes the option; the usage line follows
};

using F = Failure;
inline constexpr cli::FailureRow<Failure> failures[] = {
    {F::none, "", 0},
    {F::bad_block_header, "qxfpack: bad block header -- maybe not a .pfb\n", 2},
    {F::eof_within_block, "qxfpack: EOF within block\n", 2},
    {F::out_of_memory, "qxfpack: out of memory\n", 6},
    {F::error_reading, "error reading\n", 7},
    {F::unexpected_eof, "qxfpack: unexpected EOF\n", 8},
    {F::bad_charstring_lead, "qxfpack: bad charstring lead\n", 12},
    {F::cannot_open, "qxfpack: cannot fopen(): %s\n", 13},
    {F::error_writing, "error writing\n", 14},
    {F::no_eexec_switch, "qxfpack: `currentfile eexec' expected\n", 15},
    {F::not_seekable, "qxfpack: fseek 1 failed -- input must be seekable\n", 16},
    {F::no_closefile, "qxfpack: `dup/FontName' expected\n", 16},
    {F::cannot_seek_back, "qxfpack: fseek 2 failed\n", 17},
    {F::no_definefont, "qxfpack: `dup/FontName' expected\n", 17},
    {F::eexec_too_short, "qxfpack: eexeced data too short\n", 18},
    {F::name_too_long, "qxfpack: filename too long\n", 19},
    {F::newline_in_name, "qxfpack: newline in filename\n", 20},
    {F::files_from_usage, "qxfpack: usage: qxfpack --files-from LIST\n", 21},
    {F::fonts_not_packed, "qxfpack: %s fonts not packed\n", 22},
    {F::unsafe_name, "qxfpack: unsafe filename\n", 23},
    {F::terminal_output, "qxfpack: a record cannot be written to a terminal\n", 24},
    {F::list_entry_too_long, "qxfpack: list entry too long\n", 25},
    {F::files0_from_usage, "qxfpack: usage: qxfpack --files0-from LIST\n", 21},
    {F::usage, "qxfpack: usage: qxfpack [--compact] [FONT]\n", 21},
    {F::unknown_option, "qxfpack: unknown option: %s\n", 21},
};
static_assert(cli::rows_in_order(failures, Failure::unknown_option));

inline const cli::FailureRow<Failure>& exit_for(Failure failure)
{
    return failures[static_cast<int>(failure)];
}

// The failure of a font file that does not pack: its reason in this table.
Failure failure_of(fontfile::Reason reason);

// A font's failure as a line about that font names it ("PROGRAM: PATH:
// REASON"): its message without the program's name, its operand and its LF.
std::string_view failure_reason(Failure failure);

// Writes the failure's message, with operand for its "%s" shown as a name
// is shown, to err.
void say(int err, Failure failure, const char* operand = "");

// How a failure ends the process: through the exit handlers where only the
// calling thread runs, at once where other threads may be inside stdio or
// at work.
enum class Ending { exit, at_once };

// Prints the failure's message on err and ends the process with its status.
[[noreturn]] void fail(Failure failure, const char* operand = "", Ending ending = Ending::exit,
                       int err = STDERR_FILENO);

}  // namespace qxf::pack

#endif
