// qxfunpack's in-memory transform: one record body becomes the four blocks
// of a PFB file, ready to be written. main does the I/O.
#ifndef QXF_UNPACK_H
#define QXF_UNPACK_H

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "qxfcore.h"

namespace qxf {

// Every way a run of qxfunpack can end; unpack_failures maps each to its
// message and exit status.
enum class UnpackStatus {
    ok,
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
};

inline constexpr Failure unpack_failures[] = {
    {"", 0},
    {"qxfunpack: stdin is not a .qxf\n", 2},
    {"qxfunpack: incomplete len\n", 3},
    {"qxfunpack: incomplete filename\n", 4},
    {"qxfunpack: filename too long\n", 5},
    {"qxfunpack: out of memory\n", 6},
    {"error reading\n", 7},
    {"qxfunpack: EOF inside .qxf content\n", 8},
    {"qxfunpack: cannot rewrite outfile\n", 9},
    {"qxfunpack: incomplete plain part\n", 10},
    {"qxfunpack: error writing outfile\n", 11},
    {"qxfunpack: bad charstring lead\n", 12},
    {"qxfunpack: cannot fopen(): %s\n", 13},
    {"qxfunpack: plain part too short\n", 14},
    {"qxfunpack: unsafe filename\n", 15},
    {"qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n", 16},
    {"qxfunpack: error writing standard output\n", 17},
    {"qxfunpack: records cannot be read from a terminal\n", 18},
    {"qxfunpack: cannot chdir(): %s\n", 19},
    {"qxfunpack: %s: not found in stream\n", 20},
    {"qxfunpack: a font cannot be written to a terminal\n", 21},
    {"qxfunpack: %s fonts differ\n", 22},
    {"qxfunpack: %s: contents differ\n", 22},
    {"qxfunpack: %s: %.*s\n", 22},
};
static_assert(std::size(unpack_failures) == std::size_t(UnpackStatus::font_not_packed) + 1);

inline const Failure& unpack_failure(UnpackStatus status)
{
    return unpack_failures[static_cast<int>(status)];
}

// Maps a header reader failure to the unpacker's status.
UnpackStatus header_status(HeaderStep step);

inline constexpr std::size_t min_plain_length = 32;

// A rebuilt PFB file as a sequence of byte ranges; the ranges point into the
// body buffer, into this struct and into static data, so it must not outlive
// the buffer or be copied.
struct RebuiltPfb {
    byte block1_header[pfb_header_size];
    byte plain_end[2];  // the last plain byte and LF, overwritten in the buffer
    byte block2_header[pfb_header_size];
    std::span<const byte> plain;  // all but the last plain byte
    std::span<const byte> eexec;  // lead bytes, eexec part, closing lines
    std::span<const byte> trailer;  // trailer block and end block
};

inline constexpr std::size_t rebuilt_parts = 7;

// The ranges to write, in file order.
void rebuilt_pfb_parts(const RebuiltPfb& pfb, std::span<const byte> parts[rebuilt_parts]);

// Rebuilds the body buffer[0, length) in place. buffer must have body_spare
// writable bytes after the body. Every check is made before anything that
// needs writing is produced, so a failing body leaves nothing to write.
UnpackStatus rebuild_pfb(byte* buffer, std::size_t length, RebuiltPfb& out);

// The same rebuild in two steps, so that the eexec chains of several
// records can run side by side: rebuild_begin makes every check and all but
// the eexec encryption, and sets eexec to the run that type1_encrypt_runs
// must encrypt before the parts are written. rebuild_pfb does it all in one
// pass, which is fastest for a record rebuilt alone.
UnpackStatus rebuild_begin(byte* buffer, std::size_t length, RebuiltPfb& out, CipherRun& eexec);

// Every check of rebuild_pfb, with its result, but nothing produced: the
// ciphers, which cannot fail, are what a rebuild spends its time on. Only
// the spare bytes after the body are written.
UnpackStatus check_pfb(byte* buffer, std::size_t length);

}  // namespace qxf

#endif
