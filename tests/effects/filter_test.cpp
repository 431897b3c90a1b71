// LumoFilter: the blur weights, the exact vector blur against the double-precision sum, every kind
// against the plain model, and the edge cases of each kind.

#include "effectsmodel.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

// TAPROWS: 13 rows of samples, tap k of output j being row k at j.
struct TAPROWS
{
    // The samples start at 0, which some tests rely on for the columns they do not set.
    std::vector<std::vector<uint8_t>> rows;
    // Points into the buffers of rows, so the rows must not be resized, and a copied TAPROWS would
    // still point at the samples of the one it was copied from. Pass it by reference.
    const BYTE *apTap[13];
    explicit TAPROWS(int32_t n) : rows(13, std::vector<uint8_t>((size_t)n))
    {
        for (int32_t k = 0; k < 13; k++)
            apTap[k] = rows[k].data();
    }
};

// ExpectSpanMatchesPlain: BlurSpan, and each of its kernels that runs here, agree with the
// double-precision form on every output; spans shorter than a kernel's group are refused by it.
void
ExpectSpanMatchesPlain(const TAPROWS &taps, int32_t n, const std::vector<float> &kernel)
{
    // The caller's 64-entry kernel has its centre at index 32; the 13 taps used are entries 26 to
    // 38.
    BLURFAST fast;
    PrepareBlurFast(kernel.data(), 13, &fast);
    // A fatal assertion leaves only this helper, not the calling test. Without a valid fast form
    // the comparisons below would have no meaning.
    ASSERT_TRUE(fast.bValid);
    // One reference serves the full span and the prefixes too, because output j depends on column
    // j alone.
    std::vector<uint8_t> want((size_t)n);
    BlurSpanPlain(taps.apTap, want.data(), n, kernel.data());
    // nKernel -1 marks the plain BlurSpan call, and nGroup is the fewest bytes a kernel can
    // handle.
    struct KERNEL
    {
        int32_t nKernel, nGroup;
        const char *pszName;
    } aKernels[] = {{-1, 1, "BlurSpan"},
                    {BLUR_KERNEL_INTEGER, 1, "integer"},
                    {BLUR_KERNEL_AVX2, 16, "AVX2"},
                    {BLUR_KERNEL_AVX512, 32, "AVX-512"}};
    for (const KERNEL &k : aKernels)
    {
        // The whole span, and a prefix one byte short of the kernel's group.
        for (int32_t nBytes : {n, k.nGroup - 1})
        {
            // A group of 1 gives an empty prefix, and for a short span the prefix can be longer
            // than the samples; both are skipped.
            if (nBytes < 1 || nBytes > n)
                continue;
            // The fill value shows whether a kernel that refuses has left the output alone.
            std::vector<uint8_t> got((size_t)nBytes, 0xA5);
            if (k.nKernel < 0)
                BlurSpan(taps.apTap, got.data(), nBytes, &fast);
            else if (!BlurSpanWith(k.nKernel, taps.apTap, got.data(), nBytes, &fast))
            {
                // A refusal is fine when the span is shorter than the group, or when a vector
                // kernel does not run on this processor. The integer kernel has group 1 and no
                // such excuse.
                EXPECT_TRUE(nBytes < k.nGroup || k.nKernel != BLUR_KERNEL_INTEGER) << k.pszName;
                EXPECT_EQ(got, std::vector<uint8_t>((size_t)nBytes, 0xA5))
                    << k.pszName << " wrote though it refused " << nBytes << " bytes";
                continue;
            }
            for (int32_t j = 0; j < nBytes; j++)
            {
                if (got[j] != want[j])
                {
                    std::string sTaps;
                    for (int32_t t = 0; t < 13; t++)
                        sTaps += std::to_string(taps.rows[t][j]) + " ";
                    ADD_FAILURE() << k.pszName << " on " << nBytes << " bytes, output " << j << ": "
                                  << (int)got[j] << " instead of " << (int)want[j] << " for taps "
                                  << sTaps;
                    // Stops at the first wrong byte, whose 13 samples are enough to reproduce it,
                    // rather than reporting every later one.
                    return;
                }
            }
        }
    }
}

TEST(Filter, BlurWeightsAreTheListedValuesToSixPlaces)
{
    // The kernel is symmetric, so seven values describe 13 taps: entry 0 is the centre and entry 6
    // the outermost pair.
    const double aListed[7] = {0.104626, 0.101957, 0.094358, 0.082966,
                               0.069440, 0.055646, 0.043319};
    std::vector<float> kernel = ModelBlurKernel();
    float fSum = 0.0f;
    for (int32_t k = -6; k <= 6; k++)
    {
        // 5e-7 is half a unit in the sixth decimal place, the most that rounding to the listed
        // digits can account for.
        EXPECT_NEAR(kernel[32 + k], aListed[k < 0 ? -k : k], 5e-7) << "tap " << k;
        fSum += kernel[32 + k];
    }
    EXPECT_NEAR(fSum, 1.0f, 1e-6f);
    // Entries 25 and 39 are offsets -7 and +7, just outside the taps. A weight there would be lost
    // by the 13-tap span functions.
    EXPECT_EQ(kernel[25], 0.0f);
    EXPECT_EQ(kernel[39], 0.0f);
}

TEST(Filter, MakeLowPassKernelWritesNothingForNoTaps)
{
    // Filled with 7 so that an untouched element can be told from one set to 0 or 1.
    float a[2] = {7.0f, 7.0f};
    MakeLowPassKernel(a, 0, 0.01f, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(a[0], 7.0f);
    MakeLowPassKernel(a, 1, 0.01f, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(a[0], 1.0f); // u = 1, s = 1: the window (1 + 1 + 1) / 3
}

TEST(Filter, ExactBlurMatchesDoublePrecisionOnRandomSamples)
{
    const int32_t n = 4099; // not a multiple of 16: the last group overlaps
    TAPROWS taps(n);
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(11);
    std::vector<float> kernel = ModelBlurKernel();
    for (int32_t round = 0; round < 40; round++)
    {
        for (auto &row : taps.rows)
            for (auto &v : row)
                v = (uint8_t)rng();
        // Each round also runs the 15- and 31-byte prefixes, which the AVX2 and AVX-512 kernels
        // are expected to refuse.
        ExpectSpanMatchesPlain(taps, n, kernel);
    }
}

TEST(Filter, ExactBlurMatchesDoublePrecisionOnSpansAroundTheVectorGroups)
{
    // Lengths on both sides of the 16- and 32-byte groups, where the last group overlaps the one
    // before it by all but one byte or not at all.
    std::mt19937 rng(23);
    std::vector<float> kernel = ModelBlurKernel();
    // At 17 bytes a second 16-byte group must start at byte 1 and shares 15 bytes with the first;
    // at 32 the two groups just meet. The same holds for 33 and 64 with 32-byte groups.
    for (int32_t n : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 97, 130})
    {
        // The rows are exactly n bytes long, so a kernel reading past the span would leave the
        // buffer.
        TAPROWS taps(n);
        for (auto &row : taps.rows)
            for (auto &v : row)
                v = (uint8_t)rng();
        // Adds the length to any failure reported inside the helper, which does not print n
        // itself.
        SCOPED_TRACE("span of " + std::to_string(n));
        ExpectSpanMatchesPlain(taps, n, kernel);
    }
}

TEST(Filter, BlurSpanWithRefusesUnknownKernels)
{
    std::vector<float> kernel = ModelBlurKernel();
    BLURFAST fast;
    PrepareBlurFast(kernel.data(), 13, &fast);
    TAPROWS taps(64);
    // Filled with 7 because the zero samples must blur to 0; a refused call and a finished one
    // then leave different bytes.
    std::vector<uint8_t> out(64, 7);
    // 3 names no kernel, and -1 is a marker of the comparison helper's own table that BlurSpanWith
    // does not accept.
    EXPECT_FALSE(BlurSpanWith(3, taps.apTap, out.data(), 64, &fast));
    EXPECT_FALSE(BlurSpanWith(-1, taps.apTap, out.data(), 64, &fast));
    EXPECT_EQ(out, std::vector<uint8_t>(64, 7));
    EXPECT_TRUE(BlurSpanWith(BLUR_KERNEL_INTEGER, taps.apTap, out.data(), 64, &fast));
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0)); // zero samples blur to zero
}

TEST(Filter, ExactBlurMatchesDoublePrecisionOnUniformAndExtremeSamples)
{
    const int32_t n = 256 * 3;
    TAPROWS taps(n);
    // Three blocks of 256 columns. The first has all taps equal to j; the second has the centre at
    // j % 256 among 255s; the third alternates, so column 522 has 10 at the even taps, the centre
    // included, and 255 at the six odd ones.
    for (int32_t j = 0; j < n; j++)
        for (int32_t k = 0; k < 13; k++)
        {
            int32_t v = j % 256;
            if (j >= 256 && j < 512)
                v = (k == 6) ? j % 256 : 255; // bright neighbours round a dark centre
            if (j >= 512)
                v = (k % 2) ? 255 : j % 256;
            taps.rows[k][j] = (uint8_t)v;
        }
    ExpectSpanMatchesPlain(taps, n, ModelBlurKernel());
    // A uniform span keeps its value.
    BLURFAST fast;
    std::vector<float> kernel = ModelBlurKernel();
    PrepareBlurFast(kernel.data(), 13, &fast);
    std::vector<uint8_t> out(256);
    BlurSpan(taps.apTap, out.data(), 256, &fast);
    // The result is cut to a whole number, so weights that add up to slightly less than 1 would
    // turn 255 into 254 unless the sum is first rounded to single precision. This pins that
    // rounding for all 256 levels.
    for (int32_t j = 0; j < 256; j++)
        EXPECT_EQ(out[j], j);
}

TEST(Filter, ExactBlurRoundsSumsJustBelowAWholeNumberLikeSinglePrecision)
{
    // Weights of 1/16 less a few units of 2^-28 make sums of multiples of 16 fall just below
    // whole numbers in every binade, so that rounding to single precision lifts some of them
    // (ties included) to the whole number and leaves others below it.
    std::mt19937 rng(5);
    const int32_t n = 2000;
    // Both counts are taken from the reference sums, not from the blur; they show that the random
    // data really reaches the two cases.
    int32_t nLifted = 0, nBelow = 0;
    for (int32_t round = 0; round < 60; round++)
    {
        std::vector<float> kernel(64, 0.0f);
        for (int32_t k = 0; k <= 6; k++)
        {
            // The first 20 rounds stay within 3 units of 1/16, where sums are close enough to be
            // lifted often; the later ones go up to 79 units and leave more of them below.
            int32_t nUnits = (int32_t)(rng() % (round < 20 ? 4 : 80));
            // Single-precision numbers from 2^-5 up to 2^-4 are 2^-28 apart, so the cast is exact
            // and the weight really is nUnits steps short of 1/16.
            float w = (float)(0.0625 - nUnits * std::ldexp(1.0, -28));
            kernel[32 + k] = w;
            kernel[32 - k] = w;
        }
        TAPROWS taps(n);
        for (int32_t j = 0; j < n; j++)
        {
            double dSum = 0.0;
            for (int32_t k = 0; k < 13; k++)
            {
                // Multiples of 16 up to 240, with about a third of the samples forced to 0 so that
                // small sums occur too. A sample of 16 adds 1 less 16 x nUnits x 2^-28.
                taps.rows[k][j] = (uint8_t)(16 * (rng() % 16) * ((rng() % 3) != 0));
                // Exact in double precision: each product is an 8-bit number times a 24-bit one,
                // and 13 of them fit easily in 53 bits. The only rounding is the cast to float
                // below.
                dSum += (double)taps.rows[k][j] * kernel[32 + k - 6];
            }
            // Lifted means that the cast reaches the next whole number although the exact sum was
            // below it. Sums that are already whole count in neither group.
            if ((float)dSum >= std::ceil(dSum) && dSum != std::ceil(dSum))
                nLifted++;
            else if (dSum != std::floor(dSum))
                nBelow++;
        }
        ExpectSpanMatchesPlain(taps, n, kernel);
    }
    // Guards the test itself: 60 rounds of 2000 columns must give over 1000 sums of each kind, or
    // the comparison would prove little.
    EXPECT_GT(nLifted, 1000);
    EXPECT_GT(nBelow, 1000);

    // The centre weight one unit short of 1/16, the others 1/16.
    std::vector<float> kernel(64, 0.0f);
    for (int32_t k = -6; k <= 6; k++)
        kernel[32 + k] = 0.0625f;
    kernel[32] = (float)(0.0625 - std::ldexp(1.0, -28));
    struct CASE
    {
        uint8_t nCentre, nRight;
        int32_t nExpected;
    } aCases[] = {
        {16, 16, 2},  // 2 - 2^-24: half an ulp below 2, a tie rounded to the even 2.0
        {32, 0, 1},   // 2 - 2^-23: a single-precision number below 2
        {16, 0, 0},   // 1 - 2^-24: the number just below 1
        {240, 0, 14}, // 15 - 240 x 2^-28: more than half an ulp below 15, stays below
    };
    TAPROWS taps(40); // long enough for the vector kernel
    // Only the centre tap and the one after it are set, and the other 36 columns stay 0. In the
    // last case neighbouring floats are 2^-20 = 256 units of 2^-28 apart, so a shortfall of 240
    // units is nearer to 256 than to 0 and the result is 14.
    for (int32_t j = 0; j < 4; j++)
    {
        taps.rows[6][j] = aCases[j].nCentre;
        taps.rows[7][j] = aCases[j].nRight;
    }
    ExpectSpanMatchesPlain(taps, 40, kernel);
    BLURFAST fast;
    PrepareBlurFast(kernel.data(), 13, &fast);
    std::vector<uint8_t> out(40);
    BlurSpan(taps.apTap, out.data(), 40, &fast);
    for (int32_t j = 0; j < 4; j++)
        EXPECT_EQ(out[j], aCases[j].nExpected) << "case " << j;
}

TEST(Filter, KernelsOutsideTheExactFormAreNotTakenForIt)
{
    // w0 replaces the centre weight and w6 both outermost ones; the rest stay at 1/16, so each row
    // breaks the exact form in one way.
    struct CASE
    {
        const char *pszWhat;
        float w0, w6;
        int32_t nTaps;
    } aCases[] = {
        {"one tap", 1.0f, 0.0f, 1},
        {"a weight of 1/8", 0.125f, 0.0625f, 13},
        {"a weight below 2^-5 with bits below 2^-28", 0.0625f, 0.0300001f, 13},
        {"a negative weight", 0.0625f, -0.0625f, 13},
    };
    for (const CASE &c : aCases)
    {
        std::vector<float> kernel(64, 0.0f);
        for (int32_t k = -6; k <= 6; k++)
            kernel[32 + k] = 0.0625f;
        kernel[32] = c.w0;
        // Entries 26 and 38 are offsets -6 and +6. In the third case 0.0300001 is below 2^-5,
        // where floats are at most 2^-29 apart, so it need not be a whole multiple of 2^-28.
        kernel[26] = kernel[38] = c.w6;
        BLURFAST fast;
        PrepareBlurFast(kernel.data(), c.nTaps, &fast);
        // bValid must be checked before the fast form is used; false means that it cannot stand
        // for this kernel.
        EXPECT_FALSE(fast.bValid) << c.pszWhat;
    }
}

struct IMAGECASE
{
    int32_t nBitCount, nWidth, nHeight;
};

// The blur needs six neighbours on each side, so images under 13 pixels in a direction have no
// place where all taps fall inside. An interior row holds (width - 12) x bytes per pixel: 18
// pixels of 24 bits give 6 x 3 = 18 bytes.
const IMAGECASE kImages[] = {
    {24, 40, 30},
    {8, 53, 29},
    {24, 13, 14},
    {8, 12, 5},
    {24, 6, 20},
    {8, 1, 1},
    {24, 1, 9},
    {8, 17, 1},
    {24, 19, 2},
    {8, 300, 3},
    {8, 28, 4},
    {24, 18, 3},
    {8, 16, 15},
    {24, 5, 16},
    // Interiors of 18, 20, 31 and 33 bytes (one AVX2 group with overlap; below and above the
    // 32-byte group), heights on both sides of the 16 rows a thread keeps and of the 13 taps.
    {24, 18, 17},
    {8, 32, 16},
    {8, 43, 12},
    {8, 45, 13},
    {24, 23, 33},
    {24, 7, 14},
};

// RunFilter: the filter works in place on a block made from the bytes, so the caller's copy is
// still there to compare with, or to hand to the model.
std::vector<uint8_t>
RunFilter(const std::vector<uint8_t> &dib, int32_t nKind, int32_t *pnResult)
{
    HGLOBAL h = BlockFromBytes(dib);
    *pnResult = LumoFilter(h, 0, 0, nKind);
    std::vector<uint8_t> out = BlockBytes(h);
    GlobalFree(h);
    return out;
}

TEST(Filter, EveryKindMatchesThePlainModelOnRandomImages)
{
    uint32_t nSeed = 1;
    for (const IMAGECASE &c : kImages)
        for (int32_t nKind = 0; nKind <= 4; nKind++)
        {
            DIBSPEC spec;
            spec.nBitCount = c.nBitCount;
            spec.nWidth = c.nWidth;
            spec.nHeight = c.nHeight;
            spec.bGrayTable = true;
            spec.bRandomPadding = true;
            // A new seed for each image and kind, so no two runs share their samples.
            spec.nSeed = nSeed++;
            std::vector<uint8_t> dib = MakeDibBytes(spec);
            int32_t nResult = 0;
            std::vector<uint8_t> got = RunFilter(dib, nKind, &nResult);
            EXPECT_EQ(nResult, 1);
            // Whole blocks are compared, so the header, the colour table and the padding count as
            // well as the pixels.
            EXPECT_EQ(got, ModelFilter(dib, nKind))
                << c.nBitCount << " bits " << c.nWidth << " x " << c.nHeight << " kind " << nKind;
        }
}

TEST(Filter, BlurKeepsUniformImagesAndUniformLines)
{
    // A one-way blur must keep lines that are uniform in its own direction: the horizontal kind
    // gets one level per row, such as 7 x 37 % 256 = 3 for row 7, and the vertical kind one level
    // per column.
    struct CASE
    {
        int32_t nKind;
        std::function<uint32_t(int32_t, int32_t)> pixel; // grey level at (x, y)
    } aCases[] = {
        {FILTER_BLUR, [](int32_t, int32_t) { return 0u; }},
        {FILTER_BLUR, [](int32_t, int32_t) { return 1u; }},
        {FILTER_BLUR, [](int32_t, int32_t) { return 128u; }},
        {FILTER_BLUR, [](int32_t, int32_t) { return 255u; }},
        {FILTER_BLUR_HORIZONTAL, [](int32_t, int32_t) { return 77u; }},
        {FILTER_BLUR_VERTICAL, [](int32_t, int32_t) { return 254u; }},
        {FILTER_BLUR_HORIZONTAL, [](int32_t, int32_t y) { return (uint32_t)(y * 37 % 256); }},
        {FILTER_BLUR_VERTICAL, [](int32_t x, int32_t) { return (uint32_t)(x * 53 % 256); }},
    };
    for (int32_t nBits : {8, 24})
        for (const CASE &c : aCases)
        {
            DIBSPEC spec;
            spec.nBitCount = nBits;
            spec.nWidth = 31;
            spec.nHeight = 17;
            spec.bGrayTable = true;
            spec.pixel = [&c, nBits](int32_t x, int32_t y)
            {
                uint32_t v = c.pixel(x, y);
                // Multiplying by 0x010101 repeats the level in all three channels: 0x80 becomes
                // 0x808080.
                return nBits == 8 ? v : v * 0x010101u;
            };
            std::vector<uint8_t> dib = MakeDibBytes(spec);
            int32_t nResult = 0;
            EXPECT_EQ(RunFilter(dib, c.nKind, &nResult), dib) << nBits << " bits kind " << c.nKind;
            EXPECT_EQ(nResult, 1);
        }
}

TEST(Filter, EdgeKeepsFiveTimesTheDifferencesModulo256)
{
    // A vertical step from 0 to the given level, left to right, between columns 3 and 4.
    struct CASE
    {
        // The step counts twice and is multiplied by 5, so the result is 10 x level modulo 256: 26
        // gives 260 - 256 = 4, and 128 gives 1280 = 5 x 256, hence 0. The values wrap; they are
        // not clamped to 255.
        uint32_t nLevel, nExpected;
    } aCases[] = {{11, 110}, {26, 4}, {0, 0}, {25, 250}, {128, 0}};
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = 24;
        spec.nWidth = 8;
        spec.nHeight = 5;
        spec.pixel = [&c](int32_t x, int32_t) { return x >= 4 ? c.nLevel * 0x010101u : 0u; };
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        int32_t nResult = 0;
        std::vector<uint8_t> out = RunFilter(dib, FILTER_EDGE, &nResult);
        ASSERT_EQ(nResult, 1);
        for (int32_t y = 0; y < 5; y++)
            for (int32_t x = 0; x < 8; x++)
            {
                // The step shows in the pixel on its left, column 3. Row 4, the last in memory, is
                // expected to be 0 although the step crosses it too.
                uint32_t nWant = (x == 3 && y < 4) ? c.nExpected * 0x010101u : 0u;
                EXPECT_EQ(PixelAt(out, x, y), nWant)
                    << "level " << c.nLevel << " at " << x << ", " << y;
            }
    }
}

TEST(Filter, EdgeOfAUniformImageIs0)
{
    for (int32_t nBits : {8, 24})
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nWidth = 37;
        spec.nHeight = 4;
        spec.bGrayTable = true;
        spec.bRandomPadding = true;
        spec.pixel = [nBits](int32_t, int32_t) { return nBits == 8 ? 77u : 77u * 0x010101u; };
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        int32_t nResult = 0;
        std::vector<uint8_t> out = RunFilter(dib, FILTER_EDGE, &nResult);
        ASSERT_EQ(nResult, 1);
        DIBLAYOUT l = LayoutOf(out);
        // Compares everything after the header and table, so the random padding must have been
        // cleared as well: 3 bytes a row at 8 bits, 1 at 24.
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + l.nBitsOffset, out.end()),
                  std::vector<uint8_t>(out.size() - l.nBitsOffset, 0))
            << nBits;
    }
}

TEST(Filter, LaplacianOfAUniformImageIs128InsideAFrameOf0)
{
    for (int32_t nBits : {8, 24})
        for (uint32_t nLevel : {0u, 200u})
        {
            DIBSPEC spec;
            spec.nBitCount = nBits;
            spec.nWidth = 40;
            spec.nHeight = 6;
            spec.bGrayTable = true;
            spec.bRandomPadding = true;
            spec.pixel = [nBits, nLevel](int32_t, int32_t)
            { return nBits == 8 ? nLevel : nLevel * 0x010101u; };
            std::vector<uint8_t> dib = MakeDibBytes(spec);
            int32_t nResult = 0;
            std::vector<uint8_t> out = RunFilter(dib, FILTER_LAPLACIAN, &nResult);
            ASSERT_EQ(nResult, 1);
            DIBLAYOUT l = LayoutOf(out);
            for (int32_t y = 0; y < 6; y++)
                for (int32_t j = 0; j < l.nStride; j++)
                {
                    // The frame is one pixel wide, not one byte: at 24 bits the inside runs from
                    // byte 3 to byte 116 of 120.
                    bool bInside = y >= 1 && y <= 4 && j >= nBits / 8 && j < 39 * (nBits / 8);
                    EXPECT_EQ(RowOf(out, y)[j], bInside ? 128 : 0) << "row " << y << " byte " << j;
                }
        }
}

TEST(Filter, LaplacianValuesWrapAt256)
{
    // A lone centre of level c among 0: |v| = 4c; the neighbours see |v| = c.
    struct CASE
    {
        // The output is 128 + |v| modulo 256. For 50 the centre gives 128 + 200 = 328, hence 72,
        // and its neighbours 178. Since the sign of v is dropped, neighbours get brighter, never
        // 128 - c.
        uint32_t nCentre, nCentreOut, nNeighbourOut;
    } aCases[] = {{0, 128, 128}, {31, 252, 159}, {32, 0, 160}, {50, 72, 178}, {255, 124, 127}};
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = 8;
        spec.nWidth = 5;
        spec.nHeight = 5;
        spec.bGrayTable = true;
        spec.pixel = [&c](int32_t x, int32_t y) { return x == 2 && y == 2 ? c.nCentre : 0u; };
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        int32_t nResult = 0;
        std::vector<uint8_t> out = RunFilter(dib, FILTER_LAPLACIAN, &nResult);
        ASSERT_EQ(nResult, 1);
        EXPECT_EQ(PixelAt(out, 2, 2), c.nCentreOut) << c.nCentre;
        EXPECT_EQ(PixelAt(out, 1, 2), c.nNeighbourOut) << c.nCentre;
        EXPECT_EQ(PixelAt(out, 2, 3), c.nNeighbourOut) << c.nCentre;
    }
}

TEST(Filter, LaplacianOfTwoRowsOrFewerClearsThePixels)
{
    for (int32_t nHeight : {1, 2})
    {
        // One or two rows have no row with neighbours both above and below, so the result is all
        // frame.
        DIBSPEC spec;
        spec.nBitCount = 24;
        spec.nWidth = 9;
        spec.nHeight = nHeight;
        spec.bRandomPadding = true;
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        ProgressRecorder rec;
        int32_t nResult = 0;
        std::vector<uint8_t> out = RunFilter(dib, FILTER_LAPLACIAN, &nResult);
        EXPECT_EQ(nResult, 1);
        DIBLAYOUT l = LayoutOf(out);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + l.nBitsOffset, out.end()),
                  std::vector<uint8_t>(out.size() - l.nBitsOffset, 0));
        // No row is computed, so nothing is reported, but the display is still closed and the call
        // counts as a success.
        EXPECT_TRUE(rec.reports.empty());
        EXPECT_EQ(rec.nCloses, 1);
    }
}

TEST(Filter, ProgressOfEachKind)
{
    struct CASE
    {
        int32_t nKind;
        // The blur kinds count eight steps for four rows, even when blurring one way only: step 3
        // is 37.5, cut to 37. The edge filter reports rows 0 to 2 and the Laplacian the inner rows
        // 1 and 2, each as row x 25.
        std::vector<int32_t> reports; // height 4
    } aCases[] = {
        {FILTER_BLUR, {0, 12, 25, 37, 50, 62, 75, 87}},
        {FILTER_BLUR_HORIZONTAL, {0, 12, 25, 37, 50, 62, 75, 87}},
        {FILTER_BLUR_VERTICAL, {0, 12, 25, 37, 50, 62, 75, 87}},
        {FILTER_EDGE, {0, 25, 50}},
        {FILTER_LAPLACIAN, {25, 50}},
    };
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = 24;
        spec.nWidth = 5;
        spec.nHeight = 4;
        HGLOBAL h = MakeDib(spec);
        ProgressRecorder rec;
        EXPECT_EQ(LumoFilter(h, 8, 9, c.nKind), 1);
        EXPECT_EQ(rec.reports, c.reports) << "kind " << c.nKind;
        EXPECT_EQ(rec.nArg1, 8);
        EXPECT_EQ(rec.nArg2, 9);
        GlobalFree(h);
    }
}

TEST(Filter, RefusedImagesAndKindsLeaveTheImageAlone)
{
    struct CASE
    {
        // The depth and the palette are checked before the progress display opens, the kind only
        // afterwards, so an unknown kind must still close what was opened.
        const char *pszWhat;
        int32_t nBitCount;
        bool bGray;
        int32_t nKind;
        bool bOpens; // refused after the dialog opened
    } aCases[] = {
        {"1 bit", 1, true, 0, false},         {"4 bits", 4, true, 0, false},
        {"8-bit colour", 8, false, 0, false}, {"16 bits", 16, false, 0, false},
        {"32 bits", 32, false, 3, false},     {"kind 5", 24, false, 5, true},
        {"kind -1", 8, true, -1, true},
    };
    for (const CASE &c : aCases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = 9;
        spec.nHeight = 4;
        spec.bGrayTable = c.bGray;
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        ProgressRecorder rec;
        // Preset to the success value, so a call that returned nothing useful would be noticed.
        int32_t nResult = 1;
        EXPECT_EQ(RunFilter(dib, c.nKind, &nResult), dib) << c.pszWhat;
        EXPECT_EQ(nResult, 0) << c.pszWhat;
        EXPECT_EQ(rec.nOpens, c.bOpens ? 1 : 0) << c.pszWhat;
        EXPECT_EQ(rec.nCloses, rec.nOpens) << c.pszWhat;
    }
}

} // namespace
