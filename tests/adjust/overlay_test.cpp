// LumoColor24And8: the five steps of the grey map, the out-of-range rule, alignment at the
// top-left corner, maps smaller and larger than the image, and the refusals.

#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

// StepOf: the step of grey level g, as a table of ranges.
int32_t
StepOf(int32_t g)
{
    // Each bound is the last grey of its range, so the tests run upward and the first match wins:
    // 94 gives -32, while 95 falls through to the next test and gives 0.
    if (g <= 62)
        return -64;
    if (g <= 94)
        return -32;
    if (g <= 159)
        return 0;
    if (g <= 191)
        return 32;
    return 64;
}

// Stepped: v + step when the sum stays within 0 ... 255, else v.
uint32_t
Stepped(uint32_t v, int32_t nStep)
{
    // The sum is formed in signed arithmetic so that a negative step can drop below zero and be
    // seen. With v = 10 and a step of -64 it is -54, so 10 comes back unchanged rather than
    // clamped to 0.
    int32_t n = (int32_t)v + nStep;
    return n < 0 || n > 255 ? v : (uint32_t)n;
}

// Applies Stepped to each channel separately, so one channel may keep its value while its
// neighbours move. The top byte of rgb must be zero, because red is taken by a plain shift without
// a mask.
uint32_t
SteppedPixel(uint32_t rgb, int32_t nStep)
{
    return (Stepped(rgb >> 16, nStep) << 16) | (Stepped((rgb >> 8) & 255, nStep) << 8) |
           Stepped(rgb & 255, nStep);
}

// A grey map: 8 bits with the (i, i, i) table, pixel(x, y) the index (y a memory row).
HGLOBAL
MakeMap(int32_t nWidth, int32_t nHeight, std::function<uint32_t(int32_t, int32_t)> pixel)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    // With the (i, i, i) table the index and the grey level are the same number, so the tests can
    // write grey levels directly as pixels.
    spec.bGrayTable = true;
    spec.pixel = pixel;
    return MakeDib(spec);
}

// Leaves the depth at the DIBSPEC default and passes the pixel function on as 0xRRGGBB. Tests that
// only compare the block before and after the call pass nullptr, since they don't care which
// colours it holds.
HGLOBAL
MakeColor(int32_t nWidth, int32_t nHeight, std::function<uint32_t(int32_t, int32_t)> pixel)
{
    DIBSPEC spec;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    spec.pixel = pixel;
    return MakeDib(spec);
}

TEST(Color24And8, StepBoundaries)
{
    // The greys on both sides of each of the four boundaries, with the step expected for each in
    // aStep at the same position.
    const int32_t aGray[] = {62, 63, 94, 95, 159, 160, 191, 192};
    const int32_t aStep[] = {-64, -32, -32, 0, 0, 32, 32, 64};
    // Every channel is 100, far enough from both ends for the largest steps: 100 - 64 = 36 and 100
    // + 64 = 164. The out-of-range rule therefore never hides a wrong step.
    HGLOBAL hColor = MakeColor(8, 1, [](int32_t, int32_t) { return 0x646464u; });
    HGLOBAL hMap = MakeMap(8, 1, [&aGray](int32_t x, int32_t) { return (uint32_t)aGray[x]; });
    HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
    // Getting the image handle back means a refusal or a cancel, so the test stops here before it
    // treats hOut as a new block.
    ASSERT_NE(hOut, hColor);
    std::vector<uint8_t> out = BlockBytes(hOut);
    for (int32_t x = 0; x < 8; x++)
    {
        uint32_t v = (uint32_t)(100 + aStep[x]);
        EXPECT_EQ(PixelAt(out, x, 0), (v << 16) | (v << 8) | v) << "grey " << aGray[x];
    }
    // Only the result is freed, because a successful call has already released both the image and
    // the map.
    GlobalFree(hOut);
}

TEST(Color24And8, ChannelsThatWouldLeaveTheRangeKeepTheirValue)
{
    // One pixel under one map pixel per case. The last two mixed cases pin the limits themselves:
    // a sum of exactly 255 or exactly 0 is still applied, and only one step further keeps the old
    // value.
    struct
    {
        uint32_t nGray, rgbIn, rgbOut;
    } cases[] = {
        {255, 0xFAC864, 0xFAC8A4}, // blue 100 -> 164; green 200 and red 250 stay
        {0, 0xC8400A, 0x88000A},   // blue 10 stays; green 64 -> 0, red 200 -> 136
        {128, 0x123456, 0x123456},
        {170, 0xDFE0FF, 0xFFE0FF}, // +32: red 223 -> 255 exactly, green 224 and blue stay
        {70, 0x20001F, 0x00001F},  // -32: red 32 -> 0 exactly, blue 31 stays
    };
    for (const auto &c : cases)
    {
        HGLOBAL hColor = MakeColor(1, 1, [&c](int32_t, int32_t) { return c.rgbIn; });
        HGLOBAL hMap = MakeMap(1, 1, [&c](int32_t, int32_t) { return c.nGray; });
        HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
        ASSERT_NE(hOut, hColor);
        // Success consumes both inputs, so neither handle may be used or freed after the call.
        EXPECT_FALSE(IsLive(hColor));
        EXPECT_FALSE(IsLive(hMap));
        EXPECT_EQ(PixelAt(BlockBytes(hOut), 0, 0), c.rgbOut) << "grey " << c.nGray;
        GlobalFree(hOut);
    }
}

TEST(Color24And8, UniformMidGreyGivesANewBlockWithTheSameImage)
{
    HGLOBAL hColor = MakeColor(9, 5, nullptr);
    HGLOBAL hMap = MakeMap(9, 5, [](int32_t, int32_t) { return 128u; });
    std::vector<uint8_t> before = BlockBytes(hColor);
    size_t nLive = LumoGlobalLiveBlocks();
    HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
    ASSERT_NE(hOut, hColor);
    EXPECT_FALSE(IsLive(hColor));
    EXPECT_FALSE(IsLive(hMap));
    // Two input blocks are gone and one result has been added, which leaves one live block fewer
    // than before the call. A leaked work buffer would break this count.
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive - 1);
    EXPECT_EQ(BlockBytes(hOut), before);
    GlobalFree(hOut);
}

// Random colour images under random grey maps of other sizes, against the rule pixel by pixel:
// picture row t (from the top) of the image meets picture row t of the map.
TEST(Color24And8, MapsSmallerAndLargerThanTheImage)
{
    // The sizes cover a map that is shorter, larger both ways, narrower, equal and a single pixel.
    // Widths such as 33 under 32 and 2100 under 2099 leave exactly one column uncovered at the
    // right edge.
    struct
    {
        int32_t nWidth, nHeight, nMapWidth, nMapHeight;
    } cases[] = {
        {4, 4, 4, 2},    {5, 3, 9, 7}, {37, 3, 20, 3},     {70, 2, 70, 2}, {33, 2, 32, 5},
        {100, 2, 67, 1}, {1, 1, 1, 1}, {1030, 2, 1100, 2}, {40, 3, 1, 1},  {2100, 1, 2099, 1},
    };
    for (const auto &c : cases)
    {
        DIBSPEC color;
        color.nWidth = c.nWidth;
        color.nHeight = c.nHeight;
        color.nSeed = (uint32_t)(c.nWidth * 7 + c.nMapWidth);
        color.bRandomPadding = true;
        DIBSPEC map;
        map.nBitCount = 8;
        map.nWidth = c.nMapWidth;
        map.nHeight = c.nMapHeight;
        map.bGrayTable = true;
        // A different seed from the image's, so that map and image don't start from the same
        // random sequence.
        map.nSeed = color.nSeed + 1;
        HGLOBAL hColor = MakeDib(color);
        HGLOBAL hMap = MakeDib(map);
        // Both blocks are copied now because a successful call frees them, and the expected pixels
        // are computed from these copies.
        std::vector<uint8_t> colorBytes = BlockBytes(hColor);
        std::vector<uint8_t> mapBytes = BlockBytes(hMap);
        HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
        ASSERT_NE(hOut, hColor);
        std::vector<uint8_t> out = BlockBytes(hOut);
        // The sizes must match before the loops below index both buffers with the same offsets.
        // The 40 header bytes then have to be carried over unchanged.
        ASSERT_EQ(out.size(), colorBytes.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 40, colorBytes.begin()));
        DIBLAYOUT l = LayoutOf(out);
        for (int32_t t = 0; t < c.nHeight; t++)
        {
            // Rows are stored bottom-up, so picture row t lies in memory row height - 1 - t. For a
            // 4-row image under a 2-row map, t = 0 pairs image row 3 with map row 1.
            int32_t y = c.nHeight - 1 - t;
            for (int32_t x = 0; x < c.nWidth; x++)
            {
                uint32_t rgb = PixelAt(colorBytes, x, y);
                uint32_t nExpect = rgb;
                // Image pixels to the right of or below the map have no grey level and must keep
                // their colour.
                if (t < c.nMapHeight && x < c.nMapWidth)
                {
                    // The map pixel is only an index; its grey comes from the blue of the table
                    // entry it names.
                    uint32_t nIndex = PixelAt(mapBytes, x, c.nMapHeight - 1 - t);
                    nExpect = SteppedPixel(rgb, StepOf(ColorAt(mapBytes, (int32_t)nIndex).rgbBlue));
                }
                ASSERT_EQ(PixelAt(out, x, y), nExpect)
                    << c.nWidth << "x" << c.nHeight << " under " << c.nMapWidth << "x"
                    << c.nMapHeight << ", pixel " << x << " of picture row " << t;
            }
            // The input had random padding, but the result's must be zero. At width 5 a row has 15
            // pixel bytes in a stride of 16, so byte 15 is checked.
            for (int32_t i = 3 * c.nWidth; i < l.nStride; i++)
                EXPECT_EQ(out[l.nBitsOffset + (size_t)y * l.nStride + i], 0) << "padding";
        }
        GlobalFree(hOut);
    }
}

TEST(Color24And8, ShortMapChangesOnlyTheTopRowsAndReportsEveryRow)
{
    ProgressRecorder rec;
    HGLOBAL hColor = MakeColor(3, 4, [](int32_t, int32_t) { return 0x808080u; });
    HGLOBAL hMap = MakeMap(3, 2, [](int32_t, int32_t) { return 255u; });
    HGLOBAL hOut = LumoColor24And8(hColor, hMap, 6, 7);
    ASSERT_NE(hOut, hColor);
    std::vector<uint8_t> out = BlockBytes(hOut);
    // The map's two rows cover the top of the picture, which is memory rows 2 and 3. There grey
    // 255 adds 64 to 0x80 and gives 0xC0.
    for (int32_t y = 0; y < 4; y++)
        EXPECT_EQ(PixelAt(out, 1, y), y >= 2 ? 0xC0C0C0u : 0x808080u) << "memory row " << y;
    // One report at the start and one for each of the four image rows, including the two that the
    // map doesn't reach.
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25, 50, 75, 100}));
    EXPECT_EQ(rec.nArg1, 6);
    EXPECT_EQ(rec.nArg2, 7);
    GlobalFree(hOut);
}

TEST(Color24And8, GreyLevelIsTheBlueOfTheEntryTheMapPixelNames)
{
    // A reversed grey table: index 0 is white, index 255 black.
    DIBSPEC map;
    map.nBitCount = 8;
    map.nWidth = 2;
    map.nHeight = 1;
    // The initialiser order is blue, green, red, reserved; the three colours are equal here, so
    // the entry is a true grey.
    for (int32_t i = 0; i < 256; i++)
        map.colors.push_back(RGBQUAD{(BYTE)(255 - i), (BYTE)(255 - i), (BYTE)(255 - i), 0});
    map.pixel = [](int32_t x, int32_t) { return x == 0 ? 0u : 255u; };
    HGLOBAL hMap = MakeDib(map);
    HGLOBAL hColor = MakeColor(2, 1, [](int32_t, int32_t) { return 0x808080u; });
    HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
    ASSERT_NE(hOut, hColor);
    std::vector<uint8_t> out = BlockBytes(hOut);
    // Pixel 0 has index 0, which names grey 255: 128 + 64 = 0xC0. Pixel 1 has index 255, which
    // names grey 0: 128 - 64 = 0x40. Using the index itself as the grey would swap the two.
    EXPECT_EQ(PixelAt(out, 0, 0), 0xC0C0C0u);
    EXPECT_EQ(PixelAt(out, 1, 0), 0x404040u);
    GlobalFree(hOut);
}

// A map with a colour table shorter than 256 entries: its rows follow its own table (the block
// is exactly that long), and an index past the table reads as black.
TEST(Color24And8, MapWithAShortColourTable)
{
    DIBSPEC map;
    map.nBitCount = 8;
    map.nClrUsed = 2;
    map.nWidth = 3;
    map.nHeight = 2;
    map.colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    // Needed because the pixel function below writes index 200 into a map whose table has only two
    // entries.
    map.bAnyIndex = true;
    map.pixel = [](int32_t x, int32_t) { return x == 0 ? 0u : (x == 1 ? 1u : 200u); };
    HGLOBAL hMap = MakeDib(map);
    // The 40-byte header and two 4-byte entries make 48, followed by two rows of three indices
    // padded to 4 bytes. Code that assumed 256 entries would look for the pixels beyond the end of
    // this block.
    ASSERT_EQ(BlockBytes(hMap).size(), 48 + 2 * 4u);
    HGLOBAL hColor = MakeColor(3, 2, [](int32_t, int32_t) { return 0x808080u; });
    HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
    ASSERT_NE(hOut, hColor);
    std::vector<uint8_t> out = BlockBytes(hOut);
    for (int32_t y = 0; y < 2; y++)
    {
        EXPECT_EQ(PixelAt(out, 0, y), 0x404040u);
        EXPECT_EQ(PixelAt(out, 1, y), 0xC0C0C0u);
        // Index 200 has no entry and counts as grey 0, so it takes the same -64 step as the black
        // pixel in column 0.
        EXPECT_EQ(PixelAt(out, 2, y), 0x404040u) << "index past the table";
    }
    GlobalFree(hOut);
}

TEST(Color24And8, RefusalsBeforeTheDialog)
{
    // Each case breaks one requirement: a 24-bit image, an 8-bit map, a grey table in that map,
    // and two separate blocks.
    struct
    {
        const char *pszWhat;
        int32_t nColorBits, nMapBits;
        bool bGrayMap, bSameHandle;
    } cases[] = {
        {"24-bit map", 24, 24, false, false},
        {"colour 8-bit map", 24, 8, false, false},
        {"8-bit colour image", 8, 8, true, false},
        {"4-bit grey map", 24, 4, true, false},
        {"the same block as image and map", 24, 8, true, true},
    };
    for (const auto &c : cases)
    {
        ProgressRecorder rec;
        DIBSPEC color;
        color.nBitCount = c.nColorBits;
        DIBSPEC map;
        map.nBitCount = c.nMapBits;
        map.bGrayTable = c.bGrayMap;
        HGLOBAL hColor = MakeDib(color);
        HGLOBAL hMap = c.bSameHandle ? hColor : MakeDib(map);
        std::vector<uint8_t> colorBefore = BlockBytes(hColor);
        std::vector<uint8_t> mapBefore = BlockBytes(hMap);
        // A refusal returns the image handle itself and opens no dialog. The caller still owns
        // both blocks, with their bytes untouched.
        EXPECT_EQ(LumoColor24And8(hColor, hMap, 0, 0), hColor) << c.pszWhat;
        EXPECT_EQ(rec.nOpens, 0) << c.pszWhat;
        EXPECT_EQ(BlockBytes(hColor), colorBefore) << c.pszWhat;
        EXPECT_EQ(BlockBytes(hMap), mapBefore) << c.pszWhat;
        GlobalFree(hColor);
        // In the shared-handle case hMap is hColor, which has just been freed, so a second free
        // would release the same block twice.
        if (!c.bSameHandle)
            GlobalFree(hMap);
    }
    // The rule of returning the image handle holds for null as well.
    EXPECT_EQ(LumoColor24And8(nullptr, nullptr, 0, 0), nullptr);
}

TEST(Color24And8, CancelKeepsBothInputs)
{
    ProgressRecorder rec;
    // The second report is the 25 that follows the first of four rows, so the cancel arrives when
    // part of the work is done.
    rec.nCancelAt = 2;
    HGLOBAL hColor = MakeColor(4, 4, nullptr);
    HGLOBAL hMap = MakeMap(4, 4, nullptr);
    std::vector<uint8_t> colorBefore = BlockBytes(hColor);
    std::vector<uint8_t> mapBefore = BlockBytes(hMap);
    size_t nLive = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoColor24And8(hColor, hMap, 0, 0), hColor);
    EXPECT_EQ(BlockBytes(hColor), colorBefore);
    EXPECT_EQ(BlockBytes(hMap), mapBefore);
    // An equal count shows that the unfinished result block was released and both inputs were
    // kept.
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25}));
    EXPECT_EQ(rec.nCloses, 1);
    FreeBlocks({hColor, hMap});
}

} // namespace
