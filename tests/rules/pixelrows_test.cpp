// The channel-order row kernels of pixelrows.h: each plain kernel against the pixel order it
// promises, each SSSE3 and AVX-512 kernel and chooser against the plain one, on random rows of many
// widths (around the vector steps) and, for the kernels that align their stores (streamed SSSE3,
// AVX-512 cached or streamed), at every offset of the rows within 64 bytes, with guard bytes around
// each row.

#include "pixelrows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <random>
#include <vector>

namespace
{

const int64_t aWidths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11,
                           15, 16, 17, 31, 33, 42, 43, 44, 64, 101, 150, 1000};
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

TEST(PixelRows, AlignedKernelsEqualPlainAtEveryRowOffset)
{
    std::mt19937 rng(7);
    for (const KERNELS &k : aKernels)
    {
        // The kernels that align their stores, with what each needs of the processor.
        const std::pair<ROWKERNEL *, bool> aAligned[] = {
            {k.kernels.pfnSsse3Stream, CpuHasSsse3()},
            {k.kernels.pfnAvx512, CpuHasAvx512Vbmi()},
            {k.kernels.pfnAvx512Stream, CpuHasAvx512Vbmi()}};
        for (int64_t n : aWidths)
            for (int64_t nOffset = 0; nOffset < 64; nOffset++)
            {
                // Rows at nOffset bytes past a 64-byte boundary, the source one byte further on.
                std::vector<uint8_t> src((size_t)(n * k.nSrcBytes + 256)),
                    plain((size_t)(n * k.nDstBytes + 256), GUARD), got = plain;
                for (uint8_t &b : src)
                    b = (uint8_t)rng();
                auto At = [nOffset](std::vector<uint8_t> &v, int64_t nMore) {
                    return (uint8_t *)(((uintptr_t)v.data() + 63) & ~(uintptr_t)63) + nOffset +
                           nMore;
                };
                k.kernels.pfnPlain(At(src, 1), n, At(plain, 0));
                // From the boundary before each row to 64 bytes past it: the row and its guards.
                int64_t nSpan = nOffset + n * k.nDstBytes + 64;
                for (size_t i = 0; i < std::size(aAligned); i++)
                {
                    if (!aAligned[i].first || !aAligned[i].second)
                        continue;
                    std::fill(got.begin(), got.end(), GUARD);
                    aAligned[i].first(At(src, 1), n, At(got, 0));
                    ASSERT_EQ(std::vector<uint8_t>(At(got, -nOffset), At(got, nSpan - nOffset)),
                              std::vector<uint8_t>(At(plain, -nOffset), At(plain, nSpan - nOffset)))
                        << k.pszName << " aligned kernel " << i << " width " << n << " offset "
                        << nOffset;
                }
            }
    }
}

} // namespace
