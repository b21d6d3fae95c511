// SPDX-License-Identifier: MIT
// qxfunpack --compare: a record against the file that stands at its path,
// packed as `qxfpack PATH` packs it.
#ifndef QXF_COMPARE_H
#define QXF_COMPARE_H

#include <cstddef>

#include "fontfile.h"

namespace qxf::unpack {

// Packs the file at path, relative to the working directory, and sets
// differs when its body is not body[0, length); the reason when it does not
// pack, the file untouched. Runs on any thread; holds the whole file while
// it packs it.
fontfile::Reason compare_with_file(const char* path, const qxf::byte* body, std::size_t length,
                                   bool& differs);

// "qxfunpack: PATH: contents differ", or with the reason the file did not
// pack ("cannot fopen()", ...) in its place, as qxfpack --files-from shapes
// it.
void report_difference(const char* path, fontfile::Reason not_packed);

}  // namespace qxf::unpack

#endif
