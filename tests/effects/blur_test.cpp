// The blur over bands of rows on several threads: each band's own row-pass rows, kept between the
// bands a thread does in a row and started over otherwise, give the plain model's bytes, and the
// reports are the row pass's and then the column pass's, whatever the thread count.

#include "../threads/threadcount.h"
#include "effectsmodel.h"

#include <gtest/gtest.h>

namespace
{

// ExpectedBlurReports: after each row of the row pass (100 x r) / 2h, then after each row of the
// column pass 50 more.
std::vector<int32_t>
ExpectedBlurReports(int32_t nHeight)
{
    std::vector<int32_t> reports;
    for (int32_t nPass = 0; nPass < 2; nPass++)
        for (int32_t r = 0; r < nHeight; r++)
            reports.push_back((int32_t)((100 * (int64_t)r) / (2 * nHeight)) + 50 * nPass);
    return reports;
}

struct BLURIMAGE
{
    int32_t nBitCount, nWidth, nHeight;
};

// Tall enough for several bands a thread at eight threads; narrow ones whose rows are shorter
// than a vector group.
const BLURIMAGE kTallImages[] = {
    {24, 45, 200}, {8, 70, 97}, {24, 33, 64}, {8, 1, 300}, {24, 2, 50}, {8, 19, 33},
};

std::vector<uint8_t>
TallImage(const BLURIMAGE &c, uint32_t nSeed)
{
    DIBSPEC spec;
    spec.nBitCount = c.nBitCount;
    spec.nWidth = c.nWidth;
    spec.nHeight = c.nHeight;
    spec.bGrayTable = true;
    spec.bRandomPadding = true;
    spec.nSeed = nSeed;
    return MakeDibBytes(spec);
}

class BlurThreads : public ThreadCountTest
{
};

TEST_P(BlurThreads, EveryKindMatchesTheModelWithTheReportsOfBothPasses)
{
    uint32_t nSeed = 40;
    for (const BLURIMAGE &c : kTallImages)
        for (int32_t nKind : {FILTER_BLUR, FILTER_BLUR_HORIZONTAL, FILTER_BLUR_VERTICAL})
        {
            SCOPED_TRACE(std::to_string(c.nBitCount) + " bits " + std::to_string(c.nWidth) + " x " +
                         std::to_string(c.nHeight) + " kind " + std::to_string(nKind));
            std::vector<uint8_t> dib = TallImage(c, nSeed++);
            HGLOBAL h = BlockFromBytes(dib);
            ProgressRecorder rec;
            EXPECT_EQ(LumoFilter(h, 1, 2, nKind), 1);
            EXPECT_EQ(BlockBytes(h), ModelFilter(dib, nKind));
            EXPECT_EQ(rec.reports, ExpectedBlurReports(c.nHeight));
            GlobalFree(h);
        }
}

TEST_P(BlurThreads, CancelInEitherPassLeavesTheImageAndStopsTheReports)
{
    const BLURIMAGE c = {24, 45, 200};
    std::vector<uint8_t> dib = TallImage(c, 9);
    std::vector<int32_t> all = ExpectedBlurReports(c.nHeight);
    // The first report, within the row pass, its last, the column pass's first, and its last.
    for (int32_t nCancelAt : {1, 77, 200, 201, 333, 400})
    {
        HGLOBAL h = BlockFromBytes(dib);
        ProgressRecorder rec;
        rec.nCancelAt = nCancelAt;
        EXPECT_EQ(LumoFilter(h, 1, 2, FILTER_BLUR), 0) << "cancel at " << nCancelAt;
        EXPECT_EQ(BlockBytes(h), dib) << "cancel at " << nCancelAt;
        EXPECT_EQ(rec.reports, std::vector<int32_t>(all.begin(), all.begin() + nCancelAt))
            << "cancel at " << nCancelAt;
        GlobalFree(h);
    }
}

INSTANTIATE_THREAD_COUNTS(BlurThreads);

} // namespace
