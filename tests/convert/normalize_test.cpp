// LumoNormalizeDib: V2-V5 headers brought to 40 bytes with their masks, top-down rows turned,
// 16/32 bits made 24 by the device conversion, blocks in the model left alone, and every refusal
// with its code and the block unchanged.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Widened: the DIB bytes of a 40-byte-header image with a header of nHeaderBytes (the masks of a
// BI_BITFIELDS image moved into it from 52 bytes on), rows top-down when bTopDown.
std::vector<uint8_t>
Widened(const std::vector<uint8_t> &dib, int32_t nHeaderBytes, bool bTopDown)
{
    BITMAPINFOHEADER bi;
    memcpy(&bi, dib.data(), sizeof(bi));
    bool bMasks = bi.biCompression == BI_BITFIELDS;
    size_t nMasks = bMasks ? 12 : 0;
    DIBLAYOUT layout = LayoutOf(dib);
    std::vector<uint8_t> out(nHeaderBytes, 0);
    bi.biSize = (DWORD)nHeaderBytes;
    if (bTopDown)
        bi.biHeight = -bi.biHeight;
    memcpy(out.data(), &bi, sizeof(bi));
    if (bMasks && nHeaderBytes >= 52)
        memcpy(out.data() + 40, dib.data() + 40, 12);
    else if (bMasks)
        out.insert(out.end(), dib.begin() + 40, dib.begin() + 52);
    out.insert(out.end(), dib.begin() + 40 + (long)nMasks, dib.begin() + layout.nBitsOffset);
    for (int32_t r = 0; r < layout.nHeight; r++)
    {
        int32_t y = bTopDown ? layout.nHeight - 1 - r : r;
        auto pRow = dib.begin() + layout.nBitsOffset + (long)y * layout.nStride;
        out.insert(out.end(), pRow, pRow + layout.nStride);
    }
    return out;
}

int32_t
LastCode()
{
    return LumoFxLastError(nullptr, 0);
}

} // namespace

// Every header size, both row orders, every depth: the caller's block ends up holding exactly
// the image in the model.
TEST(NormalizeDib, HeadersAndRowOrdersBecomeTheModel)
{
    struct CASE
    {
        int32_t nBits;
        uint32_t nCompression;
        std::vector<uint32_t> masks;
    };
    const CASE aCases[] = {{1, BI_RGB, {}},
                           {4, BI_RGB, {}},
                           {8, BI_RGB, {}},
                           {24, BI_RGB, {}},
                           {16, BI_RGB, {}},
                           {32, BI_RGB, {}},
                           {16, BI_BITFIELDS, {0xF800, 0x7E0, 0x1F}},
                           {32, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}}};
    for (const CASE &c : aCases)
        for (int32_t nHeader : {40, 52, 56, 108, 124})
            for (bool bTopDown : {false, true})
            {
                SCOPED_TRACE(std::to_string(c.nBits) + " bits, header " + std::to_string(nHeader) +
                             (bTopDown ? ", top-down" : ""));
                DIBSPEC spec;
                spec.nBitCount = c.nBits;
                spec.nWidth = 7;
                spec.nHeight = 5;
                spec.nCompression = c.nCompression;
                spec.masks = c.masks;
                spec.nSeed = (uint32_t)(c.nBits * 131 + nHeader);
                std::vector<uint8_t> model = MakeDibBytes(spec);
                HGLOBAL h = BlockFromBytes(Widened(model, nHeader, bTopDown));
                EXPECT_EQ(LumoNormalizeDib(h, 0), h);
                EXPECT_EQ(LastCode(), LUMO_ERR_NONE);
                EXPECT_EQ(BlockBytes(h), model);
                GlobalFree(h);
            }
}

// An alpha-bitfields header becomes BI_BITFIELDS; a 24-bit image's table (a display hint) goes.
TEST(NormalizeDib, AlphaBitfieldsAndDisplayTables)
{
    DIBSPEC spec;
    spec.nBitCount = 32;
    spec.nCompression = BI_BITFIELDS;
    spec.masks = {0xFF0000, 0xFF00, 0xFF};
    std::vector<uint8_t> model = MakeDibBytes(spec);
    std::vector<uint8_t> alpha = Widened(model, 40, false);
    alpha[16] = 6; // BI_ALPHABITFIELDS: a fourth mask after the header
    alpha.insert(alpha.begin() + 52, {0, 0, 0, 0xFF});
    HGLOBAL h = BlockFromBytes(alpha);
    EXPECT_EQ(LumoNormalizeDib(h, 0), h);
    EXPECT_EQ(BlockBytes(h), model);
    GlobalFree(h);

    DIBSPEC spec24;
    std::vector<uint8_t> model24 = MakeDibBytes(spec24);
    std::vector<uint8_t> hinted = model24;
    hinted[32] = 2; // biClrUsed: two table entries before the rows
    hinted.insert(hinted.begin() + 40, {1, 2, 3, 0, 4, 5, 6, 0});
    h = BlockFromBytes(hinted);
    EXPECT_EQ(LumoNormalizeDib(h, 0), h);
    EXPECT_EQ(BlockBytes(h), model24);
    GlobalFree(h);
}

// LUMO_NORMALIZE_TO24 gives the device conversion's 24-bit image, of a top-down V5 image as of
// the same image in the model; other depths are left as they are.
TEST(NormalizeDib, To24IsTheDeviceConversion)
{
    for (int32_t nBits : {16, 32})
    {
        SCOPED_TRACE(nBits);
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nWidth = 9;
        spec.nHeight = 4;
        std::vector<uint8_t> model = MakeDibBytes(spec);
        HGLOBAL hConverted = LumoConvertColor(BlockFromBytes(model), 24, 1, 1, 0, 0);
        HGLOBAL h = BlockFromBytes(Widened(model, 124, true));
        EXPECT_EQ(LumoNormalizeDib(h, LUMO_NORMALIZE_TO24), h);
        EXPECT_EQ(LastCode(), LUMO_ERR_NONE);
        EXPECT_EQ(BlockBytes(h), BlockBytes(hConverted));
        FreeBlocks({h, hConverted});
    }
    DIBSPEC spec8;
    spec8.nBitCount = 8;
    std::vector<uint8_t> model8 = MakeDibBytes(spec8);
    HGLOBAL h8 = BlockFromBytes(model8);
    EXPECT_EQ(LumoNormalizeDib(h8, LUMO_NORMALIZE_TO24), h8);
    EXPECT_EQ(BlockBytes(h8), model8);
    GlobalFree(h8);
}

// Refusals: 0, the code and the block as it was.
TEST(NormalizeDib, RefusalsLeaveTheBlockAsItWas)
{
    DIBSPEC spec;
    std::vector<uint8_t> model = MakeDibBytes(spec);
    std::vector<uint8_t> v5 = Widened(model, 124, true);
    auto With = [&](size_t nAt, uint32_t v, size_t nBytes)
    {
        std::vector<uint8_t> b = v5;
        memcpy(b.data() + nAt, &v, nBytes);
        return b;
    };
    std::vector<uint8_t> shortBlock(v5.begin(), v5.end() - 1);
    struct CASE
    {
        const char *pszName;
        std::vector<uint8_t> bytes;
        int32_t fFlags;
        int32_t nCode;
    };
    const CASE aCases[] = {
        {"header of 64 bytes", With(0, 64, 4), 0, LUMO_ERR_IMAGE},
        {"12 bits", With(14, 12, 2), 0, LUMO_ERR_IMAGE},
        {"RLE8", With(16, 1, 4), 0, LUMO_ERR_IMAGE},
        {"bitfields at 24 bits", With(16, 3, 4), 0, LUMO_ERR_IMAGE},
        {"height 0", With(8, 0, 4), 0, LUMO_ERR_IMAGE},
        {"width 0", With(4, 0, 4), 0, LUMO_ERR_IMAGE},
        {"rows missing", shortBlock, 0, LUMO_ERR_IMAGE},
        {"unknown flag", v5, 2, LUMO_ERR_ARGUMENT},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        HGLOBAL h = BlockFromBytes(c.bytes);
        EXPECT_EQ(LumoNormalizeDib(h, c.fFlags), nullptr);
        char szWhy[256];
        EXPECT_EQ(LumoFxLastError(szWhy, sizeof(szWhy)), c.nCode);
        EXPECT_STRNE(szWhy, "");
        EXPECT_EQ(BlockBytes(h), c.bytes);
        GlobalFree(h);
    }
    EXPECT_EQ(LumoNormalizeDib(nullptr, 0), nullptr);
    EXPECT_EQ(LastCode(), LUMO_ERR_HANDLE);
    HGLOBAL hFreed = BlockFromBytes(v5);
    GlobalFree(hFreed);
    EXPECT_EQ(LumoNormalizeDib(hFreed, 0), nullptr);
    EXPECT_EQ(LastCode(), LUMO_ERR_HANDLE);
}
