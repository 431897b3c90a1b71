// LumoRotation: every mode at every depth against a pixel-by-pixel model, the rows that the
// clockwise turn skips, the header rewrite, progress sequences, refusals and round trips.

#include "fixture.h"
#include "geometry/geometry.h"
#include "pixelmodel.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

using pixelmodel::Build;
using pixelmodel::Stride;

// ExpectedRotation: the whole result block of turning the image in src by nMode: header and
// table as the source's (width and height exchanged, biSizeImage = w x T after a quarter turn),
// every pixel from its source pixel, the bits and bytes past the pixels 0 (the vertical flip
// keeps each row's padding, since whole rows move).
std::vector<uint8_t>
ExpectedRotation(const std::vector<uint8_t> &src, int32_t nMode)
{
    DIBLAYOUT l = LayoutOf(src);
    int32_t w = l.nWidth, h = l.nHeight;
    std::vector<uint8_t> out;
    switch (nMode)
    {
    case ROTATE_180:
        return Build(src, w, h,
                     [&](int32_t x, int32_t y) { return std::pair(w - 1 - x, h - 1 - y); });
    case ROTATE_90_CCW:
        out = Build(src, h, w, [&](int32_t q, int32_t r) { return std::pair(r, h - 1 - q); });
        break;
    case ROTATE_90_CW:
        out = Build(src, h, w, [&](int32_t q, int32_t r) { return std::pair(w - 1 - r, q); });
        break;
    case FLIP_VERTICAL:
        out = src;
        for (int32_t y = 0; y < h; y++)
            memcpy(out.data() + l.nBitsOffset + (size_t)y * l.nStride,
                   src.data() + l.nBitsOffset + (size_t)(h - 1 - y) * l.nStride, l.nStride);
        return out;
    default:
        return Build(src, w, h, [&](int32_t x, int32_t y) { return std::pair(w - 1 - x, y); });
    }
    pixelmodel::SetSizeImage(out, (uint32_t)(w * Stride(l.nBitCount, h)));
    return out;
}

// Rotate: runs LumoRotation on a block holding src; returns the result's bytes (empty on
// failure) and frees whatever is left.
std::vector<uint8_t>
Rotate(const std::vector<uint8_t> &src, int32_t nMode)
{
    return ReplacedBytes(src, [&](HGLOBAL h) { return LumoRotation(h, 0, 0, nMode); });
}

DIBSPEC
RandomSpec(int32_t nBitCount, int32_t w, int32_t h, uint32_t nSeed)
{
    DIBSPEC spec;
    spec.nBitCount = nBitCount;
    spec.nWidth = w;
    spec.nHeight = h;
    spec.nSeed = nSeed;
    spec.bRandomPadding = true; // padding bits of the source must show nowhere in a turned image
    return spec;
}

const int32_t kDepths[] = {1, 4, 8, 24};
const int32_t kModes[] = {ROTATE_180, ROTATE_90_CCW, ROTATE_90_CW, FLIP_VERTICAL, FLIP_HORIZONTAL};

TEST(Rotation, EveryModeAtEveryDepthMatchesPixelModel)
{
    // Small asymmetric sizes: widths and heights on both sides of 8- and 16-pixel groups, and
    // single rows and columns.
    const struct
    {
        int32_t w, h;
    } sizes[] = {{1, 1},  {3, 2},  {2, 3},   {1, 7},   {7, 1},   {9, 3},   {10, 5},
                 {5, 17}, {17, 9}, {16, 16}, {33, 20}, {40, 19}, {19, 33}, {35, 48}};
    uint32_t nSeed = 1;
    for (int32_t nBits : kDepths)
        for (const auto &size : sizes)
            for (int32_t nMode : kModes)
            {
                SCOPED_TRACE(testing::Message() << nBits << " bits, " << size.w << " x " << size.h
                                                << ", mode " << nMode);
                std::vector<uint8_t> src = MakeDibBytes(RandomSpec(nBits, size.w, size.h, nSeed++));
                EXPECT_EQ(Rotate(src, nMode), ExpectedRotation(src, nMode));
            }
}

TEST(Rotation, HalfTurnAndMirrorsOfImagesPastTheStreamingSizeMatchPixelModel)
{
    // Work areas this large are written with streaming stores, row by row from a 16-byte
    // boundary: widths whose rows start at every alignment and end with 0 to 3 padding bytes.
    for (int32_t w : {1400, 1401, 1402, 1403})
    {
        int32_t h = (int32_t)(STREAM_MIN_BYTES / Stride(24, w)) + 3;
        std::vector<uint8_t> src = MakeDibBytes(RandomSpec(24, w, h, (uint32_t)w));
        for (int32_t nMode : {ROTATE_180, FLIP_VERTICAL, FLIP_HORIZONTAL})
        {
            SCOPED_TRACE(testing::Message() << w << " x " << h << ", mode " << nMode);
            EXPECT_TRUE(Rotate(src, nMode) == ExpectedRotation(src, nMode));
        }
    }
}

TEST(Rotation, QuarterTurnsOfLargerImagesMatchPixelModel)
{
    // Sizes past the blocks of 16 rows x 16 bytes that the fast transposes work in.
    const struct
    {
        int32_t w, h;
    } sizes[] = {{130, 37}, {37, 130}, {257, 64}, {1100, 9}, {300, 150}, {129, 300}};
    for (int32_t nBits : kDepths)
        for (const auto &size : sizes)
            for (int32_t nMode : {ROTATE_90_CCW, ROTATE_90_CW})
            {
                SCOPED_TRACE(testing::Message() << nBits << " bits, " << size.w << " x " << size.h
                                                << ", mode " << nMode);
                std::vector<uint8_t> src =
                    MakeDibBytes(RandomSpec(nBits, size.w, size.h, 77 + nMode));
                EXPECT_EQ(Rotate(src, nMode), ExpectedRotation(src, nMode));
            }
}

// A 1-bit image 9 or 10 pixels wide has 7 or 6 padding pixels in its second byte: the
// clockwise turn writes them into the first work rows and the result starts past them.
TEST(Rotation, OneBitImagesOf9And10ColumnsTurnBothWays)
{
    for (int32_t w : {9, 10})
        for (int32_t h : {3, 8, 11})
        {
            DIBSPEC spec;
            spec.nBitCount = 1;
            spec.nWidth = w;
            spec.nHeight = h;
            spec.bRandomPadding = true;
            spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x * 7 + y * 3) % 5 < 2); };
            std::vector<uint8_t> src = MakeDibBytes(spec);
            for (int32_t nMode : {ROTATE_90_CCW, ROTATE_90_CW})
            {
                SCOPED_TRACE(testing::Message() << w << " x " << h << ", mode " << nMode);
                std::vector<uint8_t> out = Rotate(src, nMode);
                ASSERT_EQ(out, ExpectedRotation(src, nMode));
                DIBLAYOUT l = LayoutOf(out);
                EXPECT_EQ(l.nWidth, h);
                EXPECT_EQ(l.nHeight, w);
                // Clockwise, the top row is the source's left column from the bottom up;
                // counter-clockwise, the bottom row is the left column from the top down.
                for (int32_t q = 0; q < h; q++)
                {
                    if (nMode == ROTATE_90_CW)
                        EXPECT_EQ(PixelAt(out, q, w - 1), PixelAt(src, 0, q));
                    else
                        EXPECT_EQ(PixelAt(out, q, 0), PixelAt(src, 0, h - 1 - q));
                }
            }
        }
}

TEST(Rotation, FourBitImageOneByTwoTurnsIntoOneByte)
{
    DIBSPEC spec;
    spec.nBitCount = 4;
    spec.nWidth = 1;
    spec.nHeight = 2;
    spec.pixel = [](int32_t, int32_t y) { return y == 1 ? 0xAu : 0x3u; }; // top A, bottom 3
    std::vector<uint8_t> out = Rotate(MakeDibBytes(spec), ROTATE_90_CCW);
    ASSERT_FALSE(out.empty());
    DIBLAYOUT l = LayoutOf(out);
    EXPECT_EQ(l.nWidth, 2);
    EXPECT_EQ(l.nHeight, 1);
    EXPECT_EQ(out[l.nBitsOffset], 0xA3);
}

// The bits past the last pixel of a turned 1- or 4-bit row are 0, whatever the image turned
// before: nothing of an earlier image or row appears in a result.
TEST(Rotation, QuarterTurnLeavesNoBitsOfOtherImages)
{
    for (int32_t nBits : {1, 4})
        for (int32_t nMode : {ROTATE_90_CCW, ROTATE_90_CW})
        {
            SCOPED_TRACE(testing::Message() << nBits << " bits, mode " << nMode);
            DIBSPEC ones;
            ones.nBitCount = nBits;
            ones.nWidth = 12;
            ones.nHeight = 16;
            ones.bAnyIndex = true;
            ones.pixel = [](int32_t, int32_t) { return 0xFFu; };
            ASSERT_FALSE(Rotate(MakeDibBytes(ones), nMode).empty());

            DIBSPEC zeros = ones;
            zeros.nHeight = 3;
            zeros.pixel = [](int32_t, int32_t) { return 0u; };
            std::vector<uint8_t> out = Rotate(MakeDibBytes(zeros), nMode);
            ASSERT_FALSE(out.empty());
            DIBLAYOUT l = LayoutOf(out);
            for (size_t i = (size_t)l.nBitsOffset; i < out.size(); i++)
                ASSERT_EQ(out[i], 0) << "byte " << i;
        }
}

TEST(Rotation, HeaderRewrite)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nWidth = 3;
    spec.nHeight = 2;
    spec.nClrUsed = 20;
    spec.nXPelsPerMeter = 1234;
    spec.nYPelsPerMeter = 5678;
    std::vector<uint8_t> src = MakeDibBytes(spec);
    for (int32_t nMode : kModes)
    {
        SCOPED_TRACE(nMode);
        std::vector<uint8_t> out = Rotate(src, nMode);
        bool bQuarter = nMode == ROTATE_90_CCW || nMode == ROTATE_90_CW;
        ASSERT_EQ(out.size(), bQuarter ? 40u + 80u + 3u * 4u : src.size());
        BITMAPINFOHEADER a, b;
        memcpy(&a, src.data(), 40);
        memcpy(&b, out.data(), 40);
        if (bQuarter)
        {
            EXPECT_EQ(b.biWidth, 2);
            EXPECT_EQ(b.biHeight, 3);
            EXPECT_EQ(b.biSizeImage, 12u);
            b.biWidth = a.biWidth;
            b.biHeight = a.biHeight;
            b.biSizeImage = a.biSizeImage;
        }
        EXPECT_EQ(memcmp(&a, &b, 40), 0) << "other header fields changed";
        EXPECT_EQ(memcmp(src.data() + 40, out.data() + 40, 4 * 20), 0) << "colour table changed";
    }

    // A biSizeImage of 0 stays 0 unless the turn sets it to w x T.
    DIBSPEC spec24;
    spec24.nBitCount = 24;
    spec24.nWidth = 5;
    spec24.nHeight = 3;
    std::vector<uint8_t> src24 = MakeDibBytes(spec24);
    pixelmodel::SetSizeImage(src24, 0);
    for (int32_t nMode : kModes)
    {
        std::vector<uint8_t> out = Rotate(src24, nMode);
        uint32_t nSizeImage;
        memcpy(&nSizeImage, out.data() + 20, 4);
        bool bQuarter = nMode == ROTATE_90_CCW || nMode == ROTATE_90_CW;
        EXPECT_EQ(nSizeImage, bQuarter ? 5u * 12u : 0u) << nMode;
    }

    // A coloured two-entry table of a 1-bit image is carried over as it stands.
    DIBSPEC mono;
    mono.nBitCount = 1;
    mono.nWidth = 9;
    mono.nHeight = 4;
    mono.colors = {RGBQUAD{10, 200, 30, 0}, RGBQUAD{250, 5, 120, 0}};
    std::vector<uint8_t> src1 = MakeDibBytes(mono);
    for (int32_t nMode : kModes)
    {
        std::vector<uint8_t> out = Rotate(src1, nMode);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(memcmp(out.data() + 40, src1.data() + 40, 8), 0) << nMode;
    }
}

TEST(Rotation, ProgressSequences)
{
    const struct
    {
        int32_t nBits, w, h, nMode;
        std::vector<int32_t> reports;
    } cases[] = {
        // One report per source byte column, padding bytes included, then 100 again.
        {8, 3, 2, ROTATE_90_CCW, {25, 50, 75, 100, 100}},
        {8, 3, 2, ROTATE_90_CW, {25, 50, 75, 100, 100}},
        {1, 9, 3, ROTATE_90_CW, {25, 50, 75, 100, 100}},
        {4, 9, 3, ROTATE_90_CCW, {12, 25, 37, 50, 62, 75, 87, 100, 100}},
        // One per pixel column at 24 bits.
        {24, 3, 5, ROTATE_90_CW, {33, 66, 100, 100}},
        // One per row for the half turn and the mirrors.
        {24, 3, 4, ROTATE_180, {0, 25, 50, 75, 100}},
        {1, 5, 4, FLIP_VERTICAL, {0, 25, 50, 75, 100}},
        {4, 5, 4, FLIP_HORIZONTAL, {0, 25, 50, 75, 100}},
    };
    ProgressRecorder rec;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nBits << " bits, mode " << c.nMode);
        rec.Reset();
        ASSERT_FALSE(Rotate(MakeDibBytes(RandomSpec(c.nBits, c.w, c.h, 3)), c.nMode).empty());
        EXPECT_EQ(rec.reports, c.reports);
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nCloses, 1);
    }
}

// A quarter turn of a wide image reports each of its many byte columns in order, although the
// kernels work in bands of columns.
TEST(Rotation, QuarterTurnReportsEveryColumnInOrder)
{
    ProgressRecorder rec;
    for (int32_t nBits : kDepths)
    {
        rec.Reset();
        int32_t w = 301;
        ASSERT_FALSE(Rotate(MakeDibBytes(RandomSpec(nBits, w, 21, 5)), ROTATE_90_CW).empty());
        int32_t nUnits = nBits == 24 ? w : Stride(nBits, w);
        std::vector<int32_t> expected;
        for (int32_t i = 0; i < nUnits; i++)
            expected.push_back((100 * (i + 1)) / nUnits);
        expected.push_back(100);
        EXPECT_EQ(rec.reports, expected) << nBits;
    }
}

TEST(Rotation, RefusedModesOpenNoDialog)
{
    ProgressRecorder rec;
    HGLOBAL h = MakeDib(RandomSpec(8, 4, 3, 1));
    std::vector<uint8_t> before = BlockBytes(h);
    for (int32_t nMode : {5, -1, 1000})
    {
        EXPECT_EQ(LumoRotation(h, 0, 0, nMode), h);
        EXPECT_EQ(LumoRotation(nullptr, 0, 0, nMode), nullptr);
    }
    EXPECT_EQ(rec.nOpens, 0);
    EXPECT_EQ(BlockBytes(h), before);
    GlobalFree(h);
}

TEST(Rotation, SixteenAndThirtyTwoBitImagesAreRefusedAfterTheDialogOpens)
{
    ProgressRecorder rec;
    for (int32_t nBits : {16, 32})
    {
        rec.Reset();
        DIBSPEC spec;
        spec.nBitCount = nBits;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        EXPECT_EQ(LumoRotation(h, 0, 0, ROTATE_90_CW), h);
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nCloses, 1);
        EXPECT_EQ(BlockBytes(h), before);
        GlobalFree(h);
    }
}

TEST(Rotation, CancelledCallThenFullCallGivesTheSameResult)
{
    ProgressRecorder rec;
    std::vector<uint8_t> src = MakeDibBytes(RandomSpec(1, 37, 13, 9));
    HGLOBAL h = BlockFromBytes(src);
    rec.nCancelAt = 1;
    EXPECT_EQ(LumoRotation(h, 0, 0, ROTATE_90_CW), h);
    EXPECT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(BlockBytes(h), src);
    rec.Reset();
    HGLOBAL hOut = LumoRotation(h, 0, 0, ROTATE_90_CW);
    ASSERT_NE(hOut, h);
    EXPECT_FALSE(IsLive(h));
    EXPECT_EQ(BlockBytes(hOut), ExpectedRotation(src, ROTATE_90_CW));
    GlobalFree(hOut);
}

// PixelsEqual: whether two images of one depth have the same size and pixels (padding aside).
bool
PixelsEqual(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    DIBLAYOUT la = LayoutOf(a), lb = LayoutOf(b);
    if (la.nWidth != lb.nWidth || la.nHeight != lb.nHeight || la.nBitCount != lb.nBitCount)
        return false;
    for (int32_t y = 0; y < la.nHeight; y++)
        for (int32_t x = 0; x < la.nWidth; x++)
            if (PixelAt(a, x, y) != PixelAt(b, x, y))
                return false;
    return true;
}

TEST(Rotation, RoundTripsRestoreTheImage)
{
    std::mt19937 rng(2024);
    for (int32_t nBits : kDepths)
        for (int32_t w = 1; w <= 40; w++)
        {
            int32_t h = 1 + (int32_t)(rng() % 23);
            SCOPED_TRACE(testing::Message() << nBits << " bits, " << w << " x " << h);
            std::vector<uint8_t> src = MakeDibBytes(RandomSpec(nBits, w, h, rng()));
            std::vector<uint8_t> turned = Rotate(src, ROTATE_90_CCW);
            ASSERT_FALSE(turned.empty());
            EXPECT_TRUE(PixelsEqual(Rotate(turned, ROTATE_90_CW), src)) << "mode 1 then 2";
            EXPECT_TRUE(PixelsEqual(Rotate(Rotate(src, ROTATE_180), ROTATE_180), src))
                << "mode 0 twice";
            EXPECT_TRUE(PixelsEqual(Rotate(Rotate(src, FLIP_VERTICAL), FLIP_VERTICAL), src))
                << "mode 3 twice";
            EXPECT_TRUE(PixelsEqual(Rotate(Rotate(src, FLIP_HORIZONTAL), FLIP_HORIZONTAL), src))
                << "mode 4 twice";
            EXPECT_EQ(Rotate(Rotate(src, FLIP_VERTICAL), FLIP_HORIZONTAL), Rotate(src, ROTATE_180))
                << "mode 3 then 4";
            std::vector<uint8_t> four = src;
            for (int32_t k = 0; k < 4; k++)
                four = Rotate(four, ROTATE_90_CW);
            EXPECT_TRUE(PixelsEqual(four, src)) << "four clockwise turns";
        }
}

} // namespace
