// The vector kernels of the tone and colour operations beside their plain versions, on random
// rows of many lengths (the exports run the vector kernels where the processor has them, so the
// plain versions are checked here against the same rows).

#include "adjust/adjust.h"
#include "fixture.h"
#include "vecstore.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

// Lengths in bytes for MapBytes and in pixels for the row kernels. They sit just below, on and
// just above multiples of 16 and 32, so that whole vector steps, a short tail and a tail of one
// unit all occur: 1055, 1056 and 1057 are 1024 plus 31, 32 and 33. The 0 covers the empty row.
const int32_t aWidths[] = {0,  1,  2,   5,   10,   11,   16,   31,   32,   33,
                           34, 35, 47,  48,  63,   64,   65,   66,   67,   95,
                           96, 97, 100, 130, 1023, 1024, 1055, 1056, 1057, 2100};

std::vector<BYTE>
RandomBytes(std::mt19937 &rng, size_t n)
{
    std::vector<BYTE> bytes(n);
    for (BYTE &b : bytes)
        b = (BYTE)rng();
    return bytes;
}

TEST(AdjustKernels, MapBytesVectorEqualsPlain)
{
#if LUMO_CPU_X86
    // The skip leaves the test at once, before any AVX2 instruction can run on a processor that
    // would fault on it.
    if (!CpuHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    // The seed is fixed, so a failing length fails again with the same table and row on the next
    // run.
    std::mt19937 rng(11);
    for (int32_t nTable = 0; nTable < 4; nTable++)
    {
        std::vector<BYTE> table = RandomBytes(rng, 256);
        TONELUT lut;
        PrepareToneLut(table.data(), &lut);
        for (int32_t n : aWidths)
        {
            // For n = 0 the vector is empty and data() may be null, so the kernels must not read
            // through the pointer then.
            std::vector<BYTE> src = RandomBytes(rng, (size_t)n);
            // The guard bytes hold 0x5A: one after the row in a and b, one on each side of it in
            // c, where the row starts at index 1.
            std::vector<BYTE> a(n + 1, 0x5A), b(n + 1, 0x5A), c(n + 2, 0x5A);
            MapBytesPlain(src.data(), a.data(), (size_t)n, &lut);
            MapBytesAvx2<false>(src.data(), b.data(), (size_t)n, &lut);
            ASSERT_EQ(a, b) << n << " bytes";
            // Streaming stores align on the destination: try it off its natural alignment.
            MapBytesAvx2<true>(src.data(), c.data() + 1, (size_t)n, &lut);
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, c.begin() + 1)) << n << " bytes";
            EXPECT_EQ(c[0], 0x5A);
            EXPECT_EQ(c[n + 1], 0x5A);
            // Equality of two kernels would also hold if both were wrong in the same way, so the
            // plain result is checked against the table itself.
            for (int32_t i = 0; i < n; i++)
                ASSERT_EQ(a[i], table[src[i]]);
            EXPECT_EQ(b[n], 0x5A) << "written past the end";
        }
    }
#else
    GTEST_SKIP() << "no AVX2 kernels in this build";
#endif
}

TEST(AdjustKernels, MapBytesAvx512EqualsPlain)
{
#if LUMO_CPU_X86
    if (!CpuHasAvx512Vbmi())
        GTEST_SKIP() << "no AVX-512 VBMI on this processor";
    std::mt19937 rng(13);
    // Lengths around the 64-byte step and the masked head and tail; destinations at every
    // offset within a 64-byte line for the streaming kernel's alignment.
    const int32_t aLengths[] = {0, 1, 2, 31, 63, 64, 65, 127, 128, 129, 191, 200, 1000, 12000};
    // With the array aligned to 64, nOffset is the true distance from a 64-byte line. The longest
    // case, 12000 bytes at offset 64, has its end guard at index 12064, inside the 12130 bytes.
    alignas(64) static BYTE aStream[12000 + 130];
    for (int32_t nTable = 0; nTable < 3; nTable++)
    {
        std::vector<BYTE> table = RandomBytes(rng, 256);
        TONELUT lut;
        PrepareToneLut(table.data(), &lut);
        for (int32_t n : aLengths)
        {
            std::vector<BYTE> src = RandomBytes(rng, (size_t)n);
            std::vector<BYTE> a(n + 1, 0x5A), b(n + 1, 0x5A);
            MapBytesPlain(src.data(), a.data(), (size_t)n, &lut);
            MapBytesVbmi<false>(src.data(), b.data(), (size_t)n, &lut);
            ASSERT_EQ(a, b) << n << " bytes";
            // Offset 1 leaves 63 bytes before the next 64-byte line, 17 leaves 47, 32 leaves 32
            // and 63 leaves one; 64 starts on a line and needs no head.
            for (int32_t nOffset : {1, 17, 32, 63, 64})
            {
                // The buffer is shared by all cases, so it is refilled each time. Otherwise 64
                // bytes written at offset 1 would still cover index 16, the guard in front of
                // offset 17.
                memset(aStream, 0x5A, sizeof(aStream));
                MapBytesVbmi<true>(src.data(), aStream + nOffset, (size_t)n, &lut);
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, aStream + nOffset))
                    << n << " bytes at offset " << nOffset;
                EXPECT_EQ(aStream[nOffset - 1], 0x5A) << "written before the start";
                EXPECT_EQ(aStream[nOffset + n], 0x5A) << "written past the end";
            }
        }
    }
#else
    GTEST_SKIP() << "no AVX-512 kernels in this build";
#endif
}

TEST(AdjustKernels, ShiftRowVectorEqualsPlain)
{
    std::mt19937 rng(12);
    // Offsets for bytes 0, 1 and 2 of each pixel: none, moderate, exactly one full byte range,
    // beyond it, and the ends of 32 bits. Several rows mix signs, so a kernel that swaps channels
    // or adds where it should subtract gives a different row.
    const int64_t aOffsets[][3] = {{0, 0, 0},       {10, 0, -20},   {255, -255, 1},
                                   {300, -300, 77}, {-1, 1, 128},   {INT32_MAX, INT32_MIN, 0},
                                   {-128, 127, 64}, {-200, -3, 250}};
    for (const auto &o : aOffsets)
    {
        // One pattern serves every width, since it depends on the three offsets alone.
        SHIFTPATTERN pattern;
        PrepareShiftPattern(o[0], o[1], o[2], &pattern);
        for (int32_t nWidth : aWidths)
        {
            std::vector<BYTE> src = RandomBytes(rng, 3 * (size_t)nWidth);
            std::vector<BYTE> a(3 * nWidth + 1, 0x5A), b(3 * nWidth + 1, 0x5A);
            ShiftRowPlain(src.data(), a.data(), nWidth, &pattern);
#if LUMO_CPU_SSE2
            ShiftRowSse2(src.data(), b.data(), nWidth, &pattern);
            ASSERT_EQ(a, b) << nWidth << " pixels";
            // Streaming aligns on the destination: off its natural alignment, nothing outside.
            for (int32_t nOffset : {1, 5, 16})
            {
                // The 32 spare bytes leave room for both guards: at offset 16 the end guard lies
                // at 3 * nWidth + 16, still inside the buffer.
                std::vector<BYTE> c(3 * nWidth + 32, 0x5A);
                ShiftRowSse2(src.data(), c.data() + nOffset, nWidth, &pattern, true);
                StreamFence(true);
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + 3 * nWidth, c.begin() + nOffset))
                    << nWidth << " pixels streamed at offset " << nOffset;
                EXPECT_EQ(c[nOffset - 1], 0x5A) << "written before the start";
                EXPECT_EQ(c[nOffset + 3 * nWidth], 0x5A) << "written past the end";
            }
#endif
            // This check stands outside the SSE2 condition, so a build without that kernel still
            // tests the plain one against the rule.
            for (int32_t i = 0; i < 3 * nWidth; i++)
            {
                // The sum is taken in 64 bits because INT32_MAX plus a byte does not fit in 32. A
                // byte of 200 with offset 300 gives 500, held to 255; with offset -300 it gives
                // -100, held to 0.
                int64_t n = src[i] + o[i % 3];
                ASSERT_EQ(a[i], n < 0 ? 0 : (n > 255 ? 255 : n)) << "byte " << i;
            }
        }
    }
}

TEST(AdjustKernels, GrayRowVectorEqualsTables)
{
#if LUMO_CPU_X86
    if (!CpuHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(13);
    // The three weights, 19595, 38470 and 7471, add up to 65536, and the blue table also carries
    // 32768, half of that, once per pixel. The AVX2 kernel is passed no tables, so it matches only
    // while it works with the same weights and rounding; a change to one side has to be made to
    // the other.
    std::vector<DWORD> red(256), green(256), blue(256);
    for (DWORD i = 0; i < 256; i++)
    {
        red[i] = 19595 * i;
        green[i] = 38470 * i;
        blue[i] = 7471 * i + 32768;
    }
    GRAYTABLES tables = {nullptr, nullptr, nullptr, red.data(), green.data(), blue.data()};
    for (int32_t nWidth : aWidths)
    {
        // The first five pixels of the random row are then overwritten: pixel 0 gets 255 in all
        // three bytes, pixel 1 gets zeros, and pixels 2, 3 and 4 get 255 in byte 0, 1 or 2 only,
        // which is blue, green or red.
        std::vector<BYTE> src = RandomBytes(rng, 3 * (size_t)nWidth);
        // Extremes first: white, black and the pure channels.
        for (int32_t x = 0; x < nWidth && x < 5; x++)
            for (int32_t c = 0; c < 3; c++)
                src[3 * x + c] = (BYTE)(x == 0 || x == c + 2 ? 255 : 0);
        std::vector<BYTE> a(nWidth + 1, 0x5A), b(nWidth + 1, 0x5A);
        GrayRow24Plain(src.data(), a.data(), nWidth, &tables);
        GrayRow24Avx2(src.data(), b.data(), nWidth);
        ASSERT_EQ(a, b) << nWidth << " pixels";
        // Streaming aligns on the destination: off its natural alignment, nothing outside.
        for (int32_t nOffset : {1, 13, 32})
        {
            std::vector<BYTE> c(nWidth + 64, 0x5A);
            GrayRow24Avx2(src.data(), c.data() + nOffset, nWidth, true);
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + nWidth, c.begin() + nOffset))
                << nWidth << " pixels streamed at offset " << nOffset;
            EXPECT_EQ(c[nOffset - 1], 0x5A) << "written before the start";
            EXPECT_EQ(c[nOffset + nWidth], 0x5A) << "written past the end";
        }
    }
#else
    GTEST_SKIP() << "no AVX2 kernels in this build";
#endif
}

TEST(AdjustKernels, OverlayRowVectorEqualsPlain)
{
#if LUMO_CPU_X86
    if (!CpuHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(14);
    // Signed steps stored as bytes: -64 becomes 192 and -32 becomes 224. The table therefore holds
    // only these five values, not arbitrary bytes.
    const int8_t aSteps[] = {-64, -32, 0, 32, 64};
    std::vector<BYTE> steps(256);
    for (BYTE &s : steps)
        s = (BYTE)aSteps[rng() % 5];
    TONELUT lut;
    PrepareToneLut(steps.data(), &lut);
    for (int32_t nWidth : aWidths)
    {
        // Covered lengths are the whole row, half of it, and 33 pixels short of it, so the covered
        // part can end in the middle of a vector step. Width 100 gives 100, 50 and 67; widths up
        // to 40 use 0 for the last, a row with no map at all.
        for (int32_t nCovered : {nWidth, nWidth / 2, nWidth > 40 ? nWidth - 33 : 0})
        {
            std::vector<BYTE> src = RandomBytes(rng, 3 * (size_t)nWidth);
            // The map has exactly nCovered bytes, so a kernel that reads the map beyond the
            // covered pixels leaves the buffer.
            std::vector<BYTE> map = RandomBytes(rng, (size_t)nCovered);
            std::vector<BYTE> a(3 * nWidth + 1, 0x5A), b(3 * nWidth + 1, 0x5A);
            OverlayRowPlain(src.data(), map.data(), a.data(), nWidth, nCovered, &lut);
            OverlayRowAvx2(src.data(), map.data(), b.data(), nWidth, nCovered, &lut);
            ASSERT_EQ(a, b) << nWidth << " pixels, " << nCovered << " covered";
        }
    }
#else
    GTEST_SKIP() << "no AVX2 kernels in this build";
#endif
}

} // namespace
