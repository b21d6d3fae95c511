// SPDX-License-Identifier: MIT
// qxfpack's I/O on one font, shared by a run on one font, a run on a list
// and qxfunpack --compare, so that each font is read, packed and written
// exactly as `qxfpack PATH` does it: the font is measured, read into one
// buffer in one go, and its record leaves in one gathered write.
#ifndef QXF_FONT_IO_H
#define QXF_FONT_IO_H

#include <sys/uio.h>

#include <cstddef>

#include "pack_failures.h"
#include "record.h"

namespace qxf::pack {

// Measures the font behind in, which stands at its start when this returns
// none. operand is the path in was opened by, or null for standard input: a
// directory opens, but as the operand it cannot be opened as a font, and on
// standard input it cannot be read.
Failure measure_font(int in, const char* operand, std::size_t& size);

// Opens path for reading and measures it, only when a regular file stands
// there: a FIFO is refused as unseekable, anything else that is no regular
// file (a folder, a device, a socket) as one that cannot be opened, and
// neither is opened for reading.
Failure open_font(const char* path, int& in, std::size_t& size);
// The same with a relative path taken from folder, as openat() takes it.
Failure open_font_in(int folder, const char* path, int& in, std::size_t& size);

// Reads size bytes of the font into font.
Failure read_font(int in, byte* font, std::size_t size);

// The font's first block header, read before the rest.
struct FontHead {
    byte bytes[pfb_header_size];
    std::size_t length = 0;  // the header's size, or the font's when that is less
};

// Reads the first block header of a font of size bytes, leaving in at the
// byte after it, and refuses the font, as packing it would, when that
// header is bad or its block runs past the end: before the rest is read
// or room is taken for it.
Failure read_font_head(int in, std::size_t size, FontHead& head);

// The rest of one font: the font of size bytes whose head has been read
// from in is read into font (whose pages are populated first where fresh),
// in is closed, the font is packed in place and name is checked as a
// record name. On none the record body is font[0, body_length). With
// compact, a font that packs is then made a compact record where that gains
// something; token is set for it.
struct Packed {
    Failure failure = Failure::none;
    std::size_t body_length = 0;
    CharstringToken token;  // a compact record's; length 0 for a plain one
};
Packed pack_opened_font(int in, const FontHead& head, byte* font, std::size_t size, bool fresh,
                        const char* name, bool compact = false);

// The header ("%!qxf <length> <name>\n", or a compact record's with its
// token) and the body: the parts of one record, for a name that passed
// check_record_name.
struct RecordParts {
    char header[header_capacity];
    iovec parts[2];
};
void record_parts(RecordParts& r, const char* name, const byte* body, std::size_t length,
                  const CharstringToken& token = {});

// Writes the record's parts to out; false when that fails.
bool write_record(int out, RecordParts& r);

}  // namespace qxf::pack

#endif
