#pragma once
// The vector code of the pixel loops. ZEMTALLY_IMAGE_NO_AVX2 and ZEMTALLY_IMAGE_NO_SIMD
// leave it out, so that tests can check the narrower paths on any machine.
#if defined(__SSE2__) && !defined(ZEMTALLY_IMAGE_NO_SIMD)
#include <emmintrin.h>
#define ZEMTALLY_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(ZEMTALLY_IMAGE_NO_SIMD) && !defined(ZEMTALLY_IMAGE_NO_AVX2)
#include <immintrin.h>
// Wider versions of the hottest loops, chosen at run time on processors that have AVX2.
#define ZEMTALLY_AVX2 1
#endif
