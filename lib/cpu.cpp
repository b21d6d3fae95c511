// SPDX-License-Identifier: MIT
// The one place that asks the processor which instruction sets it runs,
// and applies the build's cap (QXF_CPU_CAP) to the answer.
#include <algorithm>

#include "isa.h"
#include "qxfcore.h"

namespace qxf {

CpuLevel cpu_level()
{
    CpuLevel level = CpuLevel::scalar;
#if defined(QXF_SSE2_PATHS)
    level = CpuLevel::sse2;
#endif
#if defined(QXF_AVX2_PATHS)
    // The compiler's runtime notes what the processor runs, and whether the
    // system saves the wide registers, in a constructor that precedes every
    // constructor of a program: asking is then the test of one bit, cheap
    // enough for every call.
    if (__builtin_cpu_supports("avx2"))
        level = CpuLevel::avx2;
#endif
#if defined(QXF_AVX512_PATHS)
    // The runtime's answer includes whether the system saves the 512-bit
    // registers and the mask registers.
    if (level == CpuLevel::avx2 && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw"))
        level = CpuLevel::avx512;
#endif
#if defined(QXF_CPU_CAP)
    level = std::min(level, CpuLevel::QXF_CPU_CAP);
#endif
    return level;
}

}  // namespace qxf
