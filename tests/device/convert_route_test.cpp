// LumoConvertColor hands 16- and 32-bit images with target 24 to the device-assisted conversion:
// no dialog, the device's result, and on a failure the caller's handle with the image left alone
// (the device conversion itself gives 0).

#include "device/device.h"
#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

DIBSPEC
DeepSpec(int32_t nBits, bool bMasks)
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = 6;
    spec.nHeight = 3;
    if (bMasks)
    {
        spec.nCompression = BI_BITFIELDS;
        spec.masks = nBits == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                 : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
    }
    return spec;
}

TEST(ConvertColorDeviceRoute, GivesTheDeviceResultWithoutDialog)
{
    for (int32_t nBits : {16, 32})
    {
        for (bool bMasks : {false, true})
        {
            SCOPED_TRACE(std::to_string(nBits) + (bMasks ? " bits, masks" : " bits"));
            ProgressRecorder rec;
            HGLOBAL hDirect = DeviceConvertDib(MakeDib(DeepSpec(nBits, bMasks)));
            ASSERT_NE(hDirect, nullptr);
            HGLOBAL hSrc = MakeDib(DeepSpec(nBits, bMasks));
            HGLOBAL hOut = LumoConvertColor(hSrc, 24, 1, 1, 0, 0);
            ASSERT_NE(hOut, nullptr);
            ASSERT_NE(hOut, hSrc);
            EXPECT_FALSE(IsLive(hSrc));
            EXPECT_EQ(BlockBytes(hOut), BlockBytes(hDirect));
            EXPECT_EQ(LayoutOf(BlockBytes(hOut)).nBitCount, 24);
            EXPECT_EQ(rec.nOpens, 0);
            FreeBlocks({hOut, hDirect});
        }
    }
}

// A host written to the header (h = LumoConvertColor(h, ...)) keeps its image when the device
// route fails: before, it got 0 and lost the handle.
TEST(ConvertColorDeviceRoute, DeviceFailureReturnsTheCallersHandleAndKeepsTheImage)
{
    HGLOBAL hSrc = MakeDib(DeepSpec(16, false));
    std::vector<uint8_t> before = BlockBytes(hSrc);
    size_t nLive = LumoGlobalLiveBlocks();
    LumoFaultAllocAfter(1);
    HGLOBAL hOut = LumoConvertColor(hSrc, 24, 0, 0, 0, 0);
    LumoFaultAllocAfter(0);
    EXPECT_EQ(hOut, hSrc);
    LumoFaultAllocAfter(1);
    EXPECT_EQ(DeviceConvertDib(hSrc), nullptr) << "the device conversion itself gives 0";
    LumoFaultAllocAfter(0);
    EXPECT_EQ(BlockBytes(hSrc), before);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    GlobalFree(hSrc);
}

TEST(ConvertColorDeviceRoute, OtherTargetsOfDeepImagesAreRefusedWithTheHandle)
{
    for (int32_t nTarget : {1, 4, 8, 16, 32})
    {
        HGLOBAL hSrc = MakeDib(DeepSpec(16, true));
        std::vector<uint8_t> before = BlockBytes(hSrc);
        EXPECT_EQ(LumoConvertColor(hSrc, nTarget, 1, 1, 0, 0), hSrc) << nTarget;
        EXPECT_EQ(BlockBytes(hSrc), before);
        GlobalFree(hSrc);
    }
}

} // namespace
