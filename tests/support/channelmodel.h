// Test model of how a colour mask widens to an 8-bit channel, bit by bit.
#ifndef LUMOFX_TESTS_CHANNELMODEL_H
#define LUMOFX_TESTS_CHANNELMODEL_H

#include <cstdint>
#include <vector>

// ModelChannel: the 8-bit channel that mask m gives pixel v: the mask's bits of v from the top,
// at most 8 of them, repeated from the top until 8 bits are filled; 0 for an empty mask.
inline uint32_t
ModelChannel(uint32_t v, uint32_t m)
{
    std::vector<uint32_t> bits;
    for (int32_t b = 31; b >= 0; b--)
        if ((m >> b) & 1)
            bits.push_back((v >> b) & 1);
    if (bits.empty())
        return 0;
    if (bits.size() > 8)
        bits.resize(8);
    uint32_t nOut = 0;
    for (size_t i = 0; i < 8; i++)
        nOut = (nOut << 1) | bits[i % bits.size()];
    return nOut;
}

// ModelMaskedColor: 0xRRGGBB of pixel v under the red, green and blue masks.
inline uint32_t
ModelMaskedColor(uint32_t v, const uint32_t aMasks[3])
{
    return (ModelChannel(v, aMasks[0]) << 16) | (ModelChannel(v, aMasks[1]) << 8) |
           ModelChannel(v, aMasks[2]);
}

#endif // LUMOFX_TESTS_CHANNELMODEL_H
