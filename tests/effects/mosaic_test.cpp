// LumoMosaic: blocks painted from their bottom-left pixel at every depth, against a plain model,
// with the block grid's edges, the refused block sizes and the progress of each block row.

#include "effectsmodel.h"

#include <gtest/gtest.h>

namespace
{

// ModelMosaic: every pixel takes the pixel at the start of its block; padding bits and bytes 0.
std::vector<uint8_t>
ModelMosaic(const DIBSPEC &spec, int32_t n)
{
    std::vector<uint8_t> src = MakeDibBytes(spec);
    DIBSPEC model = spec;
    model.bRandomPadding = false;
    model.pixel = [src, n](int32_t x, int32_t y) { return PixelAt(src, x - x % n, y - y % n); };
    return MakeDibBytes(model);
}

std::vector<uint8_t>
RunMosaic(const DIBSPEC &spec, int32_t n, int32_t *pnResult)
{
    HGLOBAL h = MakeDib(spec);
    *pnResult = LumoMosaic(h, 0, 0, n);
    std::vector<uint8_t> out = BlockBytes(h);
    GlobalFree(h);
    return out;
}

TEST(Mosaic, EveryDepthMatchesThePlainModel)
{
    struct CASE
    {
        int32_t nBitCount, nWidth, nHeight, n;
    } aCases[] = {
        {24, 10, 10, 4}, {24, 13, 7, 3}, {24, 5, 9, 1}, {8, 10, 10, 4}, {8, 33, 6, 5},
        {8, 7, 8, 6},    {4, 10, 10, 4}, {4, 11, 9, 3}, {4, 9, 5, 1},   {4, 8, 9, 7},
        {1, 10, 10, 4},  {1, 37, 8, 5},  {1, 9, 3, 2},  {1, 70, 4, 1},
    };
    uint32_t nSeed = 3;
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        spec.bRandomPadding = true;
        spec.nSeed = nSeed++;
        int32_t nResult = 0;
        EXPECT_EQ(RunMosaic(spec, c.n, &nResult), ModelMosaic(spec, c.n))
            << c.nBitCount << " bits " << c.nWidth << " x " << c.nHeight << " n " << c.n;
        EXPECT_EQ(nResult, 1);
    }
}

TEST(Mosaic, TenByTenWithBlocksOf4)
{
    // Blocks of 4, 4 and 2 in each direction; each block shows its bottom-left pixel.
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nWidth = 10;
    spec.nHeight = 10;
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(10 * y + x); };
    ProgressRecorder rec;
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunMosaic(spec, 4, &nResult);
    ASSERT_EQ(nResult, 1);
    struct CELL
    {
        int32_t x, y;
        uint32_t nValue;
    } aCells[] = {
        {0, 0, 0},  {3, 3, 0},  {4, 0, 4},  {7, 3, 4},  {8, 0, 8},  {9, 3, 8},
        {0, 4, 40}, {5, 7, 44}, {9, 7, 48}, {0, 8, 80}, {3, 9, 80}, {4, 9, 84},
        {8, 8, 88}, {9, 8, 88}, {8, 9, 88}, {9, 9, 88},
    };
    for (const CELL &c : aCells)
        EXPECT_EQ(PixelAt(out, c.x, c.y), c.nValue) << c.x << ", " << c.y;
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 40, 80}));
}

TEST(Mosaic, OddBlocksOf4BitImagesTakeTheLowNibble)
{
    // Blocks of 3 start at columns 0, 3, 6, 9: the samples at 3 and 9 are low nibbles, and every
    // block covers bytes shared with its neighbours.
    DIBSPEC spec;
    spec.nBitCount = 4;
    spec.nWidth = 11;
    spec.nHeight = 4;
    spec.pixel = [](int32_t x, int32_t) { return (uint32_t)(x + 3) % 16; };
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunMosaic(spec, 3, &nResult);
    ASSERT_EQ(nResult, 1);
    const uint32_t aWant[11] = {3, 3, 3, 6, 6, 6, 9, 9, 9, 12, 12};
    for (int32_t y = 0; y < 4; y++)
        for (int32_t x = 0; x < 11; x++)
            EXPECT_EQ(PixelAt(out, x, y), aWant[x]) << x << ", " << y;
    // The padding nibble after pixel 10 and the padding bytes stay 0.
    EXPECT_EQ(RowOf(out, 0)[5] & 0x0F, 0);
    EXPECT_EQ(RowOf(out, 0)[6], 0);
}

TEST(Mosaic, OneBitBlocksWithASample0AreAll0)
{
    DIBSPEC spec;
    spec.nBitCount = 1;
    spec.nWidth = 9;
    spec.nHeight = 6;
    // Only the block starts (multiples of 3) at even columns are 0; everything else is 1.
    spec.pixel = [](int32_t x, int32_t y)
    { return (x % 3 == 0 && y % 3 == 0 && x % 2 == 0) ? 0u : 1u; };
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunMosaic(spec, 3, &nResult);
    ASSERT_EQ(nResult, 1);
    for (int32_t y = 0; y < 6; y++)
        for (int32_t x = 0; x < 9; x++)
            EXPECT_EQ(PixelAt(out, x, y), (x / 3) % 2 == 0 ? 0u : 1u) << x << ", " << y;
}

TEST(Mosaic, BlockOf1KeepsThePixelsAndClearsThePadding)
{
    DIBSPEC spec;
    spec.nBitCount = 24;
    spec.nWidth = 5;
    spec.nHeight = 4;
    spec.bRandomPadding = true;
    std::vector<uint8_t> src = MakeDibBytes(spec);
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunMosaic(spec, 1, &nResult);
    ASSERT_EQ(nResult, 1);
    for (int32_t y = 0; y < 4; y++)
    {
        for (int32_t x = 0; x < 5; x++)
            EXPECT_EQ(PixelAt(out, x, y), PixelAt(src, x, y));
        EXPECT_EQ(RowOf(out, y)[15], 0);
    }
}

TEST(Mosaic, WidthMinusOneGivesTwoBlockColumns)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nWidth = 6;
    spec.nHeight = 7;
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(10 * y + x); };
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunMosaic(spec, 5, &nResult);
    ASSERT_EQ(nResult, 1);
    EXPECT_EQ(PixelAt(out, 4, 4), 0u);
    EXPECT_EQ(PixelAt(out, 5, 4), 5u);  // the second block column, one pixel wide
    EXPECT_EQ(PixelAt(out, 5, 6), 55u); // and the top block row, two rows high
}

TEST(Mosaic, RefusedBlockSizesAndDepths)
{
    struct CASE
    {
        const char *pszWhat;
        int32_t nBitCount, nWidth, nHeight, n;
        bool bOpens;
    } aCases[] = {
        {"n equal to the width", 24, 6, 9, 6, false},
        {"n equal to the height", 8, 9, 6, 6, false},
        {"n above both", 8, 5, 5, 9, false},
        {"n of 0", 24, 5, 5, 0, false},
        {"n negative", 4, 5, 5, -3, false},
        {"16 bits", 16, 6, 6, 2, true},
        {"32 bits", 32, 6, 6, 2, true},
    };
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        std::vector<uint8_t> src = MakeDibBytes(spec);
        ProgressRecorder rec;
        int32_t nResult = 1;
        EXPECT_EQ(RunMosaic(spec, c.n, &nResult), src) << c.pszWhat;
        EXPECT_EQ(nResult, 0) << c.pszWhat;
        EXPECT_EQ(rec.nOpens, c.bOpens ? 1 : 0) << c.pszWhat;
        EXPECT_EQ(rec.nCloses, rec.nOpens) << c.pszWhat;
    }
}

} // namespace
