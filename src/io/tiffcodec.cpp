// TIFF files in and out of libtiff: the stream libtiff reads and writes through (the source in
// place when it is memory or a regular file, a pipe read into memory first as far as the first page
// can need), libtiff's messages, and the entry of reading. The page itself is read in tiffread.cpp,
// the EXIF directories are in tiffexif.cpp, and writing is in tiffwrite.cpp.
//
// Index:
//   StreamRead ... StreamUnmap      libtiff's callbacks over a TIFFSTREAM
//   OnTiffError, OnTiffWarning      libtiff's handlers
//   ReadStreamTo, SlurpStream       a TIFF file from a pipe, bounded by its first directory
//   OpenTiffStream, CloseTiffStream   libtiff over a stream, its messages kept in the stream
//   TiffStreamBytesAt               bytes at an offset of the stream
//   PlainTiffReason                 libtiff's last message as a reader of the file would put it
//   SniffTiff, ReadTiff             the first page of a file, read by ReadTiffPage (tiffread.cpp)

#include "iocodec.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstring>

namespace
{

const int64_t TIFF_MAX_FILE_BYTES = (int64_t)1 << 32;

// The handler's arguments carry no stream, so the current one is found here, one for each thread.
// It points at a local of ReadTiff or WriteTiff and must be reset before that function returns.
thread_local TIFFSTREAM *t_pStream = nullptr; // for libtiff's error handler

// StreamRead: libtiff's read callback: up to nBytes at the stream's position into pDest; returns
// how many were read, 0 at or past the end, -1 on a read error of the source.
tmsize_t
StreamRead(thandle_t h, void *pDest, tmsize_t nBytes)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    if (nBytes <= 0)
        return 0;
    if (p->pMemory)
    {
        if (p->nAt >= (int64_t)p->nMemory)
            return 0;
        size_t n = (size_t)nBytes;
        if ((int64_t)n > (int64_t)p->nMemory - p->nAt)
            n = (size_t)((int64_t)p->nMemory - p->nAt);
        memcpy(pDest, p->pMemory + p->nAt, n);
        p->nAt += (int64_t)n;
        return (tmsize_t)n;
    }
    if (p->pSource)
    {
        // Past the end is the end (0 bytes), as from memory: libtiff counts -1 as bytes read.
        if (p->nAt >= p->pSource->nSize)
            return 0;
        if (p->pSource->nOffset != p->nAt && !SourceSeek(p->pSource, p->nAt))
            return -1;
        size_t n = SourceRead(p->pSource, pDest, (size_t)nBytes);
        p->nAt += (int64_t)n;
        return p->pSource->nError == LUMO_ERR_NONE ? (tmsize_t)n : -1;
    }
    return -1;
}

tmsize_t
StreamWrite(thandle_t h, void *pData, tmsize_t nBytes)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    // A stream opened for reading has no output vector, so a write to it is refused.
    if (!p->pOut || nBytes < 0)
        return -1;
    size_t nEnd = (size_t)p->nAt + (size_t)nBytes;
    // The vector only grows. Writing over earlier bytes, as libtiff does to link its directory,
    // keeps the size; after a seek past the end the gap is filled with zeros: size 100, position
    // 120 and 10 bytes make 130, with bytes 100 to 119 zero.
    if (p->pOut->size() < nEnd)
        p->pOut->resize(nEnd);
    memcpy(p->pOut->data() + p->nAt, pData, (size_t)nBytes);
    p->nAt = (int64_t)nEnd;
    return nBytes;
}

toff_t
StreamSize(thandle_t h)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    if (p->pOut)
        return p->pOut->size();
    if (p->pMemory)
        return p->nMemory;
    // A source of unknown size (negative nSize) is reported as 0 bytes.
    return p->pSource && p->pSource->nSize >= 0 ? (toff_t)p->pSource->nSize : 0;
}

toff_t
StreamSeek(thandle_t h, toff_t nOffset, int nWhence)
{
    TIFFSTREAM *p = (TIFFSTREAM *)h;
    int64_t nBase = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? p->nAt : (int64_t)StreamSize(h);
    // toff_t is unsigned, so a backward step arrives as a huge number; the cast to int64_t makes
    // it negative again before it is added.
    int64_t nAt = nBase + (int64_t)nOffset;
    // A position before the start is refused and nAt stays where it was.
    if (nAt < 0)
        return (toff_t)-1;
    p->nAt = nAt;
    return (toff_t)nAt;
}

int
StreamClose(thandle_t)
{
    // There is nothing to release: the stream and the bytes behind it belong to ReadTiff or
    // WriteTiff, which still use them after TIFFClose.
    return 0;
}

int
StreamMap(thandle_t, void **, toff_t *)
{
    // Zero tells libtiff that the file cannot be mapped, so its data comes through StreamRead.
    return 0;
}

void
StreamUnmap(thandle_t, void *, toff_t)
{
}

// OnTiffError: keeps libtiff's message for the refusal; warnings are not shown.
void
OnTiffError(const char *, const char *pszFormat, va_list args)
{
    // A message that comes while no stream is set on this thread is dropped.
    if (!t_pStream)
        return;
    // A longer message is cut at 511 characters; vsnprintf ends it with a zero in either case.
    char sz[512];
    vsnprintf(sz, sizeof(sz), pszFormat, args);
    t_pStream->sError = sz;
}

// The empty handler has to be installed, because libtiff's default one would display the warnings.
void
OnTiffWarning(const char *, const char *, va_list)
{
}

// ReadStreamTo: bytes of the source appended to *pFile until it holds nUpTo or the source ends.
// False on a read error.
bool
ReadStreamTo(IOSOURCE *pSource, int64_t nUpTo, std::vector<BYTE> *pFile)
{
    BYTE chunk[1 << 16];
    while ((int64_t)pFile->size() < nUpTo)
    {
        int64_t nWanted = nUpTo - (int64_t)pFile->size();
        size_t n = SourceRead(pSource, chunk,
                              nWanted < (int64_t)sizeof(chunk) ? (size_t)nWanted : sizeof(chunk));
        if (pSource->nError != LUMO_ERR_NONE)
            return false;
        if (n == 0)
            return true;
        pFile->insert(pFile->end(), chunk, chunk + n);
    }
    return true;
}

// SlurpStream: a TIFF file from a stream (a pipe) into *pFile, as far as its first page can
// need: its header and first directory are read first, and a directory placed past what an
// image within the pixel limit needs, or an image past the limit, is refused before the rest is
// read. False with the source's error set.
bool
SlurpStream(IOSOURCE *pSource, std::vector<BYTE> *pFile)
{
    const int64_t nMeta = 2 * (int64_t)LUMOIO_MAX_METADATA_BYTES + (1 << 20);
    if (!ReadStreamTo(pSource, 16, pFile))
        return false;
    const BYTE *p = pFile->data();
    if (pFile->size() < 8)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated inside its header");
    bool bLittle = p[0] == 'I', bBig = p[bLittle ? 2 : 3] == 43;
    if (bBig && pFile->size() < 16)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated inside its header");
    uint64_t nIfd = GetU32(p + 4, bLittle);
    if (bBig) // 8 bytes at 8
        nIfd = bLittle ? GetU32(p + 8, true) | (uint64_t)GetU32(p + 12, true) << 32
                       : (uint64_t)GetU32(p + 8, false) << 32 | GetU32(p + 12, false);
    int64_t nBound = pSource->nMaxPixels * 16 + nMeta;
    // Offset 0 names no directory; a directory that overlaps the header is read by libtiff as
    // from memory.
    if (nIfd == 0)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its first directory is at byte 0: it holds no image");
    if ((int64_t)nIfd > nBound || (int64_t)nIfd > TIFF_MAX_FILE_BYTES)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its first directory is at byte " + std::to_string(nIfd) +
                              ", past what an image within the limit of " +
                              std::to_string(pSource->nMaxPixels) +
                              " pixels needs (nMaxPixels raises it)");
    size_t nEntry = bBig ? 20 : 12, nCountBytes = bBig ? 8 : 2;
    if (!ReadStreamTo(pSource, (int64_t)(nIfd + nCountBytes), pFile))
        return false;
    if (pFile->size() < nIfd + nCountBytes)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file ends before its first directory");
    uint64_t nEntries = GetU16(pFile->data() + nIfd, bLittle);
    if (bBig)
        nEntries =
            bLittle ? GetU32(pFile->data() + nIfd, true) : GetU32(pFile->data() + nIfd + 4, false);
    if (nEntries == 0 || nEntries > 65535)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its first directory has " + std::to_string(nEntries) + " entries");
    int64_t nIfdEnd = (int64_t)(nIfd + nCountBytes + nEntry * nEntries + nCountBytes * 2);
    if (!ReadStreamTo(pSource, nIfdEnd, pFile))
        return false;
    if ((int64_t)pFile->size() < nIfdEnd - (int64_t)nCountBytes * 2)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file ends inside its first directory");
    // The size from the entries (classic TIFF: SHORT or LONG values in place).
    int64_t nLimit = nBound;
    if (!bBig)
    {
        // A tag given twice counts once, as libtiff takes it: the first time. A value this scan
        // cannot tell (another type than BYTE, SHORT or LONG) is left to libtiff, and the bytes
        // read are then bounded by the pixel limit alone.
        int64_t w = -1, h = -1, nSpp = 1;
        bool bWidth = false, bHeight = false, bSpp = false;
        for (uint64_t i = 0; i < nEntries; i++)
        {
            const BYTE *e = pFile->data() + nIfd + 2 + 12 * i;
            uint32_t nTag = GetU16(e, bLittle), nType = GetU16(e + 2, bLittle);
            int64_t v = -1;
            if (nType == TIFF_BYTE)
                v = e[8];
            else if (nType == TIFF_SHORT)
                v = GetU16(e + 8, bLittle);
            else if (nType == TIFF_LONG)
                v = GetU32(e + 8, bLittle);
            if (nTag == TIFFTAG_IMAGEWIDTH && !bWidth)
            {
                w = v;
                bWidth = true;
            }
            else if (nTag == TIFFTAG_IMAGELENGTH && !bHeight)
            {
                h = v;
                bHeight = true;
            }
            else if (nTag == TIFFTAG_SAMPLESPERPIXEL && !bSpp)
            {
                nSpp = v < 0 ? 16 : v;
                bSpp = true;
            }
        }
        if (w >= 0 && h >= 0)
        {
            if (!CheckImageSize(pSource, w, h, 8, 0, 0))
                return false;
            // Compressed data may be a little larger than the samples at 64 bits: twice them.
            int64_t nImage = w * h * (nSpp < 16 ? nSpp : 16) * 8;
            nLimit = (int64_t)nIfd + 2 * nImage + nMeta;
        }
    }
    if (nLimit > TIFF_MAX_FILE_BYTES)
        nLimit = TIFF_MAX_FILE_BYTES;
    // What lies past the limit is not the first page's: the stream is left there.
    return ReadStreamTo(pSource, nLimit, pFile);
}

} // namespace

// OpenTiffStream: see iocodec.h.
TIFF *
OpenTiffStream(TIFFSTREAM *pStream, const char *pszMode)
{
    static bool s_bInstalled = []
    {
        TIFFSetErrorHandler(OnTiffError);
        TIFFSetWarningHandler(OnTiffWarning);
        return true;
    }();
    (void)s_bInstalled;
    t_pStream = pStream;
    TIFF *tif = TIFFClientOpen("file", pszMode, (thandle_t)pStream, StreamRead, StreamWrite,
                               StreamSeek, StreamClose, StreamSize, StreamMap, StreamUnmap);
    if (!tif)
        t_pStream = nullptr;
    return tif;
}

// CloseTiffStream: see iocodec.h.
void
CloseTiffStream(TIFF *tif)
{
    if (tif)
        TIFFClose(tif);
    t_pStream = nullptr;
}

// TiffStreamBytesAt: see iocodec.h.
bool
TiffStreamBytesAt(TIFFSTREAM *pStream, uint64_t nAt, size_t nBytes, BYTE *pDest)
{
    if (StreamSeek((thandle_t)pStream, nAt, SEEK_SET) != nAt)
        return false;
    return StreamRead((thandle_t)pStream, pDest, (tmsize_t)nBytes) == (tmsize_t)nBytes;
}

// PlainTiffReason: see iocodec.h.
std::string
PlainTiffReason(const TIFFSTREAM *pStream)
{
    const std::string &s = pStream->sError;
    auto Has = [&](const char *psz) { return s.find(psz) != std::string::npos; };
    if (s.empty())
        return "the file is damaged or truncated";
    if (Has("Read error") || Has("Seek error") || Has("Not enough data") || Has("short") ||
        Has("Premature") || Has("end of"))
        return "the file ends before its pixel data does (it is truncated, or its strips or "
               "tiles point past its end)";
    if (Has("Decoding error") || Has("orrupt") || Has("ogus") || Has("nvalid") || Has("Wrong") ||
        Has("bad"))
        return "its compressed pixel data is damaged";
    std::string sPlain = s;
    size_t nAt = sPlain.find(": ");
    if (nAt != std::string::npos && nAt < 24 && sPlain.find(' ') > nAt)
        sPlain = sPlain.substr(nAt + 2); // "ZIPDecode: ..." names a routine
    for (size_t n; (n = sPlain.find(" 4294967295")) != std::string::npos;)
        sPlain.erase(n, 11);
    return sPlain;
}

// SniffTiff: see iocodec.h: both byte orders, classic and big TIFF.
bool
SniffTiff(const BYTE *pHead, size_t nHead)
{
    if (nHead < 4)
        return false;
    // The version number is stored in the file's own byte order, so 42 is the bytes 42, 0 after II
    // and 0, 42 after MM; 43 marks big TIFF.
    return (pHead[0] == 'I' && pHead[1] == 'I' && (pHead[2] == 42 || pHead[2] == 43) &&
            pHead[3] == 0) ||
           (pHead[0] == 'M' && pHead[1] == 'M' && pHead[2] == 0 &&
            (pHead[3] == 42 || pHead[3] == 43));
}

// ReadTiff: see iocodec.h.
bool
ReadTiff(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    TIFFSTREAM stream;
    std::vector<BYTE> file;
    stream.pSource = pSource;
    size_t nMemory = 0;
    stream.pMemory = SourceMemory(pSource, &nMemory);
    stream.nMemory = nMemory;
    if (stream.pMemory)
        stream.pSource = nullptr;
    else if (!pSource->bSeekable)
    {
        if (!SlurpStream(pSource, &file))
            return false;
        stream.pMemory = file.data();
        stream.nMemory = file.size();
        stream.pSource = nullptr;
    }
    TIFF *tif = OpenTiffStream(&stream, "rm");
    if (!tif)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          pSource->nError != LUMO_ERR_NONE
                              ? pSource->sError
                              : "it is not a readable TIFF file: " + (stream.sError.empty()
                                                                          ? "damaged or truncated"
                                                                          : stream.sError));
    bool bOk = ReadTiffPage(tif, pSource, &stream, pResult);
    if (bOk)
    {
        // libtiff walks the chain of directories (and stops at a loop) to count the pages.
        pResult->nFrames = (int32_t)TIFFNumberOfDirectories(tif);
        if (pResult->nFrames > 1)
            SourceNotice(pSource, "it holds more than one page: the first is read");
    }
    CloseTiffStream(tif);
    if (!bOk)
        pResult->meta = IOMETADATA();
    return bOk;
}
