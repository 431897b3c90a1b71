// Image files for the lumofx command: every read and write is liblumoio's; this file adds the
// command's names for files, standard input and output, the progress bar and Ctrl-C.

#include "imagefile.h"

#include "progress.h"

#include "api/frontwords.h"
#include "lumoio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace
{

// What the callbacks of one read or write need.
struct FILEJOB
{
    std::string sName; // as messages name the file
    bool bQuiet;
};

// OnProgress: a band of rows was read or written: the bar moves; 0 (cancel) after Ctrl-C.
int32_t
OnProgress(void *, int32_t nPercent)
{
    return ReportFileProgress(nPercent) ? 1 : 0;
}

// OnNotice: a harmless fault of the file, on standard error unless --quiet.
void
OnNotice(void *pContext, const char *pszNotice)
{
    const FILEJOB *pJob = (const FILEJOB *)pContext;
    if (pJob->bQuiet)
        return;
    ClearProgressLine();
    fprintf(stderr, "lumofx: note: %s: %s\n", pJob->sName.c_str(),
            InFrontTerms("", pszNotice, LUMO_FRONT_COMMAND).c_str());
}

// LastReason: the message of the thread's last error.
std::string
LastReason()
{
    char szWhy[256];
    LumoFxLastError(szWhy, sizeof(szWhy));
    return InFrontTerms("", szWhy, LUMO_FRONT_COMMAND);
}

// FirstExtension: the first of a format's extensions (".png").
std::string
FirstExtension(const LUMOIOFORMAT &format)
{
    std::string s = format.pszExtensions;
    return s.substr(0, s.find(' '));
}

} // namespace

// FindFormat: see imagefile.h.
int32_t
FindFormat(const std::string &sFormat, LUMOIOFORMAT *pFormat)
{
    for (int32_t i = 0; LumoIoFormat(i, pFormat); i++)
        if (sFormat == pFormat->pszName)
            return i;
    return -1;
}

// FormatTitle: see imagefile.h.
std::string
FormatTitle(const std::string &sFormat)
{
    LUMOIOFORMAT format;
    return FindFormat(sFormat, &format) >= 0 ? format.pszTitle : sFormat;
}

// FormatExtension: see imagefile.h.
std::string
FormatExtension(const std::string &sFormat)
{
    LUMOIOFORMAT format;
    if (FindFormat(sFormat, &format) < 0 || !format.pszExtensions)
        return "";
    return FirstExtension(format);
}

// FormatFromName: see imagefile.h.
std::string
FormatFromName(const std::string &sPath)
{
    const char *psz = LumoIoFormatOfPath(sPath.c_str());
    return psz ? psz : "";
}

// ParseFormat: see imagefile.h.
std::string
ParseFormat(const std::string &sName)
{
    const char *psz = LumoIoFormatByName(sName.c_str());
    return psz ? psz : "";
}

// FormatNames: see imagefile.h.
std::string
FormatNames()
{
    std::string s;
    LUMOIOFORMAT format;
    for (int32_t i = 0; LumoIoFormat(i, &format); i++)
        if (format.pszWrites)
            s += (s.empty() ? "" : "|") + std::string(format.pszName);
    return s;
}

// FormatExtensions: see imagefile.h.
std::string
FormatExtensions()
{
    std::vector<std::string> names;
    LUMOIOFORMAT format;
    for (int32_t i = 0; LumoIoFormat(i, &format); i++)
        if (format.pszWrites)
            names.push_back(FirstExtension(format));
    std::string s;
    for (size_t i = 0; i < names.size(); i++)
        s += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return s;
}

// DisplayName: see imagefile.h.
std::string
DisplayName(const std::string &sPath, bool bOutput)
{
    if (sPath == "-")
        return bOutput ? "standard output" : "standard input";
    return sPath;
}

// ReadImageFile: see imagefile.h.
HGLOBAL
ReadImageFile(const std::string &sPath, const READOPTIONS &options, std::string *pFormat,
              std::string *pError, LUMOIOIMAGE *pCarried)
{
    FILEJOB job = {DisplayName(sPath, false), options.bQuiet};
    if (sPath == "-" && isatty(STDIN_FILENO))
    {
        *pError = job.sName + ": it is a terminal: give a file, or redirect one in";
        return nullptr;
    }
    LUMOIOOPTIONS io = {};
    io.nMaxPixels = options.nMaxPixels;
    if (options.bAutoOrient)
        io.fFlags |= LUMOIO_AUTO_ORIENT;
    if (pCarried)
        io.fFlags |= (options.bStrip || options.bOnlyProfile ? 0 : LUMOIO_KEEP_METADATA) |
                     (options.bKeepAlpha ? LUMOIO_KEEP_ALPHA : 0);
    if (options.bToSrgb)
        io.fFlags |= LUMOIO_TO_SRGB;
    io.nReduceWidth = options.nReduceWidth;
    io.nReduceHeight = options.nReduceHeight;
    LUMOIOFORMAT format;
    int32_t nWriteFormat =
        options.sWriteFormat.empty() ? -1 : FindFormat(options.sWriteFormat, &format);
    if (nWriteFormat >= 0)
        io.fFlags |= LUMOIO_FOR_FORMAT(nWriteFormat);
    io.bBackground = 1;
    io.nRed = options.nRed;
    io.nGreen = options.nGreen;
    io.nBlue = options.nBlue;
    io.pfnProgress = OnProgress;
    io.pfnNotice = OnNotice;
    io.pContext = &job;
    LUMOIOIMAGE image;
    SetProgressLabel("reading " + job.sName);
    int32_t bRead = sPath == "-" ? LumoIoReadFd(STDIN_FILENO, &io, &image)
                                 : LumoIoReadFile(sPath.c_str(), &io, &image);
    if (!bRead)
    {
        *pError = job.sName + ": " + LastReason();
        return nullptr;
    }
    *pFormat = image.szFormat;
    HGLOBAL hDib = image.hDib;
    image.hDib = nullptr;
    if (pCarried && options.bStrip)
    {
        // Nothing to write beside the pixels (an sRGB profile of --to-srgb included).
        HGLOBAL hAlpha = image.hAlpha;
        image.hAlpha = nullptr;
        LUMOIOIMAGE kept = image;
        LumoIoFreeImage(&image);
        image = LUMOIOIMAGE{};
        memcpy(image.szFormat, kept.szFormat, sizeof(image.szFormat));
        image.hAlpha = hAlpha;
        image.nFileBits = kept.nFileBits;
        image.nFileBitCount = kept.nFileBitCount;
        image.bFileAlpha = kept.bFileAlpha;
    }
    if (pCarried)
        *pCarried = image; // the caller owns the rest now
    else
        LumoIoFreeImage(&image);
    return hDib;
}

WRITEOPTIONS g_writeOptions;

// SetWriteOptions: see imagefile.h.
void
SetWriteOptions(const WRITEOPTIONS &options)
{
    g_writeOptions = options;
}

// CheckWriteOptions: see imagefile.h. One row per write option: whether it was given, and the
// formats whose writers use it.
bool
CheckWriteOptions(const std::string &sFormat, std::string *pError)
{
    const WRITEOPTIONS &w = g_writeOptions;
    const struct
    {
        bool bGiven;
        const char *pszOption;
        std::vector<std::string> formats;
        const char *pszAlso; // what else takes it
    } aUses[] = {{w.nQuality > 0, "--quality", {"jpeg", "webp"}, ""},
                 {w.nCompression >= 0, "--compression", {"png"}, ""},
                 {w.bLossless, "--lossless", {"webp"}, ""},
                 {w.nPaletteBits > 0, "--bits", {"gif"}, " (and by convert, as its own option)"},
                 {w.bNoDither, "--no-dither", {"gif"}, " (and by convert, as its own option)"}};
    for (const auto &use : aUses)
    {
        if (!use.bGiven || sFormat.empty() ||
            std::find(use.formats.begin(), use.formats.end(), sFormat) != use.formats.end())
            continue;
        std::string sTitles;
        for (size_t i = 0; i < use.formats.size(); i++)
            sTitles += (i == 0                        ? ""
                        : i + 1 == use.formats.size() ? " and "
                                                      : ", ") +
                       FormatTitle(use.formats[i]);
        *pError = std::string(use.pszOption) + " is used by " + sTitles + " output only" +
                  use.pszAlso + ", not by " + FormatTitle(sFormat);
        return false;
    }
    return true;
}

// FormatHoldsAlpha: see imagefile.h. The file library says it in what each format writes.
bool
FormatHoldsAlpha(const std::string &sFormat)
{
    LUMOIOFORMAT format;
    return FindFormat(sFormat, &format) >= 0 && format.pszWrites &&
           strstr(format.pszWrites, "alpha plane");
}

// PrintFormats: see imagefile.h.
void
PrintFormats(FILE *f)
{
    LUMOIOFORMAT format;
    for (int32_t i = 0; LumoIoFormat(i, &format); i++)
    {
        fprintf(f, "%s (%s)\n", format.pszTitle, format.pszExtensions);
        // The library names its own fields and flags; the command shows its options.
        std::string sReads =
            format.pszReads ? InFrontTerms("", format.pszReads, LUMO_FRONT_COMMAND) : "no";
        std::string sWrites =
            format.pszWrites ? InFrontTerms("", format.pszWrites, LUMO_FRONT_COMMAND) : "no";
        fprintf(f, "  reads:  %s\n", sReads.c_str());
        fprintf(f, "  writes: %s\n", sWrites.c_str());
    }
}

// WriteImageFile: see imagefile.h.
bool
WriteImageFile(const std::string &sPath, HGLOBAL hDib, const std::string &sFormat,
               std::string *pError, bool *pbCancelled, const LUMOIOIMAGE *pCarried)
{
    *pbCancelled = false;
    FILEJOB job = {DisplayName(sPath, true), g_writeOptions.bQuiet};
    if (CancelRequested())
    {
        *pbCancelled = true;
        return false;
    }
    LUMOIOOPTIONS io = {};
    io.pfnProgress = OnProgress;
    io.pfnNotice = OnNotice;
    io.pContext = &job;
    io.nQuality = g_writeOptions.nQuality;
    io.fFlags = (g_writeOptions.bLossless ? LUMOIO_LOSSLESS : 0) |
                (g_writeOptions.bNoDither ? LUMOIO_NO_DITHER : 0);
    io.nPaletteBits = (uint8_t)g_writeOptions.nPaletteBits;
    if (g_writeOptions.nCompression >= 0)
    {
        io.bSetCompression = 1;
        io.nCompression = g_writeOptions.nCompression;
    }
    LUMOIOIMAGE image = {};
    if (pCarried)
        image = *pCarried; // pointers only: the carried bytes stay the caller's
    image.hDib = hDib;
    SetProgressLabel("writing " + FormatTitle(sFormat));
    int32_t bOk = sPath == "-" ? LumoIoWriteFd(&image, STDOUT_FILENO, sFormat.c_str(), &io)
                               : LumoIoWriteFile(&image, sPath.c_str(), sFormat.c_str(), &io);
    if (bOk)
        return true;
    char szWhy[256];
    int32_t nCode = LumoFxLastError(szWhy, sizeof(szWhy));
    *pbCancelled = nCode == LUMO_ERR_CANCELLED;
    std::string sWhy = InFrontTerms("", szWhy, LUMO_FRONT_COMMAND);
    if (nCode == LUMO_ERR_IMAGE)
        *pError = job.sName + ": cannot write the image: " + sWhy;
    else
        *pError = job.sName + ": " + sWhy;
    return false;
}
