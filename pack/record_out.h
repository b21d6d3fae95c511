// SPDX-License-Identifier: MIT
// A packed font's record, laid out with the library's header writer and
// written in one gathered write: by `qxfpack PATH` and by the list run
// alike.
#ifndef QXF_RECORD_OUT_H
#define QXF_RECORD_OUT_H

#include <sys/uio.h>

#include <cstddef>

#include "record.h"

namespace qxf::pack {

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
