// jpeg_fuzzer: liblumoio's JPEG reader (see reader_fuzzer.h).

#define READER_FORMAT "jpeg"
static const unsigned char READER_SIGNATURE[] = {0xFF, 0xD8, 0xFF};
#define READER_SIGNATURE_BYTES 3
#define READER_SAME_SIZE_ONLY

#include "reader_fuzzer.h"
