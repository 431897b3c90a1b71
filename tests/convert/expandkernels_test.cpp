// The vector kernels of the expansion to 24 bits (the grey ramp, and 1- and 4-bit rows) against
// plain models, at every width around their 16-pixel steps and at several alignments of the
// target (every one for the grey ramp, streaming or not): the colours land where the model puts
// them, and no byte outside the row is written.

#include "convert/convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

const size_t kGuard = 32; // bytes checked on each side of a target row
const BYTE kFill = 0x5A;

// ExpectRow: runs pack(pDst) on a row of 3 x nWidth bytes starting nOffset bytes past a 16-byte
// boundary between guard bytes; the row must equal expected and the guards stay untouched.
template <typename PACK>
void
ExpectRow(const std::vector<BYTE> &expected, int32_t nOffset, PACK &&pack)
{
    std::vector<BYTE> buffer(expected.size() + 2 * kGuard + 32, kFill);
    uintptr_t nBase = (uintptr_t)buffer.data() + kGuard;
    size_t nStart = kGuard + (16 - nBase % 16) % 16 + (size_t)nOffset;
    pack(buffer.data() + nStart);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin() + (ptrdiff_t)nStart,
                                buffer.begin() + (ptrdiff_t)(nStart + expected.size())),
              expected);
    for (size_t i = 0; i < buffer.size(); i++)
    {
        if (i < nStart || i >= nStart + expected.size())
        {
            ASSERT_EQ(buffer[i], kFill) << "byte " << (ptrdiff_t)(i - nStart) << " of the row";
        }
    }
}

std::vector<BYTE>
RandomIndices(int32_t n, std::mt19937 &rng)
{
    std::vector<BYTE> v((size_t)n);
    for (BYTE &b : v)
        b = (BYTE)rng();
    return v;
}

#if LUMO_CPU_X86
TEST(ExpandKernels, PackGrayRow24TriplesEachIndexAtEveryWidthAndAlignment)
{
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(8);
    for (int32_t w = 0; w <= 70; w++)
        for (int32_t nOffset = 0; nOffset < 16; nOffset++)
            for (bool bStream : {false, true})
            {
                SCOPED_TRACE(testing::Message() << "width " << w << ", offset " << nOffset
                                                << (bStream ? ", streaming" : ""));
                std::vector<BYTE> index = RandomIndices(w, rng);
                std::vector<BYTE> expected;
                for (BYTE i : index)
                    expected.insert(expected.end(), 3, i);
                ExpectRow(expected, nOffset,
                          [&](BYTE *pDst) { PackGrayRow24Ssse3(index.data(), pDst, w, bStream); });
            }
}
#endif

#if LUMO_CPU_X86
TEST(ExpandKernels, PackSmallRow24GivesEachIndexItsPlaneColoursAtEveryWidth)
{
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(9);
    COLORPLANES planes;
    for (auto &plane : planes.aPlane)
        for (BYTE &b : plane)
            b = (BYTE)rng();
    for (int32_t nBits : {1, 4})
        for (int32_t w = 0; w <= 70; w++)
            for (int32_t nOffset : {0, 5, 12})
            {
                SCOPED_TRACE(testing::Message()
                             << nBits << " bits, width " << w << ", offset " << nOffset);
                // The source holds exactly the bytes of its pixels, so that a read past them
                // shows under the address sanitizer.
                std::vector<BYTE> src = RandomIndices((w * nBits + 7) / 8, rng);
                std::vector<BYTE> expected;
                for (int32_t x = 0; x < w; x++)
                {
                    int32_t nIndex = nBits == 4 ? (x & 1 ? src[x / 2] & 15 : src[x / 2] >> 4)
                                                : (src[x / 8] >> (7 - x % 8)) & 1;
                    for (int32_t c = 0; c < 3; c++)
                        expected.push_back(planes.aPlane[c][nIndex]);
                }
                ExpectRow(expected, nOffset,
                          [&](BYTE *pDst)
                          { PackSmallRow24Ssse3(src.data(), nBits, pDst, w, planes); });
            }
}
#endif

} // namespace
