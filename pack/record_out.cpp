// SPDX-License-Identifier: MIT
// The record of record_out.h.
#include "record_out.h"

#include "sysio.h"

namespace qxf::pack {

// Points the two parts at r's own header and the caller's body without copying, so both must stay
// in place until write_record returns.
void record_parts(RecordParts& r, const char* name, const byte* body, std::size_t length,
                  const CharstringToken& token)
{
    r.parts[0] = {r.header, write_header(r.header, name, length, token.view())};
    // iovec takes only a non-const pointer, though writing just reads the body.
    r.parts[1] = {const_cast<byte*>(body), length};
}

bool write_record(int out, RecordParts& r)
{
    return sysio::write_all(out, r.parts, 2);
}

}  // namespace qxf::pack
