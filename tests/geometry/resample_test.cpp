// LumoResample: every depth and filter against a double-precision model of the two passes
// (rows first, rounded and clamped to 8 bits, then columns), the plain and vector kernels against
// each other to the bit, the result's header and table, progress, refusals and the contract.

#include "fixture.h"
#include "geometry/geometry.h"
#include "separablemodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace separablemodel;

namespace
{

const double MODEL_PI = 3.14159265358979323846;

// ModelFilter: the five filters from their textbook definitions.
double
ModelFilter(int32_t nFilter, double x)
{
    double a = std::fabs(x);
    switch (nFilter)
    {
    case LUMO_RESAMPLE_BOX:
        return x > -0.5 && x <= 0.5 ? 1.0 : 0.0;
    case LUMO_RESAMPLE_TRIANGLE:
        return a < 1.0 ? 1.0 - a : 0.0;
    case LUMO_RESAMPLE_CATMULLROM:
    {
        const double k = -0.5;
        if (a < 1.0)
            return (k + 2.0) * a * a * a - (k + 3.0) * a * a + 1.0;
        return a < 2.0 ? k * a * a * a - 5.0 * k * a * a + 8.0 * k * a - 4.0 * k : 0.0;
    }
    case LUMO_RESAMPLE_MITCHELL:
    {
        const double B = 1.0 / 3.0, C = 1.0 / 3.0;
        if (a < 1.0)
            return ((12 - 9 * B - 6 * C) * a * a * a + (-18 + 12 * B + 6 * C) * a * a +
                    (6 - 2 * B)) /
                   6.0;
        if (a < 2.0)
            return ((-B - 6 * C) * a * a * a + (6 * B + 30 * C) * a * a + (-12 * B - 48 * C) * a +
                    (8 * B + 24 * C)) /
                   6.0;
        return 0.0;
    }
    default:
    {
        if (!(x >= -3.0 && x < 3.0))
            return 0.0;
        auto sinc = [](double t)
        { return t == 0.0 ? 1.0 : std::sin(MODEL_PI * t) / (MODEL_PI * t); };
        return sinc(x) * sinc(x / 3.0);
    }
    }
}

double
ModelSupport(int32_t nFilter)
{
    const double aSupport[] = {0, 0.5, 1.0, 2.0, 2.0, 3.0};
    return aSupport[nFilter];
}

// ModelResamplePass: one direction resampled to nTo samples by nFilter, widened by the
// reduction factor.
MODELIMAGE
ModelResamplePass(const MODELIMAGE &in, int32_t nTo, int32_t nFilter, bool bAcross)
{
    int32_t n = bAcross ? in.nWidth : in.nHeight;
    double dScale = (double)n / nTo, dWiden = dScale > 1.0 ? dScale : 1.0;
    return ModelPassOf(
        in, nTo, ModelSupport(nFilter) * dWiden,
        [&](double d) { return ModelFilter(nFilter, d * (1.0 / dWiden)); }, bAcross, false);
}

// Resample: LumoResample on a copy of src; the result's bytes (empty when it failed).
std::vector<uint8_t>
Resample(const std::vector<uint8_t> &src, int32_t W, int32_t H, int32_t nFilter)
{
    return ReplacedBytes(src, [&](HGLOBAL h) { return LumoResample(h, 0, 0, W, H, nFilter); });
}

struct SOURCEKIND
{
    const char *pszName;
    int32_t nBitCount;
    bool bGreyTable;
    uint32_t nClrUsed;
};

const SOURCEKIND SOURCES[] = {
    {"24-bit", 24, false, 0},      {"grey 8-bit", 8, true, 0}, {"16-grey 8-bit", 8, true, 16},
    {"colour 8-bit", 8, false, 0}, {"4-bit", 4, false, 0},     {"1-bit", 1, false, 0},
};

const struct
{
    int32_t w, h, W, H;
} SIZES[] = {
    {1, 1, 5, 3},     {7, 4, 3, 2},     {13, 9, 29, 17},  {64, 48, 64, 20},
    {50, 30, 50, 30}, {33, 1, 7, 1},    {1, 40, 1, 9},    {301, 203, 97, 61},
    {400, 300, 9, 7}, {31, 23, 93, 69}, {5, 260, 260, 5},
};

// Smooth pictures show the filters' sums away from the clamps; random ones their extremes.
std::vector<uint8_t>
SourceBytes(const SOURCEKIND &kind, int32_t w, int32_t h, uint32_t nSeed, bool bSmooth)
{
    DIBSPEC spec = RandomSpec(kind.nBitCount, w, h, nSeed);
    spec.nClrUsed = kind.nClrUsed;
    if (kind.bGreyTable)
    {
        int32_t n = kind.nClrUsed ? (int32_t)kind.nClrUsed : 256;
        for (int32_t i = 0; i < n; i++)
        {
            BYTE v = (BYTE)(n == 256 ? i : 255 - i * 17);
            spec.colors.push_back({v, v, v, 0});
        }
    }
    if (bSmooth)
        spec.pixel = [&, w, h](int32_t x, int32_t y) -> uint32_t
        {
            int32_t nColors = kind.nBitCount == 24 ? 0 : SpecColorCount(spec);
            double t = std::sin(x * 6.0 / (w + 1)) * std::cos(y * 5.0 / (h + 1));
            int32_t v = (int32_t)(127.5 + 127 * t);
            if (kind.nBitCount != 24)
                return (uint32_t)(v * nColors / 256);
            return (uint32_t)(v << 16 | (255 - v) << 8 | ((x * 7 + y * 3) & 0xFF));
        };
    return MakeDibBytes(spec);
}

TEST(Resample, EveryDepthAndFilterWithinOneLevelOfTheModel)
{
    for (const SOURCEKIND &kind : SOURCES)
        for (const auto &size : SIZES)
            for (int32_t nFilter = LUMO_RESAMPLE_BOX; nFilter <= LUMO_RESAMPLE_LANCZOS3; nFilter++)
                for (bool bSmooth : {false, true})
                {
                    SCOPED_TRACE(std::string(kind.pszName) + " " + std::to_string(size.w) + "x" +
                                 std::to_string(size.h) + " -> " + std::to_string(size.W) + "x" +
                                 std::to_string(size.H) + " filter " + std::to_string(nFilter) +
                                 (bSmooth ? " smooth" : " random"));
                    std::vector<uint8_t> src = SourceBytes(
                        kind, size.w, size.h, (uint32_t)(size.w * 31 + nFilter), bSmooth);
                    bool bGrey = kind.bGreyTable;
                    std::vector<uint8_t> out = Resample(src, size.W, size.H, nFilter);
                    ASSERT_FALSE(out.empty());
                    DIBLAYOUT l = LayoutOf(out);
                    ASSERT_EQ(l.nWidth, size.W);
                    ASSERT_EQ(l.nHeight, size.H);
                    ASSERT_EQ(l.nBitCount, bGrey ? 8 : 24);
                    ASSERT_EQ(l.nColors, bGrey ? 256 : 0);
                    for (int32_t i = 0; bGrey && i < 256; i++)
                    {
                        RGBQUAD q = ColorAt(out, i);
                        ASSERT_TRUE(q.rgbRed == i && q.rgbGreen == i && q.rgbBlue == i &&
                                    q.rgbReserved == 0);
                    }
                    ASSERT_EQ(out.size(), (size_t)l.nBitsOffset + (size_t)l.nStride * size.H);
                    MODELIMAGE m = ModelSource(src, bGrey);
                    MODELIMAGE across = ModelResamplePass(m, size.W, nFilter, true);
                    MODELIMAGE model = ModelResamplePass(across, size.H, nFilter, false);
                    int32_t nWorst = 0;
                    for (int32_t y = 0; y < size.H; y++)
                    {
                        const uint8_t *pRow = out.data() + l.nBitsOffset + (size_t)y * l.nStride;
                        for (int32_t j = 0; j < size.W * model.nChannels; j++)
                        {
                            size_t k = (size_t)y * size.W * model.nChannels + j;
                            nWorst = std::max(nWorst, ModelDistance(model, k, pRow[j]));
                        }
                        for (int32_t j = size.W * model.nChannels; j < l.nStride; j++)
                            ASSERT_EQ(pRow[j], 0) << "padding of row " << y;
                    }
                    EXPECT_LE(nWorst, 1);
                }
}

// A direction whose size stays is copied; a reduction by a whole factor with the box filter is
// the plain average of each block (the sums are exact).
TEST(Resample, UnchangedSizeCopiesAndBoxAveragesBlocks)
{
    SOURCEKIND rgb = SOURCES[0];
    std::vector<uint8_t> src = SourceBytes(rgb, 40, 30, 5, false);
    for (int32_t nFilter = LUMO_RESAMPLE_BOX; nFilter <= LUMO_RESAMPLE_LANCZOS3; nFilter++)
    {
        std::vector<uint8_t> out = Resample(src, 40, 30, nFilter);
        DIBLAYOUT l = LayoutOf(src);
        for (int32_t y = 0; y < 30; y++)
            for (int32_t x = 0; x < 40; x++)
                ASSERT_EQ(PixelAt(out, x, y), PixelAt(src, x, y)) << nFilter;
        (void)l;
    }
    std::vector<uint8_t> out = Resample(src, 10, 15, LUMO_RESAMPLE_BOX);
    for (int32_t y = 0; y < 15; y++)
        for (int32_t x = 0; x < 10; x++)
            for (int32_t c = 0; c < 3; c++)
            {
                // The rows pass rounds each 4-sample mean first, then the pair of them is averaged.
                int32_t aMid[2];
                for (int32_t r = 0; r < 2; r++)
                {
                    int32_t nSum = 0;
                    for (int32_t k = 0; k < 4; k++)
                        nSum += (int32_t)((PixelAt(src, 4 * x + k, 2 * y + r) >> (8 * c)) & 0xFF);
                    aMid[r] = (nSum + 2) / 4;
                }
                ASSERT_EQ((int32_t)((PixelAt(out, x, y) >> (8 * c)) & 0xFF),
                          (aMid[0] + aMid[1] + 1) / 2);
            }
}

// The vector kernels give the plain kernels' bytes on random rows, for every filter and a spread
// of scales, both sample sizes.
TEST(Resample, VectorKernelsMatchThePlainOnes)
{
    std::mt19937 rng(11);
    const int32_t aSizes[][2] = {{1, 7},   {9, 4},    {100, 37}, {37, 100},
                                 {31, 93}, {640, 81}, {17, 16},  {5, 1}};
    bool bRan = false;
    for (int32_t nFilter = LUMO_RESAMPLE_BOX; nFilter <= LUMO_RESAMPLE_LANCZOS3; nFilter++)
        for (const auto &s : aSizes)
            for (int32_t nBpp : {1, 3})
            {
                WORKBLOCK starts, weights, scratch;
                RESAMPLETAPS taps;
                for (int32_t nBits : {22, 14}) // the rows pass's weights, the columns pass's
                {
                    ASSERT_TRUE(BuildResampleTaps(s[0], s[1], nFilter, nBits, &taps, starts,
                                                  weights, scratch));
                    std::vector<uint8_t> src((size_t)s[0] * nBpp + 64);
                    for (auto &b : src)
                        b = (uint8_t)rng();
                    // The weights of each output sum to one, and the window lies in the source.
                    for (int32_t o = 0; o < taps.nOut; o++)
                    {
                        int32_t nSum = 0;
                        for (int32_t k = 0; k < taps.nTaps; k++)
                            nSum += taps.pWeights[(size_t)o * taps.nTaps + k];
                        ASSERT_EQ(nSum, 1 << nBits);
                        ASSERT_GE(taps.pStart[o], 0);
                        ASSERT_LE(taps.pStart[o] + taps.nTaps, s[0]);
                    }
                    std::vector<uint8_t> plain((size_t)s[1] * nBpp), vector(plain.size(), 0xEE);
                    ASSERT_TRUE(HorizontalRowWith(RESAMPLE_KERNEL_PLAIN, &taps, nBpp, src.data(),
                                                  plain.data()));
                    for (int32_t nKernel : {RESAMPLE_KERNEL_AVX2, RESAMPLE_KERNEL_AVX512})
                    {
                        WORKBLOCK groups;
                        if (nKernel == RESAMPLE_KERNEL_AVX512 && nBpp == 1)
                            continue;
                        ASSERT_TRUE(BuildResampleGroupsFor(&taps, nBpp, nKernel, groups));
                        std::fill(vector.begin(), vector.end(), 0xEE);
                        if (nBits == 22 &&
                            HorizontalRowWith(nKernel, &taps, nBpp, src.data(), vector.data()))
                        {
                            ASSERT_EQ(plain, vector) << "rows kernel " << nKernel;
                        }
                    }
                    // Rows of nTaps source rows for the columns kernel: the same row bytes, a step
                    // apart.
                    std::vector<uint8_t> rows((size_t)s[0] * 80);
                    for (auto &b : rows)
                        b = (uint8_t)rng();
                    std::vector<uint8_t> colPlain(77), colVector(77, 0xEE);
                    for (int32_t y = 0; y < taps.nOut; y++)
                    {
                        ASSERT_TRUE(VerticalRowWith(RESAMPLE_KERNEL_PLAIN, &taps, y, rows.data(),
                                                    80, colPlain.data(), 77));
                        for (int32_t nKernel : {RESAMPLE_KERNEL_AVX2, RESAMPLE_KERNEL_AVX512})
                            if (nBits == 14 && VerticalRowWith(nKernel, &taps, y, rows.data(), 80,
                                                               colVector.data(), 77))
                            {
                                ASSERT_EQ(colPlain, colVector)
                                    << "columns kernel " << nKernel << ", output " << y;
                            }
                    }
                    bRan = true;
                }
            }
    ASSERT_TRUE(bRan);
}

TEST(Resample, RefusesArgumentsAndDepthsWithTheirReasons)
{
    const struct
    {
        int32_t nBits, W, H, nFilter, nCode;
    } cases[] = {
        {24, 0, 5, LUMO_RESAMPLE_BOX, LUMO_ERR_ARGUMENT},
        {24, 5, -1, LUMO_RESAMPLE_BOX, LUMO_ERR_ARGUMENT},
        {24, 5, 5, 0, LUMO_ERR_ARGUMENT},
        {24, 5, 5, 6, LUMO_ERR_ARGUMENT},
        {8, 1 << 30, 3, LUMO_RESAMPLE_TRIANGLE, LUMO_ERR_ARGUMENT},
        {24, 70000, 70000, LUMO_RESAMPLE_TRIANGLE, LUMO_ERR_ARGUMENT},
        {16, 5, 5, LUMO_RESAMPLE_TRIANGLE, LUMO_ERR_DEPTH},
        {32, 5, 5, LUMO_RESAMPLE_TRIANGLE, LUMO_ERR_DEPTH},
    };
    for (const auto &c : cases)
    {
        HGLOBAL h = OneImage(c.nBits)[0];
        std::vector<uint8_t> before = BlockBytes(h);
        ProgressRecorder rec;
        EXPECT_EQ(LumoResample(h, 0, 0, c.W, c.H, c.nFilter), h);
        char szMessage[200];
        EXPECT_EQ(LumoFxLastError(szMessage, sizeof szMessage), c.nCode) << szMessage;
        EXPECT_EQ(BlockBytes(h), before);
        EXPECT_EQ(rec.nOpens, 0) << "refused before the dialog opens";
        GlobalFree(h);
    }
}

// Reports rise from 0 to 100, whatever the size and the directions filtered.
TEST(Resample, ProgressRisesToOneHundred)
{
    const int32_t aSizes[][4] = {
        {60, 50, 20, 90}, {60, 50, 60, 13}, {60, 50, 17, 50}, {9, 9, 9, 9}};
    for (const auto &s : aSizes)
    {
        HGLOBAL h = OneImage(24, false, s[0], s[1])[0];
        ProgressRecorder rec;
        HGLOBAL hOut = LumoResample(h, 7, 8, s[2], s[3], LUMO_RESAMPLE_MITCHELL);
        ASSERT_NE(hOut, h);
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nCloses, 1);
        EXPECT_EQ(rec.nArg1, 7);
        EXPECT_EQ(rec.nArg2, 8);
        ASSERT_FALSE(rec.reports.empty());
        EXPECT_EQ(rec.reports.back(), 100);
        EXPECT_EQ(rec.reports.front(), 0);
        for (size_t i = 1; i < rec.reports.size(); i++)
            EXPECT_LE(rec.reports[i - 1], rec.reports[i]);
        GlobalFree(hOut);
    }
}

TEST(Contract, Resample)
{
    for (int32_t nBits : {1, 4, 8, 24})
        for (int32_t nFilter : {LUMO_RESAMPLE_BOX, LUMO_RESAMPLE_LANCZOS3})
            for (const auto &size : {std::pair{3, 9}, std::pair{12, 2}, std::pair{7, 4}})
            {
                CONTRACTOP op;
                op.sName = "LumoResample " + std::to_string(nBits) + " bits, filter " +
                           std::to_string(nFilter) + " to " + std::to_string(size.first) + "x" +
                           std::to_string(size.second);
                op.kind = RESULTKIND::Replacing;
                op.makeInputs = [nBits]() { return OneImage(nBits, nBits == 8, 7, 4, true); };
                int32_t W = size.first, H = size.second;
                op.call = [=](const std::vector<HGLOBAL> &in)
                { return (intptr_t)LumoResample(in[0], 3, 4, W, H, nFilter); };
                AddDeepRefusals(op, true);
                RunContract(op);
            }
}

} // namespace
