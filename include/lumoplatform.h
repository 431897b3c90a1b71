/*
 * lumoplatform.h: the Windows services that LumoFx and LumoBase use.
 *
 * On Windows this is <windows.h>; test builds (LUMO_COUNT_GLOBALS defined) add a counting layer
 * over the global-memory calls and the diagnostics below. Elsewhere it declares the subset of the
 * Windows API that the library needs (types, global memory, clipboard, the graphics-device
 * subset), provided by liblumoplatform, and the diagnostics.
 */
#ifndef LUMOPLATFORM_H
#define LUMOPLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32

/* The library itself is compiled with NOMINMAX and WIN32_LEAN_AND_MEAN; a host includes
 * <windows.h> the way it likes. */
#include <windows.h>
#define LUMOPLATFORM_API

#ifdef LUMO_COUNT_GLOBALS
/* Test builds only: every global-memory call of the code that includes this header goes through a
 * thin layer over the real functions that counts live and locked blocks and injects the faults of
 * LumoFaultAllocAfter and LumoFaultLockAfter. SetClipboardData goes through it too, so that a
 * block the clipboard has taken over no longer counts as the program's. Handles the layer did not
 * issue (the clipboard's own, freed ones) go to the real functions uncounted. The device contexts,
 * bitmaps and palettes that the graphics-device calls make are counted the same way
 * (LumoGdiLiveObjects), and LumoScreenSetBitsPerPixel asks the real display for a colour depth. */
#ifdef __cplusplus
extern "C"
{
#endif
    HGLOBAL WINAPI LumoCountGlobalAlloc(UINT uFlags, SIZE_T dwBytes);
    HGLOBAL WINAPI LumoCountGlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
    LPVOID WINAPI LumoCountGlobalLock(HGLOBAL hMem);
    BOOL WINAPI LumoCountGlobalUnlock(HGLOBAL hMem);
    HGLOBAL WINAPI LumoCountGlobalFree(HGLOBAL hMem);
    SIZE_T WINAPI LumoCountGlobalSize(HGLOBAL hMem);
    HANDLE WINAPI LumoCountSetClipboardData(UINT uFormat, HANDLE hMem);
    HDC WINAPI LumoCountGetDC(HWND hWnd);
    int WINAPI LumoCountReleaseDC(HWND hWnd, HDC hDC);
    HDC WINAPI LumoCountCreateCompatibleDC(HDC hDC);
    BOOL WINAPI LumoCountDeleteDC(HDC hDC);
    HBITMAP WINAPI LumoCountCreateDIBSection(HDC hDC, const BITMAPINFO *pbmi, UINT usage,
                                             void **ppvBits, HANDLE hSection, DWORD offset);
    HBITMAP WINAPI LumoCountCreateDIBitmap(HDC hdc, const BITMAPINFOHEADER *pbmih, DWORD flInit,
                                           const void *pjBits, const BITMAPINFO *pbmi, UINT iUsage);
    HPALETTE WINAPI LumoCountCreatePalette(const LOGPALETTE *plpal);
    BOOL WINAPI LumoCountDeleteObject(HGDIOBJ ho);
    size_t LumoGdiLiveObjects(void);
    void LumoScreenSetBitsPerPixel(int32_t nBits);
#ifdef __cplusplus
}
#endif
#define GlobalAlloc LumoCountGlobalAlloc
#define GlobalReAlloc LumoCountGlobalReAlloc
#define GlobalLock LumoCountGlobalLock
#define GlobalUnlock LumoCountGlobalUnlock
#define GlobalFree LumoCountGlobalFree
#define GlobalSize LumoCountGlobalSize
#define SetClipboardData LumoCountSetClipboardData
#define GetDC LumoCountGetDC
#define ReleaseDC LumoCountReleaseDC
#define CreateCompatibleDC LumoCountCreateCompatibleDC
#define DeleteDC LumoCountDeleteDC
#define CreateDIBSection LumoCountCreateDIBSection
#define CreateDIBitmap LumoCountCreateDIBitmap
#define CreatePalette LumoCountCreatePalette
#define DeleteObject LumoCountDeleteObject
#endif /* LUMO_COUNT_GLOBALS */

#else /* !_WIN32 */

#define LUMOPLATFORM_API __attribute__((visibility("default")))
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

typedef void *HGLOBAL;
typedef void *HWND;
typedef void *HDC;
typedef void *HBITMAP;
typedef void *HPALETTE;
typedef void *HCURSOR;
typedef void *HGDIOBJ;
typedef void *HINSTANCE;
typedef void *HANDLE;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef int32_t INT;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef size_t SIZE_T;
typedef void *LPVOID;
typedef const char *LPCSTR;
/* A colour as 0x00BBGGRR, with the Windows macros that make and take it apart. */
typedef uint32_t COLORREF;
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((DWORD)(BYTE)(g) << 8) | ((DWORD)(BYTE)(b) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)((rgb) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define BI_RGB 0u
#define BI_RLE8 1u
#define BI_RLE4 2u
#define BI_BITFIELDS 3u

#define CF_DIB 8u
#define DIB_RGB_COLORS 0u
#define DIB_PAL_COLORS 1u
#define SRCCOPY 0x00CC0020u
#define CBM_INIT 0x04u
#define IDC_WAIT ((LPCSTR)(uintptr_t)32514)

#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER
{
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER
{
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD
{
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO
{
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

typedef struct tagPALETTEENTRY
{
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
} PALETTEENTRY;

typedef struct tagLOGPALETTE
{
    WORD palVersion;
    WORD palNumEntries;
    PALETTEENTRY palPalEntry[1];
} LOGPALETTE;

typedef struct tagBITMAP
{
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP;

#ifdef __cplusplus
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER is 14 bytes on disk");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");
#else
_Static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER is 14 bytes on disk");
_Static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
_Static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");
#endif

#ifdef __cplusplus
extern "C"
{
#endif

    /* Movable global memory. */
    LUMOPLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
    LUMOPLATFORM_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
    LUMOPLATFORM_API LPVOID GlobalLock(HGLOBAL hMem);
    LUMOPLATFORM_API BOOL GlobalUnlock(HGLOBAL hMem);
    LUMOPLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem);
    LUMOPLATFORM_API SIZE_T GlobalSize(HGLOBAL hMem);

    /* Clipboard, CF_DIB only, shared by the user's processes: its data lives in
       $LUMO_CLIPBOARD_DIR, else $XDG_RUNTIME_DIR, else ${TMPDIR:-/tmp}/lumo-clipboard-<uid>, or
       when another user has taken that name, $HOME/.cache/lumo-clipboard (a directory that must
       be the user's own, mode 0700). OpenClipboard waits up to 2 s for another holder. */
    LUMOPLATFORM_API BOOL OpenClipboard(HWND hWndNewOwner);
    LUMOPLATFORM_API BOOL CloseClipboard(void);
    LUMOPLATFORM_API BOOL EmptyClipboard(void);
    LUMOPLATFORM_API HANDLE GetClipboardData(UINT uFormat);
    LUMOPLATFORM_API HANDLE SetClipboardData(UINT uFormat, HANDLE hMem);
    LUMOPLATFORM_API BOOL IsClipboardFormatAvailable(UINT uFormat);

    /* What the calling thread's last OpenClipboard or IsClipboardFormatAvailable refused on its
       way to the clipboard directory, and why ("" when nothing); and the directory in use
       (returns 1, or 0 with "" when there is none). */
    LUMOPLATFORM_API const char *LumoClipboardLastProblem(void);
    LUMOPLATFORM_API int32_t LumoClipboardDirectory(char *pszPath, size_t nPath);

    /* Graphics-device subset. */
    LUMOPLATFORM_API HDC GetDC(HWND hWnd);
    LUMOPLATFORM_API INT ReleaseDC(HWND hWnd, HDC hDC);
    LUMOPLATFORM_API HDC CreateCompatibleDC(HDC hDC);
    LUMOPLATFORM_API BOOL DeleteDC(HDC hDC);
    LUMOPLATFORM_API HBITMAP CreateDIBSection(HDC hDC, const BITMAPINFO *pbmi, UINT usage,
                                              void **ppvBits, HANDLE hSection, DWORD offset);
    LUMOPLATFORM_API HGDIOBJ SelectObject(HDC hDC, HGDIOBJ h);
    LUMOPLATFORM_API BOOL BitBlt(HDC hdc, INT x, INT y, INT cx, INT cy, HDC hdcSrc, INT x1, INT y1,
                                 DWORD rop);
    LUMOPLATFORM_API BOOL GdiFlush(void);
    LUMOPLATFORM_API HPALETTE CreatePalette(const LOGPALETTE *plpal);
    LUMOPLATFORM_API UINT GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT cEntries,
                                            PALETTEENTRY *pPalEntries);
    LUMOPLATFORM_API HPALETTE SelectPalette(HDC hdc, HPALETTE hPal, BOOL bForceBkgd);
    LUMOPLATFORM_API UINT RealizePalette(HDC hdc);
    LUMOPLATFORM_API HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER *pbmih, DWORD flInit,
                                            const void *pjBits, const BITMAPINFO *pbmi,
                                            UINT iUsage);
    LUMOPLATFORM_API INT GetObjectA(HANDLE h, INT c, LPVOID pv);
    LUMOPLATFORM_API INT GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits,
                                   BITMAPINFO *lpbmi, UINT usage);
    LUMOPLATFORM_API BOOL DeleteObject(HGDIOBJ ho);
    LUMOPLATFORM_API HCURSOR SetCursor(HCURSOR hCursor);
    LUMOPLATFORM_API HCURSOR LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);

    /* Emulated screen depth: 32 (default), 24, 16 or 8 (a palette display). */
    LUMOPLATFORM_API void LumoScreenSetBitsPerPixel(int32_t nBits);

    /* Device contexts, bitmaps and palettes made and not yet released (diagnostic). */
    LUMOPLATFORM_API size_t LumoGdiLiveObjects(void);

#ifdef __cplusplus
}
#endif

#endif /* !_WIN32 */

/* LUMOPROGARG (used by lumobase.h and lumofx.h): the type of the two progress arguments (nProg1,
 * nProg2 of the operations, nArg1, nArg2 of PercentDlgOpen). On 64-bit Windows they carry a window
 * handle and a caption pointer and are pointer-sized (INT_PTR); on 32-bit Windows and natively they
 * are 32-bit, as they always were. */
#ifndef LUMO_PROGARG_DEFINED
#define LUMO_PROGARG_DEFINED
#ifdef _WIN64
typedef INT_PTR LUMOPROGARG;
#else
typedef int32_t LUMOPROGARG;
#endif
#endif

#if !defined(_WIN32) || defined(LUMO_COUNT_GLOBALS)

#ifdef __cplusplus
extern "C"
{
#endif

    /* Diagnostics, for tests and for hosts that hunt leaks (on Windows: test builds only). */
    LUMOPLATFORM_API size_t LumoGlobalLiveBlocks(void);
    LUMOPLATFORM_API size_t LumoGlobalLockedBlocks(void);
    LUMOPLATFORM_API void LumoFaultAllocAfter(int32_t n);
    LUMOPLATFORM_API void LumoFaultLockAfter(int32_t n);

#ifndef _WIN32
    /* The native global memory keeps a few freed large blocks (1 MiB and more) mapped for reuse:
     * at most 4 blocks, 512 MiB and 1/16 of physical memory; a block not reused within 200 ms is
     * unmapped at the next GlobalAlloc, GlobalReAlloc or GlobalFree. LumoGlobalTrim unmaps them
     * all now; LumoGlobalCachedBytes says how many bytes are kept. */
    LUMOPLATFORM_API void LumoGlobalTrim(void);
    LUMOPLATFORM_API size_t LumoGlobalCachedBytes(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* diagnostics */

#endif /* LUMOPLATFORM_H */
