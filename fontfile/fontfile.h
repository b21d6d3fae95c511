// SPDX-License-Identifier: MIT
// A font file read and packed as `qxfpack PATH` does it, for both programs:
// qxfpack on one font and on a list, and qxfunpack --compare, which packs
// the file at a record's path to compare it with the record. The font is
// measured, read into one buffer in one go, and packed in place. Each way
// it can fail is a Reason, which each program maps to its own table.
#ifndef QXF_FONTFILE_H
#define QXF_FONTFILE_H

#include <cstddef>
#include <string_view>

#include "pack.h"
#include "qxfcore.h"

namespace qxf::fontfile {

enum class Reason {
    none,
    cannot_open,       // nothing at the path, or what stands there is no regular file
    not_seekable,      // a pipe or a FIFO, which cannot be measured
    cannot_seek_back,  // measured, but not back at its start
    unexpected_eof,    // ended before its size, or a folder on standard input
    out_of_memory,     // no room for the whole font
    // the transform's (PackResult)
    bad_block_header,
    eof_within_block,
    no_eexec_switch,
    no_closefile,
    no_definefont,
    eexec_too_short,
    bad_charstring_lead,
    // the record name's (NameCheck)
    name_too_long,
    newline_in_name,
    unsafe_name,
};

// The reason as a line about that font names it ("PROGRAM: PATH: REASON"),
// the words that qxfpack's own message for it gives.
std::string_view reason_text(Reason reason);

Reason reason_of(PackResult result);
Reason reason_of(NameCheck check);

// Measures the font behind in, which stands at its start when this returns
// none. operand is the path in was opened by, or null for standard input: a
// directory opens, but as the operand it cannot be opened as a font, and on
// standard input it cannot be read.
Reason measure_font(int in, const char* operand, std::size_t& size);

// Opens path for reading and measures it, only when a regular file stands
// there: a FIFO is refused as unseekable, anything else that is no regular
// file (a folder, a device, a socket) as one that cannot be opened, and
// neither is opened for reading.
Reason open_font(const char* path, int& in, std::size_t& size);
// The same with a relative path taken from folder, as openat() takes it.
Reason open_font_in(int folder, const char* path, int& in, std::size_t& size);

// The font's first block header, read before the rest.
struct FontHead {
    byte bytes[pfb_header_size];
    std::size_t length = 0;  // the header's size, or the font's when that is less
};

// Reads the first block header of a font of size bytes, leaving in at the
// byte after it, and refuses the font, as packing it would, when that
// header is bad or its block runs past the end: before the rest is read
// or room is taken for it.
Reason read_font_head(int in, std::size_t size, FontHead& head);

// The rest of one font: the font of size bytes whose head has been read
// from in is read into font (whose pages are populated first where fresh),
// in is closed, the font is packed in place and name is checked as a
// record name. On none the record body is font[0, body_length). With
// compact, a font that packs is then made a compact record where that gains
// something; token is set for it.
struct Packed {
    Reason reason = Reason::none;
    std::size_t body_length = 0;
    CharstringToken token;  // a compact record's; length 0 for a plain one
};
Packed pack_opened_font(int in, const FontHead& head, byte* font, std::size_t size, bool fresh,
                        const char* name, bool compact = false);

}  // namespace qxf::fontfile

#endif
