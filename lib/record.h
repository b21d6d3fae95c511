// SPDX-License-Identifier: MIT
// The qxf record header as both programs see it: written by the packer,
// read back by the unpacker (the reader and the name rules are declared in
// qxfcore.h); all of it lives in record.cpp.
#ifndef QXF_RECORD_FORMAT_H
#define QXF_RECORD_FORMAT_H

#include <cstddef>
#include <string_view>

#include "qxfcore.h"

namespace qxf {

// The longest header: the magic, a compact record's token and its SPACE, a
// 64-bit length in decimal, a SPACE, a name that a reader takes back, and
// its LF.
inline constexpr std::size_t header_capacity =
    record_magic.size() + token_capacity + 1 + 20 + 1 + name_capacity;

// "%!qxf <length> <name>\n" into out, for a name shorter than
// name_capacity, or with a token "%!qxc <token> <length> <name>\n", a
// compact record's header; returns the header's length.
std::size_t write_header(char (&out)[header_capacity], std::string_view name, std::size_t length,
                         std::string_view token = {});

}  // namespace qxf

#endif
