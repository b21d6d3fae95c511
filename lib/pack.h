// SPDX-License-Identifier: MIT
// The packer's in-memory transform: a whole PFB font in one buffer becomes
// the body of a qxf record at the start of the same buffer. qxfpack does the
// I/O.
#ifndef QXF_PACK_H
#define QXF_PACK_H

#include <cstddef>

#include "qxfcore.h"

namespace qxf {

// What the transform can find wrong with a font; the programs decide what
// each means to the user.
enum class PackResult {
    ok,
    bad_block_header,
    eof_within_block,
    no_eexec_switch,    // an ASCII block without "currentfile eexec"
    no_closefile,       // a binary block without "mark currentfile closefile"
    no_definefont,      // ... without "dup/FontName get exch definefont pop"
    eexec_too_short,
    bad_charstring_lead,
};

// Reduces one ASCII block data[0, length) and appends the result at
// out[written]; out may overlap data but must not lie after it.
PackResult reduce_plain_block(byte* data, std::size_t length, byte* out, std::size_t& written);
// The same for one binary block (the eexec portion).
PackResult reduce_eexec_block(byte* data, std::size_t length, byte* out, std::size_t& written);

// Checks the block header at head, remainder bytes before the font's end (of
// which head need hold only the first pfb_header_size): ok for an end block
// or a block whose data lies within the font, else the walk's failure. A
// font can thus be refused for its first header before the rest is read.
PackResult check_block_header(const byte* head, std::size_t remainder);

// Walks the PFB blocks of font[0, size) up to the end block and leaves the
// record body in font[0, body_length).
PackResult pack_font(byte* font, std::size_t size, std::size_t& body_length);

// Makes the body of a plain record, body[0, length), compact when that
// gains something: finds the token in the eexec part (after the first
// eexec marker) and, when it is not the format's own "-|", decrypts in place
// every charstring it leads there. Returns true and sets token when at
// least one was decrypted; otherwise, with no token, the format's own, a
// walk that fails or one that finds nothing, leaves the body as it was and
// returns false: the plain record is written.
bool compact_body(byte* body, std::size_t length, CharstringToken& token);

}  // namespace qxf

#endif
