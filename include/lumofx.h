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

    /* Threads: the operations split their work over nThreads threads (the calling thread and
     * nThreads - 1 workers), with the same results and progress reports as on one. 0 chooses the
     * processors the process may run on; 1 runs everything on the calling thread. Returns 1, or 0
     * (count unchanged) for a count below 0 or above 1024. LUMOFX_THREADS=N in the environment sets
     * the starting count the same way. */
    LUMOFX_API int32_t LUMOFX_CALL LumoFxSetThreads(int32_t nThreads);
    /* The thread count in force, 1 to 1024. */
    LUMOFX_API int32_t LUMOFX_CALL LumoFxGetThreads(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMOFX_H */
