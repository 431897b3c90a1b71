// The call frame of the conversion exports: every failure point, cancel at every report of every
// path, refused depth pairs, leaks, locks and ownership.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

// Requests the dispatcher refuses for a source of nSrc bits, whatever the flags.
void
AddRefusals(CONTRACTOP &op, int32_t nSrc)
{
    AddDeepRefusals(op);
    op.refusals.push_back({"same depth as the target", [nSrc]() { return OneImage(nSrc); }});
}

struct PAIR
{
    int32_t nSrc, nDst;
};

TEST(Contract, ConvertColorEveryPairAndFlag)
{
    const PAIR pairs[] = {{1, 4},  {1, 8},  {1, 24}, {4, 8}, {4, 24}, {8, 24},
                          {24, 8}, {24, 4}, {24, 1}, {8, 4}, {8, 1},  {4, 1}};
    for (const PAIR &pair : pairs)
        for (int32_t bFixed = 0; bFixed < 2; bFixed++)
            for (int32_t bDither = 0; bDither < 2; bDither++)
            {
                // Expansion ignores both flags: one row per pair is enough there.
                if (pair.nDst > pair.nSrc && (bFixed == 0 || bDither == 0))
                    continue;
                CONTRACTOP op;
                op.sName = "LumoConvertColor " + std::to_string(pair.nSrc) + " to " +
                           std::to_string(pair.nDst) + " fixed " + std::to_string(bFixed) +
                           " dither " + std::to_string(bDither);
                op.kind = RESULTKIND::Replacing;
                int32_t nSrc = pair.nSrc, nDst = pair.nDst;
                op.makeInputs = [nSrc]() { return OneImage(nSrc); };
                op.call = [nDst, bFixed, bDither](const std::vector<HGLOBAL> &in)
                { return (intptr_t)LumoConvertColor(in[0], nDst, bFixed, bDither, 3, 4); };
                // With target 24, 16- and 32-bit images take the device route instead.
                if (nDst != 24)
                    AddDeepRefusals(op);
                op.refusals.push_back(
                    {"same depth as the target", [nDst]() { return OneImage(nDst); }});
                RunContract(op);
                if (::testing::Test::HasFailure())
                    return;
            }
}

TEST(Contract, Bit24To8)
{
    for (int32_t nSrc : {24, 4, 1})
    {
        CONTRACTOP op;
        op.sName = "LumoBit24To8 from " + std::to_string(nSrc) + " bits";
        op.kind = RESULTKIND::Replacing;
        op.makeInputs = [nSrc]() { return OneImage(nSrc); };
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoBit24To8(in[0], 3, 4); };
        AddRefusals(op, 8);
        RunContract(op);
    }
}

TEST(Contract, Bit8To4)
{
    for (int32_t nSrc : {8, 24, 1})
    {
        CONTRACTOP op;
        op.sName = "LumoBit8To4 from " + std::to_string(nSrc) + " bits";
        op.kind = RESULTKIND::Replacing;
        op.makeInputs = [nSrc]() { return OneImage(nSrc); };
        op.call = [](const std::vector<HGLOBAL> &in) { return (intptr_t)LumoBit8To4(in[0], 3, 4); };
        AddRefusals(op, 4);
        RunContract(op);
    }
}

} // namespace
