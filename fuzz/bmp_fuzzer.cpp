// bmp_fuzzer: liblumoio's BMP reader (see reader_fuzzer.h).

#define READER_FORMAT "bmp"
static const unsigned char READER_SIGNATURE[] = {'B', 'M'};
#define READER_SIGNATURE_BYTES 2

#include "reader_fuzzer.h"
