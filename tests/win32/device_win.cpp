// The conversion of 16- and 32-bit images to 24 bits through the real graphics device: both roads
// (DIB sections for BI_RGB, a device bitmap for BI_BITFIELDS), checked pixel by pixel against the
// source. 32-bit sources with 8-bit channels come out exact; for 5- and 6-bit channels the top
// bits must be the source's, and the low bits must follow one widening rule throughout (the test
// prints which one the device used). The device bitmap has the display's depth: on a 16-bit
// display only the top 5 bits of a channel survive that road, and on a palette display its colours
// are the palette's, so there only the result's shape is checked.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace
{

// ScreenBits: the display's bits per pixel.
int32_t
ScreenBits()
{
    HDC hdc = GetDC(NULL);
    int32_t nBits = GetDeviceCaps(hdc, BITSPIXEL);
    ReleaseDC(NULL, hdc);
    return nBits;
}

int32_t
LowestBit(uint32_t nMask)
{
    int32_t n = 0;
    while (nMask && !(nMask & 1))
    {
        nMask >>= 1;
        n++;
    }
    return n;
}

int32_t
BitCount(uint32_t nMask)
{
    int32_t n = 0;
    for (; nMask; nMask &= nMask - 1)
        n++;
    return n;
}

// How the low bits of a widened channel were filled.
struct WIDENING
{
    int32_t nReplicated = 0; // (c << s) | (c >> (bits - s)): the top bits repeated
    int32_t nZeroFilled = 0; // c << s
    int32_t nOther = 0;      // top bits right, low bits by neither rule
    int32_t nWrongTop = 0;   // top bits not the source's
};

void
Classify(uint32_t nValue, int32_t nBits, uint8_t nResult, WIDENING *pw)
{
    if (nBits >= 8)
    {
        uint32_t nExpect = nValue >> (nBits - 8);
        (nResult == nExpect ? pw->nReplicated : pw->nWrongTop)++;
        return;
    }
    int32_t nShift = 8 - nBits;
    if ((uint32_t)(nResult >> nShift) != nValue)
    {
        pw->nWrongTop++;
        return;
    }
    uint8_t nZero = (uint8_t)(nValue << nShift);
    uint8_t nRepl = (uint8_t)(nZero | (nValue >> (nBits - nShift)));
    if (nResult == nRepl)
        pw->nReplicated++;
    else if (nResult == nZero)
        pw->nZeroFilled++;
    else
        pw->nOther++;
}

struct DEVICECASE
{
    const char *pszWhat;
    int32_t nBits;
    bool bBitfields;
    uint32_t masks[3]; // red, green, blue; for BI_RGB the format's own
};

const DEVICECASE DEVICE_CASES[] = {
    {"16-bit BI_RGB (5-5-5), DIB-section road", 16, false, {0x7C00, 0x03E0, 0x001F}},
    {"32-bit BI_RGB, DIB-section road", 32, false, {0xFF0000, 0xFF00, 0xFF}},
    {"16-bit BI_BITFIELDS 5-6-5, device-bitmap road", 16, true, {0xF800, 0x07E0, 0x001F}},
    {"16-bit BI_BITFIELDS 5-5-5, device-bitmap road", 16, true, {0x7C00, 0x03E0, 0x001F}},
    {"32-bit BI_BITFIELDS 8-8-8, device-bitmap road", 32, true, {0xFF0000, 0xFF00, 0xFF}},
    {"32-bit BI_BITFIELDS 10-10-10, device-bitmap road",
     32,
     true,
     {0x3FF00000, 0x000FFC00, 0x000003FF}},
};

TEST(Win32Device, ConvertsThroughTheRealDevice)
{
    LumoBaseSetProgressHooks(nullptr);
    for (const DEVICECASE &c : DEVICE_CASES)
    {
        SCOPED_TRACE(c.pszWhat);
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        spec.nWidth = 37;
        spec.nHeight = 9;
        spec.nSeed = 5;
        if (c.bBitfields)
        {
            spec.nCompression = BI_BITFIELDS;
            spec.masks = {c.masks[0], c.masks[1], c.masks[2]};
        }
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> src = BlockBytes(h);
        size_t nLive = LumoGlobalLiveBlocks();
        HGLOBAL hNew = LumoConvertColor(h, 24, 0, 0, 0, 0);
        ASSERT_NE(hNew, (HGLOBAL)NULL) << "the device route failed";
        ASSERT_NE(hNew, h);
        EXPECT_FALSE(IsLive(h)) << "the source is freed on success";
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
        EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
        std::vector<uint8_t> dst = BlockBytes(hNew);
        GlobalFree(hNew);

        DIBLAYOUT in = LayoutOf(src), out = LayoutOf(dst);
        ASSERT_EQ(out.nBitCount, 24);
        ASSERT_EQ(out.nWidth, spec.nWidth);
        ASSERT_EQ(out.nHeight, spec.nHeight);
        ASSERT_GE(dst.size(), (size_t)out.nBitsOffset + (size_t)out.nStride * out.nHeight);
        // How many top bits of a channel the road keeps: all of them, but on the device-bitmap
        // road no more than a 16-bit display holds, and none that can be checked on a palette one.
        int32_t nScreen = ScreenBits();
        int32_t nKeepAtMost = !c.bBitfields || nScreen >= 24 ? 8 : (nScreen >= 15 ? 5 : 0);
        if (nKeepAtMost == 0)
            continue;
        WIDENING w[3];
        for (int32_t y = 0; y < spec.nHeight; y++)
        {
            const uint8_t *pIn = src.data() + in.nBitsOffset + (size_t)y * in.nStride;
            const uint8_t *pOut = dst.data() + out.nBitsOffset + (size_t)y * out.nStride;
            for (int32_t x = 0; x < spec.nWidth; x++)
            {
                uint32_t v = 0;
                memcpy(&v, pIn + x * (c.nBits / 8), c.nBits / 8);
                for (int32_t k = 0; k < 3; k++) // red, green, blue
                {
                    uint32_t nMask = c.masks[k];
                    uint32_t nValue = (v & nMask) >> LowestBit(nMask);
                    int32_t nBits = BitCount(nMask);
                    if (nBits > nKeepAtMost)
                    {
                        uint32_t nTop = nValue >> (nBits - nKeepAtMost);
                        if ((uint32_t)(pOut[3 * x + 2 - k] >> (8 - nKeepAtMost)) != nTop)
                            w[k].nWrongTop++;
                        continue;
                    }
                    Classify(nValue, nBits, pOut[3 * x + 2 - k], &w[k]);
                }
            }
        }
        const char *apszChannel[3] = {"red", "green", "blue"};
        for (int32_t k = 0; k < 3; k++)
        {
            EXPECT_EQ(w[k].nWrongTop, 0) << apszChannel[k] << ": top bits not the source's";
            EXPECT_EQ(w[k].nOther, 0) << apszChannel[k] << ": low bits by no known rule";
            EXPECT_TRUE(w[k].nReplicated == 0 || w[k].nZeroFilled == 0)
                << apszChannel[k] << ": two widening rules in one image";
            if (BitCount(c.masks[k]) < 8 && BitCount(c.masks[k]) <= nKeepAtMost)
                printf("  %s, %s: %d pixels widened by repeating the top bits, %d by zeros\n",
                       c.pszWhat, apszChannel[k], w[k].nReplicated, w[k].nZeroFilled);
        }
    }
}

TEST(Win32Device, FailureLeavesTheImage)
{
    // A lock failing at each point in turn: the image stays the caller's, until the conversion
    // gets through. (Where the export cannot look at the depth it gives the image back; the
    // device route gives it back on failure too.)
    DIBSPEC spec;
    spec.nBitCount = 16;
    spec.nWidth = 5;
    spec.nHeight = 3;
    bool bSucceeded = false;
    for (int32_t k = 1; k <= 20 && !bSucceeded; k++)
    {
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        size_t nLive = LumoGlobalLiveBlocks();
        LumoFaultLockAfter(k);
        HGLOBAL hNew = LumoConvertColor(h, 24, 0, 0, 0, 0);
        LumoFaultLockAfter(0);
        EXPECT_EQ(LumoGlobalLockedBlocks(), 0u) << "lock " << k;
        if (hNew && hNew != h)
        {
            bSucceeded = true;
            EXPECT_FALSE(IsLive(h));
            GlobalFree(hNew);
            continue;
        }
        EXPECT_EQ(BlockBytes(h), before) << "lock " << k;
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive) << "lock " << k;
        GlobalFree(h);
    }
    EXPECT_TRUE(bSucceeded);
    EXPECT_EQ(LumoConvertColor(NULL, 24, 0, 0, 0, 0), (HGLOBAL)NULL);
}

} // namespace
