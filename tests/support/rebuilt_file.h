// SPDX-License-Identifier: MIT
// A rebuilt font's parts joined into the file that would be written, for
// tests that compare rebuilds in memory.
#ifndef QXF_TEST_REBUILT_FILE_H
#define QXF_TEST_REBUILT_FILE_H

#include <span>

#include "pfb_fixture.h"
#include "unpack.h"

namespace fixture {

inline Bytes file_of(const qxf::RebuiltPfb& pfb)
{
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    Bytes file;
    for (auto part : parts)
        file.insert(file.end(), part.begin(), part.end());
    return file;
}

}  // namespace fixture

#endif
