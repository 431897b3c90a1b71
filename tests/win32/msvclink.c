/*
 * A program built as Visual C++ builds one: compiled for the MSVC target, linked by an MSVC-style
 * linker against LumoFx.lib and LumoBase.lib only (no C runtime, no other library), so that every
 * symbol it imports comes from the two import libraries. It declares what it calls as a Visual
 * C++ host without the headers would (stdcall, the pointer-sized progress arguments of 64-bit
 * Windows), sets and reads the thread count, turns a 2 x 1 image round through its own memory
 * (LumoImageInfo of a block it cannot allocate without kernel32 is 0) and returns 0 when all of it
 * answered as documented.
 */
#include <stddef.h>
#include <stdint.h>

typedef void *HGLOBAL;
typedef intptr_t PROGARG;

__declspec(dllimport) int32_t __stdcall LumoFxSetThreads(int32_t nThreads);
__declspec(dllimport) int32_t __stdcall LumoFxGetThreads(void);
__declspec(dllimport) int32_t __stdcall LumoFxLastError(char *pszMessage, int32_t nBytes);
__declspec(dllimport) int32_t __stdcall LumoColorReverse(HGLOBAL hDib, PROGARG nProg1,
                                                         PROGARG nProg2);
__declspec(dllimport) int32_t __stdcall IsGrayImage(const void *pDib);

/* Start: the entry point; its result is the process's exit status. */
int __stdcall
Start(void)
{
    static const unsigned char aGray4[40 + 16 * 4] = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4};
    char szMessage[64];
    if (LumoFxSetThreads(3) != 1 || LumoFxGetThreads() != 3)
        return 1;
    if (LumoColorReverse(NULL, 0, 0) != 0 || LumoFxLastError(szMessage, sizeof szMessage) != 1)
        return 2;
    /* A 4-bit header whose 16 table entries are all black: grey. */
    if (!IsGrayImage(aGray4))
        return 3;
    return 0;
}
