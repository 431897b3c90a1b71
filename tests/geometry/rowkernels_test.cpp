// The vector row kernels of the half turn and the mirrors against plain models, at every width
// around their 16-pixel and 64-byte steps and at every alignment of the target: the bytes land
// where the model puts them, and no byte outside the row is written.

#include "geometry/geometry.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

const int32_t kGuard = 32; // bytes checked on each side of a target row
const BYTE kFill = 0xA5;

std::vector<BYTE>
RandomBytes(size_t n, uint32_t nSeed)
{
    std::mt19937 rng(nSeed);
    std::vector<BYTE> v(n);
    for (BYTE &b : v)
        b = (BYTE)rng();
    return v;
}

// TargetRow: a buffer of n bytes between guards, its row starting nOffset bytes past a 16-byte
// boundary.
struct TARGETROW
{
    std::vector<BYTE> buffer;
    size_t nStart;

    TARGETROW(size_t n, int32_t nOffset) : buffer(n + 2 * kGuard + 16, kFill)
    {
        uintptr_t nBase = (uintptr_t)buffer.data() + kGuard;
        nStart = kGuard + ((16 - nBase % 16) % 16) + (size_t)nOffset;
        buffer.resize(nStart + n + kGuard, kFill);
    }
    BYTE *Row()
    {
        return buffer.data() + nStart;
    }
    // Expect: the row holds expected and every guard byte is untouched.
    void Expect(const std::vector<BYTE> &expected)
    {
        std::vector<BYTE> row(Row(), Row() + expected.size());
        EXPECT_EQ(row, expected);
        for (size_t i = 0; i < buffer.size(); i++)
        {
            if (i < nStart || i >= nStart + expected.size())
            {
                ASSERT_EQ(buffer[i], kFill) << "byte " << (ptrdiff_t)(i - nStart) << " of the row";
            }
        }
    }
};

#if LUMO_CPU_X86
TEST(RowKernels, ReverseRow24MatchesPixelReversalAtEveryWidthAndAlignment)
{
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "no SSSE3";
    uint32_t nSeed = 1;
    for (int32_t w = 0; w <= 70; w++)
        for (int32_t nOffset = 0; nOffset < 16; nOffset++)
            for (bool bStream : {false, true})
            {
                SCOPED_TRACE(testing::Message() << "width " << w << ", offset " << nOffset
                                                << (bStream ? ", streaming" : ""));
                std::vector<BYTE> src = RandomBytes(3 * (size_t)w, nSeed++);
                std::vector<BYTE> expected(3 * (size_t)w);
                for (int32_t x = 0; x < w; x++)
                    for (int32_t c = 0; c < 3; c++)
                        expected[3 * x + c] = src[3 * (w - 1 - x) + c];
                TARGETROW target(expected.size(), nOffset);
                ReverseRow24Ssse3(target.Row(), src.data(), src.data(), w, bStream);
                target.Expect(expected);
            }
}
#endif

#if LUMO_CPU_SSE2
TEST(RowKernels, CopyRowStreamMatchesMemcpyAtEveryLengthAndAlignment)
{
    uint32_t nSeed = 1000;
    for (int32_t n = 0; n <= 200; n++)
        for (int32_t nOffset = 0; nOffset < 16; nOffset++)
        {
            SCOPED_TRACE(testing::Message() << n << " bytes, offset " << nOffset);
            std::vector<BYTE> src = RandomBytes((size_t)n, nSeed++);
            TARGETROW target(src.size(), nOffset);
            CopyRowStreamSse2(target.Row(), src.data(), src.data(), n);
            target.Expect(src);
        }
}
#endif

} // namespace
