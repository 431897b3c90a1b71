// Stores shared by the row kernels: the one rule for when a result is written with streaming
// (non-temporal) stores, a streaming copy, 24-bit rows 16 pixels (48 bytes) a step, and the fence
// that orders a band's streaming stores.
//
// Index:
//   STREAM_MIN_BYTES, UseStream   which results are written past the cache
//   CopyRowStreamSse2, CopyRow    a run of bytes copied with streaming stores (or memcpy)
//   Store48                       48 bytes of a 24-bit row, streaming or not
//   StreamFence                   orders a thread's streaming stores before what follows
#ifndef LUMOFX_RULES_VECSTORE_H
#define LUMOFX_RULES_VECSTORE_H

#include "cpu.h"

#include <stddef.h>
#include <string.h>

#if LUMO_CPU_X86
#include <emmintrin.h>
#endif

// Results (work areas, new images, write-backs) of at least this many bytes that are written
// once, every byte, are written with streaming stores, which go past the caches: a result that
// large pushes its source out of them anyway, and the stores need not first read each line they
// write.
const int64_t STREAM_MIN_BYTES = 4 << 20;

// UseStream: whether a result of nBytes is written with streaming stores: large enough, and the
// processor has them.
inline bool
UseStream(int64_t nBytes)
{
    return LUMO_CPU_SSE2 && nBytes >= STREAM_MIN_BYTES && CpuHasSse2();
}

#if LUMO_CPU_SSE2
// CopyRowStreamSse2: nBytes of pSrc to pDst with streaming stores; pAhead (it may be pSrc) is what
// the next call reads, prefetched as this run goes. Bytes up to the first 16-byte boundary of pDst
// and past the last whole 64-byte step go one by one; between them four aligned streaming stores a
// step. The caller fences (StreamFence) once its runs are done.
inline void
CopyRowStreamSse2(uint8_t *pDst, const uint8_t *pSrc, const uint8_t *pAhead, size_t nBytes)
{
    size_t i = 0;
    while (i < nBytes && ((uintptr_t)(pDst + i) & 15) != 0)
    {
        pDst[i] = pSrc[i];
        i++;
    }
    for (; i + 64 <= nBytes; i += 64)
    {
        _mm_prefetch((const char *)(pAhead + i), _MM_HINT_T0);
        __m128i a = _mm_loadu_si128((const __m128i *)(pSrc + i));
        __m128i b = _mm_loadu_si128((const __m128i *)(pSrc + i + 16));
        __m128i c = _mm_loadu_si128((const __m128i *)(pSrc + i + 32));
        __m128i d = _mm_loadu_si128((const __m128i *)(pSrc + i + 48));
        _mm_stream_si128((__m128i *)(pDst + i), a);
        _mm_stream_si128((__m128i *)(pDst + i + 16), b);
        _mm_stream_si128((__m128i *)(pDst + i + 32), c);
        _mm_stream_si128((__m128i *)(pDst + i + 48), d);
    }
    for (; i < nBytes; i++)
        pDst[i] = pSrc[i];
}
#endif

// CopyRow: memcpy(pDst, pSrc, nBytes), with streaming stores when bStream (from UseStream); the
// caller fences then.
inline void
CopyRow(void *pDst, const void *pSrc, size_t nBytes, bool bStream)
{
#if LUMO_CPU_SSE2
    if (bStream)
    {
        CopyRowStreamSse2((uint8_t *)pDst, (const uint8_t *)pSrc, (const uint8_t *)pSrc, nBytes);
        return;
    }
#else
    (void)bStream;
#endif
    memcpy(pDst, pSrc, nBytes);
}

#if LUMO_CPU_X86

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
