// liblumoio's public functions and its drivers: reading by content (the first bytes decide, then
// the codec streams), writing by name through a temporary file and a rename, and the thread's last
// error set on every return. The codec table and the lookups in it are in iocodecs.cpp.
//
// Index:
//   Record, Finish, CopyOut, ReadInto     the last error; a read's result into the public record
//   OpenForReading, CurrentUmask          files
//   ResolveWriteCodec, MetadataOf         the codec and the metadata of a write
//   LinkTarget, KeepOwnerAndMode, WriteToFile, FinishWrite   writing through a temporary file
//   ReadImage, FreeReadResult             the reading driver
//   IccColourSpace, WritesGrey, MetadataFor, WriteImage   the writing driver
//   LumoReadImage*, LumoWriteImageFile, LumoIoRead*, LumoIoWrite*, LumoIoFree*, LumoIoFacts

#include "iocodec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Record: sets the thread's last error from a code and message; returns nCode == NONE.
bool
Record(int32_t nCode, const std::string &sMessage)
{
    // A success clears the message as well as the code, so text from an earlier failure does not
    // linger.
    LumoFxSetLastError(nCode, nCode == LUMO_ERR_NONE ? nullptr : sMessage.c_str());
    return nCode == LUMO_ERR_NONE;
}

// Finish: notices to the host's callback; the result's error (or success) as the last error.
bool
Finish(IOSOURCE *pSource, bool bOk)
{
    // Notices tell how a file was read: a file that was refused gets its refusal alone.
    if (bOk && pSource->options.pfnNotice)
        for (const std::string &s : pSource->notices)
            pSource->options.pfnNotice(pSource->options.pContext, s.c_str());
    if (bOk)
        return Record(LUMO_ERR_NONE, "");
    Record(pSource->nError != LUMO_ERR_NONE ? pSource->nError : LUMO_ERR_IMAGE,
           pSource->sError.empty() ? "the file could not be read" : pSource->sError);
    errno = pSource->nErrno;
    return false;
}

// CopyOut: the read result into the public record (metadata copied with malloc, which
// LumoIoFreeImage frees). False when memory is short (the record is then left empty).
bool
CopyOut(IOREADRESULT *pResult, const IOCODEC *pCodec, LUMOIOIMAGE *pImage)
{
    memset(pImage, 0, sizeof(*pImage));
    snprintf(pImage->szFormat, sizeof(pImage->szFormat), "%s", pCodec->pszName);
    pImage->nFileBits = pResult->nFileBits;
    pImage->nFileBitCount = pResult->nFileBitCount;
    pImage->nFrames = pResult->nFrames > 0 ? pResult->nFrames : 1;
    if (pImage->nFileBitCount == 0 && pResult->hDib)
    {
        const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)GlobalLock(pResult->hDib);
        pImage->nFileBitCount = pbi ? pbi->biBitCount : 0;
        GlobalUnlock(pResult->hDib);
    }
    pImage->bFileAlpha = pResult->bFileAlpha ? 1 : 0;
    auto Dup = [](const std::vector<BYTE> &v, uint8_t **pp, size_t *pn)
    {
        *pp = nullptr;
        *pn = 0;
        if (v.empty())
            return true;
        *pp = (uint8_t *)malloc(v.size());
        if (!*pp)
            return false;
        memcpy(*pp, v.data(), v.size());
        *pn = v.size();
        return true;
    };
    bool bOk = Dup(pResult->meta.icc, &pImage->pIcc, &pImage->nIccBytes) &&
               Dup(pResult->meta.exif, &pImage->pExif, &pImage->nExifBytes) &&
               Dup(pResult->meta.xmp, &pImage->pXmp, &pImage->nXmpBytes);
    pImage->colour = pResult->meta.colour;
    auto DupString = [](const std::string &s, char **ppsz)
    {
        *ppsz = nullptr;
        if (s.empty())
            return true;
        *ppsz = strdup(s.c_str());
        return *ppsz != nullptr;
    };
    if (bOk && !pResult->meta.texts.empty())
    {
        size_t n = pResult->meta.texts.size();
        pImage->pTexts = (LUMOIOTEXT *)calloc(n, sizeof(LUMOIOTEXT));
        bOk = pImage->pTexts != nullptr;
        for (size_t i = 0; bOk && i < n; i++)
        {
            const IOTEXTENTRY &entry = pResult->meta.texts[i];
            LUMOIOTEXT *pText = &pImage->pTexts[i];
            pImage->nTexts = (int32_t)i + 1;
            pText->pszKey = strdup(entry.sKey.c_str());
            bOk = pText->pszKey && Dup(entry.value, &pText->pValue, &pText->nValueBytes) &&
                  DupString(entry.sLanguage, &pText->pszLanguage) &&
                  DupString(entry.sTranslatedKey, &pText->pszTranslatedKey);
            if (bOk && entry.bInternational && !pText->pszLanguage)
                bOk = (pText->pszLanguage = strdup("")) != nullptr;
        }
    }
    if (!bOk)
    {
        LumoIoFreeImage(pImage);
        return false;
    }
    pImage->hDib = pResult->hDib;
    pImage->hAlpha = pResult->hAlpha;
    pResult->hDib = nullptr;
    pResult->hAlpha = nullptr;
    return true;
}

// ReadInto: reads the source into the public record; the last error is set.
int32_t
ReadInto(IOSOURCE *pSource, LUMOIOIMAGE *pImage)
{
    IOREADRESULT result;
    const IOCODEC *pCodec = nullptr;
    bool bOk = ReadImage(pSource, &result, &pCodec);
    // CopyOut can fail only for lack of memory. The read itself had succeeded by then, so no error
    // is recorded yet and the image blocks are still in result.
    if (bOk && !CopyOut(&result, pCodec, pImage))
    {
        FreeReadResult(&result);
        SourceFail(pSource, LUMO_ERR_MEMORY, "not enough memory for what the file carries");
        bOk = false;
    }
    // A failed ReadImage does not touch the record, so it is cleared here; the host may then pass
    // it to LumoIoFreeImage whatever the outcome.
    if (!bOk)
        memset(pImage, 0, sizeof(*pImage));
    return Finish(pSource, bOk) ? 1 : 0;
}

// OpenForReading: opens pszPath read-only; -1 with the error recorded in the source. A
// directory, or anything but a regular file, FIFO or character device, is refused.
int
OpenForReading(IOSOURCE *pSource, const char *pszPath)
{
    if (!pszPath || !*pszPath)
    {
        SourceFail(pSource, LUMO_ERR_ARGUMENT, "no file name was given");
        return -1;
    }
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        SourceSystemFail(pSource, "cannot open it", errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        close(fd);
        pSource->nErrno = EISDIR;
        SourceFail(pSource, LUMO_ERR_ARGUMENT, "it is a directory");
        return -1;
    }
    return fd;
}

// CurrentUmask: the process's file-creation mask.
mode_t
CurrentUmask()
{
    // umask has no form that only reads the mask: setting a new one returns the old, which is then
    // put back.
    mode_t m = umask(0);
    umask(m);
    return m;
}

// ResolveWriteCodec: the codec pszFormat names, else the one of pszPath's extension; NULL with
// the last error set.
const IOCODEC *
ResolveWriteCodec(const char *pszFormat, const char *pszPath)
{
    const IOCODEC *pCodec = nullptr;
    // A given format name decides alone: "png" with the path a.jpg writes a PNG. An unknown name
    // is an error and does not fall back on the extension.
    if (pszFormat)
    {
        pCodec = FindCodec(pszFormat);
        if (!pCodec)
        {
            Record(LUMO_ERR_ARGUMENT, std::string("\"") + pszFormat + "\" is not a format name");
            return nullptr;
        }
    }
    else if (pszPath)
    {
        pCodec = CodecOfPath(pszPath);
        if (!pCodec)
        {
            Record(LUMO_ERR_ARGUMENT,
                   std::string("cannot tell the format of ") + pszPath + " from its name");
            return nullptr;
        }
    }
    else
    {
        Record(LUMO_ERR_ARGUMENT, "no format was given");
        return nullptr;
    }
    // A format that can only be read is a table row with a null pfnWrite. LumoIoFormat reports
    // NULL for pszWrites on the same condition.
    if (!pCodec->pfnWrite)
    {
        Record(LUMO_ERR_ARGUMENT, std::string(pCodec->pszTitle) + " files are not written");
        return nullptr;
    }
    return pCodec;
}

// MetadataOf: the public record's metadata as the writers take it.
void
MetadataOf(const LUMOIOIMAGE *pImage, IOMETADATA *pMeta)
{
    if (pImage->pIcc && pImage->nIccBytes)
        pMeta->icc.assign(pImage->pIcc, pImage->pIcc + pImage->nIccBytes);
    if (pImage->pExif && pImage->nExifBytes)
        pMeta->exif.assign(pImage->pExif, pImage->pExif + pImage->nExifBytes);
    if (pImage->pXmp && pImage->nXmpBytes)
        pMeta->xmp.assign(pImage->pXmp, pImage->pXmp + pImage->nXmpBytes);
    pMeta->colour = pImage->colour;
    for (int32_t i = 0; pImage->pTexts && i < pImage->nTexts; i++)
    {
        IOTEXTENTRY entry;
        entry.sKey = pImage->pTexts[i].pszKey ? pImage->pTexts[i].pszKey : "";
        if (pImage->pTexts[i].pValue)
            entry.value.assign(pImage->pTexts[i].pValue,
                               pImage->pTexts[i].pValue + pImage->pTexts[i].nValueBytes);
        // A language field (even an empty one) marks an international entry.
        entry.bInternational = pImage->pTexts[i].pszLanguage || pImage->pTexts[i].pszTranslatedKey;
        entry.sLanguage = pImage->pTexts[i].pszLanguage ? pImage->pTexts[i].pszLanguage : "";
        entry.sTranslatedKey =
            pImage->pTexts[i].pszTranslatedKey ? pImage->pTexts[i].pszTranslatedKey : "";
        pMeta->texts.push_back(entry);
    }
}

// LinkTarget: the path that sPath names once its symbolic links are followed (a link's target
// need not exist); sPath itself when it is no link, or after 40 links.
std::string
LinkTarget(const std::string &sPath)
{
    std::string sAt = sPath;
    for (int32_t nHops = 0; nHops < 40; nHops++)
    {
        struct stat st;
        if (lstat(sAt.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return sAt;
        std::vector<char> target((size_t)(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(sAt.c_str(), target.data(), target.size());
        if (n <= 0 || (size_t)n >= target.size())
            return sPath;
        std::string sTarget(target.data(), (size_t)n);
        size_t nSlash = sAt.find_last_of('/');
        if (sTarget[0] != '/' && nSlash != std::string::npos)
            sTarget = sAt.substr(0, nSlash + 1) + sTarget;
        sAt = sTarget;
    }
    return sPath;
}

// KeepOwnerAndMode: gives the new file fd the permission bits of the regular file it replaces,
// stOld, and its owner and group as far as this process may set them; false with the sink's
// error when the bits cannot be set.
bool
KeepOwnerAndMode(IOSINK *pSink, int fd, const struct stat &stOld)
{
    // The owner first: a change of owner clears bits that the mode then sets again. A process
    // that may not give the file away keeps it, with the old group where it may set that.
    if ((stOld.st_uid != geteuid() || stOld.st_gid != getegid()) &&
        fchown(fd, stOld.st_uid, stOld.st_gid) != 0)
        (void)!fchown(fd, (uid_t)-1, stOld.st_gid);
    if (fchmod(fd, stOld.st_mode & 0777) != 0)
        return SinkSystemFail(pSink, "cannot write it", errno);
    return true;
}

// WriteToFile: writes through a temporary file beside pszPath, renamed into place once whole; a
// symbolic link is written through to its target, and a file replaced keeps its permission bits
// (and its owner where permitted). The sink's error is set on failure and the temporary file
// removed.
bool
WriteToFile(IOSINK *pSink, const IOCODEC *pCodec, const LUMOIOIMAGE *pImage, const char *pszPath)
{
    std::string sPath = LinkTarget(pszPath);
    struct stat stOld;
    bool bReplacing = stat(sPath.c_str(), &stOld) == 0 && S_ISREG(stOld.st_mode);
    size_t nSlash = sPath.find_last_of('/');
    std::string sDir = nSlash == std::string::npos ? "./" : sPath.substr(0, nSlash + 1);
    std::string sBase = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
    if (sBase.empty())
    {
        pSink->nErrno = EISDIR;
        return SinkFail(pSink, LUMO_ERR_ARGUMENT, "it names a directory, not a file");
    }
    // The temporary name stays within the length a file name may have.
    std::string sTemplate = sDir + ".lumofx-" + sBase.substr(0, 200) + ".XXXXXX";
    std::vector<char> name(sTemplate.begin(), sTemplate.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return SinkSystemFail(pSink, "cannot create a file beside it", errno);
    pSink->fd = fd;
    IOMETADATA meta;
    MetadataOf(pImage, &meta);
    bool bOk = WriteImage(pSink, pCodec, pImage->hDib, pImage->hAlpha, &meta);
    if (bOk && bReplacing)
        bOk = KeepOwnerAndMode(pSink, fd, stOld);
    else if (bOk && fchmod(fd, 0666 & ~CurrentUmask()) != 0)
        bOk = SinkSystemFail(pSink, "cannot write it", errno);
    if (close(fd) != 0 && bOk)
        bOk = SinkSystemFail(pSink, "cannot write it", errno);
    pSink->fd = -1;
    // A cancel that arrives now still keeps the target as it was.
    if (bOk && !SinkProgress(pSink, 100, 100))
        bOk = false;
    if (bOk && rename(name.data(), sPath.c_str()) != 0)
        bOk = SinkSystemFail(pSink, "cannot write it", errno);
    if (!bOk)
        unlink(name.data());
    return bOk;
}

// FinishWrite: notices to the host; the sink's error (or success) as the last error.
int32_t
FinishWrite(IOSINK *pSink, bool bOk)
{
    if (pSink->options.pfnNotice)
        for (const std::string &s : pSink->notices)
            pSink->options.pfnNotice(pSink->options.pContext, s.c_str());
    if (bOk)
        return Record(LUMO_ERR_NONE, "") ? 1 : 0;
    Record(pSink->nError != LUMO_ERR_NONE ? pSink->nError : LUMO_ERR_ARGUMENT,
           pSink->sError.empty() ? "the file could not be written" : pSink->sError);
    errno = pSink->nErrno;
    return 0;
}

} // namespace

// ReadImage: see iocodec.h. Only the first bytes are looked at before a codec is chosen: a
// stream that is no image is refused without being read on.
bool
ReadImage(IOSOURCE *pSource, IOREADRESULT *pResult, const IOCODEC **ppCodec)
{
    *ppCodec = nullptr;
    const BYTE *pHead = nullptr;
    size_t nSniff = 0;
    for (const IOCODEC *p = Codecs(); p->pszName; p++)
        nSniff = p->nSniffBytes > nSniff ? p->nSniffBytes : nSniff;
    size_t nHead = SourcePeek(pSource, nSniff, &pHead);
    if (pSource->nError != LUMO_ERR_NONE)
        return false;
    if (nHead == 0)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "it is empty");
    const IOCODEC *pCodec = nullptr;
    for (const IOCODEC *p = Codecs(); p->pszName && !pCodec; p++)
        if (p->pfnSniff(pHead, nHead))
            pCodec = p;
    if (!pCodec)
    {
        // "it is not a BMP, PNG, ... or WebP file".
        std::vector<std::string> titles;
        for (const IOCODEC *p = Codecs(); p->pszName; p++)
            titles.push_back(p->pszTitle);
        std::string sWhy = "it is not a";
        for (size_t i = 0; i < titles.size(); i++)
            sWhy += (i == 0 ? " " : i + 1 == titles.size() ? " or " : ", ") + titles[i];
        sWhy += " file";
        return SourceFail(pSource, LUMO_ERR_IMAGE, sWhy);
    }
    // The host hears of the read at once (its bar shows, a cancel is seen before any row).
    if (!SourceProgress(pSource, 0, 1))
        return false;
    if (!pCodec->pfnRead(pSource, pResult))
    {
        FreeReadResult(pResult);
        return false;
    }
    if ((pSource->options.fFlags & LUMO_NORMALIZE_TO24) && pResult->hDib)
    {
        HGLOBAL h = LumoNormalizeDib(pResult->hDib, LUMO_NORMALIZE_TO24);
        if (!h)
        {
            char szWhy[256];
            int32_t nCode = LumoFxLastError(szWhy, sizeof(szWhy));
            FreeReadResult(pResult);
            return SourceFail(pSource, nCode != LUMO_ERR_NONE ? nCode : LUMO_ERR_DEVICE,
                              std::string("its conversion to 24 bits failed: ") + szWhy);
        }
        pResult->hDib = h;
    }
    if ((pSource->options.fFlags & LUMOIO_TO_SRGB) && !ConvertToSrgb(pSource, pResult))
    {
        FreeReadResult(pResult);
        return false;
    }
    *ppCodec = pCodec;
    return true;
}

// FreeReadResult: see iocodec.h.
void
FreeReadResult(IOREADRESULT *pResult)
{
    // Clearing the handles and metadata afterwards makes a second call on the same result
    // harmless.
    if (pResult->hDib)
        GlobalFree(pResult->hDib);
    if (pResult->hAlpha)
        GlobalFree(pResult->hAlpha);
    pResult->hDib = nullptr;
    pResult->hAlpha = nullptr;
    pResult->meta = IOMETADATA();
}

namespace
{

// IccColourSpace: the colour space signature of an ICC profile ("RGB ", "GRAY", "CMYK"), or ""
// when the bytes are no profile header.
std::string
IccColourSpace(const std::vector<BYTE> &icc)
{
    if (icc.size() < 128 || memcmp(icc.data() + 36, "acsp", 4) != 0)
        return "";
    return std::string((const char *)icc.data() + 16, 4);
}

// WritesGrey: whether the codec writes the job's pixels as grey (else as colour or indices into
// a colour table).
bool
WritesGrey(const IOCODEC *pCodec, const IOWRITEJOB &job)
{
    uint32_t fNeeded = job.pAlpha ? IOCARRY_GREYALPHA : IOCARRY_GREY;
    return (pCodec->fCarries & fNeeded) && IsGreyDib(job.pDib, job.shape);
}

// MetadataFor: the part of *pMeta that the codec writes with the job's pixels, into *pOut; a
// notice names each item left out: what the format cannot hold, and a profile whose colour
// space is not that of the pixels written (an RGB profile on grey pixels, a grey one on colour).
void
MetadataFor(IOSINK *pSink, const IOCODEC *pCodec, const IOWRITEJOB &job, const IOMETADATA &meta,
            IOMETADATA *pOut)
{
    *pOut = meta;
    std::string sIn = std::string(" cannot be carried in ") + pCodec->pszTitle;
    auto Drop = [&](uint32_t fCarry, bool bHas, const std::string &sWhat)
    {
        if (bHas && !(pCodec->fCarries & fCarry))
            pSink->notices.push_back(sWhat + sIn);
        return bHas && !(pCodec->fCarries & fCarry);
    };
    if (Drop(IOCARRY_ICC, !meta.icc.empty(), "the ICC profile"))
        pOut->icc.clear();
    if (!pOut->icc.empty())
    {
        bool bGrey = WritesGrey(pCodec, job);
        std::string sSpace = IccColourSpace(meta.icc);
        if (sSpace != (bGrey ? "GRAY" : "RGB "))
        {
            std::string sOf = sSpace.empty()
                                  ? "is no ICC profile header"
                                  : "describes " + sSpace.substr(0, sSpace.find(' ')) + " pixels";
            pSink->notices.push_back("the ICC profile is not written: it " + sOf + ", and the " +
                                     pCodec->pszTitle + " file holds " +
                                     (bGrey ? "grey" : "colour") + " pixels");
            pOut->icc.clear();
        }
    }
    if (Drop(IOCARRY_EXIF, !meta.exif.empty(), "the EXIF block"))
        pOut->exif.clear();
    if (Drop(IOCARRY_XMP, !meta.xmp.empty(), "the XMP packet"))
        pOut->xmp.clear();
    const LUMOIOCOLOURINFO &c = meta.colour;
    std::vector<std::string> stated;
    if (c.bSrgb)
        stated.push_back("sRGB");
    if (c.nGamma)
        stated.push_back("gamma");
    if (c.bChromaticities)
        stated.push_back("chromaticities");
    std::string sStated;
    for (size_t i = 0; i < stated.size(); i++)
        sStated += (i == 0 ? "" : i + 1 == stated.size() ? " and " : ", ") + stated[i];
    if (Drop(IOCARRY_COLOURINFO, !stated.empty(), "the " + sStated + " statement"))
        pOut->colour = LUMOIOCOLOURINFO{};
    BITMAPINFOHEADER bi;
    memcpy(&bi, job.pDib, sizeof(bi));
    Drop(IOCARRY_DENSITY, bi.biXPelsPerMeter > 0 || bi.biYPelsPerMeter > 0, "the pixel density");
    std::string sKeys;
    for (const IOTEXTENTRY &entry : meta.texts)
        sKeys += (sKeys.empty() ? "\"" : ", \"") + entry.sKey + "\"";
    if (Drop(IOCARRY_TEXT, !meta.texts.empty(),
             std::string(meta.texts.size() == 1 ? "the text entry " : "the text entries ") + sKeys))
        pOut->texts.clear();
}

} // namespace

// WriteImage: see iocodec.h.
bool
WriteImage(IOSINK *pSink, const IOCODEC *pCodec, HGLOBAL hDib, HGLOBAL hAlpha,
           const IOMETADATA *pMeta)
{
    if (!hDib)
        return SinkFail(pSink, LUMO_ERR_HANDLE, "the image handle is 0");
    const BYTE *pDib = (const BYTE *)GlobalLock(hDib);
    if (!pDib)
        return SinkFail(pSink, LUMO_ERR_HANDLE, "the image handle is freed or not a block");
    const BYTE *pAlpha = nullptr;
    IOWRITEJOB job = {};
    IOMETADATA meta;
    job.pDib = pDib;
    std::string sWhy;
    bool bOk = false;
    if (!DescribeDibBytes(pDib, GlobalSize(hDib), &job.shape, &sWhy))
    {
        SinkFail(pSink, LUMO_ERR_IMAGE, sWhy);
        goto cleanup;
    }
    sWhy = SideLimitText(pCodec, job.shape.nWidth, job.shape.nHeight);
    if (!sWhy.empty())
    {
        SinkFail(pSink, LUMO_ERR_IMAGE, sWhy);
        goto cleanup;
    }
    if (hAlpha && (pCodec->fCarries & IOCARRY_ALPHA))
    {
        pAlpha = (const BYTE *)GlobalLock(hAlpha);
        if (!pAlpha || !DescribeDibBytes(pAlpha, GlobalSize(hAlpha), &job.alphaShape, &sWhy) ||
            job.alphaShape.nBitCount != 8 || job.alphaShape.nWidth != job.shape.nWidth ||
            job.alphaShape.nHeight != job.shape.nHeight)
        {
            SinkFail(pSink, LUMO_ERR_IMAGE, "the alpha plane is not an 8-bit image of its size");
            goto cleanup;
        }
        job.pAlpha = pAlpha;
    }
    else if (hAlpha)
        pSink->notices.push_back(std::string(pCodec->pszTitle) +
                                 " files hold no alpha channel here: it is not written");
    MetadataFor(pSink, pCodec, job, pMeta ? *pMeta : IOMETADATA(), &meta);
    job.pMeta = &meta;
    bOk = pCodec->pfnWrite(pSink, job) && SinkFlush(pSink);

cleanup:
    if (pAlpha)
        GlobalUnlock(hAlpha);
    GlobalUnlock(hDib);
    return bOk;
}

// ---- the public functions ----------------------------------------------------------------------

extern "C"
{

    // LumoReadImageFile: see lumoio.h.
    LUMOIO_API HGLOBAL LumoReadImageFile(const char *pszPath, int32_t fFlags)
    {
        LUMOIOOPTIONS options = {};
        // Only the image handle leaves this function, so the other option bits are masked off; a
        // caller has no way to free metadata or an alpha plane.
        options.fFlags = fFlags & LUMO_NORMALIZE_TO24;
        LUMOIOIMAGE image;
        if (!LumoIoReadFile(pszPath, &options, &image))
            return nullptr;
        // The block now belongs to the caller. The record is a local and is deliberately not
        // passed to LumoIoFreeImage, which would free the block.
        return image.hDib;
    }

    // LumoReadImageMemory: see lumoio.h.
    LUMOIO_API HGLOBAL LumoReadImageMemory(const void *pData, size_t nBytes, int32_t fFlags)
    {
        LUMOIOOPTIONS options = {};
        options.fFlags = fFlags & LUMO_NORMALIZE_TO24;
        LUMOIOIMAGE image;
        if (!LumoIoReadMemory(pData, nBytes, &options, &image))
            return nullptr;
        return image.hDib;
    }

    // LumoWriteImageFile: see lumoio.h.
    LUMOIO_API int32_t LumoWriteImageFile(HGLOBAL hDib, const char *pszPath, const char *pszFormat)
    {
        // The record only borrows the handle, so it is not freed here; its zeroed fields mean no
        // alpha plane and no metadata.
        LUMOIOIMAGE image = {};
        image.hDib = hDib;
        return LumoIoWriteFile(&image, pszPath, pszFormat, nullptr);
    }

    // LumoIoReadFile: see lumoio.h.
    LUMOIO_API int32_t LumoIoReadFile(const char *pszPath, const LUMOIOOPTIONS *pOptions,
                                      LUMOIOIMAGE *pImage)
    {
        // Record returns false for an error code, so this sets the last error and returns 0.
        if (!pImage)
            return Record(LUMO_ERR_ARGUMENT, "no image record was given") ? 1 : 0;
        IOSOURCE source;
        int fd = OpenForReading(&source, pszPath);
        if (fd < 0)
        {
            memset(pImage, 0, sizeof(*pImage));
            return Finish(&source, false) ? 1 : 0;
        }
        InitFdSource(&source, fd, pOptions);
        int32_t nResult = ReadInto(&source, pImage);
        // The source streams from the descriptor, so it stays open until ReadInto is done.
        close(fd);
        return nResult;
    }

    // LumoIoReadFd: see lumoio.h.
    LUMOIO_API int32_t LumoIoReadFd(int fd, const LUMOIOOPTIONS *pOptions, LUMOIOIMAGE *pImage)
    {
        if (!pImage)
            return Record(LUMO_ERR_ARGUMENT, "no image record was given") ? 1 : 0;
        IOSOURCE source;
        // The descriptor is the caller's and is not closed here, unlike the one LumoIoReadFile
        // opens itself.
        InitFdSource(&source, fd, pOptions);
        return ReadInto(&source, pImage);
    }

    // LumoIoReadMemory: see lumoio.h.
    LUMOIO_API int32_t LumoIoReadMemory(const void *pData, size_t nBytes,
                                        const LUMOIOOPTIONS *pOptions, LUMOIOIMAGE *pImage)
    {
        if (!pImage)
            return Record(LUMO_ERR_ARGUMENT, "no image record was given") ? 1 : 0;
        IOSOURCE source;
        // The source is set up even for a NULL buffer, with a length of 0, so that it is complete
        // when Finish uses it. NULL with a length is refused below; NULL with 0 bytes goes on like
        // any other empty input.
        InitMemorySource(&source, pData, pData ? nBytes : 0, pOptions);
        if (!pData && nBytes)
        {
            memset(pImage, 0, sizeof(*pImage));
            SourceFail(&source, LUMO_ERR_ARGUMENT, "the buffer is NULL");
            return Finish(&source, false) ? 1 : 0;
        }
        return ReadInto(&source, pImage);
    }

    // LumoIoWriteFile: see lumoio.h.
    LUMOIO_API int32_t LumoIoWriteFile(const LUMOIOIMAGE *pImage, const char *pszPath,
                                       const char *pszFormat, const LUMOIOOPTIONS *pOptions)
    {
        if (!pImage || !pszPath || !*pszPath)
            return Record(LUMO_ERR_ARGUMENT, "no image record or file name was given") ? 1 : 0;
        // The format is settled before the sink exists, so a bad name fails with no temporary file
        // created.
        const IOCODEC *pCodec = ResolveWriteCodec(pszFormat, pszPath);
        if (!pCodec)
            return 0;
        IOSINK sink;
        if (pOptions)
            sink.options = *pOptions;
        return FinishWrite(&sink, WriteToFile(&sink, pCodec, pImage, pszPath));
    }

    // LumoIoWriteFd: see lumoio.h.
    LUMOIO_API int32_t LumoIoWriteFd(const LUMOIOIMAGE *pImage, int fd, const char *pszFormat,
                                     const LUMOIOOPTIONS *pOptions)
    {
        if (!pImage)
            return Record(LUMO_ERR_ARGUMENT, "no image record was given") ? 1 : 0;
        // With no path to fall back on, only the format name can select the codec.
        const IOCODEC *pCodec = ResolveWriteCodec(pszFormat ? pszFormat : "", nullptr);
        if (!pCodec)
            return 0;
        IOSINK sink;
        if (pOptions)
            sink.options = *pOptions;
        // Bytes go straight to the caller's descriptor, with no temporary file: a write that fails
        // midway may leave part of the image there. The descriptor is not closed here.
        sink.fd = fd;
        IOMETADATA meta;
        MetadataOf(pImage, &meta);
        return FinishWrite(&sink, WriteImage(&sink, pCodec, pImage->hDib, pImage->hAlpha, &meta));
    }

    // LumoIoWriteMemory: see lumoio.h.
    LUMOIO_API int32_t LumoIoWriteMemory(const LUMOIOIMAGE *pImage, const char *pszFormat,
                                         const LUMOIOOPTIONS *pOptions, void **ppData,
                                         size_t *pnBytes)
    {
        // Tested first because both results are cleared next, so that later failures leave NULL
        // and 0 behind.
        if (!ppData || !pnBytes)
            return Record(LUMO_ERR_ARGUMENT, "no place for the bytes was given") ? 1 : 0;
        *ppData = nullptr;
        *pnBytes = 0;
        if (!pImage)
            return Record(LUMO_ERR_ARGUMENT, "no image record was given") ? 1 : 0;
        const IOCODEC *pCodec = ResolveWriteCodec(pszFormat ? pszFormat : "", nullptr);
        if (!pCodec)
            return 0;
        std::vector<BYTE> bytes;
        IOSINK sink;
        if (pOptions)
            sink.options = *pOptions;
        // The size is not known until the codec has finished, so the bytes gather in a vector and
        // are copied out at the end.
        sink.pBytes = &bytes;
        IOMETADATA meta;
        MetadataOf(pImage, &meta);
        bool bOk = WriteImage(&sink, pCodec, pImage->hDib, pImage->hAlpha, &meta);
        // The copy is made with malloc so that LumoIoFreeMemory can release it. At least 1 byte is
        // asked for, since malloc(0) may return NULL and would pass for a lack of memory.
        if (bOk)
        {
            *ppData = malloc(bytes.size() ? bytes.size() : 1);
            if (*ppData)
            {
                memcpy(*ppData, bytes.data(), bytes.size());
                *pnBytes = bytes.size();
            }
            else
                bOk = SinkFail(&sink, LUMO_ERR_MEMORY, "not enough memory for the file's bytes");
        }
        return FinishWrite(&sink, bOk);
    }

    // LumoIoFreeMemory: see lumoio.h.
    LUMOIO_API void LumoIoFreeMemory(void *pData)
    {
        free(pData);
    }

    // LumoIoFreeImage: see lumoio.h.
    // LumoIoFacts: see lumoio.h.
    LUMOIO_API int32_t LumoIoFacts(const LUMOIOIMAGE *pImage, LUMOIOFACTS *pFacts)
    {
        if (!pImage || !pFacts)
            return Record(LUMO_ERR_ARGUMENT, "no image record or facts record was given") ? 1 : 0;
        memset(pFacts, 0, sizeof(*pFacts));
        auto Put = [](char *pszTo, size_t nSize, const std::string &s)
        {
            // Cut at a character's first byte, so that the copy stays UTF-8.
            size_t n = s.size() < nSize - 1 ? s.size() : nSize - 1;
            while (n > 0 && n < s.size() && ((unsigned char)s[n] & 0xC0) == 0x80)
                n--;
            memcpy(pszTo, s.data(), n);
            pszTo[n] = '\0';
        };
        if (pImage->pIcc && pImage->nIccBytes)
        {
            std::string sDescription, sSpace;
            IccFacts(std::vector<BYTE>(pImage->pIcc, pImage->pIcc + pImage->nIccBytes),
                     &sDescription, &sSpace);
            Put(pFacts->szIccDescription, sizeof(pFacts->szIccDescription), sDescription);
            Put(pFacts->szIccColourSpace, sizeof(pFacts->szIccColourSpace), sSpace);
        }
        std::string sDate;
        if (pImage->pExif && pImage->nExifBytes)
        {
            std::vector<BYTE> exif(pImage->pExif, pImage->pExif + pImage->nExifBytes);
            pFacts->nOrientation = ExifOrientation(exif, nullptr);
            sDate = ExifText(exif, 0x9003, true); // DateTimeOriginal
            if (sDate.empty())
                sDate = ExifText(exif, 0x0132, false); // DateTime
        }
        for (int32_t i = 0; sDate.empty() && pImage->pTexts && i < pImage->nTexts; i++)
            if (pImage->pTexts[i].pszKey &&
                strcmp(pImage->pTexts[i].pszKey, IOTEXT_CREATION_TIME) == 0 &&
                pImage->pTexts[i].pValue)
                sDate.assign(
                    (const char *)pImage->pTexts[i].pValue,
                    strnlen((const char *)pImage->pTexts[i].pValue, pImage->pTexts[i].nValueBytes));
        Put(pFacts->szDate, sizeof(pFacts->szDate), sDate);
        const BITMAPINFOHEADER *pbi =
            pImage->hDib ? (const BITMAPINFOHEADER *)GlobalLock(pImage->hDib) : nullptr;
        if (pbi)
        {
            // Pixels per metre to dots per inch x 100, rounded.
            if (pbi->biXPelsPerMeter > 0)
                pFacts->nXDpi100 = (int32_t)(((int64_t)pbi->biXPelsPerMeter * 254 + 50) / 100);
            if (pbi->biYPelsPerMeter > 0)
                pFacts->nYDpi100 = (int32_t)(((int64_t)pbi->biYPelsPerMeter * 254 + 50) / 100);
            GlobalUnlock(pImage->hDib);
        }
        return Record(LUMO_ERR_NONE, "") ? 1 : 0;
    }

    LUMOIO_API void LumoIoFreeImage(LUMOIOIMAGE *pImage)
    {
        if (!pImage)
            return;
        if (pImage->hDib)
            GlobalFree(pImage->hDib);
        if (pImage->hAlpha)
            GlobalFree(pImage->hAlpha);
        free(pImage->pIcc);
        free(pImage->pExif);
        free(pImage->pXmp);
        for (int32_t i = 0; pImage->pTexts && i < pImage->nTexts; i++)
        {
            free(pImage->pTexts[i].pszKey);
            free(pImage->pTexts[i].pValue);
            free(pImage->pTexts[i].pszLanguage);
            free(pImage->pTexts[i].pszTranslatedKey);
        }
        free(pImage->pTexts);
        memset(pImage, 0, sizeof(*pImage));
    }
}
