// SPDX-License-Identifier: MIT
// Which instruction-set paths this build compiles, for the core's own files.
// SSE2 comes with the compiler's target (every x86-64 has it). AVX2 and
// AVX-512 (F and BW) are compiled beside it one function at a time, with a
// target attribute, so the build needs no flag and a processor without them
// runs the same program; cpu_level() tells at run time which of them a call
// may take.
#ifndef QXF_ISA_H
#define QXF_ISA_H

#if defined(__SSE2__)
#define QXF_SSE2_PATHS 1
#include <emmintrin.h>
#if defined(__GNUC__)
#define QXF_AVX2_PATHS 1
#define QXF_AVX512_PATHS 1
#include <immintrin.h>
#endif
#endif

#endif
