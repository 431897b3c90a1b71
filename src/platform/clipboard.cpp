// Clipboard stand-in for the native build. Placeholder: no clipboard is available yet, so every
// open fails and no data is ever present.

#include "lumoplatform.h"

extern "C"
{

    LUMOPLATFORM_API BOOL OpenClipboard(HWND)
    {
        return FALSE;
    }

    LUMOPLATFORM_API BOOL CloseClipboard(void)
    {
        return FALSE;
    }

    LUMOPLATFORM_API BOOL EmptyClipboard(void)
    {
        return FALSE;
    }

    LUMOPLATFORM_API HANDLE GetClipboardData(UINT)
    {
        return nullptr;
    }

    // SetClipboardData: the clipboard is not open, so it does not take hMem.
    LUMOPLATFORM_API HANDLE SetClipboardData(UINT, HANDLE)
    {
        return nullptr;
    }

    LUMOPLATFORM_API BOOL IsClipboardFormatAvailable(UINT)
    {
        return FALSE;
    }

} // extern "C"
