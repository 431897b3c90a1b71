// The call frame of LumoRotation and LumoImageSize: every failure path, leak and ownership rule,
// at every depth and mode.

#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

// PaddedImage: the contract image with random padding bytes, which no result may carry over.
std::vector<HGLOBAL>
PaddedImage(int32_t nBitCount)
{
    return OneImage(nBitCount, false, 7, 4, true);
}

TEST(Contract, Rotation)
{
    for (int32_t nBits : {1, 4, 8, 24})
        for (int32_t nMode :
             {ROTATE_180, ROTATE_90_CCW, ROTATE_90_CW, FLIP_VERTICAL, FLIP_HORIZONTAL})
        {
            CONTRACTOP op;
            op.sName =
                "LumoRotation " + std::to_string(nBits) + " bits, mode " + std::to_string(nMode);
            // Success returns a new handle and frees the input block; failure returns the caller's
            // own handle with its block unchanged.
            op.kind = RESULTKIND::Replacing;
            // A factory, not a ready block, because a successful call consumes its input.
            op.makeInputs = [nBits]() { return PaddedImage(nBits); };
            op.call = [nMode](const std::vector<HGLOBAL> &in)
            { return (intptr_t)LumoRotation(in[0], 3, 4, nMode); };
            // Depth is refused after the progress dialog opens, whereas a mode outside 0 to 4
            // opens none.
            op.refusals.push_back({"16-bit image", []() { return PaddedImage(16); }});
            op.refusals.push_back({"32-bit image", []() { return PaddedImage(32); }});
            RunContract(op);
        }
}

TEST(Contract, ImageSize)
{
    // At 8 and 24 bits, width 3 leaves padding in each result row (3 of 4 bytes, 9 of 12), while
    // width 12 fills its rows exactly (12 and 36 bytes).
    const struct
    {
        int32_t W, V;
    } sizes[] = {{3, 5}, {12, 9}};
    for (int32_t nBits : {1, 4, 8, 24})
        for (const auto &size : sizes)
        {
            CONTRACTOP op;
            op.sName = "LumoImageSize " + std::to_string(nBits) + " bits to " +
                       std::to_string(size.W) + " x " + std::to_string(size.V);
            op.kind = RESULTKIND::Replacing;
            op.makeInputs = [nBits]() { return PaddedImage(nBits); };
            // Copied to locals so the lambda holds the numbers, not a reference to the table
            // entry.
            int32_t W = size.W, V = size.V;
            op.call = [W, V](const std::vector<HGLOBAL> &in)
            { return (intptr_t)LumoImageSize(in[0], 3, 4, W, V); };
            // The target size stays valid here, so the depth alone causes the refusal.
            op.refusals.push_back({"16-bit image", []() { return PaddedImage(16); }});
            op.refusals.push_back({"32-bit image", []() { return PaddedImage(32); }});
            RunContract(op);
        }
}

} // namespace
