// LumoEmboss: the relief against a plain double-precision model, the single-pixel example with
// its values and placement, the stretch against the double formula for every range, the refused
// images, progress and cancel.

#include "effectsmodel.h"

#include <gtest/gtest.h>

namespace
{

// RunEmboss: the effect changes the block in place, so the result is read back through the same
// handle before it is freed. The vector passed in is not touched and can serve as the reference
// afterwards.
std::vector<uint8_t>
RunEmboss(const std::vector<uint8_t> &dib, int32_t *pnResult)
{
    HGLOBAL h = BlockFromBytes(dib);
    *pnResult = LumoEmboss(h, 0, 0);
    std::vector<uint8_t> out = BlockBytes(h);
    GlobalFree(h);
    return out;
}

// GreySpec: 8 bits with a grey palette, the format these tests expect to be accepted; an 8-bit
// image whose table is not grey is refused.
DIBSPEC
GreySpec(int32_t nWidth, int32_t nHeight)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    spec.bGrayTable = true;
    return spec;
}

TEST(Emboss, StretchIsTheDoublePrecisionTruncationForEveryRange)
{
    // 2040 is the widest range 8-bit pixels can give: v adds neighbours with weights 2, 1, 1 and
    // subtracts others with 1, 1, 2, so it stays within 4 x 255 = 1020 either side of 0.
    for (int32_t nRange = 1; nRange <= 2040; nRange++)
    {
        // Puts 0 inside the range, so negative and positive inputs are both tried: range 400 runs
        // from -200 to 200. The division truncates towards 0, so range 3 runs from -1 to 2.
        int32_t nMin = -nRange / 2;
        EMBOSSSTRETCH stretch;
        PrepareEmbossStretch(nMin, nMin + nRange, &stretch);
        for (int32_t d = 0; d <= nRange; d++)
        {
            // The quotient is formed before the product and the cast drops the fraction: in range
            // 400, d = 300 gives 0.75 x 255 = 191.25, hence 191.
            int32_t nWant = (int32_t)(((double)(nMin + d) - (double)nMin) / nRange * 255.0);
            int32_t nGot = StretchEmbossValue(nMin + d, &stretch);
            if (nGot != nWant)
            {
                ADD_FAILURE() << "range " << nRange << " d " << d << ": " << nGot << " not "
                              << nWant;
                // The first mismatch ends the test, since the loops try over two million pairs and
                // a wrong stretch could fail on a large part of them.
                return;
            }
        }
    }
}

TEST(Emboss, RandomImagesMatchThePlainModel)
{
    // 3 x 4 is the smallest accepted size. Two columns fewer than the width are computed, so
    // widths 17 to 19 give 15, 16 and 17 values a row, and 33 to 35 give 31, 32 and 33.
    struct CASE
    {
        int32_t nWidth, nHeight;
    } aCases[] = {{3, 4},  {4, 4},  {17, 5}, {18, 6},  {19, 7},
                  {33, 9}, {34, 5}, {35, 6}, {64, 20}, {101, 13}};
    uint32_t nSeed = 9;
    for (const CASE &c : aCases)
    {
        DIBSPEC spec = GreySpec(c.nWidth, c.nHeight);
        spec.bRandomPadding = true; // the padding must come back untouched
        spec.nSeed = nSeed++;
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        int32_t nResult = 0;
        EXPECT_EQ(RunEmboss(dib, &nResult), ModelEmboss(dib)) << c.nWidth << " x " << c.nHeight;
        EXPECT_EQ(nResult, 1);
    }
}

TEST(Emboss, SmallValueRangesMatchThePlainModel)
{
    // Levels 0 ... 3 and all-negative value sets give small and odd ranges.
    for (uint32_t nLevels : {2u, 3u, 4u})
    {
        DIBSPEC spec = GreySpec(40, 9);
        spec.nSeed = nLevels;
        // A fixed hash of the position, reduced to 0 ... nLevels - 1. With two levels v cannot
        // leave -4 ... 4, so the stretch has very few steps.
        spec.pixel = [nLevels](int32_t x, int32_t y)
        { return ((uint32_t)x * 73856093u ^ (uint32_t)y * 19349663u) % 97u % nLevels; };
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        int32_t nResult = 0;
        EXPECT_EQ(RunEmboss(dib, &nResult), ModelEmboss(dib)) << nLevels;
        EXPECT_EQ(nResult, 1);
    }
    // A ramp rising to the right and upward: every v is negative, so 255 stands for v = 0.
    DIBSPEC spec = GreySpec(30, 8);
    // The largest level is 3 x 29 + 5 x 7 = 122, so nothing wraps in 8 bits. Since v is the same
    // everywhere, the range is 48 only because 0 counts as its upper end; without that it would be
    // 0 and the image would be refused as uniform.
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(3 * x + 5 * y); };
    std::vector<uint8_t> dib = MakeDibBytes(spec);
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunEmboss(dib, &nResult);
    EXPECT_EQ(out, ModelEmboss(dib));
    EXPECT_EQ(nResult, 1);
    EXPECT_EQ(PixelAt(out, 5, 5), 0u); // v = -48 everywhere: the minimum
}

TEST(Emboss, SinglePixelExample)
{
    // Background 0 with 100 at (3, 3): v is 200, 100, -100, -200 and 0 around it; the range is
    // 400; each stretched value lands one column left and one memory row up of its centre.
    DIBSPEC spec = GreySpec(8, 8);
    spec.pixel = [](int32_t x, int32_t y) { return x == 3 && y == 3 ? 100u : 0u; };
    std::vector<uint8_t> dib = MakeDibBytes(spec);
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunEmboss(dib, &nResult);
    ASSERT_EQ(nResult, 1);
    // With minimum -200 and range 400, v = 200 becomes 255, 100 becomes 191 (from 191.25), -100
    // becomes 63 (from 63.75) and -200 becomes 0.
    struct CELL
    {
        int32_t x, y;
        uint32_t nValue;
    } aCells[] = {
        {3, 5, 255}, // v 200 at (4, 4)
        {2, 5, 191}, // v 100 at (3, 4)
        {3, 4, 191}, // v 100 at (4, 3)
        {1, 4, 63},  // v -100 at (2, 3)
        {2, 3, 63},  // v -100 at (3, 2)
        {1, 3, 0},   // v -200 at (2, 2)
        {2, 1, 63},  // row 1 repeats row 3
        {1, 1, 0},
    };
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 8; x++)
        {
            // v = 0 lies in the middle of the range: 200 / 400 x 255 = 127.5, cut to 127.
            uint32_t nWant = 127;
            for (const CELL &c : aCells)
                if (c.x == x && c.y == y)
                    nWant = c.nValue;
            EXPECT_EQ(PixelAt(out, x, y), nWant) << x << ", " << y;
        }
}

TEST(Emboss, LastColumnsRepeatAndBottomRowsRepeatRows2And3)
{
    // Of 21 columns, 0 to 18 are computed, and 19 and 20 copy column 18. Of 7 rows, 2 to 6 are
    // computed, which is why an image needs at least four rows: row 1 copies row 3.
    DIBSPEC spec = GreySpec(21, 7);
    spec.nSeed = 4;
    std::vector<uint8_t> dib = MakeDibBytes(spec);
    int32_t nResult = 0;
    std::vector<uint8_t> out = RunEmboss(dib, &nResult);
    ASSERT_EQ(nResult, 1);
    for (int32_t y = 0; y < 7; y++)
    {
        EXPECT_EQ(PixelAt(out, 18, y), PixelAt(out, 19, y)) << y;
        EXPECT_EQ(PixelAt(out, 18, y), PixelAt(out, 20, y)) << y;
    }
    for (int32_t x = 0; x < 21; x++)
    {
        EXPECT_EQ(PixelAt(out, x, 0), PixelAt(out, x, 2)) << x;
        EXPECT_EQ(PixelAt(out, x, 1), PixelAt(out, x, 3)) << x;
    }
}

TEST(Emboss, RefusedImagesAreLeftAlone)
{
    // bOpens separates refusals made before the progress display opens from the uniform image,
    // whose zero range is found only after it has opened.
    struct CASE
    {
        const char *pszWhat;
        int32_t nBitCount, nWidth, nHeight;
        bool bGray;
        bool bUniform;
        bool bOpens;
    } aCases[] = {
        {"24 bits", 24, 8, 8, false, false, false},
        {"8-bit colour palette", 8, 8, 8, false, false, false},
        {"4-bit grey", 4, 8, 8, true, false, false},
        {"3 rows", 8, 8, 3, true, false, false},
        {"2 columns", 8, 2, 8, true, false, false},
        {"1 x 1", 8, 1, 1, true, false, false},
        {"uniform image", 8, 8, 8, true, true, true},
    };
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        spec.bGrayTable = c.bGray;
        if (c.bUniform)
            spec.pixel = [](int32_t, int32_t) { return 90u; };
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        ProgressRecorder rec;
        // Starts at 1 so that the 0 expected below must come from the call.
        int32_t nResult = 1;
        EXPECT_EQ(RunEmboss(dib, &nResult), dib) << c.pszWhat;
        EXPECT_EQ(nResult, 0) << c.pszWhat;
        EXPECT_EQ(rec.nOpens, c.bOpens ? 1 : 0) << c.pszWhat;
        EXPECT_EQ(rec.nCloses, rec.nOpens) << c.pszWhat;
    }
}

TEST(Emboss, ProgressOfBothPasses)
{
    DIBSPEC spec = GreySpec(6, 5);
    HGLOBAL h = MakeDib(spec);
    ProgressRecorder rec;
    EXPECT_EQ(LumoEmboss(h, 1, 2), 1);
    // Two passes over five rows make steps of 10 per cent. The first pass reports three times, the
    // second four times and ends at 100.
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{20, 30, 40, 70, 80, 90, 100}));
    GlobalFree(h);
}

TEST(Emboss, CancelInTheSecondPassLeavesTheImageAsItWas)
{
    DIBSPEC spec = GreySpec(40, 12);
    spec.bRandomPadding = true;
    std::vector<uint8_t> dib = MakeDibBytes(spec);
    // The first pass reports two times fewer than there are rows, so ten times here; 11 is the
    // first report of the second pass.
    for (int32_t k : {11, 15, 20})
    {
        ProgressRecorder rec;
        rec.nCancelAt = k; // reports 11 ... 20 belong to the second pass
        int32_t nResult = 1;
        // The comparison covers the whole block, so no relief value may reach the image while a
        // cancel is still possible.
        EXPECT_EQ(RunEmboss(dib, &nResult), dib) << k;
        EXPECT_EQ(nResult, 0);
        EXPECT_EQ((int32_t)rec.reports.size(), k);
        EXPECT_GT(rec.reports.back(), 50);
    }
}

} // namespace
