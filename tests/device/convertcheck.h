// Convert: the device route on a block of given bytes, with the checks every device test makes.

#ifndef LUMOFX_TESTS_DEVICE_CONVERTCHECK_H
#define LUMOFX_TESTS_DEVICE_CONVERTCHECK_H

#include "device/device.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <vector>

// Convert: DeviceConvertDib on a block of the bytes; checks the frame's promises (source freed
// exactly on success, nothing locked, no device object left) and returns the result's bytes
// (empty on failure).
inline std::vector<uint8_t>
Convert(const std::vector<uint8_t> &bytes)
{
    size_t nObjects = LumoGdiLiveObjects();
    size_t nBlocks = LumoGlobalLiveBlocks();
    HGLOBAL h = BlockFromBytes(bytes);
    HGLOBAL hOut = DeviceConvertDib(h);
    EXPECT_EQ(LumoGdiLiveObjects(), nObjects);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks + 1);
    std::vector<uint8_t> out;
    if (hOut)
    {
        EXPECT_FALSE(IsLive(h)) << "the source is freed on success";
        out = BlockBytes(hOut);
        GlobalFree(hOut);
    }
    else
    {
        EXPECT_EQ(BlockBytes(h), bytes) << "the source is untouched on failure";
        GlobalFree(h);
    }
    return out;
}

#endif
