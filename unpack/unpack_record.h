// SPDX-License-Identifier: MIT
// One record of a qxfunpack run, from its header to its committed file, as
// the input reads it, the workers rebuild it and the ordered unit commits it.
#ifndef QXF_UNPACK_RECORD_H
#define QXF_UNPACK_RECORD_H

#include <sys/types.h>

#include "ahead.h"
#include "ordered.h"
#include "unpack_failures.h"
#include "fontfile.h"
#include "unpack.h"

namespace qxf::unpack {

// The reading thread fills a record up to hand_over; the worker that
// rebuilds it owns it then, and the commit after that.
struct Record : ordered::Item {
    bool end = false;  // end of input at a record boundary
    Failure status = Failure::none;
    unsigned long length = 0;
    char path[qxf::name_capacity] = {};
    qxf::CharstringToken token;  // a compact record's; length 0 for a plain one
    bool body_pending = false;   // to be read at offset by whoever rebuilds it
    off_t offset = 0;
    // Read where it lies (bodies.h): its body and pfb were let go once its
    // font was written ahead, or pfb points into kept, a copy of its own.
    bool let_go = false;
    qxf::byte* kept = nullptr;
    // Where a reader that read the stream in order would stand once done
    // with this record; -1 when the input has no offset.
    off_t resume = -1;
    qxf::RebuiltPfb pfb{};
    AheadFile ahead;  // ahead.h's alone
    // With --compare: why the file at the path did not pack, if it did not,
    // and whether its body differs from the record's.
    fontfile::Reason not_packed = fontfile::Reason::none;
    bool differs = false;
};

// The body buffer a record needs: its body and the spare bytes after it.
inline std::size_t body_need(const Record& r)
{
    return std::size_t(r.length) + qxf::body_spare;  // 64 bits: cannot wrap
}

}  // namespace qxf::unpack

#endif
