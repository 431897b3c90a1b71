// LumoBright: the double-precision tone table, its use on pixels and colour tables, the frame.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

// Checks the tone table against fixed numbers first, then takes that same table as the reference
// for what LumoBright writes into an image. The image tests share one path: MakeDib builds a
// block, BlockBytes copies it, LumoBright changes it under the same handle, and a second copy is
// compared with the first. A wrong table would therefore pass the image tests, and only the tests
// with literal values catch it. Progress, cancelling and deep images go through helpers that take
// the call as a lambda.
TEST(Bright, ToneTableValuesAtLevels)
{
    struct
    {
        // Positive levels brighten and negative ones darken, but not as mirror images: at 1.0
        // input 64 rises to 127, at -1.0 it is already clamped to 0.
        double dLevel;
        std::vector<std::pair<int32_t, int32_t>> values; // input, output
    } cases[] = {
        {1.0, {{0, 0}, {1, 15}, {64, 127}, {128, 180}, {255, 255}}},
        {-1.0, {{0, 0}, {1, 0}, {64, 0}, {128, 75}, {255, 255}}},
        {0.5, {{0, 0}, {64, 95}, {128, 154}, {255, 255}}},
    };
    for (const auto &c : cases)
    {
        std::vector<int32_t> table = BrightToneTable(c.dLevel);
        for (auto [nIn, nOut] : c.values)
            EXPECT_EQ(table[nIn], nOut) << "level " << c.dLevel << " input " << nIn;
    }
}

TEST(Bright, LevelZeroLosesOneOnExactlyTheListedInputs)
{
    // Eight inputs in steps of 4 (33 to 61), eight in steps of 8 (66 to 122) and eight in steps of
    // 16 (132 to 244). All 256 inputs are compared, so a change in the table's arithmetic or
    // rounding that moves a single entry fails here.
    const std::vector<int32_t> lowered = {33,  37,  41,  45,  49,  53,  57,  61,
                                          66,  74,  82,  90,  98,  106, 114, 122,
                                          132, 148, 164, 180, 196, 212, 228, 244};
    std::vector<int32_t> table = BrightToneTable(0.0);
    for (int32_t v = 0; v < 256; v++)
    {
        bool bLowered = std::find(lowered.begin(), lowered.end(), v) != lowered.end();
        EXPECT_EQ(table[v], bLowered ? v - 1 : v) << "input " << v;
    }
}

TEST(Bright, HugeLevelsClampAtTheEnds)
{
    std::vector<int32_t> up = BrightToneTable(1e300);
    std::vector<int32_t> down = BrightToneTable(-1e300);
    EXPECT_EQ(up[0], 0);
    EXPECT_EQ(down[0], 0);
    // The loop leaves out 0 and 255: black stays 0 even at the highest level, and the top entry is
    // not checked here.
    for (int32_t v = 1; v < 255; v++)
    {
        EXPECT_EQ(up[v], 255) << v;
        EXPECT_EQ(down[v], 0) << v;
    }
}

TEST(Bright, LevelThatIsNotFiniteIsRefusedBeforeTheDialog)
{
    for (double dLevel :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()})
    {
        // The recorder is set up ahead of the call so that it would count a dialog being opened;
        // none may be.
        ProgressRecorder rec;
        DIBSPEC spec;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        // Counted after MakeDib, so the test's own block is in the number and a difference can
        // only come from the call.
        size_t nLive = LumoGlobalLiveBlocks();
        EXPECT_EQ(LumoBright(h, 0, 0, dLevel), 0) << dLevel;
        EXPECT_EQ(rec.nOpens, 0) << dLevel;
        EXPECT_EQ(BlockBytes(h), before);
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
        GlobalFree(h);
    }
}

TEST(Bright, MapsEveryPixelByteAndZeroesThePadding)
{
    // Width 5: 15 random pixel bytes and 1 random padding byte per row.
    DIBSPEC spec;
    // Five 3-byte pixels fill 15 bytes and a row is rounded up to 16, which leaves one padding
    // byte to check.
    spec.nWidth = 5;
    spec.nHeight = 40;
    spec.bRandomPadding = true;
    HGLOBAL h = MakeDib(spec);
    std::vector<uint8_t> before = BlockBytes(h);
    std::vector<int32_t> table = BrightToneTable(0.7);
    ASSERT_EQ(LumoBright(h, 0, 0, 0.7), 1);
    std::vector<uint8_t> after = BlockBytes(h);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 40, before.begin()));
    for (int32_t r = 0; r < spec.nHeight; r++)
    {
        // Rows follow the 40-byte header directly, as there is no colour table: row 2 starts at 40
        // + 32 = 72.
        size_t nRow = 40 + 16 * (size_t)r;
        for (int32_t i = 0; i < 15; i++)
            EXPECT_EQ(after[nRow + i], table[before[nRow + i]]) << "row " << r << " byte " << i;
        EXPECT_EQ(after[nRow + 15], 0) << "padding of row " << r;
    }
    GlobalFree(h);
}

TEST(Bright, PaletteImagesChangeOnlyBlueGreenRedOfTheirTable)
{
    for (int32_t nBits : {1, 4, 8})
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        // A count of 0 stands for the full table, 2 entries at 1 bit and 16 at 4 bits; the 8-bit
        // image gets a short table of 16.
        spec.nClrUsed = nBits == 8 ? 16 : 0;
        spec.nWidth = 9;
        spec.nHeight = 3;
        int32_t nColors = SpecColorCount(spec);
        // With i up to 15 the values stay within a byte (150, 143 and 240 at the end) and differ
        // by channel, so exchanged channels show. The nonzero 77 reveals a write to the reserved
        // byte.
        for (int32_t i = 0; i < nColors; i++)
            spec.colors.push_back(RGBQUAD{(BYTE)(10 * i), (BYTE)(128 + i), (BYTE)(255 - i), 77});
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        std::vector<int32_t> table = BrightToneTable(1.0);
        ASSERT_EQ(LumoBright(h, 0, 0, 1.0), 1);
        std::vector<uint8_t> after = BlockBytes(h);
        for (int32_t i = 0; i < nColors; i++)
        {
            RGBQUAD q = ColorAt(after, i);
            EXPECT_EQ(q.rgbBlue, table[10 * i]);
            EXPECT_EQ(q.rgbGreen, table[128 + i]);
            EXPECT_EQ(q.rgbRed, table[255 - i]);
            EXPECT_EQ(q.rgbReserved, 77);
        }
        // Pixel bytes start behind the table, at 48 for 2 colours and at 104 for 16. They are
        // indices and must not go through the tone table themselves.
        size_t nBits0 = 40 + 4 * (size_t)nColors;
        EXPECT_TRUE(std::equal(after.begin() + nBits0, after.end(), before.begin() + nBits0))
            << nBits << " bits: pixel bytes changed";
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 40, before.begin()));
        GlobalFree(h);
    }
}

// Reports are 100 * i / n, truncated, where n is the rows of a 24-bit image but the table entries
// of a palette image: 3 entries give 0, 33, 66 and a 1-bit table gives 0, 50. No closing 100 is
// expected, unlike with LumoSetGray.
TEST(Bright, ProgressSequences)
{
    ExpectProgress([](HGLOBAL h, LUMOPROGARG n1, LUMOPROGARG n2)
                   { return LumoBright(h, n1, n2, 0.25); },
                   {{24, 0, 4, {0, 25, 50, 75}}, {8, 3, 2, {0, 33, 66}}, {1, 0, 9, {0, 50}}});
}

// The call works in place and zeroes padding when it succeeds, so a cancel has to put back the
// padding bytes as well as the pixels.
TEST(Bright, CancelLeavesTheImageAsItWasPaddingIncluded)
{
    ExpectCancelsLeaveTheImage([](HGLOBAL h) { return LumoBright(h, 0, 0, 1.0); }, {1, 3, 4});
}

TEST(Bright, DeepImagesAreRefusedAfterTheDialog)
{
    ExpectDeepImagesRefused([](HGLOBAL h) { return LumoBright(h, 0, 0, 1.0); });
}

} // namespace
