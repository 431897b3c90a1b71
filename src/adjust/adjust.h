// What the tone and colour operations share: their kernels, each a plain version and, where the
// instruction set is compiled (cpu.h), a vector version with the same results, declared here so
// that the tests can run each vector kernel beside its plain version on the same rows; and one
// chooser per kernel that the operations call.
//
// Index:
//   ToneWorkBytes        the work copy of LumoBright and LumoRGB
//   ToneByDepth          the colour table of a palette image or the rows of a 24-bit one
//   ToneRows             the banded rows of a 24-bit work copy, padding set to 0
//   TONELUT              a 256-entry byte table, also laid out for 16-way vector lookups
//   PrepareToneLut       fills a TONELUT from a 256-byte table
//   MapBytesPlain, MapBytesAvx2<bStream>, MapBytesVbmi<bStream>, MapBytes  pDst[i] = table[pSrc[i]]
//   SHIFTPATTERN         per-channel offsets of a 24-bit row, laid out for saturating adds
//   PrepareShiftPattern  fills a SHIFTPATTERN from the blue, green and red offsets
//   ShiftRowPlain/Sse2, ShiftRow  a 24-bit row's channels offset, clamped to 0 ... 255
//   GRAYTABLES, GRAY_RED_WEIGHT ...   the grey conversion's weights and their three tables
//   GrayRow24Plain/Avx2, GrayRow24  the grey level of each pixel of a 24-bit row
//   OverlayRowPlain/Avx2, OverlayRow  a 24-bit row lightened or darkened by a grey-map row
#ifndef LUMOFX_ADJUST_ADJUST_H
#define LUMOFX_ADJUST_ADJUST_H

#include "callframe.h"
#include "cpu.h"
#include "pool.h"
#include "vecstore.h"

// ToneWorkBytes: the work copy of a tone or colour operation in place: only a 24-bit image has
// rows to build; a palette image's work copy is its header and table.
inline int64_t
ToneWorkBytes(const DIBVIEW &dib)
{
    return dib.nHeaderBytes + (dib.nBitCount == 24 ? dib.nImageBytes : 0);
}

// ApplyToneTable: the work of LumoBright and LumoLevels: the 256-byte table pTable applied to
// every pixel byte of a 24-bit image (rows into the work copy pWork, padding 0, a report after
// each row) or to the blue, green and red of each colour-table entry of a 1-, 4- or 8-bit image
// (into the work copy's table, a report after each entry). FRAME_OK, FRAME_CANCELLED, or
// FRAME_DEPTH for other depths.
FRAMESTATUS ApplyToneTable(const DIBVIEW &dib, BYTE *pWork, const BYTE *pTable);

// ToneByDepth: the work of a tone or colour operation by depth: palette() for a 1-, 4- or 8-bit
// image (its colour table), rows() for a 24-bit one, each 1 when done and 0 on cancel. FRAME_OK,
// FRAME_CANCELLED, or FRAME_DEPTH for other depths.
template <typename PALETTE, typename ROWS>
FRAMESTATUS
ToneByDepth(int32_t nBitCount, PALETTE &&palette, ROWS &&rows)
{
    int32_t nDone = 0;
    if (nBitCount == 1 || nBitCount == 4 || nBitCount == 8)
        nDone = palette();
    else if (nBitCount == 24)
        nDone = rows();
    else
        return FRAME_DEPTH;
    return nDone ? FRAME_OK : FRAME_CANCELLED;
}

// ToneRows: row(pSrcRow, pWorkRow, bStream) for each of the nHeight rows of nStride bytes of
// pSrcBits, writing the first nUsed bytes of the work row of pWorkBits; the padding past them is
// set to 0, so that every byte of the work rows is written. The rows go in bands over the
// threads in force; bStream (streaming stores, fenced at the end of each band) for a large work
// copy. Reports after each row; 1 when done, 0 on cancel.
template <typename ROW>
int32_t
ToneRows(const BYTE *pSrcBits, BYTE *pWorkBits, int32_t nHeight, int32_t nStride, size_t nUsed,
         ROW &&row)
{
    bool bStream = UseStream((int64_t)nHeight * nStride);
    int32_t nThreads = PlanLoopThreads(nHeight, 1, (int64_t)nHeight * (int64_t)nUsed);
    return ForEachBand(
               nHeight, 1, nThreads,
               [&](int32_t nBegin, int32_t nEnd, int32_t)
               {
                   for (int32_t r = nBegin; r < nEnd; r++)
                   {
                       BYTE *pRow = pWorkBits + (size_t)r * nStride;
                       row(pSrcBits + (size_t)r * nStride, pRow, bStream);
                       memset(pRow + nUsed, 0, (size_t)nStride - nUsed);
                   }
                   StreamFence(bStream);
                   return true;
               },
               ProgressOfRow(nHeight)) == LOOP_DONE;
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
#if LUMO_CPU_X86
// 32 bytes at a time; with bStream the stores bypass the cache, for large destinations not read
// again soon.
template <bool bStream>
__attribute__((target("avx2"))) void MapBytesAvx2(const BYTE *pSrc, BYTE *pDst, size_t nBytes,
                                                  const TONELUT *pLut);
// The same 64 bytes at a time with AVX-512 byte permutes over the table as it is.
template <bool bStream>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
MapBytesVbmi(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut);
#endif

// MapBytes: the chooser; bStream asks for stores past the cache where the vector kernel runs.
inline void
MapBytes(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut, bool bStream)
{
#if LUMO_CPU_X86
    if (CpuHasAvx512Vbmi())
        return (bStream ? MapBytesVbmi<true> : MapBytesVbmi<false>)(pSrc, pDst, nBytes, pLut);
    if (CpuHasAvx2())
        return (bStream ? MapBytesAvx2<true> : MapBytesAvx2<false>)(pSrc, pDst, nBytes, pLut);
#endif
    (void)bStream;
    MapBytesPlain(pSrc, pDst, nBytes, pLut);
}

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
#if LUMO_CPU_SSE2
// With bStream the 16-pixel steps store past the cache; the caller fences (StreamFence).
void ShiftRowSse2(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const SHIFTPATTERN *pPattern,
                  bool bStream = false);
#endif

// ShiftRow: the chooser; bStream asks for stores past the cache where the vector kernel runs.
inline void
ShiftRow(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const SHIFTPATTERN *pPattern, bool bStream)
{
#if LUMO_CPU_SSE2
    if (CpuHasSse2())
    {
        ShiftRowSse2(pSrc, pDst, nWidth, pPattern, bStream);
        return;
    }
#endif
    (void)bStream;
    ShiftRowPlain(pSrc, pDst, nWidth, pPattern);
}

// The three weight tables of the grey conversion: entry i of red, green and blue is 19595 i,
// 38470 i and 7471 i + 32768; the grey of (r, g, b) is (red[r] + green[g] + blue[b]) >> 16.
struct GRAYTABLES
{
    HGLOBAL hRed, hGreen, hBlue;
    DWORD *pRed, *pGreen, *pBlue;
};

// The luminance weights 0.299, 0.587 and 0.114 in 16-bit fixed point, and the half that rounds
// their sum.
const int32_t GRAY_RED_WEIGHT = 19595;
const int32_t GRAY_GREEN_WEIGHT = 38470;
const int32_t GRAY_BLUE_WEIGHT = 7471;
const int32_t GRAY_ROUNDING = 32768;

// GrayRow24: byte x of pDst = the grey of pixel x of the 24-bit row pSrc, for nWidth pixels. The
// vector kernel computes the same sums with multiply-adds instead of the tables.
void GrayRow24Plain(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const GRAYTABLES *pTables);
#if LUMO_CPU_X86
// With bStream the 32-pixel steps store past the cache and the kernel fences before it returns.
void GrayRow24Avx2(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, bool bStream = false);
#endif

// GrayRow24: the chooser; bStream asks for stores past the cache where the vector kernel runs.
inline void
GrayRow24(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const GRAYTABLES *pTables,
          bool bStream = false)
{
#if LUMO_CPU_X86
    if (CpuHasAvx2())
    {
        GrayRow24Avx2(pSrc, pDst, nWidth, bStream);
        return;
    }
#endif
    (void)bStream;
    GrayRow24Plain(pSrc, pDst, nWidth, pTables);
}

// OverlayRow: for x < nCovered, pixel x of the 24-bit row pSrc gets the step
// pSteps->aTable[pMap[x]] (as a signed byte: -64, -32, 0, 32 or 64) on each channel where the sum
// stays within 0 ... 255 (else the channel keeps its value); pixels nCovered to nWidth - 1 are
// copied. The result goes to pDst.
void OverlayRowPlain(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth,
                     int32_t nCovered, const TONELUT *pSteps);
#if LUMO_CPU_X86
void OverlayRowAvx2(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth,
                    int32_t nCovered, const TONELUT *pSteps);
#endif

// OverlayRow: the chooser.
inline void
OverlayRow(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth, int32_t nCovered,
           const TONELUT *pSteps)
{
#if LUMO_CPU_X86
    if (CpuHasAvx2())
    {
        OverlayRowAvx2(pSrc, pMap, pDst, nWidth, nCovered, pSteps);
        return;
    }
#endif
    OverlayRowPlain(pSrc, pMap, pDst, nWidth, nCovered, pSteps);
}

#endif // LUMOFX_ADJUST_ADJUST_H
