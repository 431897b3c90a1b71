// png_fuzzer: liblumoio's PNG reader (see reader_fuzzer.h). Each chunk's CRC is mended before
// the read, so that mutated chunks reach the reader instead of its checksum test.

#include <stdint.h>
#include <zlib.h>

#include <vector>

#define READER_FORMAT "png"
static const unsigned char READER_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
#define READER_SIGNATURE_BYTES 8

// MendChunkCrcs: rewrites the CRC of every whole chunk after the signature.
static void
MendChunkCrcs(std::vector<uint8_t> &file)
{
    size_t nAt = READER_SIGNATURE_BYTES;
    while (nAt + 12 <= file.size())
    {
        uint32_t nLength = (uint32_t)file[nAt] << 24 | (uint32_t)file[nAt + 1] << 16 |
                           (uint32_t)file[nAt + 2] << 8 | file[nAt + 3];
        if (nLength > file.size() - nAt - 12)
            break;
        uLong nCrc = crc32(0L, file.data() + nAt + 4, (uInt)(4 + nLength));
        size_t nCrcAt = nAt + 8 + nLength;
        file[nCrcAt] = (uint8_t)(nCrc >> 24);
        file[nCrcAt + 1] = (uint8_t)(nCrc >> 16);
        file[nCrcAt + 2] = (uint8_t)(nCrc >> 8);
        file[nCrcAt + 3] = (uint8_t)nCrc;
        nAt = nCrcAt + 4;
    }
}
#define READER_FIXUP MendChunkCrcs

#include "reader_fuzzer.h"
