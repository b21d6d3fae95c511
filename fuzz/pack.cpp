// SPDX-License-Identifier: MIT
// The packer's whole transform (block walk and both reductions) on an
// arbitrary buffer.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Bytes body;
    qxf::PackResult s = fuzz::pack(data, size, body);
    if (s == qxf::PackResult::ok) {
        // The transform depends on the bytes alone.
        fuzz::Bytes again;
        FUZZ_CHECK(fuzz::pack(data, size, again) == qxf::PackResult::ok);
        FUZZ_CHECK(again == body);
    }
    return 0;
}
