// The body of the file-reader fuzz targets: one reader of liblumoio on the input as a file of its
// format (the format's signature is put in front, so that every input reaches that reader), with
// fuzzed options: flags, a pixel limit, a background, and a progress callback that cancels at a
// fuzzed report. Checks after every read: nothing locked, nothing left allocated once the image
// is freed, the last error agreeing with the result, and a read image one the library takes that
// writes back in its format and reads again to the same pixels. Every input is also read from a
// regular file and through a pipe (the file library's other sources, each with its own way to
// seek, peek and slurp), with the same checks, and gives the same image or the same refusal as
// from memory when no cancel came between.
//
// Input: 4 option bytes (READEROPTIONS), then the file's bytes after its signature.
//
// A target defines READER_FORMAT (the format name) and READER_SIGNATURE / READER_SIGNATURE_BYTES,
// optionally READER_FIXUP(std::vector<uint8_t> &file) (checksums mended so that mutations reach
// past them) and READER_SAME_SIZE_ONLY (what is written back may read as another image of the
// same size: lossy formats, padded colour tables), then includes this file.

#include "dib.h"
#include "lumoio.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

struct READEROPTIONS
{
    uint8_t fFlags;      // bit 0 LUMO_NORMALIZE_TO24, bit 1 KEEP_ALPHA, bit 2 KEEP_METADATA,
                         // bit 3 flatten onto a background
    uint8_t nLimitShift; // pixel limit 2^(8 + n % 17)
    uint8_t nCancelAt;   // report (1-based) answered 0; 0: never
    uint8_t nBackground; // background grey level
};

[[noreturn]] void
Fail(const char *pszWhat)
{
    fprintf(stderr, "%s_fuzzer: %s\n", READER_FORMAT, pszWhat);
    abort();
}

struct PROGRESSCOUNT
{
    int32_t nReports;
    int32_t nCancelAt;
    bool bCancelled;
};

int32_t
Progress(void *pContext, int32_t nPercent)
{
    PROGRESSCOUNT *p = (PROGRESSCOUNT *)pContext;
    if (nPercent < 0 || nPercent > 100)
        Fail("a progress report outside 0 ... 100");
    p->nReports++;
    if (p->nCancelAt != 0 && p->nReports >= p->nCancelAt)
    {
        p->bCancelled = true;
        return 0;
    }
    return 1;
}

void
Notice(void *, const char *pszNotice)
{
    if (!pszNotice || !*pszNotice)
        Fail("an empty notice");
}

// The folder of this process's input files, and the file each input is written to.
std::string g_sInputDir;
std::string g_sInputPath;

// Bytes: a copy of a live block's bytes.
std::vector<uint8_t>
Bytes(HGLOBAL h)
{
    std::vector<uint8_t> bytes;
    const BYTE *p = (const BYTE *)GlobalLock(h);
    if (p)
    {
        bytes.assign(p, p + GlobalSize(h));
        GlobalUnlock(h);
    }
    return bytes;
}

#ifndef READER_SAME_SIZE_ONLY
// PixelColor: 0xRRGGBB of pixel x of memory row pRow of the described DIB, with an index past
// the colour table as black; the raw value at 16 and 32 bits.
uint32_t
PixelColor(const DIBVIEW &view, const BYTE *pRow, int32_t x)
{
    switch (view.nBitCount)
    {
    case 24:
        return (uint32_t)pRow[3 * x + 2] << 16 | (uint32_t)pRow[3 * x + 1] << 8 | pRow[3 * x];
    case 16:
        return (uint32_t)pRow[2 * x] | (uint32_t)pRow[2 * x + 1] << 8;
    case 32:
    {
        uint32_t v;
        memcpy(&v, pRow + 4 * x, 4);
        return v;
    }
    default:
    {
        int32_t i = GetIndex(pRow, x, view.nBitCount);
        if (i >= view.nColors)
            return 0;
        const RGBQUAD &c = view.pColors[i];
        return (uint32_t)c.rgbRed << 16 | (uint32_t)c.rgbGreen << 8 | c.rgbBlue;
    }
    }
}

// SamePicture: whether two checked DIBs show the same pixels (a table may differ in length or
// order, an index past a table is black).
bool
SamePicture(std::vector<uint8_t> &a, std::vector<uint8_t> &b)
{
    DIBVIEW va, vb;
    DescribeDib(a.data(), a.size(), &va);
    DescribeDib(b.data(), b.size(), &vb);
    if (va.nWidth != vb.nWidth || va.nHeight != vb.nHeight)
        return false;
    if ((va.nBitCount > 8 || vb.nBitCount > 8) && va.nBitCount != vb.nBitCount)
        return false;
    for (int32_t y = 0; y < va.nHeight; y++)
    {
        const BYTE *pa = va.pBits + (size_t)y * va.nStride;
        const BYTE *pb = vb.pBits + (size_t)y * vb.nStride;
        for (int32_t x = 0; x < va.nWidth; x++)
            if (PixelColor(va, pa, x) != PixelColor(vb, pb, x))
                return false;
    }
    return true;
}
#endif

// ReadThroughPipe: LumoIoReadFd of the bytes fed through a pipe by another thread (a stream:
// no size, no seeking).
int32_t
ReadThroughPipe(const std::vector<uint8_t> &file, const LUMOIOOPTIONS *pOptions,
                LUMOIOIMAGE *pImage)
{
    int aPipe[2];
    if (pipe(aPipe) != 0)
        Fail("no pipe");
    std::thread feeder(
        [&file, fd = aPipe[1]]()
        {
            size_t nDone = 0;
            while (nDone < file.size())
            {
                ssize_t n = write(fd, file.data() + nDone, file.size() - nDone);
                if (n <= 0)
                    break; // the reader stopped early and closed its end
                nDone += (size_t)n;
            }
            close(fd);
        });
    int32_t nRead = LumoIoReadFd(aPipe[0], pOptions, pImage);
    close(aPipe[0]);
    feeder.join();
    return nRead;
}

// ReadThroughFile: LumoIoReadFile of the bytes written to this process's input file.
int32_t
ReadThroughFile(const std::vector<uint8_t> &file, const LUMOIOOPTIONS *pOptions,
                LUMOIOIMAGE *pImage)
{
    FILE *f = fopen(g_sInputPath.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0)
        Fail("the input file cannot be written");
    return LumoIoReadFile(g_sInputPath.c_str(), pOptions, pImage);
}

// CheckOutcome: the checks every read passes whatever its source: nothing left locked, the last
// error agreeing with the result, no cancelled read giving an image, an image the library takes
// (with an alpha plane of its size) and within the pixel limit, nothing left of a refused read.
// Returns the image's bytes (empty when refused).
std::vector<uint8_t>
CheckOutcome(int32_t nRead, const LUMOIOIMAGE &image, const PROGRESSCOUNT &progress,
             int64_t nMaxPixels)
{
    char szError[256];
    int32_t nError = LumoFxLastError(szError, (int32_t)sizeof(szError));
    if (LumoGlobalLockedBlocks() != 0)
        Fail("a block is left locked");
    if (!nRead)
    {
        if (nError == LUMO_ERR_NONE || szError[0] == '\0')
            Fail("a refused file without a last error");
        if (image.hDib || image.hAlpha || image.pIcc || image.pExif || image.pTexts)
            Fail("a refused file left an image behind");
        return {};
    }
    if (nError != LUMO_ERR_NONE)
        Fail("a read image with a last error");
    if (progress.bCancelled)
        Fail("an image read although the progress callback cancelled");
    std::vector<uint8_t> dib = Bytes(image.hDib);
    if (!CheckDibBlock(dib.data(), dib.size()))
        Fail("a read image that the block check refuses");
    if (image.hAlpha)
    {
        std::vector<uint8_t> alpha = Bytes(image.hAlpha);
        const BITMAPINFOHEADER *pImage = (const BITMAPINFOHEADER *)dib.data();
        const BITMAPINFOHEADER *pAlpha = (const BITMAPINFOHEADER *)alpha.data();
        if (!CheckDibBlock(alpha.data(), alpha.size()) || pAlpha->biBitCount != 8 ||
            pAlpha->biWidth != pImage->biWidth || pAlpha->biHeight != pImage->biHeight)
            Fail("an alpha image that is not 8 bits of the image's size");
    }
    int64_t nPixels = (int64_t)((const BITMAPINFOHEADER *)dib.data())->biWidth *
                      ((const BITMAPINFOHEADER *)dib.data())->biHeight;
    if (nPixels > nMaxPixels)
        Fail("an image past the pixel limit");
    return dib;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    READEROPTIONS ro = {};
    size_t nOptions = nSize < sizeof(ro) ? nSize : sizeof(ro);
    memcpy(&ro, pData, nOptions);
    std::vector<uint8_t> file(READER_SIGNATURE, READER_SIGNATURE + READER_SIGNATURE_BYTES);
    file.insert(file.end(), pData + nOptions, pData + nSize);
#ifdef READER_FIXUP
    READER_FIXUP(file);
#endif

    size_t nLiveBefore = LumoGlobalLiveBlocks();
    PROGRESSCOUNT progress = {0, ro.nCancelAt, false};
    LUMOIOOPTIONS options = {};
    options.fFlags = ((ro.fFlags & 1) ? LUMO_NORMALIZE_TO24 : 0) |
                     ((ro.fFlags & 2) ? LUMOIO_KEEP_ALPHA : 0) |
                     ((ro.fFlags & 4) ? LUMOIO_KEEP_METADATA : 0);
    // At most 2^24 pixels: a file of a few bytes may stand for that many (RLE skips, a deflate
    // stream), and larger images only measure the machine under the sanitizers.
    options.nMaxPixels = (int64_t)1 << (8 + ro.nLimitShift % 17);
    options.bBackground = (ro.fFlags & 8) != 0;
    options.nRed = options.nGreen = options.nBlue = ro.nBackground;
    options.pfnProgress = Progress;
    options.pfnNotice = Notice;
    options.pContext = &progress;

    LUMOIOIMAGE image = {};
    int32_t nRead = LumoIoReadMemory(file.data(), file.size(), &options, &image);
    std::vector<uint8_t> dib = CheckOutcome(nRead, image, progress, options.nMaxPixels);
    if (nRead)
    {
        // What was read writes back in its format and reads again to the same image (up to
        // 2^22 pixels: a larger one only measures the machine).
        int64_t nPixels = (int64_t)((const BITMAPINFOHEADER *)dib.data())->biWidth *
                          ((const BITMAPINFOHEADER *)dib.data())->biHeight;
        void *pWritten = nullptr;
        size_t nWritten = 0;
        LUMOIOIMAGE plain = {};
        plain.hDib = image.hDib;
        if (nPixels > ((int64_t)1 << 22))
            plain.hDib = nullptr;
        else if (!LumoIoWriteMemory(&plain, READER_FORMAT, nullptr, &pWritten, &nWritten))
            Fail("a read image that cannot be written back");
        LUMOIOIMAGE again = {};
        if (plain.hDib && !LumoIoReadMemory(pWritten, nWritten, nullptr, &again))
            Fail("a written image that cannot be read again");
        std::vector<uint8_t> back = plain.hDib ? Bytes(again.hDib) : dib;
#ifdef READER_SAME_SIZE_ONLY
        // A lossy format, or one whose writer pads the colour table: the same picture size.
        if (back.size() < 40 || memcmp(back.data() + 4, dib.data() + 4, 8) != 0)
            Fail("an image written and read again has another size");
#else
        if (!CheckDibBlock(back.data(), back.size()) || !SamePicture(back, dib))
            Fail("an image written and read again does not show the same pixels");
#endif
        LumoIoFreeImage(&again);
        LumoIoFreeMemory(pWritten);
    }
    LumoIoFreeImage(&image);
    if (LumoGlobalLiveBlocks() != nLiveBefore)
        Fail("blocks are still live after the image was freed");

    // The same bytes from a regular file and through a pipe, without the cancel.
    bool bCompare = !progress.bCancelled;
    for (int32_t nSource = 0; nSource < 2; nSource++)
    {
        PROGRESSCOUNT again = {0, 0, false};
        LUMOIOOPTIONS other = options;
        other.pContext = &again;
        LUMOIOIMAGE read = {};
        int32_t nOther = nSource == 0 ? ReadThroughFile(file, &other, &read)
                                      : ReadThroughPipe(file, &other, &read);
        std::vector<uint8_t> otherDib = CheckOutcome(nOther, read, again, options.nMaxPixels);
        if (bCompare && (nOther != 0) != (nRead != 0))
            Fail(nSource == 0 ? "a file read or refused from a file but not from memory"
                              : "a file read or refused through a pipe but not from memory");
        if (bCompare && nRead && otherDib != dib)
            Fail(nSource == 0 ? "a file read from a file to another image than from memory"
                              : "a file read through a pipe to another image than from memory");
        LumoIoFreeImage(&read);
        if (LumoGlobalLiveBlocks() != nLiveBefore)
            Fail("blocks are still live after the image was freed");
    }
    return 0;
}

// RemoveInputDir: removes the input file and its folder at exit.
static void
RemoveInputDir()
{
    unlink(g_sInputPath.c_str());
    rmdir(g_sInputDir.c_str());
}

// A folder of its own for this process's input file; a reader that stops early closes its end of
// the pipe, which the feeding thread then meets as a failed write, not as SIGPIPE.
extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    const char *pszTmp = getenv("TMPDIR");
    std::string sTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/lumo-fuzz-XXXXXX";
    std::vector<char> name(sTemplate.begin(), sTemplate.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        Fail("no folder for the input file");
    g_sInputDir = name.data();
    g_sInputPath = g_sInputDir + "/input." READER_FORMAT;
    atexit(RemoveInputDir);
    signal(SIGPIPE, SIG_IGN);
    return 0;
}
