// Every export at 1, 2, 3 and 8 threads with every loop split: the same bytes and the same progress
// reports as on one thread, a cancel at every report leaving the caller's image as it was, and the
// whole call-frame contract (allocation and lock failing at every point, leaks, ownership).

#include "threadcount.h"

#include "device/device.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Odd sizes, so that bands and blocks do not divide evenly, and enough rows and columns for
// several bands at eight threads.
const int32_t OPS_WIDTH = 45;
const int32_t OPS_HEIGHT = 37;

std::vector<HGLOBAL>
Image(int32_t nBitCount, bool bGray = false, uint32_t nSeed = 7, int32_t nWidth = OPS_WIDTH,
      int32_t nHeight = OPS_HEIGHT)
{
    return {MakeDib(RandomSpec(nBitCount, nWidth, nHeight, nSeed, bGray))};
}

// SmoothImage: a 24-bit image of few colours in large areas, where the adaptive palettes and the
// undithered mappings have real work.
std::vector<HGLOBAL>
SmoothImage()
{
    DIBSPEC spec;
    spec.nBitCount = 24;
    spec.nWidth = OPS_WIDTH;
    spec.nHeight = OPS_HEIGHT;
    spec.pixel = [](int32_t x, int32_t y) -> uint32_t
    { return (uint32_t)((x * 5) << 16 | (y * 6) << 8 | ((x + y) * 3 & 0xFF)); };
    return {MakeDib(spec)};
}

CONTRACTOP
Op(std::string sName, RESULTKIND kind, std::function<std::vector<HGLOBAL>()> makeInputs,
   std::function<intptr_t(const std::vector<HGLOBAL> &)> call, int32_t nConsumed = 1)
{
    CONTRACTOP op;
    op.sName = std::move(sName);
    op.kind = kind;
    op.makeInputs = std::move(makeInputs);
    op.call = std::move(call);
    op.nConsumed = nConsumed;
    op.bGenericRefusals = false; // the contract tests of each export cover them
    op.bOpensDialog = kind != RESULTKIND::DeviceRoute;
    return op;
}

std::vector<CONTRACTOP>
AllOps()
{
    std::vector<CONTRACTOP> ops;
    for (int32_t nBits : {1, 4, 8, 24})
    {
        std::string s = std::to_string(nBits) + " bits";
        ops.push_back(Op(
            "ColorReverse " + s, RESULTKIND::InPlace, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoColorReverse(in[0], 1, 2); }));
        ops.push_back(Op(
            "Bright " + s, RESULTKIND::InPlace, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoBright(in[0], 1, 2, 0.4); }));
        ops.push_back(Op(
            "RGB " + s, RESULTKIND::InPlace, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoRGB(in[0], 1, 2, 30, -50, 7); }));
        ops.push_back(Op(
            "Mosaic " + s, RESULTKIND::InPlace, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoMosaic(in[0], 1, 2, 4); }));
        ops.push_back(Op(
            "Copy " + s, RESULTKIND::Creating, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoCopy(in[0], 1, 2); }));
        for (int32_t nMode :
             {ROTATE_180, ROTATE_90_CCW, ROTATE_90_CW, FLIP_VERTICAL, FLIP_HORIZONTAL})
        {
            ops.push_back(Op(
                "Rotation " + s + " mode " + std::to_string(nMode), RESULTKIND::Replacing,
                [=]() { return Image(nBits); },
                [nMode](auto &in) { return (intptr_t)LumoRotation(in[0], 1, 2, nMode); }));
        }
        ops.push_back(Op(
            "ImageSize up " + s, RESULTKIND::Replacing, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoImageSize(in[0], 1, 2, 71, 53); }));
        ops.push_back(Op(
            "ImageSize down " + s, RESULTKIND::Replacing, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoImageSize(in[0], 1, 2, 20, 11); }));
    }
    for (int32_t nBits : {8, 24})
    {
        std::string s = std::to_string(nBits) + " bits";
        for (int32_t nKind = FILTER_BLUR; nKind <= FILTER_LAPLACIAN; nKind++)
        {
            ops.push_back(Op(
                "Filter " + s + " kind " + std::to_string(nKind), RESULTKIND::InPlace,
                [=]() { return Image(nBits, true); },
                [nKind](auto &in) { return (intptr_t)LumoFilter(in[0], 1, 2, nKind); }));
        }
        // Sigma 0.5 and 1.3: bands of 12 and 28 rows, a buffer of 30 rows that moves along.
        for (int32_t nSigma : {50, 130})
        {
            std::string sSigma = " sigma " + std::to_string(nSigma);
            ops.push_back(Op(
                "GaussianBlur " + s + sSigma, RESULTKIND::InPlace,
                [=]() { return Image(nBits, true); },
                [nSigma](auto &in) { return (intptr_t)LumoGaussianBlur(in[0], 1, 2, nSigma); }));
            ops.push_back(Op(
                "Sharpen " + s + sSigma, RESULTKIND::InPlace, [=]() { return Image(nBits, true); },
                [nSigma](auto &in) { return (intptr_t)LumoSharpen(in[0], 1, 2, nSigma, 150, 2); }));
        }
        ops.push_back(Op(
            "SetGray " + s, RESULTKIND::Replacing, [=]() { return Image(nBits); },
            [](auto &in) { return (intptr_t)LumoSetGray(in[0], 1, 2); }));
    }
    ops.push_back(Op(
        "SetGray 4 bits", RESULTKIND::InPlace, []() { return Image(4); },
        // It works in place and returns the caller's handle; 1 here when the image changed.
        [](auto &in)
        {
            std::vector<uint8_t> before = BlockBytes(in[0]);
            if (LumoSetGray(in[0], 1, 2) != in[0])
                return (intptr_t)-1;
            return (intptr_t)(BlockBytes(in[0]) != before ? 1 : 0);
        }));
    ops.push_back(Op(
        "Emboss", RESULTKIND::InPlace, []() { return Image(8, true); },
        [](auto &in) { return (intptr_t)LumoEmboss(in[0], 1, 2); }));
    ops.push_back(Op(
        "Color24And8", RESULTKIND::Replacing,
        []()
        {
            std::vector<HGLOBAL> in = Image(24);
            in.push_back(Image(8, true, 11, OPS_WIDTH - 6, OPS_HEIGHT - 5)[0]);
            return in;
        },
        [](auto &in) { return (intptr_t)LumoColor24And8(in[0], in[1], 1, 2); }, 2));
    ops.push_back(Op(
        "ImageAdd", RESULTKIND::Replacing,
        []()
        {
            std::vector<HGLOBAL> in = Image(24);
            in.push_back(Image(24, false, 12, 30, 20)[0]);
            return in;
        },
        [](auto &in) { return (intptr_t)LumoImageAdd(in[0], in[1], 9, 7, 10, 20, 30, 1, 2); }, 2));
    // Conversions: every source and target depth, fixed and adaptive palettes, with and without
    // error diffusion, and the device route.
    struct
    {
        int32_t nSrc, nDst;
    } pairs[] = {{24, 8}, {24, 4}, {24, 1}, {8, 4}, {8, 1}, {4, 1},
                 {8, 24}, {4, 24}, {1, 24}, {4, 8}, {1, 8}, {1, 4}};
    for (const auto &p : pairs)
    {
        for (int32_t bFixed : {0, 1})
        {
            for (int32_t bDither : {0, 1})
            {
                int32_t nSrc = p.nSrc, nDst = p.nDst;
                ops.push_back(Op(
                    "ConvertColor " + std::to_string(nSrc) + " to " + std::to_string(nDst) +
                        " fixed " + std::to_string(bFixed) + " dither " + std::to_string(bDither),
                    RESULTKIND::Replacing,
                    [nSrc]() { return nSrc == 24 ? SmoothImage() : Image(nSrc); },
                    [=](auto &in)
                    { return (intptr_t)LumoConvertColor(in[0], nDst, bFixed, bDither, 1, 2); }));
            }
        }
    }
    for (int32_t nSrc : {16, 32})
    {
        // The device route itself (LumoConvertColor gives back a handle it cannot lock): masks
        // through a device bitmap, and plain rows through the banded section transfer.
        ops.push_back(Op(
            "DeviceConvertDib " + std::to_string(nSrc) + " to 24", RESULTKIND::DeviceRoute,
            [=]() { return Image(nSrc); },
            [](auto &in) { return (intptr_t)DeviceConvertDib(in[0]); }));
        ops.push_back(Op(
            "DeviceConvertDib plain " + std::to_string(nSrc) + " to 24", RESULTKIND::DeviceRoute,
            [=]()
            {
                DIBSPEC spec;
                spec.nBitCount = nSrc;
                spec.nWidth = OPS_WIDTH;
                spec.nHeight = OPS_HEIGHT;
                spec.nSeed = 11;
                spec.bRandomPadding = true;
                return std::vector<HGLOBAL>{MakeDib(spec)};
            },
            [](auto &in) { return (intptr_t)DeviceConvertDib(in[0]); }));
    }
    ops.push_back(Op("Bit24To8", RESULTKIND::Replacing, SmoothImage,
                     [](auto &in) { return (intptr_t)LumoBit24To8(in[0], 1, 2); }));
    ops.push_back(Op(
        "Bit8To4", RESULTKIND::Replacing, []() { return Image(8); },
        [](auto &in) { return (intptr_t)LumoBit8To4(in[0], 1, 2); }));
    return ops;
}

// OUTCOMEBYTES: what one call left: its result as success or not, the bytes of the image it
// produced (the caller's block for in-place work), and its reports.
struct OUTCOMEBYTES
{
    bool bSuccess = false;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> reports;
};

OUTCOMEBYTES
CallOnce(const CONTRACTOP &op, int32_t nCancelAt)
{
    OUTCOMEBYTES out;
    std::vector<HGLOBAL> in = op.makeInputs();
    std::vector<uint8_t> before = BlockBytes(in[0]);
    ProgressRecorder rec;
    rec.nCancelAt = nCancelAt;
    intptr_t nResult = op.call(in);
    out.reports = rec.reports;
    HGLOBAL hOut = nullptr;
    switch (op.kind)
    {
    case RESULTKIND::InPlace:
        out.bSuccess = nResult == 1;
        hOut = in[0];
        break;
    default:
        out.bSuccess = nResult != 0 && nResult != (intptr_t)in[0];
        hOut = out.bSuccess ? (HGLOBAL)nResult : in[0];
        break;
    }
    out.bytes = BlockBytes(hOut);
    if (!out.bSuccess)
    {
        EXPECT_EQ(out.bytes, before) << "the caller's image changed on a failed call";
    }
    if (out.bSuccess && op.kind != RESULTKIND::InPlace && op.kind != RESULTKIND::Creating)
    {
        for (int32_t i = 0; i < op.nConsumed; i++)
            in[i] = nullptr;
        GlobalFree(hOut);
    }
    else if (op.kind == RESULTKIND::Creating && out.bSuccess)
        GlobalFree(hOut);
    for (HGLOBAL h : in)
    {
        if (h)
            GlobalFree(h);
    }
    return out;
}

class ThreadedOps : public ThreadCountTest
{
};

TEST_P(ThreadedOps, SameBytesReportsAndCancelsAsOneThread)
{
    for (const CONTRACTOP &op : AllOps())
    {
        SCOPED_TRACE(op.sName);
        OUTCOMEBYTES one;
        {
            ScopedThreads single(1);
            one = CallOnce(op, 0);
        }
        ASSERT_TRUE(one.bSuccess);
        OUTCOMEBYTES many = CallOnce(op, 0);
        EXPECT_TRUE(many.bSuccess);
        EXPECT_EQ(many.bytes, one.bytes) << "bytes differ from one thread's";
        EXPECT_EQ(many.reports, one.reports) << "reports differ from one thread's";
        // A cancel at each report: the same reports up to it, then nothing; the image as it was.
        for (size_t k = 1; k <= one.reports.size(); k++)
        {
            OUTCOMEBYTES cancelled = CallOnce(op, (int32_t)k);
            std::vector<int32_t> want(one.reports.begin(), one.reports.begin() + k);
            if (!cancelled.bSuccess)
            {
                EXPECT_EQ(cancelled.reports, want) << "cancel at report " << k;
            }
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_EQ(LumoGlobalLiveBlocks(), 0u);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST_P(ThreadedOps, ContractWithFaultsAtEveryPoint)
{
    for (const CONTRACTOP &op : AllOps())
    {
        RunContract(op);
        if (::testing::Test::HasFailure())
            return;
    }
}

INSTANTIATE_THREAD_COUNTS(ThreadedOps);

} // namespace
