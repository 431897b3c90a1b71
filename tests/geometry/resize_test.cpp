// LumoImageSize: the column maps of single-precision scale factors, every depth against a
// pixel-by-pixel model, progress, refusals, and the sizes that no block can hold.

#include "fixture.h"
#include "geometry/geometry.h"
#include "pixelmodel.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <climits>

namespace
{

// ModelColumn: trunc(x x (w / W)), the quotient rounded to a float first, the product exact.
int32_t
ModelColumn(int32_t x, int32_t w, int32_t W)
{
    float fScale = (float)w / (float)W;
    return (int32_t)((double)x * (double)fScale);
}

// ExpectedResize: the whole result block of scaling src to W x V.
std::vector<uint8_t>
ExpectedResize(const std::vector<uint8_t> &src, int32_t W, int32_t V)
{
    DIBLAYOUT l = LayoutOf(src);
    std::vector<uint8_t> out = pixelmodel::Build(
        src, W, V,
        [&](int32_t x, int32_t y)
        { return std::pair(ModelColumn(x, l.nWidth, W), ModelColumn(y, l.nHeight, V)); });
    pixelmodel::SetSizeImage(out, (uint32_t)(pixelmodel::Stride(l.nBitCount, W) * V));
    return out;
}

std::vector<uint8_t>
Resize(const std::vector<uint8_t> &src, int32_t W, int32_t V)
{
    return ReplacedBytes(src, [&](HGLOBAL h) { return LumoImageSize(h, 0, 0, W, V); });
}

// A source of w x h pixels and the size W x V it is scaled to.
struct RESIZECASE
{
    int32_t w, h, W, V;
};

// ExpectModelResizes: each case at 1, 4, 8 and 24 bits, the sources random from nSeed on (their
// padding too where bRandomPadding), scaled as the pixel model scales them.
void
ExpectModelResizes(const std::vector<RESIZECASE> &cases, uint32_t nSeed, bool bRandomPadding)
{
    for (int32_t nBits : {1, 4, 8, 24})
        for (const RESIZECASE &c : cases)
        {
            SCOPED_TRACE(testing::Message() << nBits << " bits, " << c.w << " x " << c.h << " to "
                                            << c.W << " x " << c.V);
            DIBSPEC spec;
            spec.nBitCount = nBits;
            spec.nWidth = c.w;
            spec.nHeight = c.h;
            spec.nSeed = nSeed++;
            spec.bRandomPadding = bRandomPadding;
            std::vector<uint8_t> src = MakeDibBytes(spec);
            EXPECT_EQ(Resize(src, c.W, c.V), ExpectedResize(src, c.W, c.V));
        }
}

TEST(Resize, ColumnMapsOfSinglePrecisionFactors)
{
    const struct
    {
        int32_t w, W;
        std::vector<int32_t> first;
    } cases[] = {
        // 10 / 6 rounds to 1.6666666269...: column 3 takes source column 4, not 5.
        {10, 6, {0, 1, 3, 4, 6, 8}},      {100, 30, {0, 3, 6, 9, 13}},   {2, 5, {0, 0, 0, 1, 1}},
        {4, 8, {0, 0, 1, 1, 2, 2, 3, 3}}, {7, 7, {0, 1, 2, 3, 4, 5, 6}}, {5, 3, {0, 1, 3}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << " to " << c.W);
        std::vector<int32_t> map(c.W);
        MakeColumnMap(map.data(), c.w, c.W);
        EXPECT_EQ(std::vector<int32_t>(map.begin(), map.begin() + c.first.size()), c.first);

        // The same columns through the export: an 8-bit row whose pixels are their columns.
        DIBSPEC spec;
        spec.nBitCount = 8;
        spec.nWidth = c.w;
        spec.nHeight = 1;
        spec.pixel = [](int32_t x, int32_t) { return (uint32_t)x; };
        std::vector<uint8_t> out = Resize(MakeDibBytes(spec), c.W, 1);
        ASSERT_FALSE(out.empty());
        for (size_t x = 0; x < c.first.size(); x++)
            EXPECT_EQ((int32_t)PixelAt(out, (int32_t)x, 0), c.first[x]) << "column " << x;
    }
}

// The vector row kernels of 8- and 24-bit rows beside the plain loop, to the bit, and the plain
// loop beside the column model: source widths from 1 to a few hundred, results smaller and
// larger, rows at several offsets from an aligned address, each source row as long as its
// stride and no more, guard bytes after each result row.
TEST(Resize, RowKernelsEqualThePlainLoop)
{
    const int32_t aSrcWidths[] = {1, 2, 5, 21, 22, 43, 63, 64, 65, 127, 129, 211, 333, 401};
    const int32_t aOffsets[] = {0, 1, 7, 62};
    const int32_t nGuard = 64;
    uint32_t nSeed = 5;
    for (int32_t nPixelBytes : {1, 3})
        for (int32_t w : aSrcWidths)
        {
            int32_t nStride = (nPixelBytes * w + 3) / 4 * 4;
            std::vector<int32_t> widths = {1,         2,         w / 9,     w / 3,     w / 2,
                                           w / 2 + 1, w - 1,     w,         w + 1,     2 * w - 1,
                                           2 * w,     3 * w + 2, 8 * w + 3, 21 * w / 4};
            for (int32_t W : widths)
                for (int32_t nOffset : aOffsets)
                {
                    if (W < 1)
                        continue;
                    SCOPED_TRACE(testing::Message() << nPixelBytes << " bytes a pixel, " << w
                                                    << " to " << W << ", offset " << nOffset);
                    std::vector<BYTE> src(nOffset + nStride);
                    for (BYTE &b : src)
                        b = (BYTE)(nSeed = nSeed * 1103515245u + 12345u) >> 16;
                    const BYTE *pSrc = src.data() + nOffset;
                    size_t nRowBytes = (size_t)nPixelBytes * W;
                    std::vector<BYTE> plain(nOffset + nRowBytes + nGuard, 0x5A);
                    ASSERT_TRUE(SampleNearestRowWith(NEAREST_KERNEL_PLAIN, nPixelBytes, pSrc, w,
                                                     nStride, plain.data() + nOffset, W));
                    for (int32_t x = 0; x < W; x++)
                        for (int32_t c = 0; c < nPixelBytes; c++)
                            ASSERT_EQ(plain[nOffset + nPixelBytes * x + c],
                                      pSrc[nPixelBytes * ModelColumn(x, w, W) + c])
                                << "column " << x;
                    for (int32_t nKernel : {NEAREST_KERNEL_SSSE3, NEAREST_KERNEL_AVX512})
                    {
                        std::vector<BYTE> out(plain.size(), 0x5A);
                        if (!SampleNearestRowWith(nKernel, nPixelBytes, pSrc, w, nStride,
                                                  out.data() + nOffset, W))
                            continue;
                        ASSERT_EQ(out, plain) << "kernel " << nKernel;
                    }
                }
        }
}

TEST(Resize, EveryDepthMatchesPixelModel)
{
    ExpectModelResizes({{10, 7, 6, 3},
                        {100, 4, 30, 9},
                        {2, 3, 5, 7},
                        {4, 4, 8, 8},
                        {7, 5, 7, 5},
                        {5, 3, 3, 3},
                        {3, 5, 9, 1},
                        {1, 1, 9, 4},
                        {9, 2, 1, 1},
                        {33, 17, 65, 40},
                        {17, 33, 4, 3},
                        {6, 6, 13, 11},
                        {40, 9, 39, 2},
                        {3, 2, 31, 33}},
                       1, true);
}

// 24-bit results of several megabytes are written past the cache in pieces of each row that end
// on 64-byte boundaries: reductions, enlargements and repeated rows, at rows of every alignment.
TEST(Resize, LargeResultsMatchPixelModel)
{
    const struct
    {
        int32_t w, h, W, V;
    } cases[] = {{2803, 2001, 1401, 1000}, {1000, 700, 1402, 1003}, {3000, 500, 1403, 1100}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " to " << c.W << " x " << c.V);
        DIBSPEC spec;
        spec.nWidth = c.w;
        spec.nHeight = c.h;
        spec.nSeed = (uint32_t)c.W;
        spec.bRandomPadding = true;
        std::vector<uint8_t> src = MakeDibBytes(spec);
        ASSERT_GE(pixelmodel::Stride(24, c.W) * c.V, 4 << 20);
        EXPECT_TRUE(Resize(src, c.W, c.V) == ExpectedResize(src, c.W, c.V));
    }
}

// An odd source column landing on an even result column moves a low nibble into a high one.
TEST(Resize, FourBitNibblesMoveBetweenHalves)
{
    DIBSPEC spec;
    spec.nBitCount = 4;
    spec.nWidth = 5;
    spec.nHeight = 1;
    spec.pixel = [](int32_t x, int32_t) { return (uint32_t)(x + 1); }; // 1 2 3 4 5
    std::vector<uint8_t> out = Resize(MakeDibBytes(spec), 3, 1);       // columns 0, 1, 3
    ASSERT_FALSE(out.empty());
    DIBLAYOUT l = LayoutOf(out);
    EXPECT_EQ(out[l.nBitsOffset], 0x12);
    EXPECT_EQ(out[l.nBitsOffset + 1], 0x40);
}

TEST(Resize, SameSizeCopiesEveryPixelAndSetsSizeImage)
{
    for (int32_t nBits : {1, 4, 8, 24})
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nWidth = 11;
        spec.nHeight = 6;
        spec.nClrUsed = nBits == 8 ? 40 : 0;
        spec.nXPelsPerMeter = 111;
        spec.nYPelsPerMeter = 222;
        std::vector<uint8_t> src = MakeDibBytes(spec);
        pixelmodel::SetSizeImage(src, 0);
        std::vector<uint8_t> out = Resize(src, 11, 6);
        ASSERT_EQ(out.size(), src.size());
        std::vector<uint8_t> expected = src;
        pixelmodel::SetSizeImage(expected, (uint32_t)(pixelmodel::Stride(nBits, 11) * 6));
        EXPECT_EQ(out, expected) << nBits;
    }
}

TEST(Resize, ProgressReportsEachRowThen100)
{
    ProgressRecorder rec;
    DIBSPEC spec;
    spec.nBitCount = 24;
    std::vector<uint8_t> out = Resize(MakeDibBytes(spec), 7, 4);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25, 50, 75, 100}));
    EXPECT_EQ(rec.nOpens, 1);
    EXPECT_EQ(rec.nCloses, 1);
}

TEST(Resize, RefusalsReturnTheCallersHandle)
{
    const struct
    {
        const char *pszWhat;
        int32_t nBits, W, V;
    } cases[] = {
        {"width 0", 8, 0, 5},
        {"height 0", 8, 5, 0},
        {"negative width", 8, -3, 5},
        {"16-bit image", 16, 5, 5},
        {"32-bit image", 32, 5, 5},
        // Sizes whose column map or image does not fit a block of the library: refused before
        // anything is allocated.
        {"column map past 2^31 bytes", 1, INT_MAX, 1},
        {"W x 4 past 32 bits", 1, 0x40000000, 1},
        {"rows past 32 bits", 24, 40000, 40000},
        {"rows past 2^31 bytes", 8, 65536, 32768},
    };
    ProgressRecorder rec;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        rec.Reset();
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        size_t nLive = LumoGlobalLiveBlocks();
        EXPECT_EQ(LumoImageSize(h, 0, 0, c.W, c.V), h);
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
        EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nCloses, 1);
        EXPECT_EQ(BlockBytes(h), before);
        GlobalFree(h);
    }
    EXPECT_EQ(LumoImageSize(nullptr, 0, 0, 5, 5), nullptr);
}

// Past 2^25 result pixels the single-precision factor can put the last sample one pixel past
// the source's last (33554432 x (1 / 33554433 rounded) is just above 1): the index stays on the
// source's last pixel.
TEST(Resize, SampleIndexStaysInsideTheSource)
{
    // The column map, formed in integers, gives the same columns as the exact product of
    // ScaledIndex: its first and last columns for factors of every size.
    const struct
    {
        int32_t w, W;
    } cases[] = {{1, 33554433}, {3, 33554432},   {10, 6},
                 {2147483, 7},  {536870911, 3},  {7, 536870911},
                 {1 << 30, 1},  {123457, 98765}, {INT_MAX, INT_MAX - 1}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << " to " << c.W);
        int32_t n = c.W < 4096 ? c.W : 4096;
        float fScale = ScaleFactor(c.w, c.W);
        std::vector<int32_t> band(n);
        for (int32_t nFrom : {0, c.W - n})
        {
            MakeColumnBand(band.data(), c.w, c.W, nFrom, nFrom + n);
            for (int32_t x = nFrom; x < nFrom + n; x++)
                ASSERT_EQ(band[x - nFrom], ScaledIndex(x, fScale, c.w)) << "column " << x;
        }
    }
    float fScale = ScaleFactor(1, 33554433);
    ASSERT_GE((long double)33554432 * (long double)fScale, 1.0L);
    EXPECT_EQ(ScaledIndex(33554432, fScale, 1), 0);
    EXPECT_EQ(ScaledIndex(33554431, ScaleFactor(3, 33554432), 3), 2);
    EXPECT_EQ(ScaledIndex(5, ScaleFactor(10, 6), 10), 8);
}

// A depth without kernels is refused as soon as the dialog is open, before any block is
// allocated (before, the result block and a column map of 4 bytes per result column came first:
// gigabytes for a wide request). The armed allocation fault is still pending afterwards.
TEST(Resize, DepthIsRefusedBeforeAnythingIsAllocated)
{
    ProgressRecorder rec;
    for (int32_t nBits : {16, 32})
    {
        SCOPED_TRACE(nBits);
        rec.Reset();
        DIBSPEC spec;
        spec.nBitCount = nBits;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        LumoFaultAllocAfter(1);
        EXPECT_EQ(LumoImageSize(h, 0, 0, 1 << 28, 1), h);
        HGLOBAL hProbe = GlobalAlloc(GMEM_MOVEABLE, 16);
        LumoFaultAllocAfter(0);
        EXPECT_EQ(hProbe, nullptr) << "the library allocated before refusing the depth";
        GlobalFree(hProbe);
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nCloses, 1);
        EXPECT_TRUE(rec.reports.empty());
        EXPECT_EQ(BlockBytes(h), before);
        GlobalFree(h);
    }
}

// Wide results of few rows sample through a map of one band of columns, refilled row by row: the
// same pixels as the whole map, across band edges, at every depth (at 24 bits the last pixels of
// a band move byte by byte or as words by where they read, not by where the band ends).
TEST(Resize, WideFewRowResultsMatchThePixelModel)
{
    ExpectModelResizes({{7, 3, 40000, 2},
                        {50000, 2, 32781, 1},
                        {3, 1, 16385, 3},
                        {16390, 4, 16391, 5},
                        {4, 2, 49153, 1},
                        {16385, 1, 16387, 1}},
                       7, false);
}

#ifndef _WIN32
// The peak is measured in a forked child, natively.
// PeakGrowthKiB: how far the resident peak of a child process grows while it scales a 1 x 1
// image of nBits to W x V; -1 when the child fails.
long
PeakGrowthKiB(int32_t nBits, int32_t W, int32_t V)
{
    int aPipe[2];
    if (pipe(aPipe) != 0)
        return -1;
    pid_t nPid = fork();
    if (nPid == 0)
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nWidth = 1;
        spec.nHeight = 1;
        HGLOBAL h = MakeDib(spec);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        HGLOBAL hOut = LumoImageSize(h, 0, 0, W, V);
        getrusage(RUSAGE_SELF, &after);
        long nGrowth = hOut != h ? after.ru_maxrss - before.ru_maxrss : -1;
        (void)!write(aPipe[1], &nGrowth, sizeof(nGrowth));
        _exit(0);
    }
    close(aPipe[1]);
    long nGrowth = -1;
    if (read(aPipe[0], &nGrowth, sizeof(nGrowth)) != (ssize_t)sizeof(nGrowth))
        nGrowth = -1;
    close(aPipe[0]);
    waitpid(nPid, nullptr, 0);
    return nGrowth;
}

// A whole map of a wide result's columns would be 4 bytes a column: 32 times a 1-bit row, 4 times
// an 8-bit one. At every depth the resize needs the result and a bounded amount instead.
TEST(Resize, ColumnMapOfWideResultsIsBounded)
{
    const struct
    {
        int32_t nBits, W, V;
    } cases[] = {{1, 1 << 25, 1}, {4, 1 << 23, 1},  {8, 1 << 22, 1},
                 {8, 1 << 21, 3}, {24, 3 << 20, 1}, {24, 1 << 21, 2}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nBits << " bits, " << c.W << " x " << c.V);
        long nResultKiB = (long)(pixelmodel::Stride(c.nBits, c.W) * c.V / 1024);
        long nGrowth = PeakGrowthKiB(c.nBits, c.W, c.V);
        ASSERT_GE(nGrowth, 0);
        EXPECT_LT(nGrowth, nResultKiB + 8 * 1024)
            << "KiB of peak growth for a result of " << nResultKiB << " KiB";
    }
}
#endif

} // namespace
