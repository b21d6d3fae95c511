// SPDX-License-Identifier: MIT
// qxfunpack's failures: every way a run can end, its message and its exit
// status, and the library's results mapped to them.
#ifndef QXF_UNPACK_FAILURES_H
#define QXF_UNPACK_FAILURES_H

#include <string_view>

#include "cli.h"
#include "qxfcore.h"
#include "unpack.h"

namespace qxf::unpack {

enum class Failure {
    none,
    not_qxf,
    incomplete_len,
    incomplete_name,
    name_too_long,
    out_of_memory,
    error_reading,
    truncated_body,
    cannot_rewrite,
    incomplete_plain,
    error_writing,
    bad_charstring_lead,
    cannot_open,        // message takes the operand
    plain_too_short,
    unsafe_name,        // a ".." component
    usage,              // operands or options that do not fit together
    error_writing_stdout,
    terminal_input,     // the records would be read from a terminal
    cannot_chdir,       // message takes the --directory operand
    not_found,          // message takes an --only name, shown escaped
    terminal_output,    // --to-stdout onto a terminal
    fonts_differ,       // message takes "N of M"
    contents_differ,    // a --compare line, which takes the path; the run goes on
    font_not_packed,    // the same, with the packer's reason after the path
    unknown_option,     // message takes the option; the usage line follows
    record_failed,      // a record's failure naming its path: "PATH: REASON"
    records_failed,     // --keep-going's end; message takes "N of M"
};

using F = Failure;
inline constexpr cli::FailureRow<Failure> failures[] = {
    {F::none, "", 0},
    {F::not_qxf, "qxfunpack: stdin is not a .qxf\n", 2},
    {F::incomplete_len, "qxfunpack: incomplete len\n", 3},
    {F::incomplete_name, "qxfunpack: incomplete filename\n", 4},
    {F::name_too_long, "qxfunpack: filename too long\n", 5},
    {F::out_of_memory, "qxfunpack: out of memory\n", 6},
    {F::error_reading, "error reading\n", 7},
    {F::truncated_body, "qxfunpack: EOF inside .qxf content\n", 8},
    {F::cannot_rewrite, "qxfunpack: cannot rewrite outfile\n", 9},
    {F::incomplete_plain, "qxfunpack: incomplete plain part\n", 10},
    {F::error_writing, "qxfunpack: error writing outfile\n", 11},
    {F::bad_charstring_lead, "qxfunpack: bad charstring lead\n", 12},
    {F::cannot_open, "qxfunpack: cannot fopen(): %s\n", 13},
    {F::plain_too_short, "qxfunpack: plain part too short\n", 14},
    {F::unsafe_name, "qxfunpack: unsafe filename\n", 15},
    {F::usage, "qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n", 16},
    {F::error_writing_stdout, "qxfunpack: error writing standard output\n", 17},
    {F::terminal_input, "qxfunpack: records cannot be read from a terminal\n", 18},
    {F::cannot_chdir, "qxfunpack: cannot chdir(): %s\n", 19},
    {F::not_found, "qxfunpack: %s: not found in stream\n", 20},
    {F::terminal_output, "qxfunpack: a font cannot be written to a terminal\n", 21},
    {F::fonts_differ, "qxfunpack: %s fonts differ\n", 22},
    {F::contents_differ, "qxfunpack: %s: contents differ\n", 22},
    {F::font_not_packed, "qxfunpack: %s: %.*s\n", 22},
    {F::unknown_option, "qxfunpack: unknown option: %s\n", 16},
    // The run's status is the failure's own, or 22 once --keep-going goes on.
    {F::record_failed, "qxfunpack: %s: %.*s\n", 22},
    {F::records_failed, "qxfunpack: %s records failed\n", 22},
};
static_assert(cli::rows_in_order(failures, Failure::records_failed));

inline const cli::FailureRow<Failure>& exit_for(Failure failure)
{
    return failures[static_cast<int>(failure)];
}

// The failure of a rebuild, and of a header that does not read.
Failure failure_of(UnpackStatus status);
Failure failure_of(HeaderStep step);

// A failure of one record's own, which --keep-going passes by: its name,
// its body or its file. The failures of the stream (its headers, a body
// cut short, a read error) and of the run (memory, standard output) end
// it.
bool fails_alone(Failure failure);

// A record's failure that a line naming the record can show: its own, or
// a body that the stream cut short.
bool names_its_record(Failure failure);

// The failure as a line about a record names it ("qxfunpack: PATH:
// REASON"): its message without the program's name and its LF.
std::string_view failure_reason(Failure failure);

// Prints the failure's message and ends the run at once.
[[noreturn]] void fail(Failure failure, const char* operand = "");

}  // namespace qxf::unpack

#endif
