// The plain path of the colour-depth conversion: every step written the obvious way, pixel by
// pixel and cell by cell, to compare the library's kernels with on random images. It returns the
// bytes of the result and the progress reports the conversion must make.
#ifndef LUMOFX_TESTS_CONVERTMODEL_H
#define LUMOFX_TESTS_CONVERTMODEL_H

#include "fixture.h"
#include "dibmodel.h"

#include <cstring>
#include <vector>

namespace convertmodel
{

// Both fields are compared for exact equality by the tests, so padding, unused header fields and
// the order of the reports count as much as the pixels.
struct RESULT
{
    std::vector<uint8_t> dib;
    std::vector<int32_t> reports;
};

inline int32_t
Stride(int32_t nBits, int32_t nWidth)
{
    return ModelStride(nBits, nWidth);
}

inline BITMAPINFOHEADER
HeaderOf(const std::vector<uint8_t> &dib)
{
    // Copied out because a byte vector need not be aligned for the struct; dib must hold at least
    // 40 bytes.
    BITMAPINFOHEADER bi;
    memcpy(&bi, dib.data(), 40);
    return bi;
}

// Source table entries as the conversion counts them.
inline int32_t
SourceEntries(const BITMAPINFOHEADER &bi)
{
    // A non-zero biClrUsed counts at every depth, so a 24-bit image that carries a table has its
    // pixels moved past it.
    if (bi.biClrUsed)
        return (int32_t)bi.biClrUsed;
    return bi.biBitCount <= 8 ? 1 << bi.biBitCount : 0;
}

// Colour of an index of the source: black past the end of its table.
inline RGBQUAD
SourceColor(const std::vector<uint8_t> &dib, int32_t i)
{
    BITMAPINFOHEADER bi = HeaderOf(dib);
    // With 150 entries, index 200 would read pixel bytes as a colour, so it gives black instead.
    if (i >= SourceEntries(bi))
        return RGBQUAD{0, 0, 0, 0};
    RGBQUAD q;
    memcpy(&q, dib.data() + 40 + 4 * i, 4);
    return q;
}

// Returns the palette index, or for 24 bits the colour with blue in the low byte and red in the
// third. Row y counts from the first row in memory.
inline uint32_t
SourcePixel(const std::vector<uint8_t> &dib, int32_t x, int32_t y)
{
    BITMAPINFOHEADER bi = HeaderOf(dib);
    const uint8_t *pRow =
        dib.data() + 40 + 4 * SourceEntries(bi) + (size_t)y * Stride(bi.biBitCount, bi.biWidth);
    switch (bi.biBitCount)
    {
    case 1:
        // The leftmost pixel is the top bit: x = 10 reads byte 1, shifted right by 5.
        return (pRow[x / 8] >> (7 - x % 8)) & 1;
    case 4:
        return x % 2 == 0 ? pRow[x / 2] >> 4 : pRow[x / 2] & 15;
    case 8:
        return pRow[x];
    default:
        return pRow[3 * x] | (pRow[3 * x + 1] << 8) | (pRow[3 * x + 2] << 16);
    }
}

// nClrUsed is passed apart from the palette because the two can differ: the 16 standard colours
// are written with biClrUsed 0.
inline std::vector<uint8_t>
NewResult(const BITMAPINFOHEADER &src, int32_t nBits, uint32_t nClrUsed,
          const std::vector<RGBQUAD> &palette)
{
    int32_t nStride = Stride(nBits, src.biWidth);
    // Zero fill leaves the row padding and the unset header fields at a known value, which the
    // byte comparison needs.
    std::vector<uint8_t> dib(40 + 4 * palette.size() + (size_t)nStride * src.biHeight, 0);
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = src.biWidth;
    bi.biHeight = src.biHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)nBits;
    bi.biSizeImage = (DWORD)(nStride * src.biHeight);
    bi.biClrUsed = nClrUsed;
    memcpy(dib.data(), &bi, 40);
    for (size_t i = 0; i < palette.size(); i++)
    {
        // Expand passes entries copied straight from the source, whose reserved byte may hold
        // anything.
        RGBQUAD q = palette[i];
        q.rgbReserved = 0;
        memcpy(dib.data() + 40 + 4 * i, &q, 4);
    }
    return dib;
}

inline void
PutPixel(std::vector<uint8_t> &dib, size_t nBitsOffset, int32_t x, int32_t y, uint32_t v)
{
    BITMAPINFOHEADER bi = HeaderOf(dib);
    uint8_t *pRow = dib.data() + nBitsOffset + (size_t)y * Stride(bi.biBitCount, bi.biWidth);
    SetPixelInRow(pRow, bi.biBitCount, x, v);
}

// A palette target keeps each index and copies the table, so an index past the table's end stays
// as it is; a 24-bit target turns it black through SourceColor.
inline RESULT
Expand(const std::vector<uint8_t> &src, int32_t nBits)
{
    RESULT res;
    BITMAPINFOHEADER bi = HeaderOf(src);
    int32_t n = SourceEntries(bi);
    std::vector<RGBQUAD> palette;
    if (nBits != 24)
        for (int32_t i = 0; i < n; i++)
        {
            RGBQUAD q;
            memcpy(&q, src.data() + 40 + 4 * i, 4);
            palette.push_back(q);
        }
    // The count is written out even where the source had 0: a 4-bit source with biClrUsed 0 gives
    // 16.
    res.dib = NewResult(bi, nBits, nBits == 24 ? 0 : n, palette);
    size_t nOffset = 40 + 4 * palette.size();
    for (int32_t y = 0; y < bi.biHeight; y++)
    {
        for (int32_t x = 0; x < bi.biWidth; x++)
        {
            uint32_t i = SourcePixel(src, x, y);
            if (nBits == 24)
            {
                RGBQUAD q = SourceColor(src, (int32_t)i);
                PutPixel(res.dib, nOffset, x, y, q.rgbBlue | (q.rgbGreen << 8) | (q.rgbRed << 16));
            }
            else
                PutPixel(res.dib, nOffset, x, y, i);
        }
        // The row index, not the number of finished rows, is scaled: 4 rows give 0, 25, 50, 75,
        // and the 100 comes after the loop.
        res.reports.push_back(std::min(100, (int32_t)(100LL * y / bi.biHeight)));
    }
    res.reports.push_back(100);
    return res;
}

// A block of histogram cells with both bounds inclusive, 0 to 63 on each axis; axis 0 is blue, 1
// green, 2 red. After SplitBox both halves carry the pixel count of the box they were cut from,
// not their own.
struct BOX
{
    int32_t lo[3], hi[3];
    uint32_t nCount;
};

inline int32_t
Cell(const int32_t c[3])
{
    return 4096 * c[0] + 64 * c[1] + c[2];
}

// Whether some cell with coordinate a on axis ax, the other axes within the box, is occupied.
inline bool
SliceOccupied(const std::vector<uint32_t> &hist, const BOX &b, int32_t ax, int32_t a)
{
    int32_t o1 = (ax + 1) % 3, o2 = (ax + 2) % 3;
    for (int32_t u = b.lo[o1]; u <= b.hi[o1]; u++)
        for (int32_t v = b.lo[o2]; v <= b.hi[o2]; v++)
        {
            int32_t c[3];
            c[ax] = a;
            c[o1] = u;
            c[o2] = v;
            if (hist[Cell(c)])
                return true;
        }
    return false;
}

// First slice of axis ax (lo to hi) at which the running total, counted cell by cell over the
// box's other axes, reaches nHalf; nNone when it never does.
inline int32_t
MedianSlice(const std::vector<uint32_t> &hist, const BOX &b, int32_t ax, uint64_t nHalf,
            int32_t nNone)
{
    // The modulo picks the two other axes: for axis 1 they are 2 and 0. The total is checked after
    // each cell, and an nHalf of 0 returns the first slice at once, even in an empty box.
    int32_t o1 = (ax + 1) % 3, o2 = (ax + 2) % 3;
    uint64_t nTotal = 0;
    for (int32_t a = b.lo[ax]; a <= b.hi[ax]; a++)
        for (int32_t u = b.lo[o1]; u <= b.hi[o1]; u++)
            for (int32_t v = b.lo[o2]; v <= b.hi[o2]; v++)
            {
                int32_t c[3];
                c[ax] = a;
                c[o1] = u;
                c[o2] = v;
                nTotal += hist[Cell(c)];
                if (nTotal >= nHalf)
                    return a;
            }
    return nNone;
}

// Cuts b in two along the axis where its occupied cells spread widest. The tight bounds only
// choose that axis and bound the count; the halves are cut from the full box, so together they
// still cover all its cells, which the inverse map in Reduce relies on.
inline void
SplitBox(const std::vector<uint32_t> &hist, BOX b, BOX *pFirst, BOX *pSecond)
{
    for (int32_t ax = 0; ax < 3; ax++)
        if (b.lo[ax] > b.hi[ax])
            std::swap(b.lo[ax], b.hi[ax]);
    int32_t tlo[3], thi[3], d[3];
    for (int32_t ax = 0; ax < 3; ax++)
    {
        // The starting values cross over, so an empty box gets a zero or negative spread: 0 to 63
        // gives 0 - 63 = -63. Its count loop then runs over nothing or over empty cells.
        tlo[ax] = b.hi[ax];
        for (int32_t a = b.lo[ax]; a <= b.hi[ax]; a++)
            if (SliceOccupied(hist, b, ax, a))
            {
                tlo[ax] = a;
                break;
            }
        thi[ax] = b.lo[ax];
        for (int32_t a = b.hi[ax]; a >= b.lo[ax]; a--)
            if (SliceOccupied(hist, b, ax, a))
            {
                thi[ax] = a;
                break;
            }
        d[ax] = thi[ax] - tlo[ax];
    }
    uint64_t nCount = 0;
    for (int32_t c0 = tlo[0]; c0 <= thi[0]; c0++)
        for (int32_t c1 = tlo[1]; c1 <= thi[1]; c1++)
            for (int32_t c2 = tlo[2]; c2 <= thi[2]; c2++)
                nCount += hist[4096 * c0 + 64 * c1 + c2];
    b.nCount = (uint32_t)nCount;
    // Ties go to the lower axis: spreads of 10, 10 and 7 choose blue.
    int32_t ax = d[1] > d[0] ? (d[2] > d[1] ? 2 : 1) : (d[2] > d[0] ? 2 : 0);
    BOX first = b, second = b;
    // The half is rounded down, so a box of 0 or 1 pixels is cut right after its first slice.
    int32_t m = MedianSlice(hist, b, ax, b.nCount / 2, b.hi[ax]);
    first.hi[ax] = m;
    // When the median is the last slice there is nothing after it, so both halves hold that slice;
    // a box one slice thick yields two equal halves.
    second.lo[ax] = second.hi[ax] > m ? m + 1 : m;
    int32_t &a1 = first.lo[ax], &b1 = first.hi[ax], &a2 = second.lo[ax], &b2 = second.hi[ax];
    // A half of one slice takes a second from a neighbour that has at least three: 0..0 and 1..5
    // become 0..1 and 2..5, and 0..4 and 5..5 become 0..3 and 4..5. If the halves shared the last
    // slice, 0..5 and 5..5 become 0..4 and 4..5, which still overlap.
    if (a1 == b1 && b2 - a2 >= 2)
    {
        b1++;
        a2++;
    }
    else if (a1 != b1 && a2 == b2 && b1 - a1 >= 2)
    {
        b1--;
        a2--;
    }
    *pFirst = first;
    *pSecond = second;
}

// State of the mapping: the output palette and how NearestIndex chooses.
struct MAPPING
{
    int32_t nBits;
    bool bFixed;
    bool bDither;
    std::vector<RGBQUAD> palette;
    // Set only for the 216-colour palette, where an index follows from arithmetic.
    bool bCube = false;
    // One palette index per histogram cell; Nearest reads it only for 8-bit targets without the
    // cube.
    std::vector<uint8_t> invmap;
};

inline int32_t
Distance(const RGBQUAD &q, int32_t b, int32_t g, int32_t r)
{
    return (b - q.rgbBlue) * (b - q.rgbBlue) + (g - q.rgbGreen) * (g - q.rgbGreen) +
           (r - q.rgbRed) * (r - q.rgbRed);
}

inline int32_t
Nearest(const MAPPING &m, int32_t b, int32_t g, int32_t r)
{
    // The switch lies between channel sums 382 and 383, so the two distances cannot be equal.
    if (m.nBits == 1)
        return Distance(m.palette[1], b, g, r) < Distance(m.palette[0], b, g, r) ? 1 : 0;
    if (m.nBits == 4)
    {
        // 195075 is 3 * 255 * 255, the largest possible distance. The strict comparison below
        // keeps the lower index on a tie.
        int32_t nBest = 0, nBestD = 195075;
        for (int32_t i = 0; i < 16; i++)
        {
            int32_t d = Distance(m.palette[i], b, g, r);
            if (d == 0)
                return i;
            if (d < nBestD)
            {
                nBest = i;
                nBestD = d;
            }
        }
        return nBest;
    }
    // Rounds each channel to the nearest multiple of 51: 25 gives level 0, 26 gives level 1, and
    // grey 128 gives 153 / 51 = 3, index 36 * 3 + 6 * 3 + 3 = 129.
    if (m.bCube)
        return 36 * ((b + 25) / 51) + 6 * ((g + 25) / 51) + (r + 25) / 51;
    // No distance is measured here: the colour takes the box that owns its cell, even if another
    // entry is nearer.
    return m.invmap[4096 * (b / 4) + 64 * (g / 4) + r / 4];
}

// Maps each row to the palette, carrying the error along the row and into the next one when
// dithering. nBase is the progress already used up by building the palette: 0, 10 or 70.
inline void
MapAll(const std::vector<uint8_t> &src, const MAPPING &m, RESULT &res, size_t nOffset,
       int32_t nBase)
{
    BITMAPINFOHEADER bi = HeaderOf(src);
    int32_t w = bi.biWidth, h = bi.biHeight;
    // Each row of errors has a spare pixel before its start and spare room after its end, so
    // shares pushed to x = -1 or x = w stay inside the buffer and are not used.
    std::vector<int32_t> a(3 * w + 30, 0), b(3 * w + 30, 0);
    int32_t *pCur = b.data() + 3, *pNext = a.data() + 3;
    // The factors are single-precision values widened to double, which shows after truncation:
    // 0.9f is just under 0.9, so 10 percent gives 10 + 8 = 18, not 19.
    double f = nBase == 70 ? (double)0.3f : nBase == 10 ? (double)0.9f : 1.0;
    for (int32_t y = 0; y < h; y++)
    {
        std::vector<uint8_t> color(3 * w);
        for (int32_t x = 0; x < w; x++)
        {
            uint32_t v = SourcePixel(src, x, y);
            if (bi.biBitCount != 24)
            {
                RGBQUAD q = SourceColor(src, (int32_t)v);
                v = q.rgbBlue | (q.rgbGreen << 8) | (q.rgbRed << 16);
            }
            color[3 * x] = (uint8_t)v;
            color[3 * x + 1] = (uint8_t)(v >> 8);
            color[3 * x + 2] = (uint8_t)(v >> 16);
        }
        // The errors gathered for this row become current. The other buffer still holds those of
        // the row just finished and must be cleared, or they would be added again.
        std::swap(pCur, pNext);
        memset(pNext - 3, 0, (3 * w + 18) * sizeof(int32_t));
        bool bEven = y % 2 == 0;
        for (int32_t n = 0; n < w; n++)
        {
            int32_t x = bEven ? n : w - 1 - n;
            int32_t v[3];
            // The error below is taken from this clamped value, so anything beyond 0 to 255 is
            // dropped: 250 plus 20 counts as 255.
            for (int32_t ch = 0; ch < 3; ch++)
                v[ch] = std::min(255, std::max(0, color[3 * x + ch] + pCur[3 * x + ch]));
            int32_t i = Nearest(m, v[0], v[1], v[2]);
            PutPixel(res.dib, nOffset, x, y, (uint32_t)i);
            if (!m.bDither)
                continue;
            const RGBQUAD &q = m.palette[i];
            int32_t qv[3] = {q.rgbBlue, q.rgbGreen, q.rgbRed};
            int32_t s = bEven ? 1 : -1;
            for (int32_t ch = 0; ch < 3; ch++)
            {
                int32_t e = v[ch] - qv[ch];
                // Each share is multiplied first and then truncated toward zero, so part of the
                // error is lost: -20 passes on -1, -6, -3 and -8, in all -18.
                pNext[3 * (x + s) + ch] += e * 1 / 16;
                pNext[3 * x + ch] += e * 5 / 16;
                pNext[3 * (x - s) + ch] += e * 3 / 16;
                // A fixed palette adds to the share left by the row above; an adaptive one
                // overwrites it. With 6 waiting and an error of 32, the next pixel gets 20 or 14.
                // On the adaptive path only the first pixel of a row therefore feels the row
                // above.
                if (m.bFixed)
                    pCur[3 * (x + s) + ch] += e * 7 / 16;
                else
                    pCur[3 * (x + s) + ch] = e * 7 / 16;
            }
        }
        int32_t k = (int32_t)(100LL * y / h);
        res.reports.push_back(std::min(100, nBase + (int32_t)(k * f)));
    }
}

inline int32_t
Scaled(int32_t nBase, int64_t i, int64_t n, double f, int32_t nCap)
{
    // Truncates twice, to a whole percent and again after scaling: split 1 of 15 is 6 percent, 1.8
    // becomes 1, and the report is 31.
    int32_t t = (int32_t)((double)(int32_t)(100 * i / n) * f);
    return nBase + std::min(nCap, t);
}

// A cell of the popularity count: the colour last seen in it and its number of pixels.
struct POP
{
    uint8_t r, g, b;
    uint32_t n;
};

// Restores a heap with the smallest count on top; n is the last index, inclusive. The children of
// i are 2i and 2i + 1, so entry 0 has only entry 1 below it. The order of equal counts depends on
// these exact steps, and a library sort could give another palette order.
inline void
Sift(std::vector<POP> &a, int32_t i, int32_t n)
{
    int32_t j = 2 * i;
    while (j <= n)
    {
        if (j < n && a[j].n > a[j + 1].n)
            j = j + 1;
        if (a[j].n >= a[i].n)
            break;
        std::swap(a[i], a[j]);
        i = j;
        j = 2 * i;
    }
}

// Builds the palette in one of three ways, then maps the rows through MapAll. Reports are appended
// as the work goes, so the order of the passes is part of the result.
inline RESULT
Reduce(const std::vector<uint8_t> &src, int32_t nBits, bool bFixed, bool bDither)
{
    RESULT res;
    BITMAPINFOHEADER bi = HeaderOf(src);
    int32_t w = bi.biWidth, h = bi.biHeight;
    MAPPING m;
    m.nBits = nBits;
    // A 1-bit target has no adaptive palette, and setting the flag here also makes its dithering
    // add errors as the fixed palettes do.
    m.bFixed = bFixed || nBits == 1;
    m.bDither = bDither;
    int32_t nBase = 0;
    uint32_t nClrUsed = 0;
    if (m.bFixed)
    {
        if (nBits == 8)
        {
            // Red runs fastest, which gives the 36b + 6g + r order that Nearest computes.
            for (int32_t b = 0; b < 6; b++)
                for (int32_t g = 0; g < 6; g++)
                    for (int32_t r = 0; r < 6; r++)
                        m.palette.push_back(
                            RGBQUAD{(uint8_t)(51 * b), (uint8_t)(51 * g), (uint8_t)(51 * r), 0});
            m.bCube = true;
            nClrUsed = 216;
        }
        else if (nBits == 4)
        {
            const int32_t rgb[16][3] = {
                {0, 0, 0},       {127, 0, 0},   {0, 127, 0},   {127, 127, 0},
                {0, 0, 127},     {127, 0, 127}, {0, 127, 127}, {127, 127, 127},
                {192, 192, 192}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
            for (auto &c : rgb)
                m.palette.push_back(RGBQUAD{(uint8_t)c[2], (uint8_t)c[1], (uint8_t)c[0], 0});
        }
        else
        {
            m.palette.push_back(RGBQUAD{0, 0, 0, 0});
            m.palette.push_back(RGBQUAD{255, 255, 255, 0});
        }
    }
    else if (bi.biBitCount == 24)
    {
        nBase = 70;
        // 64 * 64 * 64 cells, each covering four values per channel.
        std::vector<uint32_t> hist(262144, 0);
        for (int32_t y = 0; y < h; y++)
        {
            for (int32_t x = 0; x < w; x++)
            {
                uint32_t v = SourcePixel(src, x, y);
                hist[4096 * ((v & 255) / 4) + 64 * (((v >> 8) & 255) / 4) + (v >> 16) / 4]++;
            }
            res.reports.push_back(std::min(30, (int32_t)((int32_t)(100LL * y / h) * 0.3)));
        }
        // T is both the number of splits and the last palette index: 8 levels give 255 splits and
        // 256 boxes, 4 levels give 15 and 16.
        int32_t nLevels = nBits == 8 ? 8 : 4, T = (1 << nLevels) - 1;
        std::vector<std::vector<BOX>> levels(nLevels + 1);
        levels[0].push_back(BOX{{0, 0, 0}, {63, 63, 63}, 0});
        int32_t j = 0;
        for (int32_t L = 0; L < nLevels; L++)
        {
            // Box k of one level becomes boxes 2k and 2k + 1 of the next, which fixes the order of
            // the palette entries.
            levels[L + 1].resize(2 * levels[L].size());
            for (size_t k = 0; k < levels[L].size(); k++)
            {
                j++;
                res.reports.push_back(Scaled(30, j, T, 0.3, 30));
                SplitBox(hist, levels[L][k], &levels[L + 1][2 * k], &levels[L + 1][2 * k + 1]);
            }
        }
        m.invmap.assign(262144, 0);
        for (int32_t i = 0; i <= T; i++)
        {
            BOX b = levels[nLevels][i];
            // Counted afresh because the box carries its parent's count.
            uint64_t n = 0;
            for (int32_t c0 = b.lo[0]; c0 <= b.hi[0]; c0++)
                for (int32_t c1 = b.lo[1]; c1 <= b.hi[1]; c1++)
                    for (int32_t c2 = b.lo[2]; c2 <= b.hi[2]; c2++)
                    {
                        n += hist[4096 * c0 + 64 * c1 + c2];
                        // Where boxes overlap, the later one takes the cell.
                        m.invmap[4096 * c0 + 64 * c1 + c2] = (uint8_t)i;
                    }
            int32_t val[3];
            for (int32_t ax = 0; ax < 3; ax++)
            {
                int32_t s = MedianSlice(hist, b, ax, n / 2, (b.lo[ax] + b.hi[ax]) / 2);
                // Takes the middle of the median slice: slice 10 gives 42 and slice 63 gives 254.
                // A box confined to slice 0 gives 0 rather than 2, which keeps black pure.
                val[ax] = b.hi[ax] == 0 ? 0 : (int32_t)((s + 0.5) * 4);
            }
            m.palette.push_back(RGBQUAD{(uint8_t)val[0], (uint8_t)val[1], (uint8_t)val[2], 0});
            res.reports.push_back(Scaled(60, i, T, 0.1, 10));
        }
    }
    else
    {
        // Of the accepted pairs, only 8 to 4 bits without the fixed flag comes here.
        nBase = 10;
        std::vector<POP> cells(64, POP{0, 0, 0, 0});
        for (int32_t y = 0; y < h; y++)
        {
            for (int32_t x = 0; x < w; x++)
            {
                RGBQUAD q = SourceColor(src, (int32_t)SourcePixel(src, x, y));
                POP &c = cells[16 * (q.rgbRed / 64) + 4 * (q.rgbGreen / 64) + q.rgbBlue / 64];
                // Each pixel overwrites the cell's colour, so the entry is the last one seen in
                // storage order, not an average.
                c.r = q.rgbRed;
                c.g = q.rgbGreen;
                c.b = q.rgbBlue;
                c.n++;
            }
            res.reports.push_back(std::min(10, (int32_t)((int32_t)(100LL * y / h) * 0.1)));
        }
        int32_t n = 63;
        for (int32_t i = n / 2; i >= 0; i--)
            Sift(cells, i, n);
        // Moving the smallest count to the end each time leaves the cells in descending order.
        for (int32_t k = n; k >= 1; k--)
        {
            std::swap(cells[0], cells[k]);
            Sift(cells, 0, k - 1);
        }
        // With fewer than 16 occupied cells the remaining entries are black: three cells in use
        // leave 13 of them.
        for (int32_t i = 0; i < 16; i++)
            m.palette.push_back(RGBQUAD{cells[i].b, cells[i].g, cells[i].r, 0});
    }
    res.dib = NewResult(bi, nBits, nClrUsed, m.palette);
    MapAll(src, m, res, 40 + 4 * m.palette.size(), nBase);
    res.reports.push_back(100);
    return res;
}

// Convert: what LumoConvertColor(src, nBits, bFixed, bDither) must return for an accepted pair.
inline RESULT
Convert(const std::vector<uint8_t> &src, int32_t nBits, bool bFixed, bool bDither)
{
    // Equal depths are not told apart here and would go to Reduce, so the caller must pass two
    // different ones.
    if (nBits > HeaderOf(src).biBitCount)
        return Expand(src, nBits);
    return Reduce(src, nBits, bFixed, bDither);
}

} // namespace convertmodel

#endif // LUMOFX_TESTS_CONVERTMODEL_H
