// Reduction of a 24-, 8- or 4-bit image to fewer bits: the palette choice (fixed here, adaptive
// in mediancut.cpp and popularity.cpp) and the mapping of every pixel to that palette, nearest
// colour or serpentine error diffusion.
//
// Index:
//   ReduceDib          the stage: blocks, palette path, result assembly
//   FixedPalettePath   level table, fixed palette, MapRows with base 0
//   BuildFixedPalette  header and palette: colour cube, 16 standard colours, black and white
//   MapRows            every row mapped, progress base + scaled row percentage
//   NearestIndex       the plain per-colour palette choice
//   MapRowNearest      one row without diffusion
//   MapRowDiffused     one row with diffusion, either direction
//   MapRowMonoDiffused, MapRowCubeDiffused   the same for black and white and for the cube
//   CUBETABLE, INVMAP, SEARCH16, MONOMAP     the four per-pixel palette choices
//   Search16Sse2, Search16, ResolveSearchCell  the 16-entry search and its cell table
//   INDEXWRITER        indices into 8-, 4- and 1-bit rows
//   FillColorRow, PackColors   colour rows of 4- and 8-bit sources (convert.h)
// The dithered black-and-white target on the AVX2 split loop is reducemono.cpp.

#include "convert.h"
#include "pool.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

// The diffusion rows read back each next-row position a pixel after storing it. Merged into
// vector loads by the compiler, those reads span several earlier stores and cannot be forwarded
// from them, which stalls every pixel; the row kernels are kept scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define DIFFUSION_KERNEL __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define DIFFUSION_KERNEL
#endif

namespace
{

// The 16 standard colours, as blue, green, red.
const RGBQUAD STANDARD_COLORS[16] = {
    {0, 0, 0, 0},       {0, 0, 127, 0},   {0, 127, 0, 0},   {0, 127, 127, 0},
    {127, 0, 0, 0},     {127, 0, 127, 0}, {127, 127, 0, 0}, {127, 127, 127, 0},
    {192, 192, 192, 0}, {0, 0, 255, 0},   {0, 255, 0, 0},   {0, 255, 255, 0},
    {255, 0, 0, 0},     {255, 0, 255, 0}, {255, 255, 0, 0}, {255, 255, 255, 0},
};

// Largest distance between two colours, 3 x 255 x 255: where the 16-entry search starts.
const int32_t FAR_DISTANCE = 195075;

// The shares of an error e (-255 to 255) that the diffusion passes on, e x k / 16 truncated
// toward zero (so -15 gives a 1/16 share of 0 and -20 a 5/16 share of -6), by e + 255. The four
// shares of one error sit together so that one base address reaches them all.
struct SHARES4
{
    int16_t n7, n5, n3, n1; // 8 bytes, so that an error scales into the table in one address
};

struct SHARETABLE
{
    SHARES4 a[511];
};

constexpr SHARETABLE
MakeShareTable()
{
    SHARETABLE t = {};
    for (int32_t e = -255; e <= 255; e++)
        t.a[e + 255] = SHARES4{(int16_t)(e * 7 / 16), (int16_t)(e * 5 / 16), (int16_t)(e * 3 / 16),
                               (int16_t)(e * 1 / 16)};
    return t;
}

constexpr SHARETABLE SHARES = MakeShareTable();

// Level of the colour cube for a channel value: v x (1/51) + 0.5 truncated, (v + 25) / 51.
inline int32_t
CubeLevel(int32_t v)
{
    return (v + 25) / 51;
}

// Distance of (b, g, r) to a palette entry: the sum of the squared channel differences.
inline int32_t
ColorDistance(const RGBQUAD &q, int32_t b, int32_t g, int32_t r)
{
    int32_t db = b - q.rgbBlue, dg = g - q.rgbGreen, dr = r - q.rgbRed;
    return db * db + dg * dg + dr * dr;
}

// SearchPlain: the 16-entry search as it is defined. An exact match is returned at once; else
// the lowest index of the strictly nearest entry, starting from index 0 at FAR_DISTANCE.
int32_t
SearchPlain(const RGBQUAD *pPalette, int32_t nColors, int32_t b, int32_t g, int32_t r)
{
    int32_t nBest = 0, nBestDistance = FAR_DISTANCE;
    for (int32_t i = 0; i < nColors; i++)
    {
        int32_t d = ColorDistance(pPalette[i], b, g, r);
        if (d == 0)
            return i;
        if (d < nBestDistance)
        {
            nBest = i;
            nBestDistance = d;
        }
    }
    return nBest;
}

// PrepareSearch: the 16-entry output palette laid out for Search16.
void
PrepareSearch(SEARCHPALETTE *psp, const RGBQUAD *pPalette)
{
    for (int32_t k = 0; k < 4; k++)
        for (int32_t j = 0; j < 4; j++)
        {
            const RGBQUAD &q = pPalette[4 * k + j];
            psp->aBlueGreen[k][2 * j] = q.rgbBlue;
            psp->aBlueGreen[k][2 * j + 1] = q.rgbGreen;
            psp->aRed[k][2 * j] = q.rgbRed;
            psp->aRed[k][2 * j + 1] = 0;
        }
    psp->bSse2 = CpuHasSse2();
}

// Search16Sse2: the result of SearchPlain over 16 entries, all distances at once. Each distance is
// tagged with its entry number as 16 x distance + index (below 2^22, so exact as a float), and
// the smallest tag is the nearest entry with the lowest index among equals. Since no distance
// passes FAR_DISTANCE, that is exactly the entry the plain search keeps.
#if LUMO_CPU_SSE2
inline int32_t
Search16Sse2(const SEARCHPALETTE &sp, int32_t b, int32_t g, int32_t r)
{
    __m128i vBlueGreen = _mm_set1_epi32((g << 16) | b);
    __m128i vRed = _mm_set1_epi32(r);
    __m128 vBest = _mm_setzero_ps();
    for (int32_t k = 0; k < 4; k++)
    {
        __m128i d1 = _mm_sub_epi16(vBlueGreen, _mm_load_si128((const __m128i *)sp.aBlueGreen[k]));
        __m128i d2 = _mm_sub_epi16(vRed, _mm_load_si128((const __m128i *)sp.aRed[k]));
        __m128i vDist = _mm_add_epi32(_mm_madd_epi16(d1, d1), _mm_madd_epi16(d2, d2));
        __m128i vTag = _mm_or_si128(_mm_slli_epi32(vDist, 4),
                                    _mm_set_epi32(4 * k + 3, 4 * k + 2, 4 * k + 1, 4 * k));
        __m128 f = _mm_cvtepi32_ps(vTag);
        vBest = k == 0 ? f : _mm_min_ps(vBest, f);
    }
    vBest = _mm_min_ps(vBest, _mm_shuffle_ps(vBest, vBest, 0x4E));
    vBest = _mm_min_ps(vBest, _mm_shuffle_ps(vBest, vBest, 0xB1));
    return _mm_cvttss_si32(vBest) & 15;
}
#endif

// Search16: the chooser: the vector search where PrepareSearch found it may run, else the plain
// one.
inline int32_t
Search16(const SEARCHPALETTE &sp, const RGBQUAD *pPalette, int32_t b, int32_t g, int32_t r)
{
#if LUMO_CPU_SSE2
    if (sp.bSse2)
        return Search16Sse2(sp, b, g, r);
#else
    (void)sp;
#endif
    return SearchPlain(pPalette, 16, b, g, r);
}

// The per-pixel palette choices. Map(v, q) returns the index for the clamped colour v (blue,
// green, red) and puts that entry's blue, green, red into q.

// INVMAP: an adaptive 8-bit palette through the inverse colour map of the 6-bit cells (256 KB,
// which stays in the second-level cache), then the entry's colour from a packed copy of the
// palette.
struct INVMAP
{
    const BYTE *pInvMap;
    const uint32_t *pColors; // blue | green << 8 | red << 16 of each entry

    inline int32_t Map(const int32_t v[3], int32_t q[3]) const
    {
        int32_t i = pInvMap[((v[0] >> 2) << 12) | ((v[1] >> 2) << 6) | (v[2] >> 2)];
        uint32_t n = pColors[i];
        q[0] = n & 0xFF;
        q[1] = (n >> 8) & 0xFF;
        q[2] = n >> 16;
        return i;
    }

    // The map's line for an undiffused colour: the diffused colour of a pixel usually stays in
    // the same blue and green cells, so its line is fetched while earlier pixels are mapped.
    inline void Prefetch(const BYTE *pColor) const
    {
        __builtin_prefetch(pInvMap + (((pColor[0] >> 2) << 12) | ((pColor[1] >> 2) << 6)));
    }
};

// Cells of the 16-entry search: 5 bits a channel, 8 x 8 x 8 colours each. A cell holds 0 until
// first visited, then 1 + the entry that the search gives for every colour of the cell, or
// SEARCH_CELL_MIXED when its colours go to different entries.
const int32_t SEARCH_CELLS = 32 * 32 * 32;
const BYTE SEARCH_CELL_MIXED = 0xFF;

// ResolveSearchCell: the entry of colour (b, g, r) whose cell is not known to go to one entry.
// A first visit searches the cell's eight corners: the colours that the search sends to one entry
// form a convex region (each tie rule is a half-space, the distance differences being linear), so
// when all eight corners go to entry k, every colour of the cell does. Mixed cells are searched
// colour by colour.
__attribute__((noinline)) int32_t
ResolveSearchCell(BYTE *pCells, int32_t nCell, const SEARCHPALETTE &sp, const RGBQUAD *pPalette,
                  int32_t b, int32_t g, int32_t r)
{
    if (pCells[nCell] == 0)
    {
        int32_t b0 = b & ~7, g0 = g & ~7, r0 = r & ~7;
        int32_t k = Search16(sp, pPalette, b0, g0, r0);
        BYTE nValue = (BYTE)(k + 1);
        for (int32_t nCorner = 1; nCorner < 8 && nValue != SEARCH_CELL_MIXED; nCorner++)
            if (Search16(sp, pPalette, b0 + (nCorner & 1) * 7, g0 + ((nCorner >> 1) & 1) * 7,
                         r0 + (nCorner >> 2) * 7) != k)
                nValue = SEARCH_CELL_MIXED;
        pCells[nCell] = nValue;
        if (nValue != SEARCH_CELL_MIXED)
            return k;
    }
    return Search16(sp, pPalette, b, g, r);
}

// SEARCH16: a 16-entry palette, fixed or adaptive: the entry of the colour's cell when the whole
// cell goes to one entry, else the search.
struct SEARCH16
{
    inline void Prefetch(const BYTE *) const {}

    const SEARCHPALETTE *pSearch;
    const RGBQUAD *pPalette;
    BYTE *pCells;

    inline int32_t Map(const int32_t v[3], int32_t q[3]) const
    {
        int32_t nCell = ((v[0] >> 3) << 10) | ((v[1] >> 3) << 5) | (v[2] >> 3);
        uint32_t n = (uint32_t)pCells[nCell] - 1;
        int32_t i = n < 16 ? (int32_t)n
                           : ResolveSearchCell(pCells, nCell, *pSearch, pPalette, v[0], v[1], v[2]);
        q[0] = pPalette[i].rgbBlue;
        q[1] = pPalette[i].rgbGreen;
        q[2] = pPalette[i].rgbRed;
        return i;
    }
};

// MONOMAP: black or white. White is nearer exactly when b + g + r is 383 or more (the distances
// to white and black differ by 3 x 255 x 255 - 510 x (b + g + r)); a tie, impossible in
// integers, would give black. Written without branches: with diffusion the choice is as good
// as random, and a mispredicted branch per pixel would dominate the row.
struct MONOMAP
{
    inline void Prefetch(const BYTE *) const {}

    inline int32_t Map(const int32_t v[3], int32_t q[3]) const
    {
        int32_t nWhite = (382 - (v[0] + v[1] + v[2])) >> 31; // -1 for white, 0 for black
        q[0] = q[1] = q[2] = nWhite & 255;
        return nWhite & 1;
    }
};

// INDEXWRITER: writes the indices of one zeroed output row of nBits bits in the order the row is
// visited (nStep +1 or -1). At 4 and 1 bits the pixels of a byte are gathered in a register and
// the byte is stored once its last pixel in visiting order is in, instead of ORing each pixel
// into memory; Finish stores a byte left partly filled at the end of the row.
template <int32_t nBits> struct INDEXWRITER
{
    BYTE *pRow;
    uint32_t nAcc;
    int32_t nLast;

    static constexpr int32_t nShift = nBits == 8 ? 0 : (nBits == 4 ? 1 : 3);

    inline void Put(int32_t x, int32_t i, int32_t nStep)
    {
        if (nBits == 8)
        {
            pRow[x] = (BYTE)i;
            return;
        }
        if (nBits == 4)
            nAcc |= (uint32_t)i << ((x & 1) ? 0 : 4);
        else
            nAcc |= (uint32_t)i << (7 - (x & 7));
        nLast = x;
        if (((x ^ (x + nStep)) >> nShift) != 0)
        {
            pRow[x >> nShift] = (BYTE)nAcc;
            nAcc = 0;
        }
    }

    inline void Finish()
    {
        if (nBits != 8 && nAcc)
            pRow[nLast >> nShift] = (BYTE)nAcc;
    }
};

inline int32_t
Clamp255(int32_t v)
{
    v = v < 0 ? 0 : v;
    return v > 255 ? 255 : v;
}

// MapRowNearest: each pixel of the colour row takes its nearest entry (no diffusion, so the
// order of the visit does not matter).
template <int32_t nBits, class MAP>
void
MapRowNearest(const MAP &mapIn, const BYTE *pColor, BYTE *pDst, int32_t nWidth)
{
    const MAP map = mapIn; // a local copy: stores to the row cannot change it
    INDEXWRITER<nBits> out = {pDst, 0, 0};
    int32_t v[3], q[3];
    for (int32_t x = 0; x < nWidth; x++)
    {
        v[0] = pColor[3 * x];
        v[1] = pColor[3 * x + 1];
        v[2] = pColor[3 * x + 2];
        out.Put(x, map.Map(v, q), 1);
    }
    out.Finish();
}

// MapRowDiffused: one row visited in direction nStep (+1 left to right from x = 0, -1 right to
// left from x = nWidth - 1). Each pixel takes the colour row plus the error pushed into its
// position, clamped, maps it, and passes the error e on: e x 1/16 to the next row one position
// ahead, 5/16 below, 3/16 one position behind, and 7/16 to the next pixel of this row, added to
// what the position holds (bAdd7) or replacing it, so that with bAdd7 false only the first pixel
// visited sees what the row before pushed into this one.
//
// pCur holds the errors pushed into this row (read only; the 7/16 share travels in a register).
// Each position of pNext is first stored, with the 1/16 share of the pixel before the one above
// it, and then receives its 5/16 and 3/16 shares, so pNext needs no clearing; positions -1 and
// nWidth are margins. The next row's sums stay in memory to leave registers for the row.
template <int32_t nBits, bool bAdd7, int32_t nStep, class MAP>
DIFFUSION_KERNEL void
MapRowDiffused(const MAP &map, const BYTE *pColor, BYTE *pDst, const int32_t *pCur, int32_t *pNext,
               int32_t nWidth)
{
    const SHARES4 *pShares = SHARES.a + 255;
    INDEXWRITER<nBits> out = {pDst, 0, 0};
    int32_t x = nStep > 0 ? 0 : nWidth - 1;
    int32_t aCarry[3]; // the error along the row, for position x
    for (int32_t ch = 0; ch < 3; ch++)
    {
        aCarry[ch] = bAdd7 ? 0 : pCur[3 * x + ch];
        pNext[3 * x + ch] = 0; // the first position has no pixel before it
    }
    for (int32_t n = 0; n < nWidth; n++, x += nStep)
    {
        int32_t v[3], q[3];
        if (n + 8 < nWidth)
            map.Prefetch(pColor + 3 * (x + 8 * nStep));
#pragma GCC unroll 3
        for (int32_t ch = 0; ch < 3; ch++)
        {
            int32_t nErr = bAdd7 ? pCur[3 * x + ch] + aCarry[ch] : aCarry[ch];
            v[ch] = Clamp255(pColor[3 * x + ch] + nErr);
        }
        out.Put(x, map.Map(v, q), nStep);
        int32_t *pHere = pNext + 3 * x;
#pragma GCC unroll 3
        for (int32_t ch = 0; ch < 3; ch++)
        {
            const SHARES4 &sh = pShares[(intptr_t)v[ch] - (intptr_t)q[ch]];
            aCarry[ch] = sh.n7;
            pHere[ch - 3 * nStep] += sh.n3;
            pHere[ch] += sh.n5;
            pHere[ch + 3 * nStep] = sh.n1;
        }
    }
    out.Finish();
}

// MapRowMonoDiffused: MapRowDiffused for black and white (7/16 added). The 7/16 shares of both
// possible errors, v and v - 255, are read while the choice is still being made and the right one
// is then picked with the choice's mask, which takes the table read off the path from one pixel
// to the next.
template <int32_t nStep>
DIFFUSION_KERNEL void
MapRowMonoDiffused(const BYTE *pColor, BYTE *pDst, const int32_t *pCur, int32_t *pNext,
                   int32_t nWidth)
{
    const SHARES4 *pShares = SHARES.a + 255;
    INDEXWRITER<1> out = {pDst, 0, 0};
    int32_t x = nStep > 0 ? 0 : nWidth - 1;
    int32_t aCarry[3] = {0, 0, 0};
    for (int32_t ch = 0; ch < 3; ch++)
        pNext[3 * x + ch] = 0;
    for (int32_t n = 0; n < nWidth; n++, x += nStep)
    {
        const SHARES4 *apBlack[3];
        int32_t aBlack7[3], aWhite7[3], nSum = 0;
#pragma GCC unroll 3
        for (int32_t ch = 0; ch < 3; ch++)
        {
            int32_t v = Clamp255(pColor[3 * x + ch] + pCur[3 * x + ch] + aCarry[ch]);
            nSum += v;
            apBlack[ch] = pShares + (intptr_t)v;
            aBlack7[ch] = apBlack[ch]->n7;
            aWhite7[ch] = apBlack[ch][-255].n7;
        }
        int32_t nWhite = (382 - nSum) >> 31; // -1 for white (b + g + r >= 383), 0 for black
        out.Put(x, nWhite & 1, nStep);
        int32_t *pHere = pNext + 3 * x;
#pragma GCC unroll 3
        for (int32_t ch = 0; ch < 3; ch++)
        {
            aCarry[ch] = aBlack7[ch] + ((aWhite7[ch] - aBlack7[ch]) & nWhite);
            const SHARES4 &sh = apBlack[ch][-255 & nWhite];
            pHere[ch - 3 * nStep] += sh.n3;
            pHere[ch] += sh.n5;
            pHere[ch + 3 * nStep] = sh.n1;
        }
    }
    out.Finish();
}

// CUBETABLE: the colour cube by the value t that a channel has before clamping, at t + 128 for t
// from -128 to 383: the channel's part of the index (36, 6 or 1 x its level) and the shares of
// its error t' - 51 x level, t' the clamped value. Errors against the cube are at most 25, so the
// diffused values stay within -22 to 277; the index is masked to the table all the same.
struct CUBETABLE
{
    int32_t aIndex[3][512];
    SHARES4 aShares[512];
};

const int32_t CUBE_OFFSET = 128;
const int32_t CUBE_MASK = 511;

void
BuildCubeTable(CUBETABLE *pt, const BYTE *pLevels)
{
    for (int32_t j = 0; j < 512; j++)
    {
        int32_t v = Clamp255(j - CUBE_OFFSET);
        int32_t nLevel = pLevels[v];
        int32_t e = v - 51 * nLevel;
        pt->aIndex[0][j] = 36 * nLevel;
        pt->aIndex[1][j] = 6 * nLevel;
        pt->aIndex[2][j] = nLevel;
        pt->aShares[j] = SHARES.a[e + 255];
    }
}

// MapRowCube: one row mapped to the cube, nearest level or diffused as MapRowDiffused does
// with the 7/16 share added.
void
MapRowCubeNearest(const CUBETABLE &t, const BYTE *pColor, BYTE *pDst, int32_t nWidth)
{
    for (int32_t x = 0; x < nWidth; x++)
        pDst[x] = (BYTE)(t.aIndex[0][pColor[3 * x] + CUBE_OFFSET] +
                         t.aIndex[1][pColor[3 * x + 1] + CUBE_OFFSET] +
                         t.aIndex[2][pColor[3 * x + 2] + CUBE_OFFSET]);
}

template <int32_t nStep>
DIFFUSION_KERNEL void
MapRowCubeDiffused(const CUBETABLE &t, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                   int32_t *pNext, int32_t nWidth)
{
    int32_t x = nStep > 0 ? 0 : nWidth - 1;
    int32_t aCarry[3] = {0, 0, 0};
    for (int32_t ch = 0; ch < 3; ch++)
        pNext[3 * x + ch] = 0;
    for (int32_t n = 0; n < nWidth; n++, x += nStep)
    {
        int32_t *pHere = pNext + 3 * x;
        int32_t nIndex = 0;
#pragma GCC unroll 3
        for (int32_t ch = 0; ch < 3; ch++)
        {
            int32_t j =
                (pColor[3 * x + ch] + pCur[3 * x + ch] + aCarry[ch] + CUBE_OFFSET) & CUBE_MASK;
            const SHARES4 &sh = t.aShares[j];
            nIndex += t.aIndex[ch][j];
            aCarry[ch] = sh.n7;
            pHere[ch - 3 * nStep] += sh.n3;
            pHere[ch] += sh.n5;
            pHere[ch + 3 * nStep] = sh.n1;
        }
        pDst[x] = (BYTE)nIndex;
    }
}

// ROWMAPPER: the kernels of one palette choice and output depth: nearest colour, and diffusion
// left to right and right to left.
typedef void (*PFNDIFFUSED)(const void *pMap, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                            int32_t *pNext, int32_t nWidth);
struct ROWMAPPER
{
    void (*pfnNearest)(const void *pMap, const BYTE *pColor, BYTE *pDst, int32_t nWidth);
    PFNDIFFUSED apfnDiffused[2]; // [0] left to right, [1] right to left
};

template <int32_t nBits, bool bAdd7, class MAP>
ROWMAPPER
MakeRowMapper()
{
    ROWMAPPER m;
    m.pfnNearest = [](const void *pMap, const BYTE *pColor, BYTE *pDst, int32_t nWidth)
    { MapRowNearest<nBits>(*(const MAP *)pMap, pColor, pDst, nWidth); };
    m.apfnDiffused[0] = [](const void *pMap, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                           int32_t *pNext, int32_t nWidth)
    { MapRowDiffused<nBits, bAdd7, 1>(*(const MAP *)pMap, pColor, pDst, pCur, pNext, nWidth); };
    m.apfnDiffused[1] = [](const void *pMap, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                           int32_t *pNext, int32_t nWidth)
    { MapRowDiffused<nBits, bAdd7, -1>(*(const MAP *)pMap, pColor, pDst, pCur, pNext, nWidth); };
    return m;
}

ROWMAPPER
MakeCubeMapper()
{
    ROWMAPPER m;
    m.pfnNearest = [](const void *pMap, const BYTE *pColor, BYTE *pDst, int32_t nWidth)
    { MapRowCubeNearest(*(const CUBETABLE *)pMap, pColor, pDst, nWidth); };
    m.apfnDiffused[0] = [](const void *pMap, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                           int32_t *pNext, int32_t nWidth)
    { MapRowCubeDiffused<1>(*(const CUBETABLE *)pMap, pColor, pDst, pCur, pNext, nWidth); };
    m.apfnDiffused[1] = [](const void *pMap, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                           int32_t *pNext, int32_t nWidth)
    { MapRowCubeDiffused<-1>(*(const CUBETABLE *)pMap, pColor, pDst, pCur, pNext, nWidth); };
    return m;
}

ROWMAPPER
MakeMonoMapper()
{
    ROWMAPPER m = MakeRowMapper<1, true, MONOMAP>();
    m.apfnDiffused[0] = [](const void *, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                           int32_t *pNext, int32_t nWidth)
    { MapRowMonoDiffused<1>(pColor, pDst, pCur, pNext, nWidth); };
    m.apfnDiffused[1] = [](const void *, const BYTE *pColor, BYTE *pDst, const int32_t *pCur,
                           int32_t *pNext, int32_t nWidth)
    { MapRowMonoDiffused<-1>(pColor, pDst, pCur, pNext, nWidth); };
    return m;
}

// BuildFixedPalette: the header and fixed palette of the target depth.
void
BuildFixedPalette(CONVSTATE *pcs)
{
    RGBQUAD *pPalette = pcs->pWorkPalette;
    switch (pcs->wDstBitCount)
    {
    case 8:
        WriteOutputHeader(pcs, CUBE_COLORS);
        for (int32_t b = 0; b < 6; b++)
            for (int32_t g = 0; g < 6; g++)
                for (int32_t r = 0; r < 6; r++)
                    pPalette[36 * b + 6 * g + r] =
                        RGBQUAD{(BYTE)(51 * b), (BYTE)(51 * g), (BYTE)(51 * r), 0};
        break;
    case 4:
        WriteOutputHeader(pcs, 0);
        memcpy(pPalette, STANDARD_COLORS, sizeof(STANDARD_COLORS));
        break;
    default:
        WriteOutputHeader(pcs, 0);
        pPalette[0] = RGBQUAD{0, 0, 0, 0};
        pPalette[1] = RGBQUAD{255, 255, 255, 0};
        break;
    }
}

// FixedPalettePath: the cube's level table (8 bits), the fixed palette and the mapping with
// base 0. Returns MapRows' result, or 0 when the level table cannot be had.
int32_t
FixedPalettePath(CONVSTATE *pcs)
{
    HGLOBAL hLevels = nullptr;
    if (pcs->wDstBitCount == 8)
    {
        hLevels = AllocWorkBlock(pcs->nColors, &pcs->pLevels);
        if (!hLevels)
            return 0;
        for (int32_t v = 0; v < 256; v++)
            pcs->pLevels[v] = (BYTE)CubeLevel(v);
    }
    BuildFixedPalette(pcs);
    int32_t nResult = MapRows(pcs, pcs->nWidth, pcs->nHeight, 0);
    FreeWorkBlock(hLevels);
    pcs->pLevels = nullptr;
    return nResult;
}

// MapRowsSplit: the undithered mapping of MapRows with the rows in bands over nThreads threads:
// thread slot k fills colour row k of pcs->pRowBuf and, for the 4-bit search (pSearch given),
// searches with cells block k of pSearch->pCells. Reports percent(y) after each row in order;
// returns 1, or 0 on cancel.
template <typename PERCENT>
int32_t
MapRowsSplit(CONVSTATE *pcs, int32_t nWidth, int32_t nHeight, int32_t nThreads,
             const uint32_t aSrcPacked[256], const void *pMap, const SEARCH16 *pSearch,
             const ROWMAPPER &mapper, PERCENT &&percent)
{
    return ForEachBand(
               nHeight, 1, nThreads,
               [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
               {
                   BYTE *pRowBuf = pcs->pRowBuf + (size_t)nSlot * 3 * nWidth;
                   SEARCH16 search;
                   const void *pMine = pMap;
                   if (pSearch)
                   {
                       search = *pSearch;
                       search.pCells = pSearch->pCells + (size_t)nSlot * SEARCH_CELLS;
                       pMine = &search;
                   }
                   for (int32_t y = nBegin; y < nEnd; y++)
                   {
                       const BYTE *pColor = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
                       if (pcs->wSrcBitCount != 24)
                       {
                           FillColorRow(pcs->wSrcBitCount, aSrcPacked, pColor, pRowBuf, nWidth);
                           pColor = pRowBuf;
                       }
                       mapper.pfnNearest(pMine, pColor,
                                         pcs->pWorkBits + (size_t)y * pcs->nDstStride, nWidth);
                   }
                   return true;
               },
               percent) == LOOP_DONE;
}

} // namespace

// FillColorRow: see convert.h.
void
FillColorRow(int32_t nBitCount, const uint32_t aColor[256], const BYTE *pSrc, BYTE *pColor,
             int32_t nWidth)
{
    int32_t x = 0;
    if (nBitCount == 8)
        for (; x + 1 < nWidth; x++)
            memcpy(pColor + 3 * x, &aColor[pSrc[x]], 4);
    else
        for (; x + 1 < nWidth; x++)
            memcpy(pColor + 3 * x, &aColor[GetIndex4(pSrc, x)], 4);
    uint32_t c = aColor[GetIndex(pSrc, x, nBitCount)];
    pColor[3 * x] = (BYTE)c;
    pColor[3 * x + 1] = (BYTE)(c >> 8);
    pColor[3 * x + 2] = (BYTE)(c >> 16);
}

// PackColors: see convert.h.
void
PackColors(const RGBQUAD *pTable, uint32_t aPacked[256])
{
    for (int32_t i = 0; i < 256; i++)
    {
        const RGBQUAD &q = pTable[i];
        aPacked[i] = (uint32_t)q.rgbBlue | ((uint32_t)q.rgbGreen << 8) | ((uint32_t)q.rgbRed << 16);
    }
}

// NearestIndex: see convert.h.
int32_t
NearestIndex(const CONVSTATE *pcs, int32_t b, int32_t g, int32_t r)
{
    if (pcs->wDstBitCount == 1)
    {
        int32_t d0 = ColorDistance(pcs->pWorkPalette[0], b, g, r);
        int32_t d1 = ColorDistance(pcs->pWorkPalette[1], b, g, r);
        return d1 < d0 ? 1 : 0;
    }
    if (pcs->wDstBitCount == 4)
        return SearchPlain(pcs->pWorkPalette, pcs->nColors, b, g, r);
    if (pcs->pLevels)
        return 36 * pcs->pLevels[b] + 6 * pcs->pLevels[g] + pcs->pLevels[r];
    return pcs->pInvMap[4096 * (b / 4) + 64 * (g / 4) + r / 4];
}

// MapRows: see convert.h. Rows go bottom to top, even rows left to right and odd rows right to
// left; after each row it reports base + ((100 x y) / height) x f, f the single-precision 0.3
// (base 70), 0.9 (base 10) or 1.
int32_t
MapRows(CONVSTATE *pcs, int32_t nWidth, int32_t nHeight, int32_t nBase)
{
    int32_t nResult = 0;
    HGLOBAL hColor = nullptr, hErrA = nullptr, hErrB = nullptr, hCells = nullptr;
    BYTE *pErrA = nullptr, *pErrB = nullptr;
    int64_t nErrBytes = (3 * (int64_t)nWidth + 30) * (int64_t)sizeof(int32_t);
    float f = nBase == 70 ? 0.3f : (nBase == 10 ? 0.9f : 1.0f);
    CUBETABLE cube;
    INVMAP inv;
    uint32_t aPacked[256], aSrcPacked[256];
    SEARCH16 search;
    MONOMAP mono;
    const void *pMap = nullptr;
    ROWMAPPER mapper;

#if LUMO_CPU_X86
    if (pcs->bDither && pcs->wDstBitCount == 1 && CpuHasAvx2())
        return MapRowsMonoAvx2(pcs, nWidth, nHeight, nBase, f);
#endif

    // Without diffusion every row maps alone: the rows go in bands over the threads in force,
    // each thread with a colour row and search cells of its own.
    int32_t nThreads =
        pcs->bDither ? 1 : PlanLoopThreads(nHeight, 1, 16 * (int64_t)nHeight * (int64_t)nWidth);
    hColor = AllocWorkBlock(3 * (int64_t)nWidth * nThreads, &pcs->pRowBuf);
    if (!hColor)
        goto cleanup;
    hErrA = AllocWorkBlock(nErrBytes, &pErrA);
    if (!hErrA)
        goto cleanup;
    hErrB = AllocWorkBlock(nErrBytes, &pErrB);
    if (!hErrB)
        goto cleanup;
    // Both rows start at 0; pErrCur is swapped in before the first row.
    pcs->pErrCur = (int32_t *)pErrB + 3;
    pcs->pErrNext = (int32_t *)pErrA + 3;

    PackColors(pcs->aSrcColors, aSrcPacked);
    if (pcs->wDstBitCount == 1)
    {
        pMap = &mono;
        mapper = MakeMonoMapper();
    }
    else if (pcs->wDstBitCount == 4)
    {
        PrepareSearch(&pcs->search, pcs->pWorkPalette);
        hCells = AllocWorkBlock((int64_t)SEARCH_CELLS * nThreads, &search.pCells);
        if (!hCells)
            goto cleanup;
        search.pSearch = &pcs->search;
        search.pPalette = pcs->pWorkPalette;
        pMap = &search;
        mapper = pcs->bFixedPalette ? MakeRowMapper<4, true, SEARCH16>()
                                    : MakeRowMapper<4, false, SEARCH16>();
    }
    else if (pcs->pLevels)
    {
        BuildCubeTable(&cube, pcs->pLevels);
        pMap = &cube;
        mapper = MakeCubeMapper();
    }
    else
    {
        PackColors(pcs->pWorkPalette, aPacked);
        inv.pInvMap = pcs->pInvMap;
        inv.pColors = aPacked;
        pMap = &inv;
        mapper = MakeRowMapper<8, false, INVMAP>();
    }

    if (nThreads > 1)
    {
        nResult = MapRowsSplit(
            pcs, nWidth, nHeight, nThreads, aSrcPacked, pMap, pMap == &search ? &search : nullptr,
            mapper, [=](int32_t y) { return ProgressScaled(nBase, y, nHeight, f, 100 - nBase); });
        goto cleanup;
    }
    for (int32_t y = 0; y < nHeight; y++)
    {
        const BYTE *pSrc = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
        BYTE *pDst = pcs->pWorkBits + (size_t)y * pcs->nDstStride;
        const BYTE *pColor = pSrc;
        if (pcs->wSrcBitCount != 24)
        {
            FillColorRow(pcs->wSrcBitCount, aSrcPacked, pSrc, pcs->pRowBuf, nWidth);
            pColor = pcs->pRowBuf;
        }
        int32_t *pSwap = pcs->pErrCur;
        pcs->pErrCur = pcs->pErrNext;
        pcs->pErrNext = pSwap;
        if (pcs->bDither)
            mapper.apfnDiffused[y & 1](pMap, pColor, pDst, pcs->pErrCur, pcs->pErrNext, nWidth);
        else
            mapper.pfnNearest(pMap, pColor, pDst, nWidth);

        if (!PercentDlgProcess(ProgressScaled(nBase, y, nHeight, f, 100 - nBase)))
            goto cleanup;
    }
    nResult = 1;

cleanup:
    FreeWorkBlocks({hColor, hErrA, hErrB, hCells});
    pcs->pRowBuf = nullptr;
    pcs->pErrCur = pcs->pErrNext = nullptr;
    return nResult;
}

// ReduceDib: see convert.h.
FRAMESTATUS
ReduceDib(CONVSTATE *pcs, const DIBVIEW &src, HGLOBAL *phResult)
{
    int32_t nDone = 0;
    pcs->pSrcDib = src.pBlock;
    pcs->pSrcBits = src.pBlock + DIB_HEADER_BYTES + 4 * DibTableEntries(src.pHeader);
    LoadColorTable(&src, pcs->aSrcColors);
    switch (pcs->wDstBitCount)
    {
    case 8:
        pcs->nColors = 256;
        pcs->nFixedColors = CUBE_COLORS;
        break;
    case 4:
        pcs->nColors = pcs->nFixedColors = 16;
        break;
    default:
        pcs->nColors = pcs->nFixedColors = 2;
        pcs->bFixedPalette = 1;
        break;
    }
    pcs->nWidth = src.nWidth;
    pcs->nHeight = src.nHeight;
    pcs->nSrcStride = DibStride(pcs->wSrcBitCount, pcs->nWidth);
    pcs->nDstStride = DibStride(pcs->wDstBitCount, pcs->nWidth);

    int32_t nEntries = pcs->bFixedPalette ? pcs->nFixedColors : pcs->nColors;
    if (!AllocOutputBlocks(pcs, nEntries, DIB_HEADER_BYTES + 4 * nEntries))
        return FRAME_MEMORY;
    pcs->pLevels = nullptr;
    if (pcs->bFixedPalette)
        nDone = FixedPalettePath(pcs);
    else if (pcs->wSrcBitCount == 24)
        nDone = BuildMedianCutPalette(pcs);
    else
        nDone = BuildPopularityPalette(pcs);
    if (!nDone)
    {
        FreeOutputBlocks(pcs);
        return FRAME_CANCELLED;
    }
    *phResult = AssembleResult(pcs);
    return FRAME_OK;
}
