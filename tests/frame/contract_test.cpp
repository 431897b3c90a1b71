// The call frame of the foundation's exports: every failure path, leak and ownership rule.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

TEST(Contract, ColorReverse)
{
    // The same in-place rules are run per depth. The name carries the depth, so a failure says
    // which one broke.
    for (int32_t nBits : {1, 4, 8, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoColorReverse " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::InPlace;
        op.makeInputs = [nBits]() { return OneImage(nBits); };
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoColorReverse(in[0], 3, 4); };
        // RunContract reads op as it stands, so refusals must be added before it is called.
        AddDeepRefusals(op);
        RunContract(op);
    }
}

TEST(Contract, Copy)
{
    for (int32_t nBits : {1, 4, 8, 16, 24, 32})
    {
        CONTRACTOP op;
        op.sName = "LumoCopy " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::Creating;
        op.makeInputs = [nBits]() { return OneImage(nBits); };
        // The handle is returned as an integer because the contract runner takes one result type
        // for handles and status codes alike.
        op.call = [](const std::vector<HGLOBAL> &in) { return (intptr_t)LumoCopy(in[0], 0, 0); };
        RunContract(op);
    }
}

TEST(Contract, ImageInfo)
{
    CONTRACTOP op;
    op.sName = "LumoImageInfo";
    op.kind = RESULTKIND::Query;
    op.bOpensDialog = false;
    op.bGenericRefusals = false;
    op.makeInputs = []() { return OneImage(8); };
    op.call = [](const std::vector<HGLOBAL> &in)
    {
        LumoImageInfoRec info = {};
        return (intptr_t)LumoImageInfo(in[0], &info);
    };
    op.refusals.push_back(
        {"block shorter than a header",
         []() { return std::vector<HGLOBAL>{GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 39)}; }});
    RunContract(op);

    // op is reused: the inputs, the flags and the short-block refusal stay, and only the name and
    // the call change.
    op.sName = "LumoImageInfo2";
    op.call = [](const std::vector<HGLOBAL> &in)
    {
        int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
        return (intptr_t)LumoImageInfo2(in[0], &a, &b, &c, &d, &e);
    };
    RunContract(op);
}

} // namespace
