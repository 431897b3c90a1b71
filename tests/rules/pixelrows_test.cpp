// The channel-order row kernels of pixelrows.h: each plain kernel against the pixel order it
// promises, each SSSE3 kernel and chooser against the plain one, on random rows of many widths
// (around the vector steps), with guard bytes after each row.

#include "pixelrows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

const int64_t aWidths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 31, 33, 64, 101, 1000};
const uint8_t GUARD = 0xA5;

// One kernel family: its pixel sizes, its kernels, and the value of destination byte c of pixel x
// from the source pixel.
struct KERNELS
{
    const char *pszName;
    int32_t nSrcBytes, nDstBytes;
    ROWKERNELS kernels;
    int (*pfnExpected)(const uint8_t *pSrcPixel, int32_t c);
};

const KERNELS aKernels[] = {
    {"SwapRedBlueRow", 3, 3, SWAP_RED_BLUE_ROW,
     [](const uint8_t *p, int32_t c) -> int { return p[2 - c]; }},
    {"RgbxToBgrRow", 4, 3, RGBX_TO_BGR_ROW,
     [](const uint8_t *p, int32_t c) -> int { return p[2 - c]; }},
    {"BgrToRgbxRow", 3, 4, BGR_TO_RGBX_ROW,
     [](const uint8_t *p, int32_t c) -> int { return c == 3 ? 255 : p[2 - c]; }},
};

// RunKernel: the kernel over a copy of src into a row of nWidth pixels with guard bytes after it.
std::vector<uint8_t>
RunKernel(ROWKERNEL *pfn, const KERNELS &k, const std::vector<uint8_t> &src, int64_t nWidth)
{
    std::vector<uint8_t> dst((size_t)(nWidth * k.nDstBytes + 16), GUARD);
    pfn(src.data(), nWidth, dst.data());
    return dst;
}

TEST(PixelRows, PlainKernelsPutEachChannelWhereTheyPromiseAndNothingPastTheRow)
{
    std::mt19937 rng(5);
    for (const KERNELS &k : aKernels)
        for (int64_t n : aWidths)
        {
            std::vector<uint8_t> src((size_t)(n * k.nSrcBytes));
            for (uint8_t &b : src)
                b = (uint8_t)rng();
            std::vector<uint8_t> dst = RunKernel(k.kernels.pfnPlain, k, src, n);
            for (int64_t x = 0; x < n; x++)
                for (int32_t c = 0; c < k.nDstBytes; c++)
                    ASSERT_EQ(dst[x * k.nDstBytes + c], k.pfnExpected(&src[x * k.nSrcBytes], c))
                        << k.pszName << " width " << n << " pixel " << x << " byte " << c;
            for (size_t i = (size_t)(n * k.nDstBytes); i < dst.size(); i++)
                ASSERT_EQ(dst[i], GUARD) << k.pszName << " wrote past a row of " << n;
        }
}

TEST(PixelRows, VectorKernelsAndChoosersEqualPlain)
{
    std::mt19937 rng(6);
    for (const KERNELS &k : aKernels)
        for (int64_t n : aWidths)
        {
            std::vector<uint8_t> src((size_t)(n * k.nSrcBytes));
            for (uint8_t &b : src)
                b = (uint8_t)rng();
            std::vector<uint8_t> plain = RunKernel(k.kernels.pfnPlain, k, src, n);
            // The chooser runs whichever kernel the probe and LUMO_CPU_MASK leave.
            EXPECT_EQ(RunKernel(ChosenRowKernel(k.kernels), k, src, n), plain)
                << k.pszName << " width " << n;
            if (k.kernels.pfnSsse3 && CpuHasSsse3())
            {
                EXPECT_EQ(RunKernel(k.kernels.pfnSsse3, k, src, n), plain)
                    << k.pszName << " width " << n;
            }
        }
}

} // namespace
