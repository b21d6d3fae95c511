// SPDX-License-Identifier: MIT
// qxfunpack's in-memory transform: one record body becomes the four blocks
// of a PFB file, ready to be written. The program does the I/O.
#ifndef QXF_UNPACK_H
#define QXF_UNPACK_H

#include <cstddef>
#include <span>
#include <string_view>

#include "qxfcore.h"

namespace qxf {

// What a rebuild gives: the font, or why the body cannot be one.
enum class UnpackStatus {
    ok,
    incomplete_plain,     // no "\ne\n" ends the plain part
    bad_charstring_lead,
    plain_too_short,
    block_too_long,       // a part no PFB block can hold
};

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
// the encryption, and sets eexec to the run that type1_encrypt_runs must
// encrypt before the parts are written; the run carries the body's
// charstrings, marked in place, and encrypts them on its way. rebuild_pfb
// does it all in one pass on one chain, which is fastest for a record
// rebuilt alone.
UnpackStatus rebuild_begin(byte* buffer, std::size_t length, RebuiltPfb& out, CipherRun& eexec);

// rebuild_begin for a compact record's body, whose charstrings token leads,
// in one pass as for a plain body: the checks of the layout first
// (incomplete_plain, plain_too_short and block_too_long, as rebuild_begin),
// then the walk with token (bad_charstring_lead). The run carries the
// token's charstrings marked and watches its bytes (CipherRun::watch):
// the font is then the one that the plain body gives, unless the run
// reports a hit, and rebuild_compact_end must follow the run in any case.
// A token of one byte, or charstrings too long to mark, take the two steps
// of expand_compact_body and rebuild_begin instead, with no watch.
UnpackStatus rebuild_begin_compact(byte* buffer, std::size_t length, std::string_view token,
                                   RebuiltPfb& out, CipherRun& eexec);

// Ends the rebuild of rebuild_begin_compact once eexec is encrypted: nothing
// to do unless it reported a hit. Then the plain body holds a lead of its
// own walk (SPACE, "-", "|", in the text or by chance in an encrypted
// charstring), so the run is decrypted back to it and rebuilt as
// rebuild_pfb does, failing where that walk fails.
UnpackStatus rebuild_compact_end(byte* buffer, std::size_t length, const CipherRun& eexec);

// Turns a compact record's body, buffer[0, length), into the plain body it
// stands for, in place: the body is split and checked as rebuild_pfb splits
// it (so incomplete_plain and plain_too_short come first), then every
// charstring that token leads in its eexec part is encrypted again. buffer
// must have body_spare writable bytes after the body.
UnpackStatus expand_compact_body(byte* buffer, std::size_t length, std::string_view token);

// The same for several bodies at once, whose charstrings then share the
// lanes of the cipher: sets each one's status.
struct CompactBody {
    byte* buffer;
    std::size_t length;
    std::string_view token;
    UnpackStatus status = UnpackStatus::ok;
};
void expand_compact_bodies(CompactBody* bodies, std::size_t n);

// Every check of rebuild_pfb, with its result, but nothing produced: the
// ciphers, which cannot fail, are what a rebuild spends its time on. Only
// the spare bytes after the body are written.
UnpackStatus check_pfb(byte* buffer, std::size_t length);

}  // namespace qxf

#endif
