// The call frame of the effects: every failure path, leak and ownership rule, for each depth each
// export takes.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

// EffectImage: the contract image of the effects, 19 x 6 unless said otherwise.
std::vector<HGLOBAL>
EffectImage(int32_t nBitCount, bool bGray = false, int32_t nWidth = 19, int32_t nHeight = 6)
{
    // Hands back a vector of one handle, the form makeInputs and the refusals need, so a test can
    // return it directly or append a second image.
    return OneImage(nBitCount, bGray, nWidth, nHeight);
}

TEST(Contract, Mosaic)
{
    // One operation for each depth the mosaic takes; 16 and 32 bits are among the refusals of
    // each.
    for (int32_t nBits : {1, 4, 8, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoMosaic " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::InPlace;
        op.makeInputs = [nBits]() { return EffectImage(nBits); };
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoMosaic(in[0], 3, 4, 2); };
        op.refusals.push_back({"16-bit image", []() { return EffectImage(16); }});
        op.refusals.push_back({"32-bit image", []() { return EffectImage(32); }});
        // The call's last argument is 2, so an image of 2 rows is just refused, while the ordinary
        // 6-row image leaves room for several blocks.
        op.refusals.push_back(
            {"block as high as the image", [nBits]() { return EffectImage(nBits, false, 9, 2); }});
        RunContract(op);
    }
}

TEST(Contract, Emboss)
{
    CONTRACTOP op;
    op.sName = "LumoEmboss";
    op.kind = RESULTKIND::InPlace;
    op.makeInputs = []() { return EffectImage(8, true); };
    op.call = [](const std::vector<HGLOBAL> &in) { return (intptr_t)LumoEmboss(in[0], 3, 4); };
    op.refusals.push_back({"24-bit image", []() { return EffectImage(24); }});
    op.refusals.push_back({"8-bit colour image", []() { return EffectImage(8, false); }});
    // This size and the next are the largest that still fail in one direction. ModelEmboss copies
    // row 3 into row 1, which takes 4 rows, and computes columns 1 to width - 2, of which a
    // 2-column image has none.
    op.refusals.push_back({"3 rows", []() { return EffectImage(8, true, 9, 3); }});
    op.refusals.push_back({"2 columns", []() { return EffectImage(8, true, 2, 9); }});
    op.refusals.push_back({"uniform image", []()
                           {
                               DIBSPEC spec;
                               spec.nBitCount = 8;
                               spec.bGrayTable = true;
                               spec.nWidth = 7;
                               spec.nHeight = 5;
                               // With every pixel at 40 the weights 2, 1, 1, -1, -1, -2 add up to
                               // 0 everywhere. The range of values is then 0 and there is nothing
                               // to scale by.
                               spec.pixel = [](int32_t, int32_t) { return 40u; };
                               return std::vector<HGLOBAL>{MakeDib(spec)};
                           }});
    RunContract(op);
}

TEST(Contract, Filter)
{
    // The kinds are walked as consecutive numbers from FILTER_BLUR to FILTER_LAPLACIAN, so a kind
    // outside that range is not covered until the loop's bounds change.
    for (int32_t nBits : {8, 24})
        for (int32_t nKind = FILTER_BLUR; nKind <= FILTER_LAPLACIAN; nKind++)
        {
            CONTRACTOP op;
            op.sName =
                "LumoFilter " + std::to_string(nBits) + " bits kind " + std::to_string(nKind);
            op.kind = RESULTKIND::InPlace;
            op.makeInputs = [nBits]() { return EffectImage(nBits, true); };
            op.call = [nKind](const std::vector<HGLOBAL> &in)
            { return (intptr_t)LumoFilter(in[0], 3, 4, nKind); };
            for (int32_t nRefused : {1, 4, 16, 32})
                op.refusals.push_back({std::to_string(nRefused) + "-bit image",
                                       [nRefused]() { return EffectImage(nRefused, true); }});
            // Same depth as an accepted image, but without the grey table, so it is the colour
            // table that decides. It is tried in the 24-bit runs too.
            op.refusals.push_back({"8-bit colour image", []() { return EffectImage(8, false); }});
            RunContract(op);
        }
}

TEST(Contract, ImageAdd)
{
    struct PAIR
    {
        // Each pair of depths appears in both orders, because the first and second image play
        // different parts in the call.
        int32_t nFirst, nSecond;
    } aPairs[] = {{24, 8}, {1, 4}, {8, 24}, {4, 1}};
    for (const PAIR &p : aPairs)
    {
        CONTRACTOP op;
        op.sName = "LumoImageAdd " + std::to_string(p.nFirst) + " + " + std::to_string(p.nSecond);
        op.kind = RESULTKIND::Replacing;
        // Both input handles count as consumed by a successful call, not only the first.
        op.nConsumed = 2;
        op.makeInputs = [p]()
        {
            // The order in the vector is the order of the call's arguments: the 7 x 5 image first,
            // then the smaller 4 x 3 one of the other depth.
            std::vector<HGLOBAL> in = EffectImage(p.nFirst, false, 7, 5);
            in.push_back(EffectImage(p.nSecond, false, 4, 3)[0]);
            return in;
        };
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoImageAdd(in[0], in[1], 5, 4, 10, 20, 30, 3, 4); };
        RunContract(op);
    }
}

} // namespace
