// Device-assisted conversion: both roads, the popularity palette and its masks, the fallback
// palette, the image's own colours, biSizeImage, palette displays, ownership and clean-up.

#include "device/device.h"
#include "dibmodel.h"
#include "fixture.h"

#include "channelmodel.h"
#include "convertcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace
{

// SourceSpec: a 16- or 32-bit image; masks given make it BI_BITFIELDS.
DIBSPEC
SourceSpec(int32_t nBits, std::vector<uint32_t> masks, int32_t nWidth = 7, int32_t nHeight = 5,
           uint32_t nSeed = 1)
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    spec.nSeed = nSeed;
    // Without masks the compression stays at the DIBSPEC default, which the tests below treat as
    // BI_RGB.
    if (!masks.empty())
    {
        spec.nCompression = BI_BITFIELDS;
        spec.masks = masks;
    }
    return spec;
}

// PixelValue: the 16- or 32-bit value of pixel x of memory row y.
uint32_t
PixelValue(const std::vector<uint8_t> &dib, int32_t x, int32_t y)
{
    DIBLAYOUT l = LayoutOf(dib);
    // Starts at 0 because a 16-bit pixel fills only the two low bytes of the value; the upper half
    // must not hold leftovers. At 16 bits, x = 3 reads bytes 6 and 7 of the row.
    uint32_t v = 0;
    memcpy(&v, dib.data() + l.nBitsOffset + (size_t)y * l.nStride + (size_t)x * (l.nBitCount / 8),
           (size_t)l.nBitCount / 8);
    return v;
}

// ExpectModelResult: the result is a 24-bit BI_RGB DIB whose pixels are the source's decoded
// with the masks, padding 0.
void
ExpectModelResult(const std::vector<uint8_t> &src, const std::vector<uint8_t> &out,
                  const uint32_t aMasks[3])
{
    DIBLAYOUT ls = LayoutOf(src);
    int32_t nStride = ModelStride(24, ls.nWidth);
    // The size is asserted before anything else because all later reads use fixed offsets into the
    // result. A 7 x 5 image has 21 pixel bytes a row, padded to 24, so 40 + 24 x 5 = 160 bytes are
    // expected. Fatal assertions return from the function they stand in, so this helper has to be
    // void.
    ASSERT_EQ(out.size(), 40u + (size_t)nStride * ls.nHeight);
    BITMAPINFOHEADER bi;
    memcpy(&bi, out.data(), 40);
    EXPECT_EQ(bi.biSize, 40u);
    EXPECT_EQ(bi.biWidth, ls.nWidth);
    EXPECT_EQ(bi.biHeight, ls.nHeight);
    EXPECT_EQ(bi.biPlanes, 1);
    EXPECT_EQ(bi.biBitCount, 24);
    EXPECT_EQ(bi.biCompression, BI_RGB);
    // Holds whatever the source's own biSizeImage said: the result must carry the size computed
    // from its rows.
    EXPECT_EQ(bi.biSizeImage, (DWORD)(nStride * ls.nHeight));
    EXPECT_EQ(bi.biClrUsed, 0u);
    EXPECT_EQ(bi.biXPelsPerMeter, 0);
    for (int32_t y = 0; y < ls.nHeight; y++)
    {
        for (int32_t x = 0; x < ls.nWidth; x++)
        {
            uint32_t v = PixelValue(src, x, y);
            ASSERT_EQ(PixelAt(out, x, y), ModelMaskedColor(v, aMasks))
                << "pixel " << x << ", " << y << " value " << std::hex << v;
        }
        // Checks the bytes between the last pixel and the end of the row. At width 7 these are
        // bytes 21 to 23.
        for (int32_t i = 3 * ls.nWidth; i < nStride; i++)
            ASSERT_EQ(out[40 + (size_t)y * nStride + i], 0) << "padding";
    }
}

// SCREENDEPTH: the emulated screen's depth for a scope.
struct SCREENDEPTH
{
    explicit SCREENDEPTH(int32_t nBits)
    {
        LumoScreenSetBitsPerPixel(nBits);
    }
    ~SCREENDEPTH()
    {
        // Puts back 32, not the depth found on entry, so these scopes must not be nested. Being a
        // destructor, it also runs when a fatal assertion leaves the test early, and later tests
        // do not inherit the depth.
        LumoScreenSetBitsPerPixel(32);
    }
};

// A BI_RGB header carries no masks, so the model needs the format's implied ones: 5-5-5 at 16 bits
// and 8-8-8 at 32 bits.
const uint32_t MASKS555[3] = {0x7C00, 0x03E0, 0x001F};
const uint32_t MASKS888[3] = {0xFF0000, 0xFF00, 0xFF};

TEST(DeviceConvert, BothRoadsGiveThe24BitImageOfEveryFormat)
{
    struct CASE
    {
        const char *pszName;
        int32_t nBits;
        std::vector<uint32_t> masks; // empty: BI_RGB
    };
    const CASE cases[] = {
        {"16-bit BI_RGB (sections)", 16, {}},
        {"32-bit BI_RGB (sections)", 32, {}},
        {"16-bit 5-6-5 (device bitmap)", 16, {0xF800, 0x07E0, 0x001F}},
        {"32-bit 8-8-8 (device bitmap)", 32, {0xFF0000, 0xFF00, 0xFF}},
        {"32-bit 10-10-10 (device bitmap)", 32, {0x3FF00000, 0x000FFC00, 0x000003FF}},
        {"16-bit masks not one run", 16, {0xF0F0, 0x0F00, 0x000F}},
    };
    // The widths vary the row padding on both sides. The 24-bit result rows need 1, 2, 3 and 1
    // padding bytes at widths 1, 2, 7 and 41; the 16-bit source rows need 2 bytes at the odd
    // widths and none at width 2.
    for (const CASE &c : cases)
        for (int32_t nWidth : {1, 2, 7, 41})
        {
            SCOPED_TRACE(std::string(c.pszName) + ", width " + std::to_string(nWidth));
            std::vector<uint8_t> src = MakeDibBytes(SourceSpec(c.nBits, c.masks, nWidth, 4));
            uint32_t aMasks[3];
            if (c.masks.empty())
                memcpy(aMasks, c.nBits == 16 ? MASKS555 : MASKS888, sizeof(aMasks));
            else
                std::copy(c.masks.begin(), c.masks.end(), aMasks);
            std::vector<uint8_t> out = Convert(src);
            ASSERT_FALSE(out.empty());
            ExpectModelResult(src, out, aMasks);
        }
}

TEST(DeviceConvert, BiSizeImageOfZeroOrTooLargeConvertsTheWholeRows)
{
    // Both roads are run: no masks takes the sections, the 5-6-5 masks take the device bitmap.
    for (std::vector<uint32_t> masks : {std::vector<uint32_t>{}, {0xF800, 0x07E0, 0x001F}})
        for (uint32_t nSizeImage : {0u, 0x7FFFFFF0u, 4u})
        {
            SCOPED_TRACE(nSizeImage);
            std::vector<uint8_t> src = MakeDibBytes(SourceSpec(16, masks, 5, 3));
            // Offset 20 is biSizeImage in a BITMAPINFOHEADER. The true size here is 36 bytes,
            // since 5 pixels of 2 bytes pad to 12 a row and there are 3 rows. The values thus
            // cover zero, far more than the block holds and, with 4, less than one row. In each
            // case the full 5 x 3 result is expected.
            memcpy(src.data() + 20, &nSizeImage, 4);
            std::vector<uint8_t> out = Convert(src);
            ASSERT_FALSE(out.empty());
            uint32_t aMasks[3] = {0xF800, 0x07E0, 0x001F};
            ExpectModelResult(src, out, masks.empty() ? MASKS555 : aMasks);
        }
}

TEST(DeviceConvert, RefusedImagesFailWithTheirBlockUntouched)
{
    // A null handle is tested by a direct call because Convert always builds a block from its
    // bytes.
    EXPECT_EQ(DeviceConvertDib(nullptr), nullptr);
    DIBSPEC spec;
    spec.nBitCount = 8;
    EXPECT_TRUE(Convert(MakeDibBytes(spec)).empty()) << "8 bits";
    spec.nBitCount = 4;
    EXPECT_TRUE(Convert(MakeDibBytes(spec)).empty()) << "4 bits";
    std::vector<uint8_t> shortBlock = MakeDibBytes(SourceSpec(32, {}));
    // The 7 x 5 image at 32 bits needs 40 + 28 x 5 = 180 bytes, so the block is one byte short.
    // Convert also checks that a refused block keeps its bytes and then frees it, so an empty
    // vector is all that has to be tested here.
    shortBlock.pop_back();
    EXPECT_TRUE(Convert(shortBlock).empty()) << "a block without its last byte";
}

// Palette: the entries of a palette handle.
std::vector<PALETTEENTRY>
PaletteOf(HPALETTE hPal)
{
    // The first call passes no buffer and only asks for the number of entries, which sizes the
    // vector for the second call. The palette may therefore have 16 entries or 256.
    std::vector<PALETTEENTRY> entries(GetPaletteEntries(hPal, 0, 0, nullptr));
    GetPaletteEntries(hPal, 0, (UINT)entries.size(), entries.data());
    return entries;
}

// Packs an entry as 0xRRGGBB, the order PixelAt results are compared in, so palette colours and
// result pixels can be matched directly. The flags byte is left out and tested separately.
uint32_t
Rgb(const PALETTEENTRY &pe)
{
    return ((uint32_t)pe.peRed << 16) | ((uint32_t)pe.peGreen << 8) | pe.peBlue;
}

// PaletteOfImage: CreateDibPalette of an image; checks that no block is left behind.
std::vector<PALETTEENTRY>
PaletteOfImage(const DIBSPEC &spec)
{
    // The count is taken before the image is made and compared after it is freed, so a counting
    // table left behind by CreateDibPalette would show. The entries are copied out before the
    // palette is deleted.
    size_t nBlocks = LumoGlobalLiveBlocks();
    HGLOBAL h = MakeDib(spec);
    HPALETTE hPal = CreateDibPalette(h);
    EXPECT_NE(hPal, nullptr);
    std::vector<PALETTEENTRY> entries = PaletteOf(hPal);
    DeleteObject(hPal);
    GlobalFree(h);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
    return entries;
}

// KeyColor: the colour of a 5-6-5 key as the palette holds it.
uint32_t
KeyColor(uint32_t nKey)
{
    // Each channel moves to the top of its byte and the low bits stay 0; they are not filled by
    // repeating the high bits. Key 0x1234 gives red 0x10, green 0x44 and blue 0xA0, and the white
    // key 0xFFFF gives 0xF8FCF8, not 0xFFFFFF.
    return (((nKey >> 8) & 0xF8) << 16) | (((nKey >> 3) & 0xFC) << 8) | ((nKey << 3) & 0xF8);
}

TEST(DevicePalette, MostFrequentKeysComeFirstForEachMaskLayout)
{
    // Pixel values with their counts; the key of each is known from the masks' L and U.
    struct CASE
    {
        const char *pszName;
        int32_t nBits;
        std::vector<uint32_t> masks;
        std::vector<std::pair<uint32_t, uint32_t>> values; // value, expected key
    };
    const CASE cases[] = {
        // 5-6-5: L = 11, 5, 0 and U = 3, 2, 3, so the key is the value itself.
        {"16-bit 5-6-5",
         16,
         {0xF800, 0x07E0, 0x001F},
         {{0x1234, 0x1234}, {0xFFFF, 0xFFFF}, {0x0841, 0x0841}, {0xF800, 0xF800}}},
        // 8-8-8: U = 0; the key takes the top 5, 6 and 5 bits.
        {"32-bit 8-8-8",
         32,
         {0xFF0000, 0xFF00, 0xFF},
         {{0xABCDEF, (0xA8u << 8) | (0xCCu << 3) | (0xEF >> 3)},
          {0x00FFFFFF, 0xFFFF},
          {0xFF000000, 0},
          {0x070307, 0}}},
        // 10-10-10 trimmed to the top 8 bits: 3FC00000, 000FF000, 000003FC.
        {"32-bit 10-10-10",
         32,
         {0x3FF00000, 0x000FFC00, 0x000003FF},
         {{0x3FC00000, 0xF800}, {0x000FF000, 0x07E0}, {0x000003FC, 0x001F}, {0x00300C03, 0}}},
        // 5-5-5 in BI_BITFIELDS form: U = 3 for each.
        {"16-bit 5-5-5 masks", 16, {0x7C00, 0x03E0, 0x001F}, {{0x7FFF, 0xFFDF}, {0x0421, 0x0841}}},
    };
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // Value i appears 2^(n - i) times: keys that collide add up to counts that no other
        // key has, so the ranking is fixed.
        size_t n = c.values.size();
        std::vector<uint32_t> pixels;
        std::map<uint32_t, size_t> counts;
        for (size_t i = 0; i < n; i++)
        {
            // With four values the counts are 16, 8, 4 and 2. In the 8-8-8 case the last two share
            // key 0, which then counts 6 and still ranks third behind 16 and 8.
            size_t nCount = (size_t)2 << (n - 1 - i);
            pixels.insert(pixels.end(), nCount, c.values[i].first);
            // Adds up by key, not by pixel value, because the palette ranks keys: different pixels
            // that trim to one key must share one entry.
            counts[c.values[i].second] += nCount;
        }
        int32_t nWidth = 2; // even, so no padding value at 16 bits
        int32_t nHeight = (int32_t)(pixels.size() / 2);
        // Each count is a power of two of at least 2, so the pixels fill rows of two exactly: 30
        // pixels make 15 rows, 6 make 3. A left-over pixel would be cut off by the height and
        // change a count.
        ASSERT_EQ(pixels.size() % 2, 0u);
        DIBSPEC spec = SourceSpec(c.nBits, c.masks, nWidth, nHeight);
        // Captures the pixel list by reference, so the spec must be used up within this iteration,
        // as PaletteOfImage does.
        spec.pixel = [&](int32_t x, int32_t y) { return pixels[(size_t)y * nWidth + x]; };
        std::vector<PALETTEENTRY> entries = PaletteOfImage(spec);
        ASSERT_EQ(entries.size(), 256u);
        std::vector<std::pair<size_t, uint32_t>> ranked;
        for (auto &kv : counts)
            ranked.push_back({kv.second, kv.first});
        // No two keys have equal counts, so sorting by count alone gives one fixed order.
        std::sort(ranked.begin(), ranked.end(), [](auto &a, auto &b) { return a.first > b.first; });
        for (size_t i = 0; i < ranked.size(); i++)
        {
            EXPECT_EQ(Rgb(entries[i]), KeyColor(ranked[i].second)) << "entry " << i;
            EXPECT_EQ(entries[i].peFlags, 0);
        }
        // The rest are keys nobody used, each once.
        std::set<uint32_t> seen;
        for (size_t i = 0; i < 256; i++)
            EXPECT_TRUE(seen.insert(Rgb(entries[i])).second) << "entry " << i << " repeated";
    }
}

TEST(DevicePalette, OddWidthCountsThePaddingValueOf16BitRows)
{
    // Width 1: each row holds the pixel and one padding value. Pixels A, A, A; padding B, B, C.
    const uint32_t A = 0x1111, B = 0x2222, C = 0x3333;
    std::vector<uint8_t> bytes = MakeDibBytes(SourceSpec(16, {0xF800, 0x07E0, 0x001F}, 1, 3));
    const uint32_t aPadding[3] = {B, B, C};
    // The pixels start at 52, after the 40-byte header and three 4-byte masks. Each row is 4
    // bytes, the pixel at +0 and the padding value at +2. Over the three rows A counts 3, B 2 and
    // C 1, so the first three entries are fixed, and B and C can rank there only if the padding is
    // counted.
    for (int32_t y = 0; y < 3; y++)
    {
        memcpy(bytes.data() + 52 + 4 * y, &A, 2);
        memcpy(bytes.data() + 52 + 4 * y + 2, &aPadding[y], 2);
    }
    HGLOBAL h = BlockFromBytes(bytes);
    HPALETTE hPal = CreateDibPalette(h);
    std::vector<PALETTEENTRY> entries = PaletteOf(hPal);
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(Rgb(entries[0]), KeyColor(A));
    EXPECT_EQ(Rgb(entries[1]), KeyColor(B));
    EXPECT_EQ(Rgb(entries[2]), KeyColor(C));
    DeleteObject(hPal);
    GlobalFree(h);
}

// Checks the fixed palette in which the index itself is the colour: the low three bits choose red
// in steps of 32, the next three green in steps of 32, and the top two blue in steps of 64. Entry
// 200 is 0 red, 32 green and 192 blue; entry 255 is 224, 224, 192, so pure white is not in it.
void
ExpectFallbackPalette(const std::vector<PALETTEENTRY> &entries)
{
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(Rgb(entries[9]), 0x202000u) << "entry 9: red 32, green 32, blue 0";
    for (int32_t i = 0; i < 256; i++)
    {
        EXPECT_EQ(entries[i].peRed, 32 * (i % 8)) << i;
        EXPECT_EQ(entries[i].peGreen, 32 * ((i / 8) % 8)) << i;
        EXPECT_EQ(entries[i].peBlue, 64 * (i / 64)) << i;
    }
}

TEST(DevicePalette, MaskThatIsNotOneRunGivesTheFallbackPalette)
{
    // The broken mask is red in the first set, with two runs, and blue in the second, where 0x0015
    // has three separate bits. A test of the first mask alone would miss the second set.
    for (std::vector<uint32_t> masks :
         {std::vector<uint32_t>{0xF0F0, 0x0F00, 0x000F}, {0xF800, 0x07E0, 0x0015}})
    {
        SCOPED_TRACE(masks[0]);
        ExpectFallbackPalette(PaletteOfImage(SourceSpec(16, masks)));
    }
    // A zero mask is one run: that channel counts as 0.
    DIBSPEC spec = SourceSpec(16, {0xF800, 0x07E0, 0}, 2, 1);
    // Every bit of the pixel is set, so red and green reach their highest key values, 0xF8 and
    // 0xFC, while the zero mask leaves blue at 0. The width of 2 adds no padding value to the
    // count.
    spec.pixel = [](int32_t, int32_t) { return 0xFFFFu; };
    std::vector<PALETTEENTRY> entries = PaletteOfImage(spec);
    EXPECT_EQ(Rgb(entries[0]), 0xF8FC00u);
}

TEST(DevicePalette, CountingTableThatCannotBeHadGivesTheFallbackPalette)
{
    // One image serves both rounds because CreateDibPalette does not take the block over; it is
    // freed once after the loop.
    HGLOBAL h = MakeDib(SourceSpec(16, {0xF800, 0x07E0, 0x001F}));
    for (int32_t nWhich = 0; nWhich < 2; nWhich++)
    {
        // The first allocation is the table; the first lock after LockDib's is the table's.
        if (nWhich == 0)
            LumoFaultAllocAfter(1);
        else
            LumoFaultLockAfter(2);
        // Counted with the image alive and before the call. In the second round the table has been
        // allocated but cannot be locked, so the equal count afterwards shows that it was still
        // freed.
        size_t nBlocks = LumoGlobalLiveBlocks();
        HPALETTE hPal = CreateDibPalette(h);
        // Both faults are switched off right after the call, whichever was set, so that no
        // allocation or lock made by the checks fails in its place.
        LumoFaultAllocAfter(0);
        LumoFaultLockAfter(0);
        ASSERT_NE(hPal, nullptr);
        ExpectFallbackPalette(PaletteOf(hPal));
        DeleteObject(hPal);
        EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
    }
    GlobalFree(h);
}

TEST(DevicePalette, OwnColourEntriesAreThePaletteAndNoPixelIsCounted)
{
    DIBSPEC spec = SourceSpec(16, {0xF800, 0x07E0, 0x001F}, 3, 2);
    spec.nClrUsed = 16;
    // RGBQUAD lists blue, green, red and a reserved byte, so the multiples differ by channel to
    // expose a swap: entry 15 is blue 45, green 75, red 106. The reserved 0x55 must not turn up in
    // peFlags, which is expected to be 0.
    for (int32_t i = 0; i < 16; i++)
        spec.colors.push_back(RGBQUAD{(BYTE)(i * 3), (BYTE)(i * 5), (BYTE)(i * 7 + 1), 0x55});
    std::vector<PALETTEENTRY> entries = PaletteOfImage(spec);
    ASSERT_EQ(entries.size(), 16u);
    for (int32_t i = 0; i < 16; i++)
    {
        EXPECT_EQ(entries[i].peRed, i * 7 + 1);
        EXPECT_EQ(entries[i].peGreen, i * 5);
        EXPECT_EQ(entries[i].peBlue, i * 3);
        EXPECT_EQ(entries[i].peFlags, 0);
    }
    // The pixels come after the 16 entries, and the conversion reads them from there.
    std::vector<uint8_t> src = MakeDibBytes(spec);
    std::vector<uint8_t> out = Convert(src);
    ASSERT_FALSE(out.empty());
    const uint32_t aMasks[3] = {0xF800, 0x07E0, 0x001F};
    ExpectModelResult(src, out, aMasks);
}

TEST(DevicePalette, FewDistinctKeysStillGive256Entries)
{
    DIBSPEC spec = SourceSpec(32, {0xFF0000, 0xFF00, 0xFF}, 4, 4);
    // Each colour fills 8 of the 16 pixels. The tie leaves the order of the first two entries
    // open, so they are compared as a set. Both colours have zeros in the bits a 5-6-5 key drops
    // and come back unchanged.
    spec.pixel = [](int32_t x, int32_t) { return x < 2 ? 0x102030u : 0xF0E0D0u; };
    std::vector<PALETTEENTRY> entries = PaletteOfImage(spec);
    ASSERT_EQ(entries.size(), 256u);
    std::set<uint32_t> firstTwo = {Rgb(entries[0]), Rgb(entries[1])};
    EXPECT_EQ(firstTwo, (std::set<uint32_t>{0x102030u, 0xF0E0D0u}));
}

TEST(DeviceConvert, PaletteDisplayLimitsTheDeviceBitmapRoadToThePalette)
{
    // Lasts to the end of the test, so the image without masks at the bottom is also converted on
    // the 8-bit screen.
    SCREENDEPTH depth(8);
    // Few distinct colours: each pixel's nearest palette colour is its own key's.
    std::mt19937 rng(4);
    std::vector<uint32_t> values(12);
    for (uint32_t &v : values)
        v = rng() & 0xFFFF;
    DIBSPEC spec = SourceSpec(16, {0xF800, 0x07E0, 0x001F}, 6, 5);
    // The sum x + y runs from 0 to 9, so at most 10 different values occur, far below the 256
    // entries: every key used has its own place in the palette. The even width keeps padding
    // values out of the count.
    spec.pixel = [&](int32_t x, int32_t y) { return values[(size_t)(x + y) % values.size()]; };
    std::vector<uint8_t> src = MakeDibBytes(spec);
    std::vector<PALETTEENTRY> palette = PaletteOfImage(spec);
    std::set<uint32_t> colors;
    for (const PALETTEENTRY &pe : palette)
        colors.insert(Rgb(pe));
    std::vector<uint8_t> out = Convert(src);
    ASSERT_FALSE(out.empty());
    for (int32_t y = 0; y < 5; y++)
        for (int32_t x = 0; x < 6; x++)
        {
            uint32_t c = PixelAt(out, x, y);
            EXPECT_TRUE(colors.count(c)) << std::hex << c << " is not in the palette";
            // The stricter of the two checks: the pixel must be its own key's colour, not just
            // some palette colour. A source pixel of 0xFFFF therefore comes out as 0xF8FCF8.
            EXPECT_EQ(c, KeyColor(PixelValue(src, x, y)));
        }

    // The fallback palette shows through for masks that are not one run.
    std::vector<uint8_t> odd = MakeDibBytes(SourceSpec(16, {0xF0F0, 0x0F00, 0x000F}, 5, 4));
    out = Convert(odd);
    ASSERT_FALSE(out.empty());
    for (int32_t y = 0; y < 4; y++)
        for (int32_t x = 0; x < 5; x++)
        {
            // Which entry is nearest is not modelled here; only the palette's steps are tested,
            // multiples of 32 for red and green and of 64 for blue.
            uint32_t c = PixelAt(out, x, y);
            EXPECT_EQ((c >> 16) % 32, 0u);
            EXPECT_EQ(((c >> 8) & 0xFF) % 32, 0u);
            EXPECT_EQ((c & 0xFF) % 64, 0u);
        }

    // The section road does not depend on the screen.
    std::vector<uint8_t> plain = MakeDibBytes(SourceSpec(16, {}));
    out = Convert(plain);
    ASSERT_FALSE(out.empty());
    // Expects the exact 5-5-5 decode, with no palette colours, although the screen is still at 8
    // bits.
    ExpectModelResult(plain, out, MASKS555);
}

TEST(DeviceConvert, SixteenBitScreenKeeps565OnTheDeviceBitmapRoad)
{
    SCREENDEPTH depth(16);
    std::vector<uint8_t> src = MakeDibBytes(SourceSpec(32, {0xFF0000, 0xFF00, 0xFF}));
    std::vector<uint8_t> out = Convert(src);
    ASSERT_FALSE(out.empty());
    for (int32_t y = 0; y < 5; y++)
        for (int32_t x = 0; x < 7; x++)
        {
            uint32_t v = PixelValue(src, x, y);
            // The screen keeps the top 5, 6 and 5 bits of the channels, so the shifts drop the low
            // 3, 2 and 3 bits first. The pixel 0xABCDEF leaves 0x15, 0x33 and 0x1D, which
            // ModelChannel then widens to bytes.
            uint32_t nExpect = (ModelChannel(v >> 19, 0x1F) << 16) |
                               (ModelChannel(v >> 10, 0x3F) << 8) | ModelChannel(v >> 3, 0x1F);
            EXPECT_EQ(PixelAt(out, x, y), nExpect);
        }
}

TEST(DeviceConvert, WaitCursorIsShownAndTheOldOneRestored)
{
    HCURSOR hArrow = LoadCursorA(nullptr, (LPCSTR)(uintptr_t)32512);
    // Sets a known cursor first, because each later SetCursor(hArrow) both reads what the call
    // left and resets it for the next check.
    SetCursor(hArrow);
    HGLOBAL h = MakeDib(SourceSpec(16, {0xF800, 0x07E0, 0x001F}));
    HPALETTE hPal = CreateDibPalette(h);
    // The image and the palette stay with the caller: the palette is used again for the failing
    // call, and all three handles are released at the end.
    HBITMAP hBitmap = DibToDeviceBitmap(h, hPal);
    EXPECT_NE(hBitmap, nullptr);
    EXPECT_EQ(SetCursor(hArrow), hArrow) << "the cursor is put back";
    // On failure too.
    EXPECT_EQ(DibToDeviceBitmap(nullptr, hPal), nullptr);
    EXPECT_EQ(SetCursor(hArrow), hArrow);
    DeleteObject(hBitmap);
    DeleteObject(hPal);
    GlobalFree(h);
}

} // namespace
