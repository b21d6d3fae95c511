// qxfpack's I/O on one font, shared by a run on one font and a run on a
// list, so that each font of a list is read and written exactly as
// `qxfpack PATH` reads and writes it: the font is measured, read into one
// buffer in one go, and its record leaves in one gathered write.
#ifndef QXF_FONT_IO_H
#define QXF_FONT_IO_H

#include <sys/uio.h>

#include <cstddef>

#include "pack.h"

namespace qxf {

// Measures the font behind in, which stands at its start when this returns
// ok. operand is the path in was opened by, or null for standard input: a
// directory opens, but as the operand it cannot be opened as a font, and on
// standard input it cannot be read.
PackStatus measure_font(int in, const char* operand, std::size_t& size);

// Opens path for reading and measures it; a FIFO or a device opens without
// waiting, and in is blocking once it is open.
PackStatus open_font(const char* path, int& in, std::size_t& size);
// The same with a relative path taken from folder, as openat() takes it.
PackStatus open_font_in(int folder, const char* path, int& in, std::size_t& size);

// Reads size bytes of the font into font, whose pages the caller has
// populated if they are fresh.
PackStatus read_font(int in, byte* font, std::size_t size);

// The font's first block header, read before the rest.
struct FontHead {
    byte bytes[pfb_header_size];
    std::size_t length = 0;  // the header's size, or the font's when that is less
};

// Reads the first block header of a font of size bytes, leaving in at the
// byte after it, and refuses the font, as packing it would, when that
// header is bad or its block runs past the end: before the rest is read
// or room is taken for it.
PackStatus read_font_head(int in, std::size_t size, FontHead& head);

// "%!qxf <length> <name>\n", then the body: the four parts of one record.
// head is the room for the header's start.
struct RecordParts {
    char head[32];
    char line_end = '\n';
    iovec parts[4];
};
void record_parts(RecordParts& r, const char* name, const byte* body, std::size_t length);

}  // namespace qxf

#endif
