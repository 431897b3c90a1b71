// LumoColorReverse: negative of pixels or colour table, exact rollback on cancel.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

TEST(ColorReverse, ComplementsPixelBytesButNotPadding)
{
    HGLOBAL h = OnePixel(0xFF8000u, true); // red 255, green 128, blue 0
    std::vector<uint8_t> before = BlockBytes(h);
    ASSERT_EQ(LumoColorReverse(h, 0, 0), 1);
    std::vector<uint8_t> after = BlockBytes(h);
    // Pixel data starts at byte 40, after the header, in the order blue, green, red: 0 becomes
    // 255, 128 becomes 127 and 255 becomes 0.
    EXPECT_EQ(after[40], 255);
    EXPECT_EQ(after[41], 127);
    EXPECT_EQ(after[42], 0);
    // Byte 43 pads the three-byte row to four. It keeps its value here, whereas LumoRGB and
    // LumoLevels write zeros there.
    EXPECT_EQ(after[43], before[43]);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 40, before.begin()));
    GlobalFree(h);
}

TEST(ColorReverse, TwiceGivesBackTheImage)
{
    for (int32_t nBits : {1, 4, 8, 24})
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nWidth = 13;
        spec.nHeight = 7;
        spec.bRandomPadding = true;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        ASSERT_EQ(LumoColorReverse(h, 0, 0), 1);
        // Without this check a function that does nothing would pass the test, since two calls
        // without effect also give back the image.
        EXPECT_NE(BlockBytes(h), before);
        ASSERT_EQ(LumoColorReverse(h, 0, 0), 1);
        EXPECT_EQ(BlockBytes(h), before) << nBits << " bits";
        GlobalFree(h);
    }
}

TEST(ColorReverse, PaletteImageChangesOnlyItsTableEntries)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    // Sixteen entries of four bytes follow the 40-byte header, so the pixels start at byte 104,
    // the position compared at the end.
    spec.nClrUsed = 16;
    spec.nWidth = 6;
    spec.nHeight = 2;
    spec.colors = std::vector<RGBQUAD>(16, RGBQUAD{1, 2, 3, 77});
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    ASSERT_EQ(LumoColorReverse(h, 0, 0), 1);
    std::vector<uint8_t> after = BlockBytes(h);
    for (int32_t i = 0; i < 16; i++)
    {
        RGBQUAD q = ColorAt(after, i);
        EXPECT_EQ(q.rgbBlue, 254);
        EXPECT_EQ(q.rgbGreen, 253);
        EXPECT_EQ(q.rgbRed, 252);
        // The fourth byte of an entry is not a colour and must not be complemented: 77 stays 77,
        // not 178.
        EXPECT_EQ(q.rgbReserved, 77);
    }
    EXPECT_TRUE(std::equal(after.begin() + 104, after.end(), before.begin() + 104));
    GlobalFree(h);
}

TEST(ColorReverse, ProgressSequences)
{
    // Steps are rows at 24 bits and table entries for palette images: 4 rows give steps of 25, 3
    // entries give 0, 33, 66 and 2 entries give 0, 50, whatever the height. Here a closing 100
    // follows the last step.
    ExpectProgress(
        [](HGLOBAL h, LUMOPROGARG n1, LUMOPROGARG n2) { return LumoColorReverse(h, n1, n2); },
        {{24, 0, 4, {0, 25, 50, 75, 100}}, {8, 3, 2, {0, 33, 66, 100}}, {1, 0, 9, {0, 50, 100}}});
}

TEST(ColorReverse, CancelAfterThirdRowRestoresEveryRow)
{
    ExpectCancelsLeaveTheImage([](HGLOBAL h) { return LumoColorReverse(h, 0, 0); }, {3});
}

TEST(ColorReverse, DeepImagesAreRefusedAfterTheDialog)
{
    ExpectDeepImagesRefused([](HGLOBAL h) { return LumoColorReverse(h, 0, 0); });
}

TEST(ColorReverse, FirstCallCancelledThenSecondGivesPlainResult)
{
    DIBSPEC spec;
    spec.nHeight = 6;
    HGLOBAL hA = MakeDib(spec);
    HGLOBAL hB = MakeDib(spec);
    {
        // The recorder lives in this inner block so that its cancel applies to the first call
        // only; both later calls must run to the end.
        ProgressRecorder rec;
        rec.nCancelAt = 4;
        EXPECT_EQ(LumoColorReverse(hA, 0, 0), 0);
    }
    ASSERT_EQ(LumoColorReverse(hA, 0, 0), 1);
    ASSERT_EQ(LumoColorReverse(hB, 0, 0), 1);
    // hB was never cancelled. A row left complemented in hA by the cancelled call would have been
    // turned back by the second one and would differ here.
    EXPECT_EQ(BlockBytes(hA), BlockBytes(hB));
    FreeBlocks({hA, hB});
}

} // namespace
