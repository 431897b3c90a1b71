/*
 * lumofx.h: the image operations of LumoFx: the 19 first exports and the later ones.
 *
 * Every image is a handle to a movable global block holding a packed DIB: a 40-byte
 * BITMAPINFOHEADER, its colour table and bottom-up rows padded to 4 bytes. nProg1 and nProg2
 * (LUMOPROGARG: pointer-sized on 64-bit Windows, 32-bit elsewhere) go unchanged to PercentDlgOpen
 * (see lumobase.h).
 *
 * Results: in-place operations return 1 or 0; replacing operations return a new handle (the
 * caller's block has been freed) or, on failure and cancel, the caller's own handle unchanged;
 * creating operations return a new handle or 0; queries return 1 or 0. A refused, failed or
 * cancelled call leaves the caller's image exactly as it was and frees every block it made;
 * LumoFxLastError tells why. A handle of 0 gives 0. docs/api.md is the full reference.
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

/* Filters of LumoResample (LumoRotateAngle takes TRIANGLE and CATMULLROM). */
#define LUMO_RESAMPLE_BOX 1
#define LUMO_RESAMPLE_TRIANGLE 2
#define LUMO_RESAMPLE_CATMULLROM 3
#define LUMO_RESAMPLE_MITCHELL 4
#define LUMO_RESAMPLE_LANCZOS3 5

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

    /* LumoBit24To8: to 8 bits with the 216-colour cube, dithered (LumoConvertColor(h, 8, 1, 1,
       ...)). Takes 1, 4 and 24 bits. Replacing: the new image (hDib freed), or hDib unchanged on
       refusal, failure and cancel. Example: h = LumoBit24To8(h, 0, 0); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoBit24To8(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                LUMOPROGARG nProg2);
    /* LumoBit8To4: to 4 bits with the 16 standard colours, dithered (LumoConvertColor(h, 4, 1, 1,
       ...)). Takes 1, 8 and 24 bits. Replacing, as LumoBit24To8.
       Example: h = LumoBit8To4(h, 0, 0); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoBit8To4(HGLOBAL hDib, LUMOPROGARG nProg1,
                                               LUMOPROGARG nProg2);
    /* LumoBright: tone curve in place; each value x = v / 255 becomes x + (sqrt(x) - x) * dLevel
       (1 lifts dark and middle tones, -1 presses them down, 0 keeps them). dLevel finite (NaN and
       infinities refused). Takes 24 bits (pixels) and 1, 4, 8 bits (colour table). 1 done; 0 on
       refusal, failure and cancel, the image as before. Example: LumoBright(h, 0, 0, 0.5); */
    LUMOFX_API int32_t LUMOFX_CALL LumoBright(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                                              double dLevel);
    /* LumoColor24And8: hColor (24 bits) lightened or darkened by the grey 8-bit map hMap, aligned
       at the top-left corner, in five steps of the map's grey level. Returns the new image with
       BOTH inputs freed; on refusal (other depths, the same block twice), failure and cancel
       hColor, both inputs unchanged and still the caller's.
       Example: r = LumoColor24And8(h, hMap, 0, 0); if (r != h) { h = r; hMap = 0; } */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoColor24And8(HGLOBAL hColor, HGLOBAL hMap, LUMOPROGARG nProg1,
                                                   LUMOPROGARG nProg2);
    /* LumoColorReverse: the negative in place, every colour value v to 255 - v. Takes 1, 4, 8 and
       24 bits. 1 done; 0 on refusal, failure and cancel, the image as before.
       Example: LumoColorReverse(h, 0, 0); */
    LUMOFX_API int32_t LUMOFX_CALL LumoColorReverse(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                    LUMOPROGARG nProg2);
    /* LumoConvertColor: to nBitCount (1, 4, 8 or 24, not the image's own) bits. Shallower targets
       use the fixed palette (bFixedPalette nonzero: cube, 16 colours, black and white) or one built
       from the image; bDither nonzero diffuses the error. 1, 4, 8, 24 bits to any other of these;
       16 and 32 bits to 24 only, through the graphics device, without progress dialog.
       Replacing: the new image (hDib freed), or hDib unchanged on refusal, failure and cancel
       (on the 16/32-bit road too). Example: h = LumoConvertColor(h, 8, 0, 1, 0, 0); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoConvertColor(HGLOBAL hDib, int32_t nBitCount,
                                                    int32_t bFixedPalette, int32_t bDither,
                                                    LUMOPROGARG nProg1, LUMOPROGARG nProg2);
    /* LumoCopy: a new block holding the image byte for byte, under the progress dialog; any depth
       the block check takes. Creating: the copy, hDib unchanged; 0 on refusal, failure and cancel.
       Example: hKeep = LumoCopy(h, 0, 0); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoCopy(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2);
    /* LumoEmboss: relief picture in place of a grey 8-bit image of at least 3 x 4 pixels (other
       images refused). 1 done; 0 on refusal, a uniform image, failure and cancel, the image as
       before. Example: h = LumoSetGray(h, 0, 0); LumoEmboss(h, 0, 0); */
    LUMOFX_API int32_t LUMOFX_CALL LumoEmboss(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2);
    /* LumoFilter: FILTER_BLUR ... FILTER_LAPLACIAN (nKind 0 ... 4) in place, on 24-bit and grey
       8-bit images. 1 done; 0 on refusal, failure and cancel, the image as before.
       Example: LumoFilter(h, 0, 0, FILTER_BLUR); */
    LUMOFX_API int32_t LUMOFX_CALL LumoFilter(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                                              int32_t nKind);
    /* LumoGetFromClipBrd: a new block holding a copy of the clipboard's CF_DIB image (the
       clipboard keeps its own), opened for hWnd; 0 when the clipboard cannot be opened, holds no
       image the library takes, or memory is short. Example: hPasted = LumoGetFromClipBrd(hwnd); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoGetFromClipBrd(HWND hWnd);
    /* LumoImageAdd: a 24-bit canvas just large enough for both: hFirst at the top-left corner,
       hSecond x pixels right and y down (x, y >= 0), the colour nRed, nGreen, nBlue (low bytes)
       elsewhere; 1-, 4-, 8- and 24-bit inputs are painted. Returns the canvas with BOTH inputs
       freed; on refusal, failure and cancel hFirst, both inputs unchanged and still the caller's.
       Example: r = LumoImageAdd(h, hLogo, 10, 10, 255, 255, 255, 0, 0); if (r != h) h = r; */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoImageAdd(HGLOBAL hFirst, HGLOBAL hSecond, int32_t x,
                                                int32_t y, int32_t nRed, int32_t nGreen,
                                                int32_t nBlue, LUMOPROGARG nProg1,
                                                LUMOPROGARG nProg2);
    /* LumoImageInfo2, LumoImageInfo: width, height, type (LUMO_TYPE_...), bytes per row and bytes
       of pixels as the header states them (the rows need not be in the block). 1 with all five
       written; 0 (nothing written) for a handle of 0 or not lockable, a block shorter than its
       header (at 4 and 8 bits, than its colour table), a width or height below 1, a depth other
       than 1, 4, 8, 16, 24, 32, or a stride or size past 32 bits.
       Example: LumoImageInfoRec info; if (LumoImageInfo(h, &info)) ... */
    LUMOFX_API int32_t LUMOFX_CALL LumoImageInfo2(HGLOBAL hDib, int32_t *pWidth, int32_t *pHeight,
                                                  int32_t *pType, int32_t *pLineBytes,
                                                  int32_t *pImageSize);
    LUMOFX_API int32_t LUMOFX_CALL LumoImageInfo(HGLOBAL hDib, LumoImageInfoRec *pInfo);
    /* LumoImageSize: scaled to nWidth x nHeight (both >= 1) by nearest neighbour, the colour table
       kept. Takes 1, 4, 8 and 24 bits. Replacing: the new image (hDib freed), or hDib unchanged on
       refusal, failure and cancel. Example: h = LumoImageSize(h, 0, 0, 640, 480); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoImageSize(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                 LUMOPROGARG nProg2, int32_t nWidth,
                                                 int32_t nHeight);
    /* LumoMosaic: square blocks of nBlock pixels (1 <= nBlock < width and height) in place, each
       painted with its bottom-left pixel. Takes 1, 4, 8 and 24 bits. 1 done; 0 on refusal, failure
       and cancel, the image as before. Example: LumoMosaic(h, 0, 0, 8); */
    LUMOFX_API int32_t LUMOFX_CALL LumoMosaic(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                                              int32_t nBlock);
    /* LumoRGB: adds nRed, nGreen, nBlue to the channels in place, clamped to 0 ... 255 (pixels at
       24 bits, the colour table at 1, 4, 8). 1 done; 0 on refusal, failure and cancel, the image
       as before. Example: LumoRGB(h, 0, 0, 20, 0, -20); */
    LUMOFX_API int32_t LUMOFX_CALL LumoRGB(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                                           int32_t nRed, int32_t nGreen, int32_t nBlue);
    /* LumoRotation: ROTATE_180, ROTATE_90_CCW, ROTATE_90_CW, FLIP_VERTICAL, FLIP_HORIZONTAL (nMode
       0 ... 4). Takes 1, 4, 8 and 24 bits. Replacing: the new image (hDib freed), or hDib
       unchanged on refusal, failure and cancel.
       Example: h = LumoRotation(h, 0, 0, ROTATE_90_CW); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoRotation(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                LUMOPROGARG nProg2, int32_t nMode);
    /* LumoSetGray: greyscale. 24-bit and colour 8-bit images give a new grey 8-bit image (hDib
       freed); a colour 4-bit image has its table greyed in place and hDib comes back; grey, 1-,
       16- and 32-bit images come back as hDib. On failure and cancel hDib, unchanged.
       Example: h = LumoSetGray(h, 0, 0); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoSetGray(HGLOBAL hDib, LUMOPROGARG nProg1,
                                               LUMOPROGARG nProg2);
    /* LumoSetToClipBrd: puts a copy of hDib on the clipboard (opened for hWnd; on Windows hWnd 0
       leaves the clipboard without an owner and the call returns 0). 1 once the clipboard has the
       copy; 0 on refusal or failure. hDib stays the caller's and unchanged.
       Example: LumoSetToClipBrd(hwnd, h); */
    LUMOFX_API int32_t LUMOFX_CALL LumoSetToClipBrd(HWND hWnd, HGLOBAL hDib);

    /* Threads: the operations split their work over nThreads threads (the calling thread and
     * nThreads - 1 workers), with the same results and progress reports as on one. 0 chooses the
     * processors the process may run on; 1 runs everything on the calling thread. Returns 1, or 0
     * (count unchanged) for a count below 0 or above 1024. LUMOFX_THREADS=N in the environment sets
     * the starting count the same way. */
    LUMOFX_API int32_t LUMOFX_CALL LumoFxSetThreads(int32_t nThreads);
    /* The thread count in force, 1 to 1024. */
    LUMOFX_API int32_t LUMOFX_CALL LumoFxGetThreads(void);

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

    /* LumoResample: the image resampled to nWidth x nHeight by the separable filter nFilter
       (LUMO_RESAMPLE_BOX ... LUMO_RESAMPLE_LANCZOS3), the filter widened by the reduction factor
       when shrinking, pixel centres aligned and edge pixels replicated; the rows first, their
       results rounded to 8 bits, then the columns. A direction whose size does not change is
       copied. 24-bit and grey 8-bit images keep their kind (a grey result carries the 256-entry
       grey ramp); 1-, 4- and colour 8-bit images give 24-bit results. Replacing: the new image
       (hDib freed), or hDib unchanged on refusal, failure and cancel.
       Example: h = LumoResample(h, 0, 0, 640, 480, LUMO_RESAMPLE_LANCZOS3); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoResample(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                LUMOPROGARG nProg2, int32_t nWidth, int32_t nHeight,
                                                int32_t nFilter);
    /* LumoCrop: the nWidth x nHeight rectangle at (x, y), counted from the top-left corner of the
       picture as seen, as a new image of the same depth, header, masks and colour table. Takes
       every depth; a rectangle not wholly inside the image is refused. No progress dialog.
       Replacing: the new image (hDib freed), or hDib unchanged on refusal and failure.
       Example: h = LumoCrop(h, 10, 20, 64, 48); */
    /* LumoGaussianBlur: blurs in place by a Gaussian of sigma nSigmaHundredths / 100 pixels (1 ...
       50000), the kernel cut at 3 sigma, edges replicated; the rows first, rounded to 8 bits,
       then the columns. Takes 24-bit images and 8-bit ones whose table is the 256 grey levels in
       order. 1 when done; 0 on refusal, failure and cancel, the image unchanged.
       Example: LumoGaussianBlur(h, 0, 0, 200); */
    LUMOFX_API int32_t LUMOFX_CALL LumoGaussianBlur(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                    LUMOPROGARG nProg2, int32_t nSigmaHundredths);
    /* LumoSharpen: the unsharp mask in place: each sample s with blurred value b (the Gaussian of
       LumoGaussianBlur) becomes s + (s - b) x nAmountPercent / 100, rounded and clamped, where
       |s - b| is at least nThreshold (0 ... 255); the others stay. Takes what LumoGaussianBlur
       takes; nAmountPercent 0 ... 10000. 1 when done; 0 on refusal, failure and cancel.
       Example: LumoSharpen(h, 0, 0, 100, 150, 3); */
    LUMOFX_API int32_t LUMOFX_CALL LumoSharpen(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                                               int32_t nSigmaHundredths, int32_t nAmountPercent,
                                               int32_t nThreshold);
    /* LumoLevels: the input levels nBlack ... nWhite (0 <= nBlack < nWhite <= 255) stretched to
       0 ... 255 with the gamma nGammaHundredths / 100 (1 ... 100000; above 1 lightens): entry v of
       the table is 255 x ((v - nBlack) / (nWhite - nBlack))^(1 / gamma), held to 0 ... 1 inside,
       rounded. In place on 24-bit pixels and on the colour table of 1-, 4- and 8-bit images, as
       LumoBright. 1 when done; 0 on refusal, failure and cancel, the image unchanged.
       Example: LumoLevels(h, 0, 0, 16, 235, 120); */
    LUMOFX_API int32_t LUMOFX_CALL LumoLevels(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                                              int32_t nBlack, int32_t nWhite,
                                              int32_t nGammaHundredths);
    /* LumoRotateAngle: the image turned by nHundredths / 100 degrees, positive angles
       anticlockwise as seen, in the smallest image that holds it; pixels outside the turned image
       take crBackground (0x00BBGGRR). nFilter: LUMO_RESAMPLE_TRIANGLE (bilinear) or
       LUMO_RESAMPLE_CATMULLROM (bicubic). Quarter and half turns are LumoRotation's images, a
       whole turn a copy. Takes 1-, 4-, 8- and 24-bit images; other turns give 24-bit results (8-bit
       grey ones on a grey background stay grey). Replacing: the new image (hDib freed), or hDib
       unchanged on refusal, failure and cancel.
       Example: h = LumoRotateAngle(h, 0, 0, 1250, RGB(255, 255, 255), LUMO_RESAMPLE_CATMULLROM); */
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoRotateAngle(HGLOBAL hDib, LUMOPROGARG nProg1,
                                                   LUMOPROGARG nProg2, int32_t nHundredths,
                                                   COLORREF crBackground, int32_t nFilter);
    LUMOFX_API HGLOBAL LUMOFX_CALL LumoCrop(HGLOBAL hDib, int32_t x, int32_t y, int32_t nWidth,
                                            int32_t nHeight);

#ifdef __cplusplus
}
#endif

#endif /* LUMOFX_H */
