// webp_fuzzer: liblumoio's WebP reader (see reader_fuzzer.h). The RIFF size and the "WEBP" form
// type are mended before the read, so that mutated files reach the decoder.

#include <stdint.h>

#include <vector>

#define READER_FORMAT "webp"
static const unsigned char READER_SIGNATURE[] = {'R', 'I', 'F', 'F'};
#define READER_SIGNATURE_BYTES 4

// MendRiffHeader: the RIFF size field and the form type of a WebP file.
static void
MendRiffHeader(std::vector<uint8_t> &file)
{
    if (file.size() < 12)
        file.resize(12);
    uint32_t nSize = (uint32_t)(file.size() - 8);
    for (int i = 0; i < 4; i++)
        file[4 + i] = (uint8_t)(nSize >> (8 * i));
    file[8] = 'W';
    file[9] = 'E';
    file[10] = 'B';
    file[11] = 'P';
}
#define READER_FIXUP MendRiffHeader

#include "reader_fuzzer.h"
