// tiff_fuzzer: liblumoio's TIFF reader (see reader_fuzzer.h).

#define READER_FORMAT "tiff"
static const unsigned char READER_SIGNATURE[] = {'I', 'I', 42, 0};
#define READER_SIGNATURE_BYTES 4
#define READER_SAME_SIZE_ONLY

#include "reader_fuzzer.h"
