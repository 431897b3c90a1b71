// LumoLevels: the levels table against its definition at every depth (pixels of 24-bit images,
// the colour table of palette ones), refusals and the contract.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

// ModelLevel: 255 x t^(1 / gamma), t = (v - black) / (white - black) held to 0 ... 1, rounded.
int32_t
ModelLevel(int32_t v, int32_t nBlack, int32_t nWhite, double dGamma)
{
    // The cast makes this a division of doubles, and nWhite must differ from nBlack. The clamp has
    // to come before pow, which gives no number for a negative base with a fractional exponent.
    double t = std::clamp((double)(v - nBlack) / (nWhite - nBlack), 0.0, 1.0);
    // Adding 0.5 before floor rounds to nearest. With black 50, white 200 and gamma 0.5, v = 125
    // gives t = 0.5, squared 0.25, times 255 is 63.75, so the level is 64.
    return (int32_t)std::floor(255.0 * std::pow(t, 1.0 / dGamma) + 0.5);
}

TEST(Levels, EveryDepthFollowsTheTable)
{
    // Gamma is given in hundredths. The first case is the identity; 254 to 255 and 0 to 1 leave no
    // level in between, so the output is 0 or 255 only. Gammas 1 and 100000 are the ends of the
    // accepted range, whose neighbours 0 and 100001 are refused further down.
    const struct
    {
        int32_t nBlack, nWhite, nGamma;
    } cases[] = {{0, 255, 100},   {16, 235, 100}, {50, 200, 50}, {0, 128, 220},
                 {254, 255, 100}, {0, 1, 100},    {30, 90, 1},   {10, 250, 100000}};
    for (int32_t nBits : {1, 4, 8, 24})
        for (const auto &c : cases)
        {
            SCOPED_TRACE(std::to_string(nBits) + " bits " + std::to_string(c.nBlack) + " " +
                         std::to_string(c.nWhite) + " " + std::to_string(c.nGamma));
            DIBSPEC spec;
            spec.nBitCount = nBits;
            spec.nWidth = 37;
            spec.nHeight = 11;
            spec.bRandomPadding = true;
            spec.nSeed = (uint32_t)(c.nBlack + nBits);
            std::vector<uint8_t> src = MakeDibBytes(spec);
            HGLOBAL h = BlockFromBytes(src);
            // A new recorder for each case starts its counts at zero, so the single open and the
            // reports below belong to this call alone.
            ProgressRecorder rec;
            ASSERT_EQ(LumoLevels(h, 5, 6, c.nBlack, c.nWhite, c.nGamma), 1);
            std::vector<uint8_t> out = BlockBytes(h);
            GlobalFree(h);
            ASSERT_EQ(out.size(), src.size());
            EXPECT_EQ(rec.nOpens, 1);
            DIBLAYOUT l = LayoutOf(src);
            // One report after each row (24 bits) or table entry, as LumoBright makes them.
            int32_t nUnits = nBits == 24 ? l.nHeight : l.nColors;
            ASSERT_EQ((int32_t)rec.reports.size(), nUnits);
            // The values count the units before the current one: 11 rows give 0, 9, 18 and so on
            // up to 90. No closing 100 is expected.
            for (int32_t i = 0; i < nUnits; i++)
                ASSERT_EQ(rec.reports[i], 100 * i / nUnits);
            double dGamma = c.nGamma / 100.0;
            if (nBits == 24)
            {
                for (int32_t y = 0; y < l.nHeight; y++)
                    for (int32_t j = 0; j < l.nStride; j++)
                    {
                        // All three channels go through the same table, so the row is compared
                        // byte by byte without regard to colour. At width 37 the pixels take 111
                        // of 112 bytes, and the last one, random in the source, must come out as
                        // 0.
                        size_t k = l.nBitsOffset + (size_t)y * l.nStride + j;
                        int32_t nWant =
                            j < 3 * l.nWidth ? ModelLevel(src[k], c.nBlack, c.nWhite, dGamma) : 0;
                        ASSERT_EQ(out[k], nWant) << "row " << y << " byte " << j;
                    }
                continue;
            }
            // Palette images: the table changes, blue, green and red, the pixels and the rest stay.
            for (int32_t i = 0; i < l.nColors; i++)
            {
                RGBQUAD a = ColorAt(src, i), b = ColorAt(out, i);
                ASSERT_EQ(b.rgbBlue, ModelLevel(a.rgbBlue, c.nBlack, c.nWhite, dGamma));
                ASSERT_EQ(b.rgbGreen, ModelLevel(a.rgbGreen, c.nBlack, c.nWhite, dGamma));
                ASSERT_EQ(b.rgbRed, ModelLevel(a.rgbRed, c.nBlack, c.nWhite, dGamma));
                ASSERT_EQ(b.rgbReserved, a.rgbReserved);
            }
            ASSERT_TRUE(
                std::equal(src.begin() + l.nBitsOffset, src.end(), out.begin() + l.nBitsOffset));
            ASSERT_TRUE(std::equal(src.begin(), src.begin() + 40, out.begin()));
        }
}

TEST(Levels, RefusesOutOfRangeArgumentsAndDeepImages)
{
    // Each entry breaks one rule: a level outside 0 to 255, white not above black, gamma outside 1
    // to 100000, or the depth. The 16- and 32-bit entries carry valid levels, so only the depth
    // can be the reason for their refusal.
    const struct
    {
        int32_t nBits, nBlack, nWhite, nGamma, nCode;
    } cases[] = {
        {24, -1, 200, 100, LUMO_ERR_ARGUMENT},  {24, 0, 256, 100, LUMO_ERR_ARGUMENT},
        {24, 100, 100, 100, LUMO_ERR_ARGUMENT}, {24, 200, 100, 100, LUMO_ERR_ARGUMENT},
        {24, 0, 255, 0, LUMO_ERR_ARGUMENT},     {24, 0, 255, 100001, LUMO_ERR_ARGUMENT},
        {16, 0, 255, 100, LUMO_ERR_DEPTH},      {32, 0, 255, 100, LUMO_ERR_DEPTH},
    };
    for (const auto &c : cases)
    {
        HGLOBAL h = OneImage(c.nBits)[0];
        // Taken before the call, to show that a refusal leaves the whole block as it was, header
        // included.
        std::vector<uint8_t> before = BlockBytes(h);
        EXPECT_EQ(LumoLevels(h, 0, 0, c.nBlack, c.nWhite, c.nGamma), 0);
        EXPECT_EQ(LumoFxLastError(nullptr, 0), c.nCode);
        EXPECT_EQ(BlockBytes(h), before);
        GlobalFree(h);
    }
}

TEST(Contract, Levels)
{
    for (int32_t nBits : {1, 4, 8, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoLevels " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::InPlace;
        op.makeInputs = [nBits]() { return OneImage(nBits, false, 7, 4, true); };
        // Valid arguments throughout, so the call itself gives no ground for refusal. The cast
        // brings the result to the one return type the contract runner works with.
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoLevels(in[0], 3, 4, 20, 230, 140); };
        AddDeepRefusals(op, true);
        RunContract(op);
    }
}

} // namespace
