// Clipboard transfer: LumoGetFromClipBrd, LumoSetToClipBrd. Images of every depth, masks
// included, go to and from the clipboard in its CF_DIB format as copies, so that the caller's
// block and the clipboard's data never share memory. No progress dialog.

#include "callframe.h"

namespace
{

// CopyDibView: a new block holding the locked image byte for byte: header, masks, colour table
// and every row with its padding. 0 when it cannot be allocated or locked; returned unlocked.
HGLOBAL
CopyDibView(const DIBVIEW &view)
{
    WORKBLOCK copy;
    if (!copy.Alloc(view.nHeaderBytes + view.nImageBytes))
        return nullptr;
    memcpy(copy.pMem, view.pBlock, (size_t)view.nHeaderBytes);
    memcpy(copy.pMem + view.nHeaderBytes, view.pBits, (size_t)view.nImageBytes);
    return copy.Release();
}

} // namespace

// The clipboard held by another program, as the last error.
const char *const CLIPBOARD_BUSY =
    "the clipboard could not be opened (another program may hold it)";

// LumoGetFromClipBrd: a new block holding a copy of the clipboard's image, or 0 when the
// clipboard cannot be opened (LUMO_ERR_LOCK), holds no image (LUMO_ERR_IMAGE) or none the library
// accepts, or memory is short. The clipboard keeps its own data and is closed again whenever this
// call opened it.
HGLOBAL LUMOFX_CALL
LumoGetFromClipBrd(HWND hWnd)
{
    HGLOBAL hCopy = nullptr;
    RecordSuccess();
    if (!OpenClipboard(hWnd))
    {
        RecordError(LUMO_ERR_LOCK, CLIPBOARD_BUSY);
        return nullptr;
    }
    HANDLE hData = GetClipboardData(CF_DIB);
    // The clipboard's data comes from any program: it is checked like a caller's image.
    if (!hData)
        RecordError(LUMO_ERR_IMAGE, "the clipboard holds no image");
    else
    {
        IMAGELOCK image;
        if (image.Lock(hData) == FRAME_OK)
            hCopy = CopyDibView(image.view);
    }
    CloseClipboard();
    return hCopy;
}

// LumoSetToClipBrd: puts a copy of hDib on the clipboard. Returns 1 once the clipboard has
// taken the copy, which is then the clipboard's; 0 when hDib is 0, not lockable or refused, the
// copy cannot be made, or the clipboard cannot be opened or does not take the copy (the copy is
// then freed). hDib stays the caller's and unchanged.
int32_t LUMOFX_CALL
LumoSetToClipBrd(HWND hWnd, HGLOBAL hDib)
{
    HGLOBAL hCopy = nullptr;
    RecordSuccess();
    {
        IMAGELOCK image;
        if (image.Lock(hDib) != FRAME_OK)
            return 0;
        hCopy = CopyDibView(image.view);
    }
    if (!hCopy)
        return 0;
    if (!OpenClipboard(hWnd))
    {
        RecordError(LUMO_ERR_LOCK, CLIPBOARD_BUSY);
        GlobalFree(hCopy);
        return 0;
    }
    int32_t nResult = 1;
    EmptyClipboard();
    if (!SetClipboardData(CF_DIB, hCopy))
    {
        RecordError(LUMO_ERR_MEMORY, "the clipboard did not take the image");
        GlobalFree(hCopy);
        nResult = 0;
    }
    CloseClipboard();
    return nResult;
}
