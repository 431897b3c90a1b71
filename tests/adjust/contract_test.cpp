// The call frame of the tone and colour exports: every failure path, leak and ownership rule.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

// Describes calls as CONTRACTOP records and leaves the checking to RunContract. A record holds a
// factory for the input blocks, the call itself, the kind of result, and further factories for
// inputs the call must refuse. Inputs come from functions instead of ready handles because a call
// may change or consume its blocks. Results are cast to intptr_t so that success flags and
// returned handles fit one signature. The arguments 3 and 4 are the progress arguments, different
// so that an exchange can be noticed.
TEST(Contract, Bright)
{
    for (int32_t nBits : {1, 4, 8, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoBright " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::InPlace;
        op.makeInputs = [nBits]() { return OneImage(nBits); };
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoBright(in[0], 3, 4, 0.5); };
        AddDeepRefusals(op);
        RunContract(op);
    }
}

TEST(Contract, RGB)
{
    for (int32_t nBits : {1, 4, 8, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoRGB " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::InPlace;
        op.makeInputs = [nBits]() { return OneImage(nBits); };
        // The three channel amounts differ in size and sign, so both raising and lowering are
        // exercised in one call.
        op.call = [](const std::vector<HGLOBAL> &in)
        { return (intptr_t)LumoRGB(in[0], 3, 4, 40, -70, 5); };
        AddDeepRefusals(op);
        RunContract(op);
    }
}

// Inputs that LumoSetGray hands back unchanged: tables that are grey already, and 1-bit images
// whatever their colours. The deep refusals are added here too, so callers must not add them
// again.
void
AddGrayRefusals(CONTRACTOP &op)
{
    op.refusals.push_back({"grey 8-bit image", []() { return OneImage(8, true); }});
    op.refusals.push_back({"grey 4-bit image", []() { return OneImage(4, true); }});
    op.refusals.push_back({"1-bit image", []() { return OneImage(1); }});
    AddDeepRefusals(op);
}

TEST(Contract, SetGrayReplacing)
{
    // Only these two depths produce a new block and give up the source; the 4-bit case keeps its
    // handle and has its own test.
    for (int32_t nBits : {8, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoSetGray " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::Replacing;
        op.makeInputs = [nBits]() { return OneImage(nBits); };
        op.call = [](const std::vector<HGLOBAL> &in) { return (intptr_t)LumoSetGray(in[0], 3, 4); };
        AddGrayRefusals(op);
        RunContract(op);
    }
}

// A 4-bit colour image is greyed in place and its handle comes back whatever happened; the row
// reports success when the table changed, so that the contract can tell the cases apart.
TEST(Contract, SetGrayInPlace4Bit)
{
    CONTRACTOP op;
    op.sName = "LumoSetGray 4 bits";
    op.kind = RESULTKIND::InPlace;
    op.makeInputs = []() { return OneImage(4); };
    op.call = [](const std::vector<HGLOBAL> &in)
    {
        // Copied before the call, since the returned handle is the same on success and on failure
        // and only the bytes tell them apart.
        std::vector<uint8_t> before = BlockBytes(in[0]);
        HGLOBAL h = LumoSetGray(in[0], 3, 4);
        // A different handle means that in[0] may have been freed, so its bytes are not read; -1
        // is distinct from both regular results, 0 and 1.
        if (h != in[0])
            return (intptr_t)-1;
        return (intptr_t)(BlockBytes(in[0]) != before ? 1 : 0);
    };
    AddGrayRefusals(op);
    RunContract(op);
}

// Returns the colour image first and the map second, the order in which the call takes them. The
// sizes differ on purpose of the accepted case too: 7 by 4 against 5 by 3, so equal dimensions are
// not a precondition. Both blocks belong to the caller.
std::vector<HGLOBAL>
ColorAndMap(int32_t nColorBits, int32_t nMapBits, bool bGrayMap)
{
    DIBSPEC color;
    color.nBitCount = nColorBits;
    color.nWidth = 7;
    color.nHeight = 4;
    DIBSPEC map;
    map.nBitCount = nMapBits;
    map.nWidth = 5;
    map.nHeight = 3;
    map.nSeed = 9;
    map.bGrayTable = bGrayMap;
    return {MakeDib(color), MakeDib(map)};
}

TEST(Contract, Color24And8)
{
    CONTRACTOP op;
    op.sName = "LumoColor24And8";
    op.kind = RESULTKIND::Replacing;
    // Success takes over both input blocks, the map as well as the colour image.
    op.nConsumed = 2;
    op.makeInputs = []() { return ColorAndMap(24, 8, true); };
    op.call = [](const std::vector<HGLOBAL> &in)
    { return (intptr_t)LumoColor24And8(in[0], in[1], 3, 4); };
    op.refusals.push_back({"24-bit map", []() { return ColorAndMap(24, 24, false); }});
    op.refusals.push_back({"colour 8-bit map", []() { return ColorAndMap(24, 8, false); }});
    op.refusals.push_back({"8-bit colour image", []() { return ColorAndMap(8, 8, true); }});
    op.refusals.push_back({"the same block as image and map", []()
                           {
                               // The separate map is freed before its place is taken by the image,
                               // otherwise it would leak. The vector then names one live block
                               // twice, and a call that consumed both inputs would free it twice.
                               std::vector<HGLOBAL> in = ColorAndMap(24, 8, true);
                               GlobalFree(in[1]);
                               in[1] = in[0];
                               return in;
                           }});
    RunContract(op);
}

} // namespace
