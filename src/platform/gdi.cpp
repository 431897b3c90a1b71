// Graphics-device stand-in for the native build. Placeholder: no device is available yet, so
// every object creation fails.

#include "lumoplatform.h"

extern "C"
{

    LUMOPLATFORM_API HDC GetDC(HWND)
    {
        return nullptr;
    }

    LUMOPLATFORM_API INT ReleaseDC(HWND, HDC)
    {
        return 0;
    }

    LUMOPLATFORM_API HDC CreateCompatibleDC(HDC)
    {
        return nullptr;
    }

    LUMOPLATFORM_API BOOL DeleteDC(HDC)
    {
        return FALSE;
    }

    LUMOPLATFORM_API HBITMAP CreateDIBSection(HDC, const BITMAPINFO *, UINT, void **ppvBits, HANDLE,
                                              DWORD)
    {
        if (ppvBits)
            *ppvBits = nullptr;
        return nullptr;
    }

    LUMOPLATFORM_API HGDIOBJ SelectObject(HDC, HGDIOBJ)
    {
        return nullptr;
    }

    LUMOPLATFORM_API BOOL BitBlt(HDC, INT, INT, INT, INT, HDC, INT, INT, DWORD)
    {
        return FALSE;
    }

    LUMOPLATFORM_API BOOL GdiFlush(void)
    {
        return TRUE;
    }

    LUMOPLATFORM_API HPALETTE CreatePalette(const LOGPALETTE *)
    {
        return nullptr;
    }

    LUMOPLATFORM_API HPALETTE SelectPalette(HDC, HPALETTE, BOOL)
    {
        return nullptr;
    }

    LUMOPLATFORM_API UINT RealizePalette(HDC)
    {
        return 0;
    }

    LUMOPLATFORM_API HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER *, DWORD, const void *,
                                            const BITMAPINFO *, UINT)
    {
        return nullptr;
    }

    LUMOPLATFORM_API INT GetObjectA(HANDLE, INT, LPVOID)
    {
        return 0;
    }

    LUMOPLATFORM_API INT GetDIBits(HDC, HBITMAP, UINT, UINT, LPVOID, BITMAPINFO *, UINT)
    {
        return 0;
    }

    LUMOPLATFORM_API BOOL DeleteObject(HGDIOBJ)
    {
        return FALSE;
    }

    LUMOPLATFORM_API HCURSOR SetCursor(HCURSOR)
    {
        return nullptr;
    }

    LUMOPLATFORM_API HCURSOR LoadCursorA(HINSTANCE, LPCSTR)
    {
        return nullptr;
    }

    LUMOPLATFORM_API void LumoScreenSetBitsPerPixel(int32_t) {}

} // extern "C"
