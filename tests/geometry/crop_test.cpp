// LumoCrop: rectangles at every depth and any x against the source's own pixels, the header and
// table carried over, refusals and the contract.

#include "fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Bits: nBits bits of a row from bit nFirst (bit 7 of byte 0 first), as a string of 0 and 1.
std::string
Bits(const uint8_t *pRow, int64_t nFirst, int64_t nBits)
{
    std::string s;
    // Bit i lies in byte i / 8 at position 7 - i % 8: bit 10 is position 5 of byte 1.
    for (int64_t i = nFirst; i < nFirst + nBits; i++)
        s += (char)('0' + ((pRow[i / 8] >> (7 - i % 8)) & 1));
    return s;
}

std::vector<uint8_t>
SourceOf(int32_t nBits, int32_t w, int32_t h)
{
    DIBSPEC spec = RandomSpec(nBits, w, h, (uint32_t)(nBits * 7 + w));
    spec.bAnyIndex = true;
    return MakeDibBytes(spec);
}

TEST(Crop, EveryDepthAndOffsetTakesTheRectangleAsSeen)
{
    const struct
    {
        // x and y count from the top left of the image as seen. At 1 bit, x = 7 starts on the last
        // bit of a byte, and 33 pixels from x = 3 touch five bytes, so rows must be shifted and
        // not just copied.
        int32_t w, h, x, y, W, H;
    } rects[] = {
        {13, 9, 0, 0, 13, 9}, {13, 9, 1, 2, 5, 3}, {13, 9, 7, 8, 6, 1}, {13, 9, 12, 0, 1, 9},
        {37, 5, 3, 1, 33, 4}, {37, 5, 5, 0, 9, 5}, {1, 1, 0, 0, 1, 1},
    };
    for (int32_t nBits : {1, 4, 8, 16, 24, 32})
        for (const auto &r : rects)
        {
            SCOPED_TRACE(std::to_string(nBits) + " bits, " + std::to_string(r.W) + "x" +
                         std::to_string(r.H) + "+" + std::to_string(r.x) + "+" +
                         std::to_string(r.y));
            std::vector<uint8_t> src = SourceOf(nBits, r.w, r.h);
            HGLOBAL h = BlockFromBytes(src);
            HGLOBAL hOut = LumoCrop(h, r.x, r.y, r.W, r.H);
            ASSERT_NE(hOut, h);
            // A successful crop frees its source, so src keeps the bytes to compare with, and only
            // hOut is left to free.
            ASSERT_FALSE(IsLive(h));
            std::vector<uint8_t> out = BlockBytes(hOut);
            GlobalFree(hOut);
            DIBLAYOUT ls = LayoutOf(src), lo = LayoutOf(out);
            ASSERT_EQ(lo.nWidth, r.W);
            ASSERT_EQ(lo.nHeight, r.H);
            ASSERT_EQ(lo.nBitCount, nBits);
            ASSERT_EQ(lo.nBitsOffset, ls.nBitsOffset);
            ASSERT_EQ(out.size(), (size_t)lo.nBitsOffset + (size_t)lo.nStride * r.H);
            // The header but its size fields, masks and table are the source's.
            std::vector<uint8_t> headSrc(src.begin(), src.begin() + ls.nBitsOffset);
            std::vector<uint8_t> headOut(out.begin(), out.begin() + lo.nBitsOffset);
            // Bytes 4 to 7 are biWidth, 8 to 11 biHeight and 20 to 23 biSizeImage. They are
            // cleared on both sides here and checked on their own.
            for (int32_t i : {4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23})
                headSrc[i] = headOut[i] = 0;
            ASSERT_EQ(headSrc, headOut);
            uint32_t nSizeImage;
            memcpy(&nSizeImage, out.data() + 20, 4);
            EXPECT_EQ(nSizeImage, (uint32_t)(lo.nStride * r.H));
            for (int32_t t = 0; t < r.H; t++) // t: rows from the top
            {
                // Rows are stored bottom row first. For a height of 9, y = 2 and H = 3, the top
                // row of the crop is stored row 6 of the source and row 2 of the result.
                const uint8_t *pSrcRow =
                    src.data() + ls.nBitsOffset + (size_t)(r.h - 1 - (r.y + t)) * ls.nStride;
                const uint8_t *pOutRow =
                    out.data() + lo.nBitsOffset + (size_t)(r.H - 1 - t) * lo.nStride;
                int64_t nRun = (int64_t)r.W * nBits;
                ASSERT_EQ(Bits(pOutRow, 0, nRun), Bits(pSrcRow, (int64_t)r.x * nBits, nRun))
                    << "row " << t;
                // At 1 bit a crop 5 wide leaves 27 of 32 bits, which must be 0: source pixels to
                // the right of the rectangle must not be carried along.
                ASSERT_EQ(Bits(pOutRow, nRun, (int64_t)lo.nStride * 8 - nRun),
                          std::string((size_t)(lo.nStride * 8 - nRun), '0'))
                    << "padding of row " << t;
            }
        }
}

TEST(Crop, RefusesRectanglesNotInsideTheImage)
{
    const struct
    {
        // In a 7 x 4 image, 5 + 3 and 2 + 3 each pass the edge by one. With 0x7FFFFFFF the sum of
        // start and size overflows an int32_t, and a wrapped negative sum would seem to lie
        // inside.
        int32_t x, y, W, H;
    } cases[] = {
        {-1, 0, 3, 3}, {0, -1, 3, 3}, {0, 0, 0, 3}, {0, 0, 3, 0},          {5, 0, 3, 3},
        {0, 2, 3, 3},  {0, 0, 8, 4},  {0, 0, 7, 5}, {0x7FFFFFFF, 0, 2, 2}, {1, 1, 0x7FFFFFFF, 1},
    };
    for (const auto &c : cases)
    {
        HGLOBAL h = OneImage(24)[0]; // 7 x 4
        std::vector<uint8_t> before = BlockBytes(h);
        ProgressRecorder rec;
        // A refusal gives back the handle, still the caller's to free, and comes before any
        // progress is opened.
        EXPECT_EQ(LumoCrop(h, c.x, c.y, c.W, c.H), h);
        EXPECT_EQ(LumoFxLastError(nullptr, 0), LUMO_ERR_ARGUMENT);
        EXPECT_EQ(BlockBytes(h), before);
        EXPECT_EQ(rec.nOpens, 0);
        GlobalFree(h);
    }
}

TEST(Contract, Crop)
{
    for (int32_t nBits : {1, 4, 8, 16, 24, 32})
    {
        CONTRACTOP op;
        op.sName = "LumoCrop " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::Replacing;
        op.bOpensDialog = false;
        // Builds a fresh image at each call, as a successful crop uses up its input.
        op.makeInputs = [nBits]() { return OneImage(nBits, false, 7, 4, true); };
        // The rectangle ends at 1 + 5 = 6 of 7 columns and 1 + 2 = 3 of 4 rows, so its bounds are
        // valid at each depth.
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoCrop(in[0], 1, 1, 5, 2); };
        RunContract(op);
    }
}

} // namespace
