// Graphics-device stand-in: pixel formats through block transfers, device-dependent bitmaps on
// every screen depth, GetDIBits, object accounting, selection rules, faults and the cursor.

#include "lumoplatform.h"
#include "dibmodel.h"

#include "channelmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{

// Describes one pixel layout of a device-independent bitmap. The masks are in the order red,
// green, blue and count only when nCompression is BI_BITFIELDS; BI_RGB entries leave them zero and
// get theirs from EffectiveMasks. pszName serves only to label failures.
struct FORMAT
{
    const char *pszName;
    int32_t nBits;
    uint32_t nCompression;
    uint32_t aMasks[3];
};

// The masks a format decodes with: its own, or the BI_RGB ones of its depth.
void
EffectiveMasks(const FORMAT &f, uint32_t aMasks[3])
{
    // The 12 bytes are three 32-bit masks. Without BI_BITFIELDS a 16-bit pixel is read as 5-5-5
    // with its top bit unused, not as 5-6-5.
    if (f.nCompression == BI_BITFIELDS)
        memcpy(aMasks, f.aMasks, 12);
    else if (f.nBits == 16)
    {
        aMasks[0] = 0x7C00, aMasks[1] = 0x03E0, aMasks[2] = 0x001F;
    }
    else
    {
        aMasks[0] = 0xFF0000, aMasks[1] = 0xFF00, aMasks[2] = 0xFF;
    }
}

// ModelColor: 0xRRGGBB of pixel v in format f.
uint32_t
ModelColor(const FORMAT &f, uint32_t v)
{
    // A 24-bit pixel is stored blue, green, red, so its little-endian value is already 0xRRGGBB
    // and needs no masks.
    if (f.nBits == 24)
        return v & 0xFFFFFF;
    uint32_t aMasks[3];
    EffectiveMasks(f, aMasks);
    // A 16-bit pixel has no bits above 15, so mask bits up there are dropped before they can count
    // towards a channel's width.
    if (f.nBits == 16)
        for (uint32_t &m : aMasks)
            m &= 0xFFFF;
    return ModelMaskedColor(v, aMasks);
}

// Bytes from one row to the next, padding included. DIB rows end on a 4-byte boundary: 7 pixels of
// 24 bits take 21 bytes and 3 of padding, 24 in all.
int32_t
Stride(int32_t nBits, int32_t nWidth)
{
    return ModelStride(nBits, nWidth);
}

// InfoBytes: a BITMAPINFO for the format (masks after the header for BI_BITFIELDS).
std::vector<uint8_t>
InfoBytes(const FORMAT &f, int32_t nWidth, int32_t nHeight)
{
    // Room for the 40-byte header, three masks and 4 spare bytes. The buffer starts as zeros, so a
    // BI_RGB header is followed by zero masks.
    std::vector<uint8_t> info(40 + 12 + 4, 0);
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = nWidth;
    // A positive height makes the bitmap bottom-up: the first row in memory is the lowest on
    // screen. Tests that compare positions depend on this.
    bi.biHeight = nHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)f.nBits;
    bi.biCompression = f.nCompression;
    memcpy(info.data(), &bi, 40);
    if (f.nCompression == BI_BITFIELDS)
        memcpy(info.data() + 40, f.aMasks, 12);
    return info;
}

// Copies the 2, 3 or 4 bytes of pixel x into the low end of a zeroed value, so the upper bytes
// stay 0 and 24-bit pixels need no alignment. Bytes 10 55 AA (hex) read as 0xAA5510. Depths below
// 8 bits do not work here, since nBits / 8 would be 0.
uint32_t
ReadPixel(const uint8_t *pRow, int32_t nBits, int32_t x)
{
    uint32_t v = 0;
    memcpy(&v, pRow + (size_t)x * (nBits / 8), (size_t)nBits / 8);
    return v;
}

// Tests pick entries by index (0, 1, 3, 4, 7, 9, 10 and 12), so new formats belong at the end.
// Beside common layouts the table holds a zero mask, a mask with gaps, channels wider than 8 bits
// and masks that overlap.
const FORMAT FORMATS[] = {
    {"16-bit BI_RGB", 16, BI_RGB, {}},
    {"16-bit 5-6-5", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}},
    {"16-bit 4-4-4 high", 16, BI_BITFIELDS, {0xF000, 0x0F00, 0x00F0}},
    {"16-bit one-bit channels", 16, BI_BITFIELDS, {0x8000, 0x0001, 0x0100}},
    {"16-bit zero blue", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0}},
    {"16-bit masks not one run", 16, BI_BITFIELDS, {0xF0F0, 0x0F00, 0x000F}},
    {"24-bit", 24, BI_RGB, {}},
    {"32-bit BI_RGB", 32, BI_RGB, {}},
    {"32-bit 8-8-8", 32, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}},
    {"32-bit 8-8-8 high", 32, BI_BITFIELDS, {0xFF000000, 0xFF0000, 0xFF00}},
    {"32-bit 10-10-10", 32, BI_BITFIELDS, {0x3FF00000, 0x000FFC00, 0x000003FF}},
    {"32-bit 11-11-10", 32, BI_BITFIELDS, {0xFFE00000, 0x001FFC00, 0x000003FF}},
    {"32-bit 5-6-5 low", 32, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}},
    {"16-bit 9-bit red over the others", 16, BI_BITFIELDS, {0xFF80, 0x0FF0, 0x00FF}},
};

// SECTION: a DIB section selected into its own memory context.
struct SECTION
{
    // The members start as null, and pBits stays null if the section cannot be made, which lets a
    // test assert on it before it touches pixels.
    HDC hdc = nullptr;
    HBITMAP hBitmap = nullptr;
    uint8_t *pBits = nullptr;
    SECTION(const FORMAT &f, int32_t nWidth, int32_t nHeight)
    {
        std::vector<uint8_t> info = InfoBytes(f, nWidth, nHeight);
        hdc = CreateCompatibleDC(nullptr);
        void *p = nullptr;
        hBitmap =
            CreateDIBSection(nullptr, (BITMAPINFO *)info.data(), DIB_RGB_COLORS, &p, nullptr, 0);
        pBits = (uint8_t *)p;
        SelectObject(hdc, hBitmap);
    }
    ~SECTION()
    {
        // The context goes first: a bitmap that is still selected cannot be deleted, so the
        // reverse order would leak it and upset the live object counts.
        DeleteDC(hdc);
        DeleteObject(hBitmap);
    }
};

// The usual far side of a transfer, because its pixel value is the colour itself and can be
// compared without decoding.
const FORMAT FORMAT24 = {"24-bit", 24, BI_RGB, {}};

// Random pixels go through BitBlt into a 24-bit section, and each result is compared with the
// colour ModelColor computes from the same source bits. The generator has a fixed seed, so a
// failure repeats.
TEST(Gdi, BlockTransferConvertsEveryFormatTo24Bits)
{
    // Narrow rows take the tables, wide ones the vector routines where the format allows; the
    // wide case also starts 3 pixels into the source.
    std::mt19937 rng(11);
    for (const FORMAT &f : FORMATS)
        for (int32_t nWidth : {7, 61})
        {
            SCOPED_TRACE(std::string(f.pszName) + ", width " + std::to_string(nWidth));
            const int32_t nHeight = 5;
            int32_t nSkip = nWidth > 7 ? 3 : 0;
            // Counted before the inner block opens. Both sections are destroyed at that block's
            // end, so the check after it sees whether the pair released its contexts and bitmaps.
            size_t nLive = LumoGdiLiveObjects();
            {
                SECTION src(f, nWidth, nHeight), dst(FORMAT24, nWidth, nHeight);
                ASSERT_NE(src.pBits, nullptr);
                ASSERT_NE(dst.pBits, nullptr);
                int32_t nSrcStride = Stride(f.nBits, nWidth);
                // Fills whole rows, padding included, so source padding that leaked into the
                // result would show up as wrong colours.
                for (int32_t i = 0; i < nSrcStride * nHeight; i++)
                    src.pBits[i] = (uint8_t)rng();
                // The width shrinks by the skipped columns to stay inside the source: at width 61,
                // columns 3 to 60 land in target columns 0 to 57.
                ASSERT_TRUE(
                    BitBlt(dst.hdc, 0, 0, nWidth - nSkip, nHeight, src.hdc, nSkip, 0, SRCCOPY));
                // GDI may batch drawing calls, so the queue is flushed before the section's memory
                // is read directly.
                ASSERT_TRUE(GdiFlush());
                int32_t nDstStride = Stride(24, nWidth);
                for (int32_t y = 0; y < nHeight; y++)
                {
                    for (int32_t x = 0; x < nWidth; x++)
                    {
                        uint32_t nExpect = 0;
                        // Target columns past the copied width keep the zeros of a new section. At
                        // width 61 these are the last 3.
                        if (x < nWidth - nSkip)
                            nExpect = ModelColor(
                                f, ReadPixel(src.pBits + y * nSrcStride, f.nBits, x + nSkip));
                        ASSERT_EQ(ReadPixel(dst.pBits + y * nDstStride, 24, x), nExpect)
                            << "pixel " << x << ", " << y;
                    }
                    // Checks the bytes between the last pixel and the row's end: 21 to 23 at width
                    // 7, and only byte 183 at width 61.
                    for (int32_t i = 3 * nWidth; i < nDstStride; i++)
                        EXPECT_EQ(dst.pBits[y * nDstStride + i], 0) << "padding written";
                }
            }
            EXPECT_EQ(LumoGdiLiveObjects(), nLive);
        }
}

// The expected colours are written out by hand instead of taken from ModelColor, so a mistake
// shared by the model and the device would still be noticed here.
TEST(Gdi, WideningKeepsWhiteWhiteAndBlackBlack)
{
    struct CASE
    {
        FORMAT f;
        uint32_t v;
        uint32_t nExpect;
    };
    // A channel at its maximum must widen to 255 whatever its width: 0x8101 sets three one-bit
    // channels and gives white. Wider channels lose low bits: 0x3FC00000 holds red 1020 of 1023,
    // and 1020 >> 2 is 255, while 0x00300C03 holds 3 in each channel, and 3 >> 2 is 0.
    const CASE cases[] = {
        {FORMATS[0], 0x7FFF, 0xFFFFFF},      {FORMATS[0], 0x0000, 0x000000},
        {FORMATS[0], 0x0421, 0x080808}, // 5-bit 1 widens to 8
        {FORMATS[1], 0x0020, 0x000400}, // 6-bit 1 widens to 4
        {FORMATS[1], 0xFFFF, 0xFFFFFF},      {FORMATS[3], 0x8101, 0xFFFFFF},
        {FORMATS[4], 0xFFFF, 0xFFFF00}, // a zero mask gives 0
        {FORMATS[10], 0x3FFFFFFF, 0xFFFFFF}, {FORMATS[10], 0x00300C03, 0x000000}, // low 2 bits cut
        {FORMATS[10], 0x3FC00000, 0xFF0000},
    };
    for (const CASE &c : cases)
    {
        SECTION src(c.f, 1, 1), dst(FORMAT24, 1, 1);
        // Copies only the low 2 or 4 bytes of the value, as many as one pixel of the format takes.
        memcpy(src.pBits, &c.v, (size_t)c.f.nBits / 8);
        ASSERT_TRUE(BitBlt(dst.hdc, 0, 0, 1, 1, src.hdc, 0, 0, SRCCOPY));
        EXPECT_EQ(ReadPixel(dst.pBits, 24, 0), c.nExpect)
            << c.f.pszName << " value " << std::hex << c.v;
    }
}

// The opposite direction: 24-bit colours are narrowed by cutting low bits, without rounding or
// dithering. The whole pixel is compared, so bits that belong to no mask must come out as 0.
TEST(Gdi, BlockTransferInto16And32BitsKeepsTheTopBits)
{
    // The expectation below needs masks that are one run of 1 to 8 bits. A wider channel would
    // make the shift 8 - n negative, and a zero mask has no lowest set bit for __builtin_ctz to
    // find.
    const FORMAT targets[] = {FORMATS[0], FORMATS[1], FORMATS[7], FORMATS[9], FORMATS[12]};
    const int32_t nWidth = 5, nHeight = 3;
    std::mt19937 rng(5);
    for (const FORMAT &f : targets)
    {
        SCOPED_TRACE(f.pszName);
        SECTION src(FORMAT24, nWidth, nHeight), dst(f, nWidth, nHeight);
        for (int32_t i = 0; i < Stride(24, nWidth) * nHeight; i++)
            src.pBits[i] = (uint8_t)rng();
        ASSERT_TRUE(BitBlt(dst.hdc, 0, 0, nWidth, nHeight, src.hdc, 0, 0, SRCCOPY));
        uint32_t aMasks[3];
        EffectiveMasks(f, aMasks);
        for (int32_t y = 0; y < nHeight; y++)
            for (int32_t x = 0; x < nWidth; x++)
            {
                uint32_t c = ReadPixel(src.pBits + y * Stride(24, nWidth), 24, x);
                uint32_t nExpect = 0;
                for (int32_t k = 0; k < 3; k++)
                {
                    // k runs through red, green and blue, so the shift is 16, 8, then 0.
                    uint32_t c8 = (c >> (16 - 8 * k)) & 0xFF;
                    int32_t n = __builtin_popcount(aMasks[k]);
                    // Keeps the channel's top n bits and moves them to the mask's lowest bit. Red
                    // 0xAB in 5-6-5 has n = 5: 0xAB >> 3 is 0x15, and shifted left by 11 it
                    // becomes 0xA800.
                    nExpect |= (c8 >> (8 - n)) << __builtin_ctz(aMasks[k]);
                }
                EXPECT_EQ(ReadPixel(dst.pBits + y * Stride(f.nBits, nWidth), f.nBits, x), nExpect);
            }
    }
}

TEST(Gdi, BlockTransferIsClippedAndPlacedInTopDownCoordinates)
{
    // Source 4 x 3, pixel value = 16 * logical row + column; copied to (2, 1) of a 5 x 4 target
    // from source (1, 0), 6 x 6 asked: only 3 x 3 fit.
    SECTION src(FORMAT24, 4, 3), dst(FORMAT24, 5, 4);
    for (int32_t yLogical = 0; yLogical < 3; yLogical++)
        for (int32_t x = 0; x < 4; x++)
        {
            // Rows are stored bottom-up, so logical row 0 is memory row 2. Blue carries the
            // position, while fixed green and red tell a copied pixel from an untouched zero one.
            uint8_t *p = src.pBits + (2 - yLogical) * Stride(24, 4) + 3 * x;
            p[0] = (uint8_t)(16 * yLogical + x), p[1] = 0x55, p[2] = 0xAA;
        }
    // Both bitmaps limit the size: the width to the smaller of 4 - 1 and 5 - 2, the height to the
    // smaller of 3 - 0 and 4 - 1. A clipped transfer still reports success.
    ASSERT_TRUE(BitBlt(dst.hdc, 2, 1, 6, 6, src.hdc, 1, 0, SRCCOPY));
    for (int32_t yLogical = 0; yLogical < 4; yLogical++)
        for (int32_t x = 0; x < 5; x++)
        {
            const uint8_t *p = dst.pBits + (3 - yLogical) * Stride(24, 5) + 3 * x;
            bool bInside = x >= 2 && yLogical >= 1;
            // Maps the target position back to the source, one row up and one column left. Target
            // (4, 3) came from source (3, 2), so its blue byte is 16 * 2 + 3 = 35. Everything
            // outside the copied area must still be 0.
            uint32_t nExpect =
                bInside ? (0xAA55u << 8) | (uint32_t)(16 * (yLogical - 1) + x - 1) : 0;
            EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16), nExpect) << x << ", " << yLogical;
        }
    EXPECT_FALSE(BitBlt(dst.hdc, 0, 0, 1, 1, src.hdc, 0, 0, 0x00EE0086)) << "only SRCCOPY";
}

// SCREENDEPTH: sets the emulated screen's depth for a scope.
struct SCREENDEPTH
{
    explicit SCREENDEPTH(int32_t nBits)
    {
        LumoScreenSetBitsPerPixel(nBits);
    }
    ~SCREENDEPTH()
    {
        LumoScreenSetBitsPerPixel(32);
    }
};

// ThroughDeviceBitmap: the 24-bit rows that a 24-bit DIB of the given colours gives after a
// device-dependent bitmap of the current screen, made with hPal (or none) realized.
std::vector<uint32_t>
ThroughDeviceBitmap(const std::vector<uint32_t> &colors, int32_t nWidth, HPALETTE hPal,
                    int32_t *pnDeviceBits = nullptr)
{
    int32_t nHeight = (int32_t)colors.size() / nWidth;
    std::vector<uint8_t> info = InfoBytes(FORMAT24, nWidth, nHeight);
    std::vector<uint8_t> bits((size_t)Stride(24, nWidth) * nHeight, 0);
    // Index i becomes row i / nWidth and column i % nWidth. At width 6 a row takes 20 bytes, so
    // colour 7 lands at 20 + 3 = 23. The low 3 bytes of 0xRRGGBB are blue, green, red, just as a
    // 24-bit DIB stores them.
    for (size_t i = 0; i < colors.size(); i++)
        memcpy(bits.data() + (i / nWidth) * Stride(24, nWidth) + 3 * (i % nWidth), &colors[i], 3);
    HDC hdc = GetDC(nullptr);
    HPALETTE hOld = nullptr;
    // The palette must be realized before the bitmap is made, because colours are matched to it on
    // the way into the device format. It stays selected until the rows have been read back.
    if (hPal)
    {
        hOld = SelectPalette(hdc, hPal, FALSE);
        RealizePalette(hdc);
    }
    // The header describes the 24-bit source bits; the bitmap itself takes the depth of the screen
    // context. CBM_INIT makes the call convert the bits at once.
    HBITMAP hBitmap = CreateDIBitmap(hdc, (BITMAPINFOHEADER *)info.data(), CBM_INIT, bits.data(),
                                     (BITMAPINFO *)info.data(), DIB_RGB_COLORS);
    std::vector<uint32_t> out;
    BITMAP bm = {};
    if (hBitmap && GetObjectA(hBitmap, sizeof(bm), &bm) == sizeof(bm))
    {
        if (pnDeviceBits)
            *pnDeviceBits = bm.bmBitsPixel;
        // Filled with 0xEE so that a row GetDIBits skipped does not pass for black.
        std::vector<uint8_t> rows(bits.size(), 0xEE);
        if (GetDIBits(hdc, hBitmap, 0, nHeight, rows.data(), (BITMAPINFO *)info.data(),
                      DIB_RGB_COLORS) == nHeight)
            for (size_t i = 0; i < colors.size(); i++)
            {
                uint32_t v = 0;
                memcpy(&v, rows.data() + (i / nWidth) * Stride(24, nWidth) + 3 * (i % nWidth), 3);
                out.push_back(v);
            }
    }
    // Puts the old palette back before the context goes, so the caller can delete hPal afterwards.
    if (hOld)
        SelectPalette(hdc, hOld, FALSE);
    ReleaseDC(nullptr, hdc);
    DeleteObject(hBitmap);
    return out;
}

HPALETTE
MakeTestPalette(const std::vector<PALETTEENTRY> &entries)
{
    // Two 16-bit fields take 4 bytes and the entries 4 each, which leaves 4 bytes spare.
    // palVersion must be 0x300, the value the palette API prescribes.
    std::vector<uint8_t> buf(8 + 4 * entries.size());
    LOGPALETTE *pLog = (LOGPALETTE *)buf.data();
    pLog->palVersion = 0x300;
    pLog->palNumEntries = (WORD)entries.size();
    memcpy(pLog->palPalEntry, entries.data(), 4 * entries.size());
    return CreatePalette(pLog);
}

std::vector<uint32_t>
RandomColors(size_t n, uint32_t nSeed)
{
    // The same seed gives the same colours. n must be at least 2, because the first two are
    // overwritten with white and black, which tests rely on at these positions.
    std::mt19937 rng(nSeed);
    std::vector<uint32_t> colors(n);
    for (uint32_t &c : colors)
        c = rng() & 0xFFFFFF;
    colors[0] = 0xFFFFFF;
    colors[1] = 0;
    return colors;
}

TEST(Gdi, DeviceBitmapKeepsWhatEachScreenDepthShows)
{
    std::vector<uint32_t> colors = RandomColors(6 * 4, 3);
    size_t nLive = LumoGdiLiveObjects();
    for (int32_t nScreen : {32, 24, 16})
    {
        SCOPED_TRACE(nScreen);
        SCREENDEPTH depth(nScreen);
        int32_t nDeviceBits = 0;
        std::vector<uint32_t> out = ThroughDeviceBitmap(colors, 6, nullptr, &nDeviceBits);
        // Stops here if the helper failed, since the loop below indexes out by colour.
        ASSERT_EQ(out.size(), colors.size());
        EXPECT_EQ(nDeviceBits, nScreen);
        for (size_t i = 0; i < colors.size(); i++)
        {
            uint32_t c = colors[i];
            uint32_t nExpect = c;
            // Takes the top 5, 6 and 5 bits of red, green and blue, then widens them again. For
            // 0x123456 the stored channels are 0x12 >> 3 = 2, 0x34 >> 2 = 13 and 0x56 >> 3 = 10.
            // At 24 and 32 bits nothing is lost, so the colour must return unchanged.
            if (nScreen == 16) // 5-6-5, widened again
                nExpect = (ModelChannel(c >> 19, 0x1F) << 16) | (ModelChannel(c >> 10, 0x3F) << 8) |
                          ModelChannel(c >> 3, 0x1F);
            EXPECT_EQ(out[i], nExpect) << std::hex << c;
        }
    }
    EXPECT_EQ(LumoGdiLiveObjects(), nLive);
}

// On an 8-bit screen a colour can only come back as a palette entry. The test searches for the
// closest one itself and compares it with what the device gave.
TEST(Gdi, PaletteDisplayShowsTheNearestColourOfTheRealizedPalette)
{
    SCREENDEPTH depth(8);
    std::vector<PALETTEENTRY> entries = {
        {0, 0, 0, 0}, {250, 10, 10, 0}, {10, 240, 10, 0}, {20, 20, 230, 0}, {200, 200, 200, 0}};
    HPALETTE hPal = MakeTestPalette(entries);
    ASSERT_NE(hPal, nullptr);
    std::vector<uint32_t> colors = RandomColors(9 * 7, 8);
    std::vector<uint32_t> out = ThroughDeviceBitmap(colors, 9, hPal);
    ASSERT_EQ(out.size(), colors.size());
    for (size_t i = 0; i < colors.size(); i++)
    {
        int32_t r = colors[i] >> 16, g = (colors[i] >> 8) & 0xFF, b = colors[i] & 0xFF;
        // Negative means that no entry has been measured yet, so the first one is accepted at any
        // distance.
        int64_t nBest = -1;
        uint32_t nExpect = 0;
        for (const PALETTEENTRY &pe : entries)
        {
            int64_t d = (int64_t)(r - pe.peRed) * (r - pe.peRed) +
                        (int64_t)(g - pe.peGreen) * (g - pe.peGreen) +
                        (int64_t)(b - pe.peBlue) * (b - pe.peBlue);
            // Squared distance over the three channels; on a tie the earlier entry wins. White is
            // 3 * 55 * 55 = 9075 away from (200, 200, 200), nearer than to the other four, so it
            // shows as 0xC8C8C8.
            if (nBest < 0 || d < nBest)
            {
                nBest = d;
                nExpect = ((uint32_t)pe.peRed << 16) | (pe.peGreen << 8) | pe.peBlue;
            }
        }
        EXPECT_EQ(out[i], nExpect) << std::hex << colors[i];
    }
    // Without a realized palette of its own the display shows its 20 static colours.
    std::vector<uint32_t> plain = ThroughDeviceBitmap(colors, 9, nullptr);
    ASSERT_EQ(plain.size(), colors.size());
    EXPECT_EQ(plain[0], 0xFFFFFFu);
    EXPECT_EQ(plain[1], 0u);
    // Sorted first because std::unique only merges equal neighbours. What remains is the number of
    // different colours on display, which cannot exceed the 20 static ones.
    std::vector<uint32_t> distinct(plain);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_LE(distinct.size(), 20u);
    // Succeeds only because ThroughDeviceBitmap selected the old palette back into its context.
    EXPECT_TRUE(DeleteObject(hPal));
}

TEST(Gdi, GetDIBitsCompletesTheHeaderAndReadsScanLinesFromTheBottom)
{
    const int32_t nWidth = 3, nHeight = 4;
    std::vector<uint32_t> colors(nWidth * nHeight);
    // Gives the pixels distinct, non-zero colours. The largest factor is 12, and 3 * 12 = 36 fits
    // a byte, so no channel carries into the next.
    for (size_t i = 0; i < colors.size(); i++)
        colors[i] = 0x010203u * (uint32_t)(i + 1);
    std::vector<uint8_t> info = InfoBytes(FORMAT24, nWidth, nHeight);
    std::vector<uint8_t> bits((size_t)Stride(24, nWidth) * nHeight, 0);
    for (size_t i = 0; i < colors.size(); i++)
        memcpy(bits.data() + (i / nWidth) * Stride(24, nWidth) + 3 * (i % nWidth), &colors[i], 3);
    HDC hdc = GetDC(nullptr);
    HBITMAP hBitmap = CreateDIBitmap(hdc, (BITMAPINFOHEADER *)info.data(), CBM_INIT, bits.data(),
                                     (BITMAPINFO *)info.data(), DIB_RGB_COLORS);
    ASSERT_NE(hBitmap, nullptr);

    // A bit count of 0 with no buffer asks for the bitmap's own description. The depth reported is
    // 32 because that is the screen's depth here, although the bitmap was made from 24-bit data.
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    EXPECT_NE(GetDIBits(hdc, hBitmap, 0, nHeight, nullptr, (BITMAPINFO *)&bi, DIB_RGB_COLORS), 0);
    EXPECT_EQ(bi.biWidth, nWidth);
    EXPECT_EQ(bi.biHeight, nHeight);
    EXPECT_EQ(bi.biBitCount, 32);
    EXPECT_EQ(bi.biSizeImage, (DWORD)(4 * nWidth * nHeight));

    // With the format already given and no buffer, the call only works out the image size: 9 bytes
    // padded to 12, times 4 rows, is 48.
    BITMAPINFOHEADER bi24 = *(BITMAPINFOHEADER *)info.data();
    bi24.biSizeImage = 0;
    EXPECT_NE(GetDIBits(hdc, hBitmap, 0, nHeight, nullptr, (BITMAPINFO *)&bi24, DIB_RGB_COLORS), 0);
    EXPECT_EQ(bi24.biSizeImage, (DWORD)(Stride(24, nWidth) * nHeight));

    // Scan lines 1 and 2: the second and third rows from the bottom.
    std::vector<uint8_t> rows((size_t)Stride(24, nWidth) * 2, 0xEE);
    EXPECT_EQ(GetDIBits(hdc, hBitmap, 1, 2, rows.data(), (BITMAPINFO *)info.data(), DIB_RGB_COLORS),
              2);
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), bits.begin() + Stride(24, nWidth)));

    // A bitmap selected into a context cannot be read.
    HDC hMem = CreateCompatibleDC(hdc);
    ASSERT_NE(SelectObject(hMem, hBitmap), nullptr);
    EXPECT_EQ(
        GetDIBits(hdc, hBitmap, 0, nHeight, rows.data(), (BITMAPINFO *)info.data(), DIB_RGB_COLORS),
        0);
    // A header of another size is refused.
    DeleteDC(hMem);
    std::vector<uint8_t> wider = InfoBytes(FORMAT24, nWidth + 1, nHeight);
    std::vector<uint8_t> big((size_t)Stride(24, nWidth + 1) * nHeight);
    EXPECT_EQ(
        GetDIBits(hdc, hBitmap, 0, nHeight, big.data(), (BITMAPINFO *)wider.data(), DIB_RGB_COLORS),
        0);
    EXPECT_TRUE(DeleteObject(hBitmap));
    EXPECT_EQ(ReleaseDC(nullptr, hdc), 1);
}

TEST(Gdi, ObjectsAreAccountedForAndReleasedOnlyWhenFree)
{
    size_t nLive = LumoGdiLiveObjects();
    // Objects and the memory blocks behind them are counted separately, so the end of the test can
    // tell a lost handle from lost memory.
    size_t nBlocks = LumoGlobalLiveBlocks();
    HDC hScreen = GetDC(nullptr);
    HDC hMem = CreateCompatibleDC(hScreen);
    std::vector<uint8_t> info = InfoBytes(FORMAT24, 2, 2);
    void *pBits = nullptr;
    HBITMAP hSection =
        CreateDIBSection(hScreen, (BITMAPINFO *)info.data(), DIB_RGB_COLORS, &pBits, nullptr, 0);
    HPALETTE hPal = MakeTestPalette({{1, 2, 3, 0}, {4, 5, 6, 0}});
    ASSERT_TRUE(hScreen && hMem && hSection && pBits && hPal);
    // Two contexts, one section and one palette. The stock bitmap and default palette met below do
    // not add to the count.
    EXPECT_EQ(LumoGdiLiveObjects(), nLive + 4);

    HGDIOBJ hStock = SelectObject(hMem, hSection);
    EXPECT_NE(hStock, nullptr) << "a memory context starts with a stock bitmap";
    // A second context is needed because the rule under test is that a bitmap can be selected into
    // one context at a time.
    HDC hOther = CreateCompatibleDC(nullptr);
    EXPECT_EQ(SelectObject(hOther, hSection), nullptr) << "a bitmap held by another context";
    EXPECT_EQ(SelectObject(hScreen, hSection), nullptr) << "the screen context holds no bitmap";
    EXPECT_FALSE(DeleteObject(hSection)) << "deleted while selected";
    HPALETTE hDefault = SelectPalette(hMem, hPal, FALSE);
    EXPECT_NE(hDefault, nullptr);
    // Asking for no entries with no buffer returns the palette's size; the default palette has the
    // 20 static colours.
    EXPECT_EQ(GetPaletteEntries(hDefault, 0, 0, nullptr), 20u);
    EXPECT_FALSE(DeleteObject(hPal)) << "deleted while selected";
    // Selecting the default back returns the palette it replaces and frees hPal for deletion.
    EXPECT_EQ(SelectPalette(hMem, hDefault, FALSE), hPal);
    EXPECT_TRUE(DeleteObject(hPal));
    EXPECT_FALSE(DeleteObject(hPal)) << "deleted twice";
    EXPECT_FALSE(DeleteDC(hScreen)) << "a screen context is released, not deleted";
    EXPECT_EQ(ReleaseDC(nullptr, hMem), 0) << "a memory context is deleted, not released";
    // The section is still selected at this point. Deleting the context lets go of it, which is
    // why the next deletion succeeds.
    EXPECT_TRUE(DeleteDC(hMem));
    EXPECT_TRUE(DeleteObject(hSection)) << "free once its context is gone";
    EXPECT_TRUE(DeleteDC(hOther));
    EXPECT_EQ(ReleaseDC(nullptr, hScreen), 1);
    EXPECT_EQ(ReleaseDC(nullptr, hScreen), 0) << "released twice";
    EXPECT_FALSE(DeleteObject((HGDIOBJ)(uintptr_t)0x12345679)) << "garbage handle";
    EXPECT_TRUE(DeleteObject(hStock)) << "stock objects are never really deleted";
    EXPECT_EQ(LumoGdiLiveObjects(), nLive);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

TEST(Gdi, AllocationAndLockFaultsReachTheDevice)
{
    std::vector<uint8_t> info = InfoBytes(FORMATS[0], 3, 3);
    size_t nLive = LumoGdiLiveObjects();
    size_t nBlocks = LumoGlobalLiveBlocks();
    // The first pass makes an allocation fail, the second a lock. A fault fires once and is then
    // spent, so it is armed again before each call.
    for (int32_t nWhich = 0; nWhich < 2; nWhich++)
    {
        nWhich == 0 ? LumoFaultAllocAfter(1) : LumoFaultLockAfter(1);
        // A non-null start value shows that a failed call really clears the pointer.
        void *pBits = (void *)1;
        EXPECT_EQ(CreateDIBSection(nullptr, (BITMAPINFO *)info.data(), DIB_RGB_COLORS, &pBits,
                                   nullptr, 0),
                  nullptr);
        EXPECT_EQ(pBits, nullptr);
        nWhich == 0 ? LumoFaultAllocAfter(1) : LumoFaultLockAfter(1);
        EXPECT_EQ(GetDC(nullptr), nullptr);
        nWhich == 0 ? LumoFaultAllocAfter(1) : LumoFaultLockAfter(1);
        EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
        nWhich == 0 ? LumoFaultAllocAfter(1) : LumoFaultLockAfter(1);
        EXPECT_EQ(MakeTestPalette({{1, 2, 3, 0}}), nullptr);
    }
    // A block transfer that cannot get its scratch memory fails and leaves the target alone.
    SECTION src(FORMATS[0], 3, 3), dst(FORMAT24, 3, 3);
    // All bits set is white in 5-5-5, so a transfer that works must turn the target's first byte
    // from 0 into 0xFF. A row here is 6 bytes padded to 8.
    memset(src.pBits, 0xFF, 3 * Stride(16, 3));
    LumoFaultAllocAfter(1);
    EXPECT_FALSE(BitBlt(dst.hdc, 0, 0, 3, 3, src.hdc, 0, 0, SRCCOPY));
    // Disarms the fault in case it was not used up, so that the retry below cannot fail from it.
    LumoFaultAllocAfter(0);
    EXPECT_EQ(dst.pBits[0], 0);
    EXPECT_TRUE(BitBlt(dst.hdc, 0, 0, 3, 3, src.hdc, 0, 0, SRCCOPY));
    EXPECT_EQ(dst.pBits[0], 0xFF);
    // The two sections account for a context and a bitmap each, with one memory block per object.
    // Anything above 4 would have been left behind by the failed calls in the loop.
    EXPECT_EQ(LumoGdiLiveObjects(), nLive + 4);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks + 4);
}

TEST(Gdi, SectionsRefuseWhatTheDeviceDoesNotSupport)
{
    void *pBits = nullptr;
    std::vector<uint8_t> info = InfoBytes(FORMAT24, 2, 2);
    // One field at a time is spoiled and then restored, so a refusal can only come from the field
    // just changed.
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)info.data();
    pbi->biBitCount = 8;
    EXPECT_EQ(
        CreateDIBSection(nullptr, (BITMAPINFO *)info.data(), DIB_RGB_COLORS, &pBits, nullptr, 0),
        nullptr);
    pbi->biBitCount = 24;
    pbi->biCompression = BI_BITFIELDS;
    EXPECT_EQ(
        CreateDIBSection(nullptr, (BITMAPINFO *)info.data(), DIB_RGB_COLORS, &pBits, nullptr, 0),
        nullptr);
    pbi->biCompression = BI_RGB;
    // At 3 bytes per pixel one such row needs over 6 * 10^9 bytes, more than 32-bit arithmetic can
    // hold, so the size must be checked without wrapping round.
    pbi->biWidth = 0x7FFFFFFF;
    EXPECT_EQ(
        CreateDIBSection(nullptr, (BITMAPINFO *)info.data(), DIB_RGB_COLORS, &pBits, nullptr, 0),
        nullptr)
        << "larger than 2^31 bytes";
    // The header is valid again, which leaves the unknown context as the only reason to refuse.
    pbi->biWidth = 2;
    EXPECT_EQ(CreateDIBSection((HDC)(uintptr_t)0x999, (BITMAPINFO *)info.data(), DIB_RGB_COLORS,
                               &pBits, nullptr, 0),
              nullptr)
        << "a context that does not exist";
    EXPECT_EQ(pBits, nullptr);
}

// Loading the same system cursor twice gives the same handle, and SetCursor returns the one it
// replaces. An unknown identifier or a module handle instead of null gives no cursor.
TEST(Gdi, CursorIsRememberedAndReturned)
{
    HCURSOR hWait = LoadCursorA(nullptr, IDC_WAIT);
    HCURSOR hArrow = LoadCursorA(nullptr, (LPCSTR)(uintptr_t)32512);
    ASSERT_NE(hWait, nullptr);
    ASSERT_NE(hArrow, nullptr);
    EXPECT_NE(hWait, hArrow);
    EXPECT_EQ(LoadCursorA(nullptr, IDC_WAIT), hWait);
    EXPECT_EQ(LoadCursorA(nullptr, (LPCSTR)(uintptr_t)12345), nullptr);
    EXPECT_EQ(LoadCursorA((HINSTANCE)(uintptr_t)0x400000, IDC_WAIT), nullptr);
    // The result is ignored because the cursor set before this test is not known. From here on the
    // previous one is.
    SetCursor(hArrow);
    EXPECT_EQ(SetCursor(hWait), hArrow);
    // Null is a valid setting that removes the cursor, and the next call reports it as the
    // previous one.
    EXPECT_EQ(SetCursor(nullptr), hWait);
    EXPECT_EQ(SetCursor(hArrow), nullptr);
}

} // namespace
