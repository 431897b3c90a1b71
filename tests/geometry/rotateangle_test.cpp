// LumoRotateAngle: any angle against a double-precision model of the turn and its sampling,
// quarter and half turns against LumoRotation's bytes, refusals and the contract.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

// Generated images are turned with LumoRotateAngle and the resulting bytes are compared with a
// separately computed answer. For oblique angles, each result pixel is mapped back into the source
// and resampled in floating point, using ModelWeight for the weights and Colour for the samples,
// with one level of tolerance. Multiples of a quarter turn must equal LumoRotation's output, or
// the source itself, byte for byte. The remaining tests check that refused calls leave the block
// as it was, and run the shared contract checks.
const double MODEL_PI = 3.14159265358979323846;

// ModelCubic: the Catmull-Rom weight (a = -0.5); ModelLinear the triangle.
double
ModelWeight(int32_t nFilter, double d)
{
    double a = std::fabs(d);
    if (nFilter == LUMO_RESAMPLE_TRIANGLE)
        return a < 1 ? 1 - a : 0;
    // The four weights around any position add up to 1, so the model never divides by their total.
    // Halfway between two samples they are 0.5625 twice and -0.0625 twice.
    if (a < 1)
        return 1.5 * a * a * a - 2.5 * a * a + 1;
    return a < 2 ? -0.5 * a * a * a + 2.5 * a * a - 4 * a + 2 : 0;
}

// Turned: LumoRotateAngle on a copy; the result's bytes (empty when it failed).
std::vector<uint8_t>
Turned(const std::vector<uint8_t> &src, int32_t nHundredths, COLORREF cr, int32_t nFilter)
{
    return ReplacedBytes(src, [&](HGLOBAL h)
                         { return LumoRotateAngle(h, 0, 0, nHundredths, cr, nFilter); });
}

std::vector<uint8_t>
Source(int32_t nBits, bool bGrey, int32_t w, int32_t h, uint32_t nSeed)
{
    return MakeDibBytes(RandomSpec(nBits, w, h, nSeed, bGrey));
}

// Colour: channel c (blue 0, green 1, red 2) of picture pixel (x, y from the top).
int32_t
Colour(const std::vector<uint8_t> &dib, int32_t x, int32_t y, int32_t c)
{
    DIBLAYOUT l = LayoutOf(dib);
    // Filter taps outside the picture read the nearest edge pixel, so even a 1x1 source feeds a
    // full 4x4 window.
    x = std::clamp(x, 0, l.nWidth - 1);
    y = std::clamp(y, 0, l.nHeight - 1);
    // PixelAt counts rows from the bottom, while y counts from the top.
    uint32_t v = PixelAt(dib, x, l.nHeight - 1 - y);
    if (l.nBitCount != 24)
    {
        // Table colours are packed with blue in the low byte, so the shift below picks channel c
        // the same way at every depth.
        RGBQUAD q = ColorAt(dib, (int32_t)v);
        v = (uint32_t)q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue;
    }
    return (int32_t)((v >> (8 * c)) & 0xFF);
}

TEST(RotateAngle, AnyAngleWithinOneLevelOfTheModel)
{
    const struct
    {
        int32_t nBits;
        bool bGrey;
    } kinds[] = {{24, false}, {8, true}, {8, false}, {4, false}, {1, false}};
    const int32_t aSizes[][2] = {{1, 1}, {7, 4}, {31, 17}, {60, 45}};
    // Hundredths of a degree: 17999 and 27001 lie 0.01 degree from a half and a three-quarter
    // turn, where an exact turn must not be substituted.
    const int32_t aAngles[] = {1, 1250, 4500, -3000, 17999, 27001};
    for (const auto &kind : kinds)
        for (const auto &size : aSizes)
            for (int32_t nAngle : aAngles)
                for (int32_t nFilter : {LUMO_RESAMPLE_TRIANGLE, LUMO_RESAMPLE_CATMULLROM})
                {
                    SCOPED_TRACE(std::to_string(kind.nBits) + (kind.bGrey ? " grey " : " ") +
                                 std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 " angle " + std::to_string(nAngle) + " filter " +
                                 std::to_string(nFilter));
                    int32_t w = size[0], h = size[1];
                    std::vector<uint8_t> src =
                        Source(kind.nBits, kind.bGrey, w, h, (uint32_t)(w + nAngle));
                    // A grey result has one channel, so its background must be grey too; elsewhere
                    // three different values expose swapped channels.
                    COLORREF cr = kind.bGrey ? RGB(90, 90, 90) : RGB(10, 200, 77);
                    std::vector<uint8_t> out = Turned(src, nAngle, cr, nFilter);
                    ASSERT_FALSE(out.empty());
                    double t = nAngle / 100.0 * MODEL_PI / 180.0, c = std::cos(t), s = std::sin(t);
                    // The result is the bounding box of the turned picture, rounded up. 7x4 at 45
                    // degrees gives 11 x 0.7071 = 7.78, so 8 each way. The 1e-6 keeps
                    // floating-point error from pushing a whole number up to the next one.
                    int32_t W = (int32_t)std::ceil(w * std::fabs(c) + h * std::fabs(s) - 1e-6);
                    int32_t H = (int32_t)std::ceil(h * std::fabs(c) + w * std::fabs(s) - 1e-6);
                    DIBLAYOUT l = LayoutOf(out);
                    ASSERT_EQ(l.nWidth, std::max(W, 1));
                    ASSERT_EQ(l.nHeight, std::max(H, 1));
                    int32_t nChannels = kind.bGrey ? 1 : 3;
                    // Coloured table images come out at 24 bits, since blended colours need not be
                    // in the table; grey ones stay at 8.
                    ASSERT_EQ(l.nBitCount, 8 * nChannels);
                    int32_t nWorst = 0;
                    for (int32_t y = 0; y < l.nHeight; y++)
                        for (int32_t x = 0; x < l.nWidth; x++)
                        {
                            // Offsets run between pixel centres and the picture's centre, y
                            // downwards. Turning them by this matrix leads from result to source:
                            // at 90 degrees sx = -dy, so the top of the result reads the source's
                            // right side, a counter-clockwise turn.
                            double dx = x + 0.5 - l.nWidth / 2.0, dy = y + 0.5 - l.nHeight / 2.0;
                            double sx = dx * c - dy * s, sy = dx * s + dy * c;
                            // Distance to the nearest source edge, negative outside the picture.
                            double dEdge =
                                std::min(w / 2.0 - std::fabs(sx), h / 2.0 - std::fabs(sy));
                            if (std::fabs(dEdge) < 1e-6)
                                continue; // on the edge: inside or outside by rounding
                            const uint8_t *p = out.data() + l.nBitsOffset +
                                               (size_t)(l.nHeight - 1 - y) * l.nStride +
                                               (size_t)x * nChannels;
                            for (int32_t ch = 0; ch < nChannels; ch++)
                            {
                                double v;
                                // The pixel's centre alone decides between background and picture;
                                // the two are not blended along the border.
                                if (dEdge < 0)
                                    v = (cr >> (8 * (2 - ch))) &
                                        0xFF; // background: blue is bits 16-23
                                else
                                {
                                    // Sample i has its centre at i + 0.5, hence the half
                                    // subtracted: in a picture 7 wide, sx = 0 gives u = 3, the
                                    // middle column.
                                    double u = sx + w / 2.0 - 0.5, vv = sy + h / 2.0 - 0.5;
                                    int32_t n = nFilter == LUMO_RESAMPLE_TRIANGLE ? 1 : 2;
                                    v = 0;
                                    // The window is 2x2 or 4x4 samples: u = 3.3 takes columns 3
                                    // and 4, or 2 to 5.
                                    for (int32_t j = (int32_t)std::floor(vv) - n + 1;
                                         j <= (int32_t)std::floor(vv) + n; j++)
                                        for (int32_t i = (int32_t)std::floor(u) - n + 1;
                                             i <= (int32_t)std::floor(u) + n; i++)
                                            v += ModelWeight(nFilter, u - i) *
                                                 ModelWeight(nFilter, vv - j) *
                                                 Colour(src, i, j, kind.bGrey ? 0 : ch);
                                    // The negative lobes of the cubic can carry a sum below 0 or
                                    // above 255.
                                    v = std::clamp(std::floor(v + 0.5), 0.0, 255.0);
                                }
                                nWorst = std::max(nWorst, std::abs(p[ch] - (int32_t)v));
                            }
                        }
                    EXPECT_LE(nWorst, 1);
                }
}

// Quarter and half turns, in either direction and any number of whole turns, are LumoRotation's
// bytes at every depth; a whole turn is the image itself.
TEST(RotateAngle, QuarterAndHalfTurnsAreTheRotationsBytes)
{
    const struct
    {
        // Mode -1 stands for no turn: the expected bytes stay those of the source.
        int32_t nHundredths, nMode;
    } turns[] = {{9000, ROTATE_90_CCW},
                 {18000, ROTATE_180},
                 {27000, ROTATE_90_CW},
                 {-9000, ROTATE_90_CW},
                 {45000, ROTATE_90_CCW},
                 {-18000, ROTATE_180},
                 {0, -1},
                 {36000, -1},
                 {-72000, -1}};
    for (int32_t nBits : {1, 4, 8, 24})
        for (const auto &turn : turns)
        {
            SCOPED_TRACE(std::to_string(nBits) + " bits, " + std::to_string(turn.nHundredths));
            std::vector<uint8_t> src = Source(nBits, false, 13, 6, 4);
            std::vector<uint8_t> out =
                Turned(src, turn.nHundredths, RGB(1, 2, 3), LUMO_RESAMPLE_CATMULLROM);
            std::vector<uint8_t> want = src;
            if (turn.nMode >= 0)
            {
                HGLOBAL h = BlockFromBytes(src);
                HGLOBAL hTurned = LumoRotation(h, 0, 0, turn.nMode);
                // A failed turn hands back h itself. After success h is already gone, so only
                // hTurned is freed.
                ASSERT_NE(hTurned, h);
                want = BlockBytes(hTurned);
                GlobalFree(hTurned);
            }
            EXPECT_EQ(out, want);
        }
}

TEST(RotateAngle, RefusesFiltersAndDepths)
{
    const struct
    {
        // The depth cases use an accepted filter, so each case has a single reason to be refused.
        int32_t nBits, nFilter, nCode;
    } cases[] = {{24, LUMO_RESAMPLE_BOX, LUMO_ERR_ARGUMENT},
                 {24, LUMO_RESAMPLE_MITCHELL, LUMO_ERR_ARGUMENT},
                 {24, LUMO_RESAMPLE_LANCZOS3, LUMO_ERR_ARGUMENT},
                 {24, 0, LUMO_ERR_ARGUMENT},
                 {16, LUMO_RESAMPLE_TRIANGLE, LUMO_ERR_DEPTH},
                 {32, LUMO_RESAMPLE_TRIANGLE, LUMO_ERR_DEPTH}};
    for (const auto &c : cases)
    {
        HGLOBAL h = OneImage(c.nBits)[0];
        std::vector<uint8_t> before = BlockBytes(h);
        ProgressRecorder rec;
        // Refusal returns the caller's own handle, which the test still owns and frees.
        EXPECT_EQ(LumoRotateAngle(h, 0, 0, 3000, 0, c.nFilter), h);
        EXPECT_EQ(LumoFxLastError(nullptr, 0), c.nCode);
        EXPECT_EQ(BlockBytes(h), before);
        EXPECT_EQ(rec.nOpens, 0);
        GlobalFree(h);
    }
}

TEST(Contract, RotateAngle)
{
    // An oblique angle, a quarter turn and no turn must all keep the same contract.
    for (int32_t nBits : {1, 4, 8, 24})
        for (int32_t nAngle : {3000, 9000, 0})
        {
            CONTRACTOP op;
            op.sName =
                "LumoRotateAngle " + std::to_string(nBits) + " bits, " + std::to_string(nAngle);
            op.kind = RESULTKIND::Replacing;
            op.makeInputs = [nBits]() { return OneImage(nBits, nBits == 8, 7, 4, true); };
            op.call = [nAngle](const std::vector<HGLOBAL> &in) {
                return (intptr_t)LumoRotateAngle(in[0], 3, 4, nAngle, RGB(9, 9, 9),
                                                 LUMO_RESAMPLE_TRIANGLE);
            };
            AddDeepRefusals(op, true);
            RunContract(op);
        }
}

} // namespace
