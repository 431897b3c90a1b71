// gif_fuzzer: liblumoio's GIF reader (see reader_fuzzer.h).

#define READER_FORMAT "gif"
static const unsigned char READER_SIGNATURE[] = {'G', 'I', 'F', '8', '9', 'a'};
#define READER_SIGNATURE_BYTES 6
#define READER_SAME_SIZE_ONLY

#include "reader_fuzzer.h"
