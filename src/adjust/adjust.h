// What the tone and colour operations share: the choice between a plain kernel and one that uses
// the processor's vector unit, and the kernels themselves, declared here so that the tests can run
// each fast kernel beside its plain version on the same rows.
//
// Index:
//   HasAvx2              whether the AVX2 kernels may run on this processor
//   TONELUT              a 256-entry byte table, also laid out for 16-way vector lookups
//   PrepareToneLut       fills a TONELUT from a 256-byte table
//   MapBytesPlain/Avx2/Avx2Stream  pDst[i] = table[pSrc[i]]
//   SHIFTPATTERN         per-channel offsets of a 24-bit row, laid out for saturating adds
//   PrepareShiftPattern  fills a SHIFTPATTERN from the blue, green and red offsets
//   ShiftRowPlain/Sse2   the three channel offsets added to a 24-bit row, clamped to 0 ... 255
//   GRAYTABLES           the three weight tables of the grey conversion
//   GrayRow24Plain/Avx2  the grey level of each pixel of a 24-bit row
//   OverlayRowPlain/Avx2 a 24-bit row lightened or darkened by the steps of a grey-map row
#ifndef LUMOFX_ADJUST_ADJUST_H
#define LUMOFX_ADJUST_ADJUST_H

#include "callframe.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ADJUST_X86 1
#else
#define ADJUST_X86 0
#endif

// HasAvx2: true when the processor runs AVX2 instructions (the vector kernels below).
inline bool
HasAvx2()
{
#if ADJUST_X86
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// A byte table: aTable[v] is the new value of byte v. aLanes[k] holds block k of the table
// (entries 16k to 16k + 15) XOR block k + 1, twice over, once for each 128-bit half of a vector
// lookup; blocks 7 and 15 are held alone. This is the form that the telescoping lookups of
// MapBytesAvx2 need.
struct TONELUT
{
    alignas(32) BYTE aLanes[16][32];
    BYTE aTable[256];
};

void PrepareToneLut(const BYTE *pTable, TONELUT *pLut);

// MapBytes: pDst[i] = pLut->aTable[pSrc[i]] for nBytes bytes; the buffers do not overlap.
void MapBytesPlain(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut);
void MapBytesAvx2(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut);
// The same with stores that bypass the cache, for large destinations not read again soon.
void MapBytesAvx2Stream(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut);

// Offsets of blue, green and red, clamped to -255 ... 255 (a larger offset gives the same clamped
// result), and repeated for the 48-byte period of a 24-bit row: byte j gets channel j mod 3.
struct SHIFTPATTERN
{
    int32_t aOffset[3]; // blue, green, red
    BYTE aAdd[48];      // the offset where it is positive, else 0
    BYTE aSub[48];      // minus the offset where it is negative, else 0
};

void PrepareShiftPattern(int64_t nBlue, int64_t nGreen, int64_t nRed, SHIFTPATTERN *pPattern);

// ShiftRow: each of the nWidth pixels of pSrc gets its channels' offsets, clamped to 0 ... 255,
// written to pDst.
void ShiftRowPlain(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const SHIFTPATTERN *pPattern);
void ShiftRowSse2(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const SHIFTPATTERN *pPattern);

// The three weight tables of the grey conversion: entry i of red, green and blue is 19595 i,
// 38470 i and 7471 i + 32768; the grey of (r, g, b) is (red[r] + green[g] + blue[b]) >> 16.
struct GRAYTABLES
{
    HGLOBAL hRed, hGreen, hBlue;
    DWORD *pRed, *pGreen, *pBlue;
};

// GrayRow24: byte x of pDst = the grey of pixel x of the 24-bit row pSrc, for nWidth pixels. The
// vector kernel computes the same sums with multiply-adds instead of the tables.
void GrayRow24Plain(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const GRAYTABLES *pTables);
void GrayRow24Avx2(const BYTE *pSrc, BYTE *pDst, int32_t nWidth);

// OverlayRow: for x < nCovered, pixel x of the 24-bit row pSrc gets the step
// pSteps->aTable[pMap[x]] (as a signed byte: -64, -32, 0, 32 or 64) on each channel where the sum
// stays within 0 ... 255 (else the channel keeps its value); pixels nCovered to nWidth - 1 are
// copied. The result goes to pDst.
void OverlayRowPlain(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth,
                     int32_t nCovered, const TONELUT *pSteps);
void OverlayRowAvx2(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth,
                    int32_t nCovered, const TONELUT *pSteps);

#endif // LUMOFX_ADJUST_ADJUST_H
