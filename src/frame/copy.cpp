// LumoCopy: an independent copy of an image, made under the progress dialog.

#include "dib.h"

namespace
{

// CopyDib: a new block holding hDib byte for byte (header, masks, table, rows with padding),
// reporting after each row. Returns the new handle, or 0 on refusal, failure or cancel; no new
// block survives a failure and hDib is never written.
HGLOBAL
CopyDib(HGLOBAL hDib)
{
    DIBVIEW src;
    HGLOBAL hCopy = nullptr;
    BYTE *pCopy = nullptr;
    if (LockDib(hDib, &src) != DIB_LOCKED)
        return nullptr;

    hCopy = AllocWorkBlock(src.nHeaderBytes + src.nImageBytes, &pCopy);
    if (!hCopy)
        goto cleanup;
    memcpy(pCopy, src.pBlock, (size_t)src.nHeaderBytes);
    for (int32_t r = 0; r < src.nHeight; r++)
    {
        size_t nOffset = (size_t)src.nHeaderBytes + (size_t)r * (size_t)src.nStride;
        memcpy(pCopy + nOffset, src.pBlock + nOffset, (size_t)src.nStride);
        if (!PercentDlgProcess(ProgressPercent(r, src.nHeight)))
        {
            FreeWorkBlock(hCopy);
            hCopy = nullptr;
            goto cleanup;
        }
    }
    GlobalUnlock(hCopy);

cleanup:
    UnlockDib(hDib);
    return hCopy;
}

} // namespace

// LumoCopy: a new image equal to hDib, or 0; hDib stays the caller's and unchanged.
HGLOBAL LUMOFX_CALL
LumoCopy(HGLOBAL hDib, int32_t nProg1, int32_t nProg2)
{
    if (!hDib)
        return nullptr;
    if (!PercentDlgOpen(nProg1, nProg2))
        return nullptr;
    HGLOBAL hCopy = CopyDib(hDib);
    PercentDlgClose();
    return hCopy;
}
