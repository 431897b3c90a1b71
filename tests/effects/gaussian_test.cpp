// LumoGaussianBlur and LumoSharpen: the blur against the double-precision model of its two
// passes, the unsharp mask against its rule applied to the blur, refusals, progress and the
// contract.

#include "fixture.h"
#include "../geometry/separablemodel.h"
#include "../threads/threadcount.h"
#include "effects/effects.h"
#include "geometry/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace separablemodel;

namespace
{

// Picture builds the source of a test as packed DIB bytes. With bSmooth the pixel function below
// takes the place of the random pixels, so the blur is tried on slow waves as well as on noise.
std::vector<uint8_t>
Picture(int32_t nBits, int32_t w, int32_t h, uint32_t nSeed, bool bSmooth)
{
    DIBSPEC spec = RandomSpec(nBits, w, h, nSeed, nBits == 8); // 8 bits: the 256 greys
    if (bSmooth)
        spec.pixel = [=](int32_t x, int32_t y) -> uint32_t
        {
            // The wave stays between 0.5 and 254.5, so the cast gives 0 to 254 and fits a byte
            // without a clamp. At 24 bits the top byte is v, the middle one its complement 255 -
            // v, and the low one x ^ y. That last channel keeps hard steps even in the smooth
            // picture: in row 0 of a 301 pixel wide image it falls from 255 at x = 255 to 0 at x =
            // 256.
            int32_t v = (int32_t)(127.5 + 127 * std::sin(x * 0.7) * std::cos(y * 0.45));
            return nBits == 8 ? (uint32_t)v
                              : (uint32_t)(v << 16 | (255 - v) << 8 | ((x ^ y) & 0xFF));
        };
    return MakeDibBytes(spec);
}

// ModelBlur: both passes of the Gaussian of dSigma, cut at 3 sigma.
MODELIMAGE
ModelBlur(const MODELIMAGE &m, double dSigma)
{
    // The weight falls to exp(-4.5), about 0.011, at the cut and is 0 beyond it. For sigma 2 the
    // cut lies at distance 6; for sigma 0.01 it lies at 0.03.
    auto gauss = [dSigma](double d)
    { return std::fabs(d) <= 3 * dSigma ? std::exp(-d * d / (2 * dSigma * dSigma)) : 0.0; };
    // The passes are chained: the second reads the result of the first, not the source. The fifth
    // argument is true for the pass along the width and false for the one along the height, and
    // each pass keeps its size.
    MODELIMAGE across = ModelPassOf(m, m.nWidth, 3 * dSigma, gauss, true, true);
    return ModelPassOf(across, m.nHeight, 3 * dSigma, gauss, false, true);
}

// InPlace: an in-place export on a copy of dib; the result's bytes, or empty when it failed.
template <typename CALL>
std::vector<uint8_t>
InPlace(const std::vector<uint8_t> &dib, CALL &&call)
{
    // The call works on a block of its own, so dib stays as it was for the comparison afterwards.
    // The block is freed whether the call succeeds or not, and an empty result is the only sign of
    // failure, so a caller has to check the size before it indexes the bytes.
    HGLOBAL h = BlockFromBytes(dib);
    std::vector<uint8_t> out;
    if (call(h))
        out = BlockBytes(h);
    GlobalFree(h);
    return out;
}

// Several sizes are smaller than the reach of the blur: at sigma 10 the cut is 30 pixels, more
// than the whole height of 33 x 17 or 301 x 3. Only the width 120 gives rows without padding, at
// both depths.
const struct
{
    int32_t w, h;
} BLUR_SIZES[] = {{1, 1}, {7, 4}, {33, 17}, {120, 90}, {5, 200}, {301, 3}};

// Each value is a whole number of hundredths, the unit the export takes, so model and export get
// the same sigma. 0.01 is the smallest that unit can express above 0.
const double BLUR_SIGMAS[] = {0.01, 0.5, 1.0, 2.0, 3.7, 10.0};

TEST(GaussianBlur, WithinOneLevelOfTheModelAtEverySigma)
{
    for (int32_t nBits : {24, 8})
        for (const auto &size : BLUR_SIZES)
            for (double dSigma : BLUR_SIGMAS)
                for (bool bSmooth : {false, true})
                {
                    SCOPED_TRACE(std::to_string(nBits) + " bits " + std::to_string(size.w) + "x" +
                                 std::to_string(size.h) + " sigma " + std::to_string(dSigma) +
                                 (bSmooth ? " smooth" : " random"));
                    std::vector<uint8_t> src = Picture(nBits, size.w, size.h, 3, bSmooth);
                    // Rounding, not truncation: a product that lands a hair below a whole number
                    // would otherwise lose a hundredth, and the export would blur with another
                    // sigma than the model.
                    int32_t nSigma = (int32_t)std::lround(dSigma * 100);
                    std::vector<uint8_t> out = InPlace(
                        src, [&](HGLOBAL h) { return LumoGaussianBlur(h, 0, 0, nSigma) == 1; });
                    ASSERT_EQ(out.size(), src.size());
                    DIBLAYOUT l = LayoutOf(out);
                    ASSERT_TRUE(std::equal(src.begin(), src.begin() + l.nBitsOffset, out.begin()))
                        << "header and table";
                    MODELIMAGE model = ModelBlur(ModelSource(src, nBits == 8), dSigma);
                    // Model samples are packed while image rows are nStride apart, hence two ways
                    // of indexing. For 7 pixels at 24 bits nBytes is 21 and nStride 24, so sample
                    // 2 of row 1 is model index 23 but byte 26 of the image bits.
                    int32_t nWorst = 0, nBytes = size.w * model.nChannels;
                    for (int32_t y = 0; y < size.h; y++)
                    {
                        const uint8_t *pRow = out.data() + l.nBitsOffset + (size_t)y * l.nStride;
                        for (int32_t j = 0; j < nBytes; j++)
                            nWorst = std::max(
                                nWorst, ModelDistance(model, (size_t)y * nBytes + j, pRow[j]));
                        for (int32_t j = nBytes; j < l.nStride; j++)
                            ASSERT_EQ(pRow[j], 0) << "padding";
                    }
                    // The worst distance is checked once per image, so a wrong blur gives one
                    // message with its size and sigma instead of one per sample.
                    EXPECT_LE(nWorst, 1);
                }
}

// The blur is exactly its two passes by the plain row kernels, each output from its own window of
// folded taps (whatever faster form the rows' inner outputs take), at 24 bits and grey.
TEST(GaussianBlur, IsItsTwoPassesByThePlainKernelsToTheBit)
{
    for (int32_t nBits : {24, 8})
        for (double dSigma : {0.6, 2.0, 4.5})
            for (const auto &size : {std::pair{97, 41}, std::pair{30, 7}, std::pair{200, 3}})
            {
                SCOPED_TRACE(std::to_string(nBits) + " bits sigma " + std::to_string(dSigma) + " " +
                             std::to_string(size.first) + "x" + std::to_string(size.second));
                int32_t w = size.first, h = size.second, nBpp = nBits / 8;
                std::vector<uint8_t> src = Picture(nBits, w, h, 5, false);
                std::vector<uint8_t> out = InPlace(
                    src,
                    [&](HGLOBAL hIn) {
                        return LumoGaussianBlur(hIn, 0, 0, (int32_t)std::lround(dSigma * 100)) == 1;
                    });
                ASSERT_FALSE(out.empty());
                WORKBLOCK s1, w1, f1, s2, w2, f2;
                RESAMPLETAPS across, down;
                // The taps depend on the length of the side they run along, so the width and the
                // height each get a table with its own work blocks. A table that failed to build
                // must stop the test here, before a kernel reads it.
                ASSERT_TRUE(BuildGaussianTaps(w, dSigma, 22, &across, s1, w1, f1));
                ASSERT_TRUE(BuildGaussianTaps(h, dSigma, 14, &down, s2, w2, f2));
                DIBLAYOUT l = LayoutOf(src);
                // The first pass is kept as bytes, so the rounding between the passes is part of
                // the expected result. All its rows must be ready before the second loop, since an
                // output row draws on rows below it as well as above.
                std::vector<uint8_t> mid((size_t)w * nBpp * h);
                for (int32_t y = 0; y < h; y++)
                    ASSERT_TRUE(
                        HorizontalRowWith(RESAMPLE_KERNEL_PLAIN, &across, nBpp,
                                          src.data() + l.nBitsOffset + (size_t)y * l.nStride,
                                          mid.data() + (size_t)y * w * nBpp));
                std::vector<uint8_t> row((size_t)w * nBpp);
                for (int32_t y = 0; y < h; y++)
                {
                    // The kernel gets the whole of mid and the row number, and the step between
                    // rows is the packed width: 97 pixels at 24 bits are 291 bytes here but 292 in
                    // the DIB.
                    ASSERT_TRUE(VerticalRowWith(RESAMPLE_KERNEL_PLAIN, &down, y, mid.data(),
                                                (ptrdiff_t)w * nBpp, row.data(), w * nBpp));
                    // Only the w x nBpp bytes of pixels are compared; the padding is outside this
                    // check.
                    ASSERT_TRUE(std::equal(row.begin(), row.end(),
                                           out.begin() + l.nBitsOffset + (ptrdiff_t)y * l.nStride))
                        << "row " << y;
                }
            }
}

// BlurWith: the image dib blurred by GaussianWorkWith and kernel nKernel; empty when it fails.
std::vector<uint8_t>
BlurWith(int32_t nKernel, const std::vector<uint8_t> &dib, double dSigma)
{
    // The work runs directly on the locked view, without the export around it, which is what lets
    // a test name the kernel. The block is unlocked on success and failure alike before its bytes
    // are read and it is freed. A failed lock also ends in an empty result.
    HGLOBAL h = BlockFromBytes(dib);
    std::vector<uint8_t> out;
    DIBVIEW view;
    if (LockDib(h, &view) == DIB_LOCKED)
    {
        std::vector<uint8_t> backup((size_t)view.nImageBytes);
        bool bDone =
            GaussianWorkWith(nKernel, view, backup.data(), dSigma, nullptr, nullptr) == FRAME_OK;
        UnlockDib(h);
        if (bDone)
            out = BlockBytes(h);
    }
    GlobalFree(h);
    return out;
}

// Each kernel of the passes that runs here gives the plain kernels' bytes, on one thread and on
// three (bands whose buffers start over and that read the rows around their bounds from copies,
// and buffers that move their rows along tall images).
TEST(GaussianBlur, EveryKernelGivesThePlainKernelsBytes)
{
    // A kernel the processor cannot run is skipped, not failed. The AVX-512 entry needs UseAvx2()
    // as well, so where that is false neither entry runs and the test only shows that the plain
    // blur succeeds.
    const struct
    {
        int32_t nKernel;
        bool bRuns;
    } aKernels[] = {{RESAMPLE_KERNEL_AVX2, UseAvx2()},
                    {RESAMPLE_KERNEL_AVX512, UseAvx2() && CpuHasAvx512Vnni()}};
    for (int32_t nBits : {24, 8})
        for (double dSigma : {0.5, 2.0, 4.5})
            for (const auto &size : {std::pair{97, 300}, std::pair{40, 7}, std::pair{301, 90}})
            {
                SCOPED_TRACE(std::to_string(nBits) + " bits sigma " + std::to_string(dSigma) + " " +
                             std::to_string(size.first) + "x" + std::to_string(size.second));
                std::vector<uint8_t> src = Picture(nBits, size.first, size.second, 13, false);
                std::vector<uint8_t> want = BlurWith(RESAMPLE_KERNEL_PLAIN, src, dSigma);
                // Without this check a plain blur that failed would give an empty want, and a
                // kernel that failed too would then compare equal.
                ASSERT_EQ(want.size(), src.size());
                for (const auto &k : aKernels)
                    for (int32_t nThreads : {1, 3})
                    {
                        if (!k.bRuns)
                            continue;
                        ScopedThreads threads(nThreads);
                        EXPECT_EQ(BlurWith(k.nKernel, src, dSigma), want)
                            << "kernel " << k.nKernel << ", " << nThreads << " threads";
                    }
            }
}

// The unsharp mask is the blur's result moved by the rule, sample by sample: s + (s - b) x
// amount / 100 rounded (halves up) and clamped where |s - b| >= threshold, else s.
TEST(Sharpen, IsTheBlurMovedByTheRule)
{
    // With amount 150 and threshold 3, s = 100 and b = 90 give d = 10 and 115, while b = 98 gives
    // d = 2 and leaves 100. With amount 500, s = 200 and b = 180 give 300, clamped to 255. Amount
    // 0 must return the source, and threshold 255 lets through only a difference of a full 255.
    const struct
    {
        int32_t nSigma, nAmount, nThreshold;
    } cases[] = {{100, 100, 0}, {150, 150, 3}, {50, 500, 0},
                 {300, 0, 0},   {200, 80, 20}, {100, 10000, 255}};
    for (int32_t nBits : {24, 8})
        for (const auto &c : cases)
            for (bool bSmooth : {false, true})
            {
                SCOPED_TRACE(std::to_string(nBits) + " bits sigma " + std::to_string(c.nSigma) +
                             " amount " + std::to_string(c.nAmount) + " threshold " +
                             std::to_string(c.nThreshold));
                std::vector<uint8_t> src = Picture(nBits, 41, 23, 9, bSmooth);
                std::vector<uint8_t> blur = InPlace(
                    src, [&](HGLOBAL h) { return LumoGaussianBlur(h, 0, 0, c.nSigma) == 1; });
                std::vector<uint8_t> sharp = InPlace(
                    src, [&](HGLOBAL h)
                    { return LumoSharpen(h, 0, 0, c.nSigma, c.nAmount, c.nThreshold) == 1; });
                ASSERT_EQ(sharp.size(), src.size());
                DIBLAYOUT l = LayoutOf(src);
                int32_t nBytes = 41 * (nBits / 8);
                for (int32_t y = 0; y < 23; y++)
                    for (int32_t j = 0; j < l.nStride; j++)
                    {
                        // The loop covers the whole stride, 124 bytes for 123 of pixels at 24 bits
                        // and 44 for 41 at 8 bits, so the padding is checked too. Adding 0.5
                        // before floor sends halves up for both signs: at amount 150, d = 3 moves
                        // the sample by 5 and d = -3 by -4.
                        size_t k = l.nBitsOffset + (size_t)y * l.nStride + j;
                        int32_t s = src[k], d = s - blur[k], v = s;
                        if (j >= nBytes)
                            v = 0; // padding
                        else if (std::abs(d) >= c.nThreshold)
                            v = std::clamp((int32_t)std::floor(s + d * (c.nAmount / 100.0) + 0.5),
                                           0, 255);
                        ASSERT_EQ(sharp[k], v) << "row " << y << " byte " << j;
                    }
            }
}

// One signature for both exports, so that the progress and contract tests run the same steps on
// each; the sigma is in hundredths.
struct OPKIND
{
    const char *pszName;
    std::function<int32_t(HGLOBAL, int32_t)> call; // with the sigma
};

std::vector<OPKIND>
GaussianOps()
{
    // The 3 and 4 are there to be recognised: the progress test expects them back as the
    // recorder's nArg1 and nArg2.
    return {{"LumoGaussianBlur", [](HGLOBAL h, int32_t s) { return LumoGaussianBlur(h, 3, 4, s); }},
            {"LumoSharpen", [](HGLOBAL h, int32_t s) { return LumoSharpen(h, 3, 4, s, 120, 2); }}};
}

TEST(GaussianBlur, RefusalsLeaveTheImageWithTheirReasons)
{
    // The argument rows sit one step outside each limit: 50001 is 500.01 in hundredths, and 10001,
    // 256 and -1 are the first values refused. Each row has a single fault, so the code can only
    // come from that one.
    const struct
    {
        const char *pszWhat;
        int32_t nBits;
        bool bGray;
        int32_t nSigma, nAmount, nThreshold, nCode;
    } cases[] = {
        {"sigma 0", 24, false, 0, 100, 0, LUMO_ERR_ARGUMENT},
        {"sigma past 500", 24, false, 50001, 100, 0, LUMO_ERR_ARGUMENT},
        {"amount below 0", 24, false, 100, -1, 0, LUMO_ERR_ARGUMENT},
        {"amount past 10000", 24, false, 100, 10001, 0, LUMO_ERR_ARGUMENT},
        {"threshold below 0", 24, false, 100, 100, -1, LUMO_ERR_ARGUMENT},
        {"threshold past 255", 24, false, 100, 100, 256, LUMO_ERR_ARGUMENT},
        {"1-bit", 1, false, 100, 100, 0, LUMO_ERR_DEPTH},
        {"4-bit", 4, true, 100, 100, 0, LUMO_ERR_DEPTH},
        {"16-bit", 16, false, 100, 100, 0, LUMO_ERR_DEPTH},
        {"32-bit", 32, false, 100, 100, 0, LUMO_ERR_DEPTH},
        {"8-bit colour", 8, false, 100, 100, 0, LUMO_ERR_IMAGE},
    };
    for (const auto &c : cases)
        for (bool bSharpen : {false, true})
        {
            // Rows with the default amount and threshold fail for a reason both exports share and
            // run twice; the four amount and threshold rows run for the sharpen only.
            bool bBlurArguments = c.nAmount == 100 && c.nThreshold == 0;
            if (!bSharpen && !bBlurArguments)
                continue; // the blur has no amount or threshold
            SCOPED_TRACE(std::string(c.pszWhat) + (bSharpen ? " sharpen" : " blur"));
            HGLOBAL h = OneImage(c.nBits, c.bGray)[0];
            std::vector<uint8_t> before = BlockBytes(h);
            ProgressRecorder rec;
            int32_t nDone = bSharpen ? LumoSharpen(h, 0, 0, c.nSigma, c.nAmount, c.nThreshold)
                                     : LumoGaussianBlur(h, 0, 0, c.nSigma);
            EXPECT_EQ(nDone, 0);
            char sz[200];
            EXPECT_EQ(LumoFxLastError(sz, sizeof sz), c.nCode) << sz;
            EXPECT_EQ(BlockBytes(h), before);
            // No progress dialog may have opened, so the refusal has to come before the progress
            // starts.
            EXPECT_EQ(rec.nOpens, 0);
            GlobalFree(h);
        }
    // A grey table out of order is refused: its indices are not its levels.
    DIBSPEC spec;
    spec.nBitCount = 8;
    // Every entry has three equal channels, so the table is truly grey and only its order is
    // wrong: index 0 is white and index 255 black.
    for (int32_t i = 0; i < 256; i++)
        spec.colors.push_back({(BYTE)(255 - i), (BYTE)(255 - i), (BYTE)(255 - i), 0});
    HGLOBAL h = MakeDib(spec);
    EXPECT_EQ(LumoGaussianBlur(h, 0, 0, 100), 0);
    EXPECT_EQ(LumoFxLastError(nullptr, 0), LUMO_ERR_IMAGE);
    GlobalFree(h);
}

TEST(GaussianBlur, ProgressRisesRowByRowToOneHundred)
{
    for (const OPKIND &op : GaussianOps())
    {
        HGLOBAL h = OneImage(24, false, 40, 30)[0];
        ProgressRecorder rec;
        ASSERT_EQ(op.call(h, 150), 1) << op.pszName;
        EXPECT_EQ(rec.nOpens, 1);
        EXPECT_EQ(rec.nCloses, 1);
        EXPECT_EQ(rec.nArg1, 3);
        EXPECT_EQ(rec.nArg2, 4);
        // Reports count result rows, not rows of each pass: 30 rows give 0, 3, 6 and so on up to
        // 96, then the closing 100. The size is asserted first because the loop and back() rely on
        // it.
        ASSERT_EQ(rec.reports.size(), 31u) << "after each result row, then 100";
        for (size_t i = 0; i + 1 < rec.reports.size(); i++)
            EXPECT_EQ(rec.reports[i], (int32_t)(100 * i / 30));
        EXPECT_EQ(rec.reports.back(), 100);
        GlobalFree(h);
    }
}

TEST(Contract, GaussianBlurAndSharpen)
{
    for (const OPKIND &kind : GaussianOps())
        for (int32_t nBits : {8, 24})
        {
            CONTRACTOP op;
            op.sName = std::string(kind.pszName) + " " + std::to_string(nBits) + " bits";
            op.kind = RESULTKIND::InPlace;
            // The 8-bit input needs the grey table, since a colour table is refused. The lambda
            // makes a new image each time it is called.
            op.makeInputs = [nBits]() { return OneImage(nBits, nBits == 8, 7, 4, true); };
            // The lambda below captures this copy by value, so op does not depend on the loop's
            // kind.
            auto call = kind.call;
            op.call = [call](const std::vector<HGLOBAL> &in) { return (intptr_t)call(in[0], 130); };
            op.refusals.push_back(
                {"16-bit image", []() { return OneImage(16, false, 7, 4, true); }});
            op.refusals.push_back({"4-bit image", []() { return OneImage(4, false, 7, 4, true); }});
            RunContract(op);
        }
}

} // namespace
