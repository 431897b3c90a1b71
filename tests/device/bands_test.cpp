// The BI_RGB road in bands of rows: at every thread count the result is the bytes of one transfer
// of the whole image, for bands that divide the rows evenly or not, rows with padding, and headers
// that carry colour entries or a biSizeImage of their own; every object and block made for the
// bands is gone afterwards.

#include "device/device.h"
#include "fixture.h"

#include "../threads/threadcount.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

struct BANDCASE
{
    const char *pszWhat;
    int32_t nBitCount;
    int32_t nWidth;
    int32_t nHeight;
    uint32_t nClrUsed;
    int64_t nSizeImage; // written to biSizeImage; -1 keeps the exact size
};

const BANDCASE BAND_CASES[] = {
    {"16 bits, odd width, rows not a multiple of the bands", 16, 37, 17, 0, -1},
    {"32 bits, seven rows", 32, 13, 7, 0, -1},
    {"one row: a single band", 16, 5, 1, 0, -1},
    {"two rows, more threads than rows", 32, 3, 2, 0, -1},
    {"16 colour entries after the header", 16, 6, 9, 16, -1},
    {"256 colour entries, biSizeImage 0", 32, 9, 5, 256, 0},
    {"biSizeImage smaller than the rows", 16, 7, 11, 0, 4},
    {"biSizeImage far larger than the rows", 32, 11, 6, 0, 0x7FFFFFF0},
};

// ConvertedBytes: DeviceConvertDib of a block made from bytes, at the thread count in force; checks
// that the source is consumed and that no block or graphics object is left but the result. Empty
// when the conversion fails.
std::vector<uint8_t>
ConvertedBytes(const std::vector<uint8_t> &bytes)
{
    size_t nObjects = LumoGdiLiveObjects();
    size_t nBlocks = LumoGlobalLiveBlocks();
    HGLOBAL h = BlockFromBytes(bytes);
    HGLOBAL hOut = DeviceConvertDib(h);
    EXPECT_EQ(LumoGdiLiveObjects(), nObjects);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    std::vector<uint8_t> out;
    if (!hOut)
    {
        ADD_FAILURE() << "the conversion failed";
        GlobalFree(h);
        return out;
    }
    EXPECT_FALSE(IsLive(h)) << "the source is freed on success";
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks + 1);
    out = BlockBytes(hOut);
    GlobalFree(hOut);
    return out;
}

class DeviceBands : public ThreadCountTest
{
};

TEST_P(DeviceBands, SameBytesAsOneTransferOfTheWholeImage)
{
    for (const BANDCASE &c : BAND_CASES)
    {
        SCOPED_TRACE(c.pszWhat);
        DIBSPEC spec;
        spec.nBitCount = c.nBitCount;
        spec.nWidth = c.nWidth;
        spec.nHeight = c.nHeight;
        spec.nClrUsed = c.nClrUsed;
        spec.nSeed = 7 + (uint32_t)c.nHeight;
        spec.bRandomPadding = true;
        std::vector<uint8_t> src = MakeDibBytes(spec);
        if (c.nSizeImage >= 0)
        {
            uint32_t nSizeImage = (uint32_t)c.nSizeImage;
            memcpy(src.data() + 20, &nSizeImage, 4);
        }
        std::vector<uint8_t> whole;
        {
            ScopedThreads single(1);
            whole = ConvertedBytes(src);
        }
        ASSERT_FALSE(whole.empty());
        BITMAPINFOHEADER bi;
        memcpy(&bi, whole.data(), sizeof(bi));
        ASSERT_EQ(bi.biBitCount, 24);
        ASSERT_EQ(bi.biHeight, c.nHeight);
        std::vector<uint8_t> banded = ConvertedBytes(src);
        EXPECT_EQ(banded, whole) << "the bands' bytes differ from one transfer's";
    }
}

INSTANTIATE_THREAD_COUNTS(DeviceBands);

} // namespace
