// The call frame of the device-assisted conversion: every failure path, including allocations
// and locks failing inside the graphics device, frees nothing, leaks nothing and leaves no
// device object behind; every success is the plain run's result.

#include "device/device.h"
#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

// Each source layout becomes one contract operation, given to RunContract as lambdas that make the
// inputs, make the call and make an input to be refused. The call lambda brackets the conversion
// itself: it notes the count of device objects and sets a known cursor beforehand, then compares
// both afterwards. These two checks therefore belong to the call and run whenever the lambda does,
// whether the conversion gave a handle or 0.
struct SOURCE
{
    const char *pszName;
    int32_t nBits;
    std::vector<uint32_t> masks; // empty: BI_RGB
    uint32_t nClrUsed;
};

TEST(Contract, DeviceConvertDib)
{
    const SOURCE sources[] = {
        {"16-bit BI_RGB", 16, {}, 0},
        {"32-bit BI_RGB", 32, {}, 0},
        {"16-bit 5-6-5", 16, {0xF800, 0x07E0, 0x001F}, 0},
        {"32-bit 8-8-8", 32, {0xFF0000, 0xFF00, 0xFF}, 0},
        {"16-bit 5-6-5 with 16 colours", 16, {0xF800, 0x07E0, 0x001F}, 16},
        {"16-bit masks not one run", 16, {0xF0F0, 0x0F00, 0x000F}, 0},
    };
    for (const SOURCE &s : sources)
    {
        CONTRACTOP op;
        op.sName = std::string("DeviceConvertDib ") + s.pszName;
        op.kind = RESULTKIND::DeviceRoute;
        op.bOpensDialog = false;
        // Captures a copy of the source, masks included, so each run of the lambda builds a new
        // block from the same values.
        op.makeInputs = [s]()
        {
            DIBSPEC spec;
            spec.nBitCount = s.nBits;
            spec.nWidth = 5;
            spec.nHeight = 3;
            spec.nClrUsed = s.nClrUsed;
            if (!s.masks.empty())
            {
                spec.nCompression = BI_BITFIELDS;
                spec.masks = s.masks;
            }
            return std::vector<HGLOBAL>{MakeDib(spec)};
        };
        op.call = [](const std::vector<HGLOBAL> &in)
        {
            size_t nObjects = LumoGdiLiveObjects();
            // SetCursor returns the cursor it replaces. Setting the arrow first gives a known
            // state, and setting it again after the conversion reads back what the conversion left
            // in place.
            HCURSOR hArrow = LoadCursorA(nullptr, (LPCSTR)(uintptr_t)32512);
            SetCursor(hArrow);
            HGLOBAL hOut = DeviceConvertDib(in[0]);
            EXPECT_EQ(LumoGdiLiveObjects(), nObjects) << "a device object was left behind";
            EXPECT_EQ(SetCursor(hArrow), hArrow) << "the cursor was not put back";
            return (intptr_t)hOut;
        };
        // The refused image has only its depth set; everything else stays at the DIBSPEC defaults,
        // so the depth is the one thing this test chooses.
        op.refusals.push_back({"8-bit image", []()
                               {
                                   DIBSPEC spec;
                                   spec.nBitCount = 8;
                                   return std::vector<HGLOBAL>{MakeDib(spec)};
                               }});
        RunContract(op);
    }
}

} // namespace
