/*
 * lumofx.h: the 19 image operations of LumoFx.
 *
 * Every image is a handle to a movable global block holding a packed DIB: a 40-byte
 * BITMAPINFOHEADER, its colour table and bottom-up rows padded to 4 bytes. nProg1 and nProg2 go
 * unchanged to PercentDlgOpen (see lumobase.h).
 *
 * Results: in-place operations return 1 or 0; replacing operations return a new handle (the
 * caller's block has been freed) or, on failure and cancel, the caller's own handle unchanged;
 * creating operations return a new handle or 0; queries return 1 or 0.
 */
#ifndef LUMOFX_H
#define LUMOFX_H

#include "lumoplatform.h"

#ifdef _WIN32
#ifdef LUMOFX_BUILD
#define LUMOFX_API
#else
#define LUMOFX_API __declspec(dllimport)
#endif
#define LUMOFX_CALL WINAPI
#else
#define LUMOFX_API __attribute__((visibility("default")))
#define LUMOFX_CALL
#endif

/* Image type codes of LumoImageInfo. */
#define LUMO_TYPE_MONO 0
#define LUMO_TYPE_COLOR16 1
#define LUMO_TYPE_GRAY16 2
#define LUMO_TYPE_COLOR256 3
#define LUMO_TYPE_GRAY256 4
#define LUMO_TYPE_FULLCOLOR 5
#define LUMO_TYPE_HIGHCOLOR 6
#define LUMO_TYPE_TRUECOLOR 7

/* Modes of LumoRotation. */
#define ROTATE_180 0
#define ROTATE_90_CCW 1
#define ROTATE_90_CW 2
#define FLIP_VERTICAL 3
#define FLIP_HORIZONTAL 4

/* Kinds of LumoFilter. */
#define FILTER_BLUR 0
#define FILTER_BLUR_HORIZONTAL 1
#define FILTER_BLUR_VERTICAL 2
#define FILTER_EDGE 3
#define FILTER_LAPLACIAN 4

/* Codes of LumoFxLastError: why the calling thread's last call failed or was refused. */
#define LUMO_ERR_NONE 0      /* the last call succeeded */
#define LUMO_ERR_HANDLE 1    /* a handle was 0, freed or not a memory block */
#define LUMO_ERR_IMAGE 2     /* the block does not hold a whole image of the model */
#define LUMO_ERR_DEPTH 3     /* the operation does not take the image's depth */
#define LUMO_ERR_ARGUMENT 4  /* an argument is outside its allowed range */
#define LUMO_ERR_MEMORY 5    /* a block could not be allocated */
#define LUMO_ERR_LOCK 6      /* a block could not be locked */
#define LUMO_ERR_DIALOG 7    /* the progress dialog could not open */
#define LUMO_ERR_CANCELLED 8 /* the user cancelled through the progress dialog */
#define LUMO_ERR_DEVICE 9    /* the graphics device failed */

#ifdef __cplusplus
extern "C"
{
#endif

    typedef struct LumoImageInfoRec
    {
        int32_t nWidth, nHeight, nType, nLineBytes, nImageSize;
    } LumoImageInfoRec;

    LUMOFX_API HGLOBAL LUMOFX_CALL LumoBit24To8(HGLOBAL hDib, int32_t nProg1, int32_t nProg2);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoBit8To4(HGLOBAL hDib, int32_t nProg1, int32_t nProg2);
    LUMOFX_API int32_t LUMOFX_CALL LumoBright(HGLOBAL hDib, int32_t nProg1, int32_t nProg2,
                                              double dLevel);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoColor24And8(HGLOBAL hColor, HGLOBAL hMap, int32_t nProg1,
                                                   int32_t nProg2);
    LUMOFX_API int32_t LUMOFX_CALL LumoColorReverse(HGLOBAL hDib, int32_t nProg1, int32_t nProg2);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoConvertColor(HGLOBAL hDib, int32_t nBitCount,
                                                    int32_t bFixedPalette, int32_t bDither,
                                                    int32_t nProg1, int32_t nProg2);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoCopy(HGLOBAL hDib, int32_t nProg1, int32_t nProg2);
    LUMOFX_API int32_t LUMOFX_CALL LumoEmboss(HGLOBAL hDib, int32_t nProg1, int32_t nProg2);
    LUMOFX_API int32_t LUMOFX_CALL LumoFilter(HGLOBAL hDib, int32_t nProg1, int32_t nProg2,
                                              int32_t nKind);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoGetFromClipBrd(HWND hWnd);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoImageAdd(HGLOBAL hFirst, HGLOBAL hSecond, int32_t x,
                                                int32_t y, int32_t nRed, int32_t nGreen,
                                                int32_t nBlue, int32_t nProg1, int32_t nProg2);
    LUMOFX_API int32_t LUMOFX_CALL LumoImageInfo2(HGLOBAL hDib, int32_t *pWidth, int32_t *pHeight,
                                                  int32_t *pType, int32_t *pLineBytes,
                                                  int32_t *pImageSize);
    LUMOFX_API int32_t LUMOFX_CALL LumoImageInfo(HGLOBAL hDib, LumoImageInfoRec *pInfo);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoImageSize(HGLOBAL hDib, int32_t nProg1, int32_t nProg2,
                                                 int32_t nWidth, int32_t nHeight);
    LUMOFX_API int32_t LUMOFX_CALL LumoMosaic(HGLOBAL hDib, int32_t nProg1, int32_t nProg2,
                                              int32_t nBlock);
    LUMOFX_API int32_t LUMOFX_CALL LumoRGB(HGLOBAL hDib, int32_t nProg1, int32_t nProg2,
                                           int32_t nRed, int32_t nGreen, int32_t nBlue);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoRotation(HGLOBAL hDib, int32_t nProg1, int32_t nProg2,
                                                int32_t nMode);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoSetGray(HGLOBAL hDib, int32_t nProg1, int32_t nProg2);
    LUMOFX_API int32_t LUMOFX_CALL LumoSetToClipBrd(HWND hWnd, HGLOBAL hDib);

    /* LumoFxLastError: the LUMO_ERR_ code of the calling thread's last call of any export (or
       of LumoFxSetLastError); LUMO_ERR_NONE before any. Unless pszMessage is NULL or nBytes below
       1, also writes a short English message there, truncated to nBytes - 1 characters and always
       NUL-terminated. Reading the error does not change it. */
    LUMOFX_API int32_t LUMOFX_CALL LumoFxLastError(char *pszMessage, int32_t nBytes);

    /* LumoFxSetLastError: records nCode and a copy of pszMessage (up to 255 characters) as the
       calling thread's last error, for libraries and hosts that wrap LumoFx; a NULL or empty
       message stands for the code's own message. */
    LUMOFX_API void LUMOFX_CALL LumoFxSetLastError(int32_t nCode, const char *pszMessage);

/* Flag of LumoNormalizeDib (and of reading files, lumoio.h). */
#define LUMO_NORMALIZE_TO24 1 /* 16- and 32-bit images become 24-bit, by the device conversion */

    /* LumoNormalizeDib: brings a packed DIB that the operations refuse into the model, in the
       caller's block: a 52-, 56-, 108- or 124-byte header becomes 40 bytes (the masks of a
       BI_BITFIELDS image follow it, a BI_ALPHABITFIELDS one becomes BI_BITFIELDS, the colour
       table and rows follow), top-down rows (negative height) are turned bottom-up and, with
       LUMO_NORMALIZE_TO24, a 16- or 32-bit image becomes 24-bit as LumoConvertColor makes it.
       Returns hDib (its size may change; a block already in the model is left as it is), or 0
       with the block unchanged when it is not a whole image of a header size, depth and
       compression that can be normalised, or memory is short (LumoFxLastError says why). */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoNormalizeDib(HGLOBAL hDib, int32_t fFlags);

#ifdef __cplusplus
}
#endif

#endif /* LUMOFX_H */
