// SPDX-License-Identifier: MIT
// qxfunpack --only: which records of a stream a run takes, by the names
// given, and the names that took none.
#ifndef QXF_ONLY_H
#define QXF_ONLY_H

#include <cstddef>
#include <string_view>

namespace qxf::unpack {

// The names of a run's --only options, in the order given; a run without
// any takes every record. Only the reading thread uses it.
struct OnlyNames {
    const char** names = nullptr;
    bool* took = nullptr;  // per name: it took a record
    std::size_t count = 0;
};

// Room for up to most names; false when it cannot be had.
bool reserve_names(OnlyNames& only, std::size_t most);

// Whether path lies at name or below it as a folder, both taken without
// their leading slashes and without empty or "." components, as a file
// system resolves them: "d" holds "d/x.pfb" and "./d//x.pfb", not "dx.pfb".
bool lies_within(std::string_view path, std::string_view name);

// Whether the run takes the record at path; marks every name that holds it.
bool takes(OnlyNames& only, const char* path);

// Prints "qxfunpack: NAME: not found in stream" for each name that took no
// record, in the order given; returns how many.
std::size_t report_not_found(const OnlyNames& only);

void free_names(OnlyNames& only);

}  // namespace qxf::unpack

#endif
