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
    // The runtime fills in what the processor runs, and whether the system
    // saves the wide registers, before any constructor of ours runs; asking
    // it to again is then a test of one word. It is asked anyway, for a
    // call from an earlier constructor.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        level = CpuLevel::avx2;
#endif
#if defined(QXF_CPU_CAP)
    level = std::min(level, CpuLevel::QXF_CPU_CAP);
#endif
    return level;
}

}  // namespace qxf
