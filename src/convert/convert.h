// Colour-depth conversion, shared by its files: the working record of one conversion, the box and
// cell records of the adaptive palettes, and the stages.
//
// Index:
//   CONVSTATE               the working values of one conversion (on the dispatcher's stack)
//   COLORBOX, POPCELL       median-cut box and popularity cell records
//   ExpandDib               1/4/8 bits to a deeper format (expand.cpp)
//   PackGrayRow24Ssse3      its vector kernel of the grey ramp to 24 bits
//   COLORPLANES, PackSmallRow24Ssse3  its vector kernel of 1- and 4-bit rows to 24 bits
//   ReduceDib               24/8/4 bits to fewer bits, fixed palette path (reduce.cpp)
//   MapRows, NearestIndex   pixel mapping with optional serpentine error diffusion (reduce.cpp)
//   BuildMedianCutPalette   adaptive palette of a 24-bit source (mediancut.cpp)
//   BuildPopularityPalette  adaptive palette of an 8-bit source (popularity.cpp)
//   WriteOutputHeader       the 40-byte header of every result (convert.cpp)
//   AssembleResult          hands the finished work blocks over as the new image (convert.cpp)
//   ProgressScaled          base + truncated k x f, the scaled reports of the adaptive paths
#ifndef LUMOFX_CONVERT_CONVERT_H
#define LUMOFX_CONVERT_CONVERT_H

#include "callframe.h"
#include "cpu.h"

// Palette sizes by target depth.
const int32_t CUBE_COLORS = 216;
const int32_t CUBE_CELLS = 64 * 64 * 64; // histogram and inverse-map cells, 6 bits a channel

// One box of histogram cells of the median cut: bounds per axis (0 blue, 1 green, 2 red), both
// inclusive, lower then upper. In the final level the lower bounds hold the box's palette colour.
struct COLORBOX
{
    BYTE aBounds[3][2];
    DWORD nCount;
};
static_assert(sizeof(COLORBOX) == 12, "the box tree is 9 x 256 records of 12 bytes");
const int32_t BOX_LEVELS = 9;
const int32_t BOX_LEVEL_RECORDS = 256;

// One popularity cell: the last colour counted into it and how many pixels it received.
struct POPCELL
{
    BYTE nRed, nGreen, nBlue;
    DWORD nCount;
};
const int32_t POP_CELLS = 64;

// The 16-entry palette prepared for the vector search: entries 4k to 4k + 3 as blue/green pairs
// and red/zero pairs of 16-bit lanes, and the entry numbers to tag the distances with.
struct SEARCHPALETTE
{
    alignas(16) int16_t aBlueGreen[4][8];
    alignas(16) int16_t aRed[4][8];
    bool bSse2; // the vector search may run (cpu.h)
};

// The working values of one conversion. Every field that a call reads is set earlier in the same
// call; the record lives on the dispatcher's stack.
struct CONVSTATE
{
    BYTE *pSrcDib;         // the locked caller's block
    WORD wSrcBitCount;     // source biBitCount
    WORD wDstBitCount;     // target depth
    int32_t bFixedPalette; // forced to 1 for a 1-bit target
    int32_t bDither;
    int32_t nWidth, nHeight;
    int32_t nSrcStride, nDstStride;
    BYTE *pSrcBits;       // first source row
    int32_t nColors;      // expansion: source palette entries; reduction: 256, 16 or 2
    int32_t nFixedColors; // 216, 16 or 2
    BYTE *pWorkHeader;    // output header and palette
    RGBQUAD *pWorkPalette;
    BYTE *pWorkBits; // output rows (the pixel area of the result block)
    BYTE *pRowBuf;   // per-row work buffer
    int32_t *pErrCur, *pErrNext;
    BYTE *pLevels; // cube level table, or none
    DWORD *pHist;
    COLORBOX *pBoxes;
    BYTE *pInvMap;
    POPCELL *pPopular;

    // Blocks the fields above live in, and what result assembly needs.
    HGLOBAL hWorkHeader;
    HGLOBAL hResult;         // the result block: H header bytes, then the rows pWorkBits points to
    int32_t nHeaderBytes;    // H
    RGBQUAD aSrcColors[256]; // source colour table, black past its end
    SEARCHPALETTE search;    // output palette prepared for the 16-entry search
};

// ExpandDib: the locked image src (1, 4 or 8 bits) to the deeper wDstBitCount in a new block,
// unlocked, in *phResult. FRAME_OK when complete; src is never written. The dialog is open.
FRAMESTATUS ExpandDib(CONVSTATE *pcs, const DIBVIEW &src, HGLOBAL *phResult);

// PackGrayRow24Ssse3: the vector kernel of the expansion of the grey ramp to 24 bits: each of
// nWidth indices i as the grey i, i, i, writing only the 3 x nWidth bytes of pDst, with streaming
// stores when bStream (ordered by an sfence, which the caller issues).
#if LUMO_CPU_X86
void PackGrayRow24Ssse3(const BYTE *pIndex, BYTE *pDst, int32_t nWidth, bool bStream);
#endif

// COLORPLANES: the blue, green and red bytes of table entries 0 to 15, one 16-byte plane each.
struct COLORPLANES
{
    alignas(16) BYTE aPlane[3][16];
};

// PackSmallRow24Ssse3: the expansion of a 1- or 4-bit source row (nBitCount) straight to 24 bits:
// pixel x of the nWidth becomes blue, green, red of its index in planes. Writes only the
// 3 x nWidth bytes of pDst; reads only the bytes of pSrc that hold the nWidth pixels.
#if LUMO_CPU_X86
void PackSmallRow24Ssse3(const BYTE *pSrc, int32_t nBitCount, BYTE *pDst, int32_t nWidth,
                         const COLORPLANES &planes);
#endif

// ReduceDib: the locked image src (24, 8 or 4 bits) to the shallower wDstBitCount with the
// palette the flags choose, in a new block, unlocked, in *phResult. FRAME_OK when complete.
FRAMESTATUS ReduceDib(CONVSTATE *pcs, const DIBVIEW &src, HGLOBAL *phResult);

// MapRows: maps every source row into pWorkBits with the output palette already in pWorkPalette,
// reporting base + scaled row progress. 1 when done, 0 on cancel or when a buffer cannot be had.
int32_t MapRows(CONVSTATE *pcs, int32_t nWidth, int32_t nHeight, int32_t nBase);

// FillColorRow: blue, green, red of each pixel of a 4- or 8-bit source row, from aColor (the
// source palette packed as blue | green << 8 | red << 16, black past its end). Four bytes are
// stored per pixel and the next pixel overwrites the fourth; the last pixel stores three.
void FillColorRow(int32_t nBitCount, const uint32_t aColor[256], const BYTE *pSrc, BYTE *pColor,
                  int32_t nWidth);

// PackColors: each entry of a colour table as blue | green << 8 | red << 16.
void PackColors(const RGBQUAD *pTable, uint32_t aPacked[256]);

#if LUMO_CPU_X86
// MapRowsMonoAvx2 (reducemono.cpp): MapRows for a dithered 1-bit target on the split row loop,
// with the same rows, bits and reports (f the progress factor). Returns 1, or 0 on cancel or
// when a buffer cannot be had; its buffers are freed either way.
int32_t MapRowsMonoAvx2(CONVSTATE *pcs, int32_t nWidth, int32_t nHeight, int32_t nBase, float f);
#endif

// NearestIndex: the output palette index of one colour (each channel 0 to 255), the plain form
// of the per-pixel choice that MapRows makes.
int32_t NearestIndex(const CONVSTATE *pcs, int32_t b, int32_t g, int32_t r);

// BuildMedianCutPalette: histogram, box splits, palette and inverse map of a 24-bit source, then
// MapRows with base 70. 1 when done, 0 on failure or cancel; its tables are freed either way.
int32_t BuildMedianCutPalette(CONVSTATE *pcs);

// BuildPopularityPalette: the 16 fullest colour cells of an 8-bit source, then MapRows with
// base 10. 1 when done, 0 on failure or cancel; its table is freed either way.
int32_t BuildPopularityPalette(CONVSTATE *pcs);

// SortPopularCells: heapsort of a[0..n-1] by count, largest first, ties ordered as the sift
// steps leave them.
void SortPopularCells(POPCELL *a, int32_t n);

// WriteOutputHeader: the 40-byte header of the result into pWorkHeader, biClrUsed as given.
void WriteOutputHeader(CONVSTATE *pcs, DWORD nClrUsed);

// AllocOutputBlocks: the work header block (nPaletteEntries entries after the header) and the
// result block (nHeaderBytes, then nHeight rows of nDstStride), both locked and zero-filled.
// Returns 1, or 0 with nothing left allocated.
int32_t AllocOutputBlocks(CONVSTATE *pcs, int32_t nPaletteEntries, int32_t nHeaderBytes);

// FreeOutputBlocks: releases both output blocks after a failure; the caller's block stays.
void FreeOutputBlocks(CONVSTATE *pcs);

// AssembleResult: copies the header and palette in front of the rows, reports 100 (answer
// ignored) and returns the unlocked result handle; the caller's frame frees the caller's block.
HGLOBAL AssembleResult(CONVSTATE *pcs);

// ProgressScaled: nBase + the integer part of ((100 x i) / n) x f, the product formed in double
// precision from the single-precision factor f, the second term capped at nCap.
inline int32_t
ProgressScaled(int32_t nBase, int64_t i, int64_t n, float f, int32_t nCap)
{
    int32_t k = ProgressPercent(i, n);
    int32_t nTerm = (int32_t)((double)k * (double)f);
    return nBase + (nTerm > nCap ? nCap : nTerm);
}

#endif // LUMOFX_CONVERT_CONVERT_H
