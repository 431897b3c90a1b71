// Images over the desktop's clipboard, shared by the lumofx command and the Python module: the
// image encoded by the file library as image/png and image/bmp and served (lumoxclip.h), or the
// clipboard's bytes in the first target the file library reads, decoded into a new block. Each
// front end words the outcome in its own terms. Header-only, like cliptargets.h.
//
// Index:
//   ClipboardIdleMs       how long a transfer may go without progress
//   EncodeImageAs         an image as the bytes of a file format
//   PutImageOnDesktop     offer an image on the desktop's clipboard
//   GetImageFromDesktop   the desktop clipboard's image as a new block
#ifndef LUMO_CLIPIMAGE_H
#define LUMO_CLIPIMAGE_H

#include "cliptargets.h"
#include "lumofx.h"
#include "lumoio.h"
#include "lumoxclip.h"

#include <stdlib.h>
#include <string>
#include <vector>

// Outcomes of PutImageOnDesktop and GetImageFromDesktop.
enum CLIPIMAGERESULT
{
    CLIPIMAGE_OK,
    CLIPIMAGE_STOPPED,     // the stop callback ended the transfer (or a foreground serve)
    CLIPIMAGE_NO_TRANSFER, // the desktop's clipboard refused or failed; *pMessage says how
    CLIPIMAGE_NOT_IMAGE // the image could not be encoded, or the data decoded; *pMessage says why
};

// ClipboardIdleMs: how long a transfer may go without progress: LUMOFX_CLIPBOARD_TIMEOUT seconds,
// else the desktop module's default.
inline int
ClipboardIdleMs()
{
    const char *psz = getenv("LUMOFX_CLIPBOARD_TIMEOUT");
    double dSeconds = psz ? atof(psz) : 0;
    return dSeconds > 0 && dSeconds < 86400 ? (int)(dSeconds * 1000 + 0.5) : LUMOXCLIP_IDLE_MS;
}

// EncodeImageAs: the image of hDib (left as it is) as a file of pszFormat in *pBytes, written by
// the file library. False with its last error left recorded.
inline bool
EncodeImageAs(HGLOBAL hDib, const char *pszFormat, std::vector<unsigned char> *pBytes)
{
    LUMOIOIMAGE image = {};
    image.hDib = hDib;
    void *pData = nullptr;
    size_t nData = 0;
    if (!LumoIoWriteMemory(&image, pszFormat, nullptr, &pData, &nData))
        return false;
    pBytes->assign((const unsigned char *)pData, (const unsigned char *)pData + nData);
    LumoIoFreeMemory(pData);
    return true;
}

// PutImageOnDesktop: offers the image of hDib (left as it is) as image/png and image/bmp on the
// desktop's clipboard, served by a background process (bBackground, its id in *pnServer, which
// may be NULL) or here until another program takes the clipboard or pfnStop says stop.
// CLIPIMAGE_NOT_IMAGE leaves the file library's last error recorded.
inline CLIPIMAGERESULT
PutImageOnDesktop(HGLOBAL hDib, bool bBackground, LUMOXCLIPSTOPPROC pfnStop, void *pContext,
                  int *pnServer, std::string *pMessage)
{
    std::vector<unsigned char> png, bmp;
    if (!EncodeImageAs(hDib, "png", &png) || !EncodeImageAs(hDib, "bmp", &bmp))
    {
        char szWhy[256] = "";
        LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
        *pMessage = szWhy;
        return CLIPIMAGE_NOT_IMAGE;
    }
    LUMOXCLIPOFFER aOffers[2] = {{"image/png", png.data(), png.size()},
                                 {"image/bmp", bmp.data(), bmp.size()}};
    char szMessage[512] = "";
    int nResult = LumoXClipServe(aOffers, 2, bBackground ? 1 : 0, pfnStop, pContext, pnServer,
                                 szMessage, sizeof(szMessage));
    *pMessage = szMessage;
    return nResult == LUMOXCLIP_OK        ? CLIPIMAGE_OK
           : nResult == LUMOXCLIP_STOPPED ? CLIPIMAGE_STOPPED
                                          : CLIPIMAGE_NO_TRANSFER;
}

// GetImageFromDesktop: the desktop clipboard's image, in the first target of ClipboardReadTargets
// that its holder offers, decoded into a new block in *phDib (the caller's; 0 unless
// CLIPIMAGE_OK).
inline CLIPIMAGERESULT
GetImageFromDesktop(LUMOXCLIPSTOPPROC pfnStop, void *pContext, HGLOBAL *phDib,
                    std::string *pMessage)
{
    *phDib = nullptr;
    std::vector<const char *> targets = ClipboardReadTargets();
    LUMOXCLIPDATA data;
    char szMessage[512] = "";
    int nResult = LumoXClipGet(targets.data(), (int)targets.size(), 0, ClipboardIdleMs(), pfnStop,
                               pContext, &data, szMessage, sizeof(szMessage));
    if (nResult != LUMOXCLIP_OK)
    {
        *pMessage = szMessage;
        return nResult == LUMOXCLIP_STOPPED ? CLIPIMAGE_STOPPED : CLIPIMAGE_NO_TRANSFER;
    }
    *phDib = LumoReadImageMemory(data.pBytes, data.nBytes, 0);
    if (!*phDib)
    {
        char szWhy[256] = "";
        LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
        *pMessage = std::string("the desktop clipboard's ") + data.szTarget +
                    " data cannot be read: " + szWhy;
    }
    LumoXClipFree(&data);
    return *phDib ? CLIPIMAGE_OK : CLIPIMAGE_NOT_IMAGE;
}

#endif // LUMO_CLIPIMAGE_H
