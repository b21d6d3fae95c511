// qxfpack's in-memory transform: a whole PFB font in one buffer becomes the
// body of a qxf record at the start of the same buffer. main does the I/O.
#ifndef QXF_PACK_H
#define QXF_PACK_H

#include <cstddef>
#include <string_view>

#include "qxfcore.h"

namespace qxf {

// Every way a run of qxfpack can end; pack_failures maps each to its message
// and exit status.
enum class PackStatus {
    ok,
    bad_block_header,
    eof_within_block,
    out_of_memory,
    error_reading,
    unexpected_eof,
    bad_charstring_lead,
    cannot_open,        // message takes the operand
    error_writing,
    no_eexec_switch,    // an ASCII block without "currentfile eexec"
    not_seekable,
    no_closefile,       // a binary block without "mark currentfile closefile"
    cannot_seek_back,
    no_definefont,      // ... without "dup/FontName get exch definefont pop"
    eexec_too_short,
    name_too_long,      // the record name would not be read back
    newline_in_name,
    files_from_usage,   // --files-from without exactly one list
    fonts_not_packed,   // message takes "N of M"
    unsafe_name,        // a ".." component, which every reader refuses
    terminal_output,    // standard output is a terminal
    list_entry_too_long,  // an entry of a list of PATH_MAX bytes or more
    files0_from_usage,  // --files0-from without exactly one list
};

inline constexpr Failure pack_failures[] = {
    {"", 0},
    {"qxfpack: bad block header -- maybe not a .pfb\n", 2},
    {"qxfpack: EOF within block\n", 2},
    {"qxfpack: out of memory\n", 6},
    {"error reading\n", 7},
    {"qxfpack: unexpected EOF\n", 8},
    {"qxfpack: bad charstring lead\n", 12},
    {"qxfpack: cannot fopen(): %s\n", 13},
    {"error writing\n", 14},
    {"qxfpack: `currentfile eexec' expected\n", 15},
    {"qxfpack: fseek 1 failed -- input must be seekable\n", 16},
    {"qxfpack: `dup/FontName' expected\n", 16},
    {"qxfpack: fseek 2 failed\n", 17},
    {"qxfpack: `dup/FontName' expected\n", 17},
    {"qxfpack: eexeced data too short\n", 18},
    {"qxfpack: filename too long\n", 19},
    {"qxfpack: newline in filename\n", 20},
    {"qxfpack: usage: qxfpack --files-from LIST\n", 21},
    {"qxfpack: %s fonts not packed\n", 22},
    {"qxfpack: unsafe filename\n", 23},
    {"qxfpack: a record cannot be written to a terminal\n", 24},
    {"qxfpack: list entry too long\n", 25},
    {"qxfpack: usage: qxfpack --files0-from LIST\n", 21},
};

inline const Failure& pack_failure(PackStatus status)
{
    return pack_failures[static_cast<int>(status)];
}

// A font's failure as a line about that font names it ("PROGRAM: PATH:
// REASON"): its message without the program's name, its operand and its LF.
std::string_view failure_reason(PackStatus status);

// Reduces one ASCII block data[0, length) and appends the result at
// out[written]; out may overlap data but must not lie after it.
PackStatus reduce_plain_block(byte* data, std::size_t length, byte* out, std::size_t& written);
// The same for one binary block (the eexec portion).
PackStatus reduce_eexec_block(byte* data, std::size_t length, byte* out, std::size_t& written);

// Whether a reader takes name back from a record header: fewer than
// name_capacity bytes, no LF, and, as the unpacker reads it back, no ".."
// component. Checked after the font, so that a font that fails anyway keeps
// its own status.
PackStatus check_record_name(const char* name);

// Checks the block header at head, remainder bytes before the font's end (of
// which head need hold only the first pfb_header_size): ok for an end block
// or a block whose data lies within the font, else the walk's failure. A
// font can thus be refused for its first header before the rest is read.
PackStatus check_block_header(const byte* head, std::size_t remainder);

// Walks the PFB blocks of font[0, size) up to the end block and leaves the
// record body in font[0, body_length).
PackStatus pack_font(byte* font, std::size_t size, std::size_t& body_length);

}  // namespace qxf

#endif
