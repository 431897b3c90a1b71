// Graphics-device stand-in for the native build: device contexts, DIB sections, device-dependent
// bitmaps, logical palettes, block transfers and the cursor, on an emulated screen of 32 (the
// default), 24, 16 or 8 bits per pixel.
//
// Every object lives in a movable global block of its own, locked while the object lives, so the
// faults that LumoFaultAllocAfter and LumoFaultLockAfter arm reach the device as well, and
// LumoGdiLiveObjects counts the contexts, bitmaps and palettes not yet released. The conversions
// also take their scratch tables from a global block. Handles index a slot table with a
// generation, so a stale or garbage handle is recognised without being dereferenced.
//
// Pixels. A BI_RGB 16-bit pixel is 5-5-5, a BI_RGB 32-bit pixel blue, green, red, unused; a
// BI_BITFIELDS pixel takes its three masks, whose set bits (in order, need they be one run or
// not) form the channel. A channel of n bits, n up to 8, widens to 8 bits by repeating its bits
// from the top; a wider channel keeps its top 8 bits; a zero mask gives 0. Writing into a field
// of n bits keeps the top n bits of the 8-bit channel (a wider field repeats them). Both
// directions only copy bits, so each is a table per source byte ORed together.
//
// Device-dependent bitmaps hold blue, green, red per pixel, bottom row first, already limited to
// what the screen shows: exact at 24 and 32 bits, 5-6-5 at 16 bits, and at 8 bits the nearest
// colour (squared distance, lowest index on a tie) of the palette realized in the context that
// made them (the 20 static colours when none was realized). GetObjectA reports the screen's
// depth for them. Only GetDC(NULL) exists: there are no windows.

//
// This file holds the API; gdiobjects.cpp the object table, gdiformats.cpp the pixel formats,
// gdiprivate.h what the three share.
//
// Index:
//   GetDC, ReleaseDC, CreateCompatibleDC, DeleteDC      device contexts
//   CreateDIBSection, CreateDIBitmap, GetDIBits          sections and device-dependent bitmaps
//   SelectObject, BitBlt, GdiFlush, GetObjectA, DeleteObject   selection, transfer, objects
//   CreatePalette, GetPaletteEntries, SelectPalette, RealizePalette   logical palettes
//   SetCursor, LoadCursorA                               the cursor
//   LumoScreenSetBitsPerPixel, LumoGdiLiveObjects        the test diagnostics

#include "gdiprivate.h"

using namespace lumogdi;

extern "C"
{

    // GetDC: a context of the screen, for hWnd 0 (there are no windows); release it with
    // ReleaseDC. NULL when it cannot be made.
    LUMOPLATFORM_API HDC GetDC(HWND hWnd)
    {
        if (hWnd)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = NewDC(KIND_SCREENDC);
        return pDC ? (HDC)pDC->hSelf : nullptr;
    }

    // ReleaseDC: releases a context from GetDC; 1 when released, 0 otherwise.
    LUMOPLATFORM_API INT ReleaseDC(HWND, HDC hDC)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindKind(hDC, KIND_SCREENDC);
        if (!pDC)
            return 0;
        ReleaseSelections(pDC);
        FreeObject(pDC);
        return 1;
    }

    // CreateCompatibleDC: a memory context for the screen (hDC 0 or any live context), holding
    // the stock 1 x 1 bitmap until another is selected; delete it with DeleteDC.
    LUMOPLATFORM_API HDC CreateCompatibleDC(HDC hDC)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        if (hDC && !FindDC(hDC))
            return nullptr;
        GDIOBJECT *pDC = NewDC(KIND_MEMDC);
        return pDC ? (HDC)pDC->hSelf : nullptr;
    }

    // DeleteDC: deletes a memory context; the bitmap it held is free to be selected or deleted.
    LUMOPLATFORM_API BOOL DeleteDC(HDC hDC)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindKind(hDC, KIND_MEMDC);
        if (!pDC)
            return FALSE;
        ReleaseSelections(pDC);
        FreeObject(pDC);
        return TRUE;
    }

    // CreateDIBSection: a bitmap laid out as the header describes (16, 24 or 32 bits; BI_RGB, or
    // BI_BITFIELDS with the masks after the header), zero-filled, its memory in *ppvBits. No file
    // mappings. NULL (and *ppvBits NULL) on failure.
    LUMOPLATFORM_API HBITMAP CreateDIBSection(HDC hDC, const BITMAPINFO *pbmi, UINT usage,
                                              void **ppvBits, HANDLE hSection, DWORD)
    {
        if (ppvBits)
            *ppvBits = nullptr;
        PIXELFORMAT fmt;
        if (!pbmi || usage != DIB_RGB_COLORS || hSection || !FormatFromInfo(pbmi, &fmt))
            return nullptr;
        const BITMAPINFOHEADER *pbi = &pbmi->bmiHeader;
        int32_t nHeight = pbi->biHeight < 0 ? -pbi->biHeight : pbi->biHeight;
        int64_t nStride = DibStride64(fmt.nBitCount, pbi->biWidth);
        int64_t nBytes = nStride * nHeight;
        if (nBytes > GDI_MAX_BYTES)
            return nullptr;
        std::unique_lock<std::mutex> guard(g_gdi.mutex);
        if (hDC && !FindDC(hDC))
            return nullptr;
        BYTE *pBits = nullptr;
        GDIOBJECT *pObj = NewObject(KIND_SECTION, (size_t)nBytes, false, &pBits);
        if (!pObj)
            return nullptr;
        pObj->surface = SURFACE{pBits, pbi->biWidth, nHeight, nStride, pbi->biHeight < 0, fmt};
        pObj->nDeviceBits = fmt.nBitCount;
        HBITMAP hMade = (HBITMAP)pObj->hSelf;
        // Zeroed after the lock, so that sections made on several threads are cleared at once: no
        // one else knows the handle yet.
        guard.unlock();
        memset(pBits, 0, (size_t)nBytes);
        if (ppvBits)
            *ppvBits = pBits;
        return hMade;
    }

    // SelectObject: selects a bitmap into a memory context; returns the bitmap it held, or NULL
    // when h is not a bitmap, the context not a memory one, or the bitmap held by another context.
    LUMOPLATFORM_API HGDIOBJ SelectObject(HDC hDC, HGDIOBJ h)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindKind(hDC, KIND_MEMDC);
        if (!pDC)
            return nullptr;
        GDIOBJECT *pBitmap = nullptr;
        if (h != STOCK_BITMAP)
        {
            pBitmap = FindBitmap(h);
            if (!pBitmap || (pBitmap->hSelectedIn && pBitmap->hSelectedIn != hDC))
                return nullptr;
        }
        HGDIOBJ hOld = pDC->hBitmap;
        GDIOBJECT *pOld = FindBitmap(hOld);
        if (pOld)
            pOld->hSelectedIn = nullptr;
        if (pBitmap)
            pBitmap->hSelectedIn = hDC;
        pDC->hBitmap = h;
        return hOld;
    }

    // BitBlt: SRCCOPY of a cx x cy rectangle between the bitmaps of two memory contexts,
    // converting the pixels to the target's format; clipped to both bitmaps.
    LUMOPLATFORM_API BOOL BitBlt(HDC hdc, INT x, INT y, INT cx, INT cy, HDC hdcSrc, INT x1, INT y1,
                                 DWORD rop)
    {
        if (rop != SRCCOPY || cx < 0 || cy < 0)
            return FALSE;
        // The objects are looked up under the lock; the pixels are converted after it, so that
        // transfers of different rows run at once (as on Windows, a bitmap must not be deleted
        // while a transfer uses it).
        std::unique_lock<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDstDC = FindKind(hdc, KIND_MEMDC);
        GDIOBJECT *pSrcDC = FindKind(hdcSrc, KIND_MEMDC);
        if (!pDstDC || !pSrcDC)
            return FALSE;
        GDIOBJECT *pDst = FindBitmap(pDstDC->hBitmap);
        GDIOBJECT *pSrc = FindBitmap(pSrcDC->hBitmap);
        if (!pDst || !pSrc)
            return FALSE;
        const SURFACE src = pSrc->surface;
        const SURFACE dst = pDst->surface;
        int64_t xd = x, yd = y, xs = x1, ys = y1, w = cx, h = cy;
        if (xd < 0)
        {
            xs -= xd, w += xd, xd = 0;
        }
        if (xs < 0)
        {
            xd -= xs, w += xs, xs = 0;
        }
        if (yd < 0)
        {
            ys -= yd, h += yd, yd = 0;
        }
        if (ys < 0)
        {
            yd -= ys, h += ys, ys = 0;
        }
        if (w > dst.nWidth - xd)
            w = dst.nWidth - xd;
        if (w > src.nWidth - xs)
            w = src.nWidth - xs;
        if (h > dst.nHeight - yd)
            h = dst.nHeight - yd;
        if (h > src.nHeight - ys)
            h = src.nHeight - ys;
        if (w <= 0 || h <= 0)
            return TRUE;
        HGLOBAL hScratch = nullptr;
        CONVERTER *pConv = NewConverter(src.fmt, dst.fmt, (int32_t)w, &hScratch);
        if (!pConv)
            return FALSE;
        SetQuantizer(pConv, pDst);
        guard.unlock();
        ConvertRows(pConv, src, (int32_t)xs, (int32_t)ys, dst, (int32_t)xd, (int32_t)yd, (int32_t)w,
                    (int32_t)h);
        FreeConverter(hScratch);
        return TRUE;
    }

    // GdiFlush: drawing is done when each call returns, so there is nothing to wait for.
    LUMOPLATFORM_API BOOL GdiFlush(void)
    {
        return TRUE;
    }

    // CreatePalette: a logical palette of 1 to 256 entries (palVersion 0x300).
    LUMOPLATFORM_API HPALETTE CreatePalette(const LOGPALETTE *plpal)
    {
        if (!plpal || plpal->palVersion != 0x300 || plpal->palNumEntries < 1 ||
            plpal->palNumEntries > MAX_PALETTE)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pPal = NewObject(KIND_PALETTE, 0, false, nullptr);
        if (!pPal)
            return nullptr;
        pPal->nEntries = plpal->palNumEntries;
        memcpy(pPal->aEntries, plpal->palPalEntry, (size_t)pPal->nEntries * sizeof(PALETTEENTRY));
        return (HPALETTE)pPal->hSelf;
    }

    // GetPaletteEntries: copies up to cEntries entries from iStart; returns how many. With pe
    // NULL, returns the palette's number of entries.
    LUMOPLATFORM_API UINT GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT cEntries,
                                            PALETTEENTRY *pe)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        int32_t nEntries = 0;
        const PALETTEENTRY *pColors = PaletteColors(hpal, &nEntries);
        if (!pColors)
            return 0;
        if (!pe)
            return (UINT)nEntries;
        if (iStart >= (UINT)nEntries)
            return 0;
        UINT n = (UINT)nEntries - iStart;
        if (n > cEntries)
            n = cEntries;
        memcpy(pe, pColors + iStart, n * sizeof(PALETTEENTRY));
        return n;
    }

    // SelectPalette: selects a palette into any context; returns the one it replaced, or NULL.
    LUMOPLATFORM_API HPALETTE SelectPalette(HDC hdc, HPALETTE hPal, BOOL)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindDC(hdc);
        int32_t nEntries = 0;
        if (!pDC || !PaletteColors(hPal, &nEntries))
            return nullptr;
        GDIOBJECT *pNew = FindKind(hPal, KIND_PALETTE);
        if (pNew)
            pNew->nSelections++;
        GDIOBJECT *pOld = FindKind(pDC->hPalette, KIND_PALETTE);
        if (pOld && pOld->nSelections > 0)
            pOld->nSelections--;
        HPALETTE hOld = pDC->hPalette;
        pDC->hPalette = hPal;
        return hOld;
    }

    // RealizePalette: makes the selected palette the colours of the context; on a palette
    // display it returns the number of entries realized, elsewhere 0.
    LUMOPLATFORM_API UINT RealizePalette(HDC hdc)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindDC(hdc);
        if (!pDC)
            return 0;
        int32_t nEntries = 0;
        const PALETTEENTRY *pColors = PaletteColors(pDC->hPalette, &nEntries);
        if (!pColors)
            return 0;
        pDC->nRealized = nEntries;
        memcpy(pDC->aRealized, pColors, (size_t)nEntries * sizeof(PALETTEENTRY));
        return g_nScreenBits.load() == 8 ? (UINT)nEntries : 0;
    }

    // CreateDIBitmap: a device-dependent bitmap of the header's size at the screen's depth;
    // with CBM_INIT its pixels come from the DIB (16, 24 or 32 bits), limited to what the screen
    // shows (on an 8-bit screen, the palette realized in hdc). NULL on failure.
    LUMOPLATFORM_API HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER *pbmih, DWORD flInit,
                                            const void *pjBits, const BITMAPINFO *pbmi, UINT iUsage)
    {
        if (!pbmih || pbmih->biWidth < 1 || pbmih->biHeight == 0 ||
            pbmih->biHeight == (LONG)0x80000000)
            return nullptr;
        bool bInit = (flInit & CBM_INIT) != 0;
        PIXELFORMAT fmt;
        if (bInit && (!pjBits || !pbmi || iUsage != DIB_RGB_COLORS || !FormatFromInfo(pbmi, &fmt)))
            return nullptr;
        int32_t nWidth = pbmih->biWidth;
        int32_t nHeight = pbmih->biHeight < 0 ? -pbmih->biHeight : pbmih->biHeight;
        int64_t nDdbStride = DibStride64(24, nWidth);
        int64_t nBytes = nDdbStride * nHeight;
        if (nBytes > GDI_MAX_BYTES)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindDC(hdc);
        if (!pDC)
            return nullptr;
        int32_t nSrcWidth = bInit ? pbmi->bmiHeader.biWidth : 0;
        int32_t nSrcHeight = 0;
        if (bInit)
            nSrcHeight =
                pbmi->bmiHeader.biHeight < 0 ? -pbmi->bmiHeader.biHeight : pbmi->bmiHeader.biHeight;
        bool bCovered = bInit && nSrcWidth >= nWidth && nSrcHeight >= nHeight;
        HGLOBAL hScratch = nullptr;
        CONVERTER *pConv = nullptr;
        if (bInit)
        {
            int32_t nRun = nSrcWidth < nWidth ? nSrcWidth : nWidth;
            pConv = NewConverter(fmt, DDB_FORMAT, nRun, &hScratch);
            if (!pConv)
                return nullptr;
        }
        BYTE *pBits = nullptr;
        GDIOBJECT *pObj = NewObject(KIND_DDB, (size_t)nBytes,
                                    !bCovered || nDdbStride != 3 * (int64_t)nWidth, &pBits);
        if (!pObj)
        {
            FreeConverter(hScratch);
            return nullptr;
        }
        pObj->surface = SURFACE{pBits, nWidth, nHeight, nDdbStride, false, DDB_FORMAT};
        pObj->nDeviceBits = g_nScreenBits.load();
        if (pObj->nDeviceBits == 8)
        {
            const PALETTEENTRY *pColors = pDC->aRealized;
            int32_t nEntries = pDC->nRealized;
            if (nEntries == 0)
            {
                pColors = STOCK_COLORS;
                nEntries = 20;
            }
            pObj->nQuant = nEntries;
            memcpy(pObj->aQuant, pColors, (size_t)nEntries * sizeof(PALETTEENTRY));
        }
        if (bInit)
        {
            SURFACE src = {(BYTE *)pjBits,
                           nSrcWidth,
                           nSrcHeight,
                           DibStride64(fmt.nBitCount, nSrcWidth),
                           pbmi->bmiHeader.biHeight < 0,
                           fmt};
            SetQuantizer(pConv, pObj);
            // The DIB's bottom row goes to the bitmap's bottom row.
            int32_t nRun = nSrcWidth < nWidth ? nSrcWidth : nWidth;
            int32_t nRows = nSrcHeight < nHeight ? nSrcHeight : nHeight;
            ConvertRows(pConv, src, 0, nSrcHeight - nRows, pObj->surface, 0, nHeight - nRows, nRun,
                        nRows);
            FreeConverter(hScratch);
        }
        return (HBITMAP)pObj->hSelf;
    }

    // GetObjectA: a bitmap's BITMAP, or a palette's number of entries (a WORD); returns the
    // bytes written (with pv NULL, the bytes needed), 0 for anything else.
    LUMOPLATFORM_API INT GetObjectA(HANDLE h, INT c, LPVOID pv)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        int32_t nEntries = 0;
        if (PaletteColors(h, &nEntries))
        {
            if (!pv)
                return (INT)sizeof(WORD);
            if (c < (INT)sizeof(WORD))
                return 0;
            WORD w = (WORD)nEntries;
            memcpy(pv, &w, sizeof(w));
            return (INT)sizeof(WORD);
        }
        BITMAP bm = {};
        GDIOBJECT *pBitmap = FindBitmap(h);
        if (pBitmap)
        {
            const SURFACE &s = pBitmap->surface;
            bm.bmWidth = s.nWidth;
            bm.bmHeight = s.nHeight;
            bm.bmPlanes = 1;
            bm.bmBitsPixel = (WORD)pBitmap->nDeviceBits;
            if (pBitmap->nKind == KIND_SECTION)
            {
                bm.bmWidthBytes = (LONG)s.nStride;
                bm.bmBits = s.pBits;
            }
            else
                bm.bmWidthBytes =
                    (LONG)((((int64_t)s.nWidth * pBitmap->nDeviceBits + 15) / 16) * 2);
        }
        else if (h == STOCK_BITMAP)
        {
            bm.bmWidth = bm.bmHeight = 1;
            bm.bmWidthBytes = 2;
            bm.bmPlanes = 1;
            bm.bmBitsPixel = 1;
        }
        else
            return 0;
        if (!pv)
            return (INT)sizeof(BITMAP);
        if (c < (INT)sizeof(BITMAP))
            return 0;
        memcpy(pv, &bm, sizeof(bm));
        return (INT)sizeof(BITMAP);
    }

    // GetDIBits: with lpvBits NULL, completes the header (with biBitCount 0: the bitmap's own
    // size and depth; otherwise biSizeImage for the format asked); with a buffer, writes scan
    // lines start to start + cLines - 1 (counted from the bottom) in the header's format (16, 24
    // or 32 bits), padding zeroed, and returns how many. The header's size must be the bitmap's,
    // and the bitmap must not be selected into a context. 0 on failure.
    LUMOPLATFORM_API INT GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits,
                                   BITMAPINFO *lpbmi, UINT usage)
    {
        if (!lpbmi || usage != DIB_RGB_COLORS || lpbmi->bmiHeader.biSize < 40)
            return 0;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pBitmap = FindBitmap(hbm);
        if (!FindDC(hdc) || !pBitmap || pBitmap->hSelectedIn)
            return 0;
        const SURFACE &s = pBitmap->surface;
        BITMAPINFOHEADER *pbi = &lpbmi->bmiHeader;
        if (!lpvBits && pbi->biBitCount == 0)
        {
            pbi->biWidth = s.nWidth;
            pbi->biHeight = s.nHeight;
            pbi->biPlanes = 1;
            pbi->biBitCount = (WORD)pBitmap->nDeviceBits;
            pbi->biCompression = BI_RGB;
            pbi->biSizeImage = (DWORD)(DibStride64(pbi->biBitCount, s.nWidth) * s.nHeight);
            return s.nHeight;
        }
        PIXELFORMAT fmt;
        if (!FormatFromInfo(lpbmi, &fmt))
            return 0;
        int32_t nHeight = pbi->biHeight < 0 ? -pbi->biHeight : pbi->biHeight;
        if (pbi->biWidth != s.nWidth || nHeight != s.nHeight)
            return 0;
        int64_t nStride = DibStride64(fmt.nBitCount, s.nWidth);
        if (!lpvBits)
        {
            pbi->biSizeImage = (DWORD)(nStride * s.nHeight);
            return s.nHeight;
        }
        if (start >= (UINT)s.nHeight)
            return 0;
        int32_t nLines =
            (int32_t)((UINT)s.nHeight - start < cLines ? (UINT)s.nHeight - start : cLines);
        if (nLines == 0)
            return 0;
        HGLOBAL hScratch = nullptr;
        CONVERTER *pConv = NewConverter(s.fmt, fmt, s.nWidth, &hScratch);
        if (!pConv)
            return 0;
        // The buffer holds nLines rows; scan line start + i is the bitmap's logical row
        // height - 1 - (start + i) for a bottom-up buffer, row start + i for a top-down one.
        SURFACE out = {(BYTE *)lpvBits, s.nWidth, nLines, nStride, pbi->biHeight < 0, fmt};
        int64_t nPixelBytes = (int64_t)s.nWidth * fmt.nBitCount / 8;
        for (int32_t i = 0; i < nLines; i++)
            memset((BYTE *)lpvBits + i * nStride + nPixelBytes, 0, (size_t)(nStride - nPixelBytes));
        int32_t ySrc = pbi->biHeight < 0 ? (int32_t)start : s.nHeight - (int32_t)start - nLines;
        ConvertRows(pConv, s, 0, ySrc, out, 0, 0, s.nWidth, nLines);
        FreeConverter(hScratch);
        return nLines;
    }

    // DeleteObject: releases a bitmap or palette that no context holds; TRUE for the stock
    // objects, which are never released; FALSE for anything else.
    LUMOPLATFORM_API BOOL DeleteObject(HGDIOBJ ho)
    {
        if (ho == STOCK_PALETTE || ho == STOCK_BITMAP)
            return TRUE;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pObj = FindObject(ho);
        if (!pObj)
            return FALSE;
        if ((pObj->nKind == KIND_SECTION || pObj->nKind == KIND_DDB) && !pObj->hSelectedIn)
        {
            FreeObject(pObj);
            return TRUE;
        }
        if (pObj->nKind == KIND_PALETTE && pObj->nSelections == 0)
        {
            FreeObject(pObj);
            return TRUE;
        }
        return FALSE;
    }

    // SetCursor: makes hCursor (a cursor of LoadCursorA, or NULL for none) the current cursor
    // and returns the one it replaced. Nothing is drawn.
    LUMOPLATFORM_API HCURSOR SetCursor(HCURSOR hCursor)
    {
        if (hCursor && !IsCursorHandle(hCursor))
            return nullptr;
        return (HCURSOR)g_nCursor.exchange((uintptr_t)hCursor);
    }

    // LoadCursorA: the system cursor IDC_... for hInstance NULL; NULL for anything else.
    LUMOPLATFORM_API HCURSOR LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName)
    {
        uintptr_t nId = (uintptr_t)lpCursorName;
        if (hInstance || nId > 0xFFFF)
            return nullptr;
        for (uint32_t n : CURSOR_IDS)
            if (n == nId)
                return CursorHandle(n);
        return nullptr;
    }

    // LumoScreenSetBitsPerPixel: the depth of the emulated screen for bitmaps made from now on:
    // 32, 24, 16 or 8 (a palette display); other values are ignored.
    LUMOPLATFORM_API void LumoScreenSetBitsPerPixel(int32_t nBits)
    {
        if (nBits == 8 || nBits == 16 || nBits == 24 || nBits == 32)
            g_nScreenBits.store(nBits);
    }

    // LumoGdiLiveObjects: device contexts, bitmaps and palettes made and not yet released.
    LUMOPLATFORM_API size_t LumoGdiLiveObjects(void)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        return g_gdi.nLive;
    }

} // extern "C"
