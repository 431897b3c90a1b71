// Stores shared by the vector row kernels: 24-bit rows 16 pixels (48 bytes) a step, and the fence
// that orders a band's streaming stores.
#ifndef LUMOFX_FRAME_VECSTORE_H
#define LUMOFX_FRAME_VECSTORE_H

#include "cpu.h"

#if LUMO_CPU_X86
#include <emmintrin.h>

// Store48: v0, v1, v2 to the 48 bytes at pTo, in that order; with bStream past the cache
// (pTo must then be 16-byte aligned, and the caller fences the streaming stores).
__attribute__((target("sse2"))) inline void
Store48(__m128i *pTo, __m128i v0, __m128i v1, __m128i v2, bool bStream)
{
    if (bStream)
    {
        _mm_stream_si128(pTo, v0);
        _mm_stream_si128(pTo + 1, v1);
        _mm_stream_si128(pTo + 2, v2);
    }
    else
    {
        _mm_storeu_si128(pTo, v0);
        _mm_storeu_si128(pTo + 1, v1);
        _mm_storeu_si128(pTo + 2, v2);
    }
}
#endif

// StreamFence: makes this thread's streaming stores visible before what follows (its band is
// reported done, or another thread reads the rows). Nothing when none was issued.
inline void
StreamFence(bool bStream)
{
#if LUMO_CPU_SSE2
    if (bStream)
        _mm_sfence();
#else
    (void)bStream;
#endif
}

#endif
