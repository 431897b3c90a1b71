// The reading and writing contexts of liblumoio: bytes from memory or a file descriptor through a
// read-ahead buffer, progress and cancel, the limits checked before allocating, and the
// destination block.

#include "iocodec.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Read-ahead of an fd source; larger reads go straight to their destination.
const size_t IO_BUFFER_BYTES = 1 << 16;

// CopyOptions: the host's options, or the defaults.
LUMOIOOPTIONS
CopyOptions(const LUMOIOOPTIONS *pOptions)
{
    // Without host options everything is zero: no callback, no flags, and a pixel limit of 0,
    // which the Init functions take as "keep the default".
    LUMOIOOPTIONS options = {};
    if (pOptions)
        options = *pOptions;
    return options;
}

// AskContinue: calls the host's progress callback with nPercent; false when it cancels.
bool
AskContinue(const LUMOIOOPTIONS &options, int32_t nPercent)
{
    // A host without a callback cannot cancel; otherwise a return of 0 means stop.
    return !options.pfnProgress || options.pfnProgress(options.pContext, nPercent) != 0;
}

// ReadFd: read(2) that retries when a signal interrupts it and the host does not cancel.
// Returns the count, 0 at the end, -1 with the error recorded.
ssize_t
ReadFd(IOSOURCE *pSource, void *pDest, size_t nBytes)
{
    for (;;)
    {
        ssize_t n = read(pSource->fd, pDest, nBytes);
        if (n >= 0)
            return n;
        if (errno == EINTR)
        {
            int32_t nPercent = pSource->nLastPercent < 0 ? 0 : pSource->nLastPercent;
            if (!AskContinue(pSource->options, nPercent))
            {
                SourceFail(pSource, LUMO_ERR_CANCELLED, "reading was cancelled");
                return -1;
            }
            continue;
        }
        SourceSystemFail(pSource, "cannot read it", errno);
        return -1;
    }
}

// Fill: reads more bytes into the buffer after what it holds, until it holds nWanted bytes or the
// file ends. False on a read error.
bool
Fill(IOSOURCE *pSource, size_t nWanted)
{
    std::vector<BYTE> &b = pSource->buffer;
    // The buffer is allocated on first use, so a memory source, which does not come here, never
    // pays for it.
    if (b.size() < IO_BUFFER_BYTES)
        b.resize(IO_BUFFER_BYTES);
    // The unread bytes move to the front only when the request would not fit behind them: with
    // start 64000 and 4096 wanted, 68096 passes 65536. The two ranges may overlap, hence memmove.
    if (pSource->nBufferStart > 0 && pSource->nBufferStart + nWanted > b.size())
    {
        memmove(b.data(), b.data() + pSource->nBufferStart,
                pSource->nBufferEnd - pSource->nBufferStart);
        pSource->nBufferEnd -= pSource->nBufferStart;
        pSource->nBufferStart = 0;
    }
    // A pipe may deliver less than asked, so this repeats until nWanted bytes are held. Each read
    // asks for all the free room, so that later small reads need no system call.
    while (!pSource->bEnd && pSource->nBufferEnd - pSource->nBufferStart < nWanted &&
           pSource->nBufferEnd < b.size())
    {
        ssize_t n = ReadFd(pSource, b.data() + pSource->nBufferEnd, b.size() - pSource->nBufferEnd);
        if (n < 0)
            return false;
        // Only a count of 0 marks the end; a short count does not.
        if (n == 0)
            pSource->bEnd = true;
        pSource->nBufferEnd += (size_t)n;
    }
    return true;
}

} // namespace

// InitMemorySource: see iocodec.h.
void
InitMemorySource(IOSOURCE *pSource, const void *pData, size_t nBytes, const LUMOIOOPTIONS *pOptions)
{
    // The bytes are not copied, so they must outlive the source. fd is not set here: it has to be
    // negative already, because the other functions recognise a memory source by that.
    pSource->pMemory = (const BYTE *)pData;
    pSource->nMemory = nBytes;
    pSource->bSeekable = true;
    pSource->nSize = (int64_t)nBytes;
    pSource->options = CopyOptions(pOptions);
    // A limit of zero or less leaves the default in place.
    if (pSource->options.nMaxPixels > 0)
        pSource->nMaxPixels = pSource->options.nMaxPixels;
}

// InitFdSource: see iocodec.h. A regular file's size and position are taken from the system.
void
InitFdSource(IOSOURCE *pSource, int fd, const LUMOIOOPTIONS *pOptions)
{
    pSource->fd = fd;
    pSource->options = CopyOptions(pOptions);
    if (pSource->options.nMaxPixels > 0)
        pSource->nMaxPixels = pSource->options.nMaxPixels;
    struct stat st;
    // For a pipe, terminal or socket nSize stays -1 and bSeekable false, which sends SourceSkip
    // and SourceSlurp down their reading paths.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    {
        off_t nAt = lseek(fd, 0, SEEK_CUR);
        if (nAt >= 0)
        {
            pSource->bSeekable = true;
            // Offsets count from where the descriptor stood, not from the start of the file: 1000
            // bytes with the position at 200 give nSize 800 and nBase 200.
            pSource->nSize = (int64_t)st.st_size - nAt;
            pSource->nBase = nAt;
        }
    }
}

namespace
{

// KeepFirstError: nCode and sWhy as the error of a source or sink that has none yet (the first
// error stays), with nErrno, the system's error code, when it is not 0 (else the code the caller
// may have set stays). Returns false.
template <typename CONTEXT>
bool
KeepFirstError(CONTEXT *pContext, int32_t nCode, const std::string &sWhy, int nErrno)
{
    if (pContext->nError == LUMO_ERR_NONE)
    {
        pContext->nError = nCode;
        pContext->sError = sWhy;
        if (nErrno != 0)
            pContext->nErrno = nErrno;
    }
    return false;
}

// ReportProgress: nDone of nTotal to the host of a source or sink when the percentage changes;
// false, with LUMO_ERR_CANCELLED and pszCancelled recorded, once the host cancelled.
template <typename CONTEXT>
bool
ReportProgress(CONTEXT *pContext, int64_t nDone, int64_t nTotal, const char *pszCancelled)
{
    int32_t nPercent = nTotal > 0 ? (int32_t)(100 * nDone / nTotal) : 100;
    if (nPercent == pContext->nLastPercent)
        return true;
    pContext->nLastPercent = nPercent;
    if (!AskContinue(pContext->options, nPercent))
        return KeepFirstError(pContext, LUMO_ERR_CANCELLED, pszCancelled, 0);
    return true;
}

} // namespace

// SourceFail: see iocodec.h.
bool
SourceFail(IOSOURCE *pSource, int32_t nCode, const std::string &sWhy)
{
    return KeepFirstError(pSource, nCode, sWhy, 0);
}

// SourceSystemFail: see iocodec.h.
bool
SourceSystemFail(IOSOURCE *pSource, const char *pszWhat, int nErrno)
{
    return KeepFirstError(pSource, LUMO_ERR_ARGUMENT,
                          std::string(pszWhat) + ": " + strerror(nErrno), nErrno);
}

// SourceNotice: see iocodec.h.
void
SourceNotice(IOSOURCE *pSource, const std::string &sNotice)
{
    pSource->notices.push_back(sNotice);
}

// SourcePeek: see iocodec.h.
size_t
SourcePeek(IOSOURCE *pSource, size_t nBytes, const BYTE **ppHead)
{
    // The cap is far below the buffer size, so Fill can always make room for a peek.
    if (nBytes > IO_PEEK_MAX)
        nBytes = IO_PEEK_MAX;
    if (pSource->fd < 0)
    {
        // SourceRead, SourceSkip and SourceSeek keep nOffset within nMemory, so this difference
        // cannot wrap.
        size_t nLeft = pSource->nMemory - (size_t)pSource->nOffset;
        *ppHead = pSource->pMemory + pSource->nOffset;
        return nBytes < nLeft ? nBytes : nLeft;
    }
    if (!Fill(pSource, nBytes))
        return 0;
    *ppHead = pSource->buffer.data() + pSource->nBufferStart;
    // Fill often holds more than was asked for, so the count is clipped. The pointer leads into
    // the buffer and is good only until the next call that refills or moves it.
    size_t nHave = pSource->nBufferEnd - pSource->nBufferStart;
    return nBytes < nHave ? nBytes : nHave;
}

// SourceRead: see iocodec.h.
size_t
SourceRead(IOSOURCE *pSource, void *pDest, size_t nBytes)
{
    BYTE *p = (BYTE *)pDest;
    if (pSource->fd < 0)
    {
        size_t nLeft = pSource->nMemory - (size_t)pSource->nOffset;
        size_t n = nBytes < nLeft ? nBytes : nLeft;
        if (n)
            memcpy(p, pSource->pMemory + pSource->nOffset, n);
        pSource->nOffset += (int64_t)n;
        return n;
    }
    size_t nDone = 0;
    size_t nBuffered = pSource->nBufferEnd - pSource->nBufferStart;
    // Buffered bytes come before the descriptor's position in the file, so they must be delivered
    // first.
    if (nBuffered)
    {
        size_t n = nBytes < nBuffered ? nBytes : nBuffered;
        memcpy(p, pSource->buffer.data() + pSource->nBufferStart, n);
        pSource->nBufferStart += n;
        nDone = n;
    }
    while (nDone < nBytes && !pSource->bEnd)
    {
        size_t nWanted = nBytes - nDone;
        // From 32768 bytes on, the detour through the buffer is saved. The buffer is empty by now,
        // so the order of bytes holds. A short count just goes round again.
        if (nWanted >= IO_BUFFER_BYTES / 2)
        {
            // Large reads go straight into the destination.
            ssize_t n = ReadFd(pSource, p + nDone, nWanted);
            if (n < 0)
                break;
            if (n == 0)
                pSource->bEnd = true;
            nDone += (size_t)n;
            continue;
        }
        // Everything buffered has been used up; starting again at 0 gives Fill the whole buffer,
        // which is larger than any request that gets here.
        pSource->nBufferStart = pSource->nBufferEnd = 0;
        // On an error the bytes already delivered still count: the code below adds them to nOffset
        // and returns them.
        if (!Fill(pSource, nWanted))
            break;
        size_t nHave = pSource->nBufferEnd - pSource->nBufferStart;
        size_t n = nWanted < nHave ? nWanted : nHave;
        memcpy(p + nDone, pSource->buffer.data() + pSource->nBufferStart, n);
        pSource->nBufferStart += n;
        nDone += n;
    }
    pSource->nOffset += (int64_t)nDone;
    return nDone;
}

// SourceReadExact: see iocodec.h.
bool
SourceReadExact(IOSOURCE *pSource, void *pDest, size_t nBytes, const char *pszWhat)
{
    if (SourceRead(pSource, pDest, nBytes) == nBytes)
        return true;
    // A read error or a cancel keeps its own message; only a plain end of file is called
    // truncation.
    if (pSource->nError != LUMO_ERR_NONE)
        return false;
    return SourceFail(pSource, LUMO_ERR_IMAGE,
                      std::string("the file is truncated inside ") + pszWhat);
}

// SourceSkip: see iocodec.h.
bool
SourceSkip(IOSOURCE *pSource, int64_t nBytes)
{
    if (nBytes <= 0)
        return true;
    int64_t nLeft = SourceRemaining(pSource);
    if (nLeft >= 0 && nBytes > nLeft)
        return false;
    if (pSource->fd < 0)
    {
        pSource->nOffset += nBytes;
        return true;
    }
    if (pSource->bSeekable)
    {
        // Drop the buffer and seek past the rest.
        int64_t nBuffered = (int64_t)(pSource->nBufferEnd - pSource->nBufferStart);
        if (nBytes <= nBuffered)
        {
            pSource->nBufferStart += (size_t)nBytes;
            pSource->nOffset += nBytes;
            return true;
        }
        if (lseek(pSource->fd, (off_t)(nBytes - nBuffered), SEEK_CUR) < 0)
            return SourceSystemFail(pSource, "cannot read it", errno);
        pSource->nBufferStart = pSource->nBufferEnd = 0;
        pSource->nOffset += nBytes;
        return true;
    }
    BYTE scratch[4096];
    while (nBytes > 0)
    {
        size_t nWanted = nBytes < (int64_t)sizeof(scratch) ? (size_t)nBytes : sizeof(scratch);
        size_t n = SourceRead(pSource, scratch, nWanted);
        if (n < nWanted)
            return false;
        nBytes -= (int64_t)n;
    }
    return true;
}

// SourceRemaining: see iocodec.h.
int64_t
SourceRemaining(const IOSOURCE *pSource)
{
    if (pSource->nSize < 0)
        return -1;
    return pSource->nSize - pSource->nOffset;
}

// SourceMemory: see iocodec.h.
const BYTE *
SourceMemory(const IOSOURCE *pSource, size_t *pnBytes)
{
    if (pSource->fd >= 0)
        return nullptr;
    *pnBytes = pSource->nMemory;
    return pSource->pMemory;
}

// SourceSeek: see iocodec.h.
bool
SourceSeek(IOSOURCE *pSource, int64_t nOffset)
{
    if (!pSource->bSeekable || nOffset < 0 || nOffset > pSource->nSize)
        return false;
    if (pSource->fd >= 0)
    {
        if (lseek(pSource->fd, (off_t)(pSource->nBase + nOffset), SEEK_SET) < 0)
            return SourceSystemFail(pSource, "cannot read it", errno);
        pSource->nBufferStart = pSource->nBufferEnd = 0;
        pSource->bEnd = false;
    }
    pSource->nOffset = nOffset;
    return true;
}

// SourceSlurp: see iocodec.h.
bool
SourceSlurp(IOSOURCE *pSource, int64_t nMaxBytes, std::vector<BYTE> *pBytes)
{
    pBytes->clear();
    int64_t nLeft = SourceRemaining(pSource);
    // A known size is refused before anything is read. A stream gives -1, passes here, and is held
    // to the bound inside the loop.
    if (nLeft > nMaxBytes)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "it is larger than the " + std::to_string(nMaxBytes) +
                              " bytes this format is read from");
    BYTE chunk[1 << 16];
    for (;;)
    {
        size_t n = SourceRead(pSource, chunk, sizeof(chunk));
        if (pSource->nError != LUMO_ERR_NONE)
            return false;
        // Testing before the insert keeps *pBytes from ever growing past nMaxBytes.
        if ((int64_t)(pBytes->size() + n) > nMaxBytes)
            return SourceFail(pSource, LUMO_ERR_IMAGE,
                              "it is larger than the " + std::to_string(nMaxBytes) +
                                  " bytes this format is read from");
        pBytes->insert(pBytes->end(), chunk, chunk + n);
        // Errors have returned above, so a short chunk means the end. A source of exactly 65536
        // bytes takes a second round that reads 0.
        if (n < sizeof(chunk))
            return true;
    }
}

// SourceProgress: see iocodec.h.
bool
SourceProgress(IOSOURCE *pSource, int64_t nDone, int64_t nTotal)
{
    return ReportProgress(pSource, nDone, nTotal, "reading was cancelled");
}

// KeepAlpha: see iocodec.h.
bool
KeepAlpha(const IOSOURCE *pSource)
{
    return (pSource->options.fFlags & LUMOIO_KEEP_ALPHA) != 0;
}

// KeepMetadata: see iocodec.h.
bool
KeepMetadata(const IOSOURCE *pSource)
{
    // The profile is read for a conversion to sRGB too; what is not kept goes after it.
    return (pSource->options.fFlags & (LUMOIO_KEEP_METADATA | LUMOIO_TO_SRGB)) != 0;
}

// CheckImageSize: see iocodec.h.
bool
CheckImageSize(IOSOURCE *pSource, int64_t nWidth, int64_t nHeight, int64_t nBitCount,
               int64_t nTableEntries, int64_t nMaskBytes)
{
    std::string sSize = std::to_string(nWidth) + " x " + std::to_string(nHeight);
    if (nWidth < 1 || nHeight < 1)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "its size " + sSize + " is not positive");
    if (nWidth > CODEC_MAX_SIDE || nHeight > CODEC_MAX_SIDE)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          sSize + " pixels is too large (at most " +
                              std::to_string(CODEC_MAX_SIDE) + " a side)");
    // The format the host will write the image in: LUMOIO_FOR_FORMAT's 1 + index.
    int32_t nWriteFormat = (pSource->options.fFlags >> 24) & 0x7F;
    const IOCODEC *pWriteCodec = Codecs();
    for (int32_t i = 1; pWriteCodec->pszName && i < nWriteFormat; i++)
        pWriteCodec++;
    std::string sUnwritable =
        nWriteFormat && pWriteCodec->pszName ? SideLimitText(pWriteCodec, nWidth, nHeight) : "";
    if (!sUnwritable.empty())
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "it cannot be written as " + std::string(pWriteCodec->pszTitle) + ": " +
                              sUnwritable);
    if (nWidth * nHeight > pSource->nMaxPixels)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          sSize + " pixels is more than the limit of " +
                              std::to_string(pSource->nMaxPixels) +
                              " pixels (nMaxPixels raises it)");
    int64_t nTotal = 40 + nMaskBytes + 4 * nTableEntries + nHeight * StrideOf(nBitCount, nWidth);
    if (nTotal > CODEC_MAX_DIB_BYTES)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          sSize + " pixels at " + std::to_string(nBitCount) + " bits take " +
                              std::to_string(nTotal) + " bytes, more than the library handles");
    return true;
}

// AllocDibBlock: see iocodec.h.
HGLOBAL
AllocDibBlock(IOSOURCE *pSource, int64_t nWidth, int64_t nHeight, int64_t nBitCount,
              int64_t nTableEntries, bool bBitfields, int64_t nExtraBytes, BYTE **ppBlock,
              DIBSHAPE *pShape)
{
    // Bitfield images store three 4-byte colour masks between the header and the rows.
    int64_t nMaskBytes = bBitfields ? 12 : 0;
    *ppBlock = nullptr;
    if (!CheckImageSize(pSource, nWidth, nHeight, nBitCount, nTableEntries, nMaskBytes))
        return nullptr;
    int64_t nStride = StrideOf(nBitCount, nWidth);
    int64_t nBitsAt = 40 + nMaskBytes + 4 * nTableEntries;
    int64_t nTotal = nBitsAt + nHeight * nStride;
    // CheckImageSize saw only the finished image, so the decoder's extra room is tested here
    // against the same bound.
    if (nTotal + nExtraBytes > CODEC_MAX_DIB_BYTES)
    {
        SourceFail(pSource, LUMO_ERR_IMAGE,
                   std::to_string(nWidth) + " x " + std::to_string(nHeight) +
                       " pixels take more memory to decode than the library handles");
        return nullptr;
    }
    // Zero filling also means that rows a decoder never reaches hold zeros, not leftover memory.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (SIZE_T)(nTotal + nExtraBytes));
    if (!h)
    {
        SourceFail(pSource, LUMO_ERR_MEMORY,
                   "not enough memory for its " + std::to_string(nTotal + nExtraBytes) + " bytes");
        return nullptr;
    }
    BYTE *p = (BYTE *)GlobalLock(h);
    if (!p)
    {
        // The caller gets no handle on failure, so the block has to be freed here.
        GlobalFree(h);
        SourceFail(pSource, LUMO_ERR_LOCK, "its image block cannot be locked");
        return nullptr;
    }
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = (LONG)nWidth;
    // A positive height means bottom-up: the first row in memory is the bottom of the picture, and
    // a decoder that gets the top row first has to store it last.
    bi.biHeight = (LONG)nHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)nBitCount;
    bi.biCompression = bBitfields ? BI_BITFIELDS : BI_RGB;
    bi.biSizeImage = (DWORD)(nHeight * nStride);
    // In a DIB header, 0 colours used stands for the full table of the depth. So 256 entries at 8
    // bits are written as 0, and 16 entries at 8 bits as 16.
    bool bFull = nBitCount <= 8 && nTableEntries == ((int64_t)1 << nBitCount);
    bi.biClrUsed = nBitCount <= 8 && !bFull ? (DWORD)nTableEntries : 0;
    memcpy(p, &bi, sizeof(bi));
    memset(pShape, 0, sizeof(*pShape));
    pShape->nWidth = (int32_t)nWidth;
    pShape->nHeight = (int32_t)nHeight;
    pShape->nBitCount = (int32_t)nBitCount;
    pShape->nCompression = bi.biCompression;
    // The shape holds the real number of entries even where the header says 0, so lookups can rely
    // on it.
    pShape->nColors = (int32_t)nTableEntries;
    pShape->nMaskBytes = (int32_t)nMaskBytes;
    pShape->nStride = nStride;
    pShape->nTableOffset = 40 + nMaskBytes;
    pShape->nBitsOffset = nBitsAt;
    // The extra room is left out, so this is the size to which the caller can cut the block.
    pShape->nTotalBytes = nTotal;
    *ppBlock = p;
    // The block is returned still locked, since *ppBlock points into it; unlocking it is left to
    // the caller.
    return h;
}

// SinkFail: see iocodec.h.
bool
SinkFail(IOSINK *pSink, int32_t nCode, const std::string &sWhy)
{
    return KeepFirstError(pSink, nCode, sWhy, 0);
}

// SinkSystemFail: see iocodec.h.
bool
SinkSystemFail(IOSINK *pSink, const char *pszWhat, int nErrno)
{
    return KeepFirstError(pSink, LUMO_ERR_ARGUMENT, std::string(pszWhat) + ": " + strerror(nErrno),
                          nErrno);
}

namespace
{

// WriteFd: the whole of nBytes to the sink's descriptor. A write interrupted by a signal asks the
// host whether to go on.
bool
WriteFd(IOSINK *pSink, const BYTE *p, size_t nBytes)
{
    while (nBytes > 0)
    {
        ssize_t n = write(pSink->fd, p, nBytes);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                int32_t nPercent = pSink->nLastPercent < 0 ? 0 : pSink->nLastPercent;
                if (!AskContinue(pSink->options, nPercent))
                    return SinkFail(pSink, LUMO_ERR_CANCELLED, "writing was cancelled");
                continue;
            }
            return SinkSystemFail(pSink, "cannot write it", errno);
        }
        p += n;
        nBytes -= (size_t)n;
    }
    return true;
}

} // namespace

// SinkFlush: see iocodec.h.
bool
SinkFlush(IOSINK *pSink)
{
    if (pSink->nError != LUMO_ERR_NONE)
        return false;
    bool bOk = WriteFd(pSink, pSink->buffer.data(), pSink->buffer.size());
    pSink->buffer.clear();
    return bOk;
}

// SinkWrite: see iocodec.h. Small writes collect in the buffer; one that would not fit empties
// it, and one of a whole buffer or more goes straight to the descriptor.
bool
SinkWrite(IOSINK *pSink, const void *pData, size_t nBytes)
{
    if (pSink->nError != LUMO_ERR_NONE)
        return false;
    const BYTE *p = (const BYTE *)pData;
    if (pSink->pBytes)
    {
        pSink->pBytes->insert(pSink->pBytes->end(), p, p + nBytes);
        return true;
    }
    if (pSink->buffer.size() + nBytes > SINK_BUFFER_BYTES && !SinkFlush(pSink))
        return false;
    if (nBytes >= SINK_BUFFER_BYTES)
        return WriteFd(pSink, p, nBytes);
    if (pSink->buffer.capacity() < SINK_BUFFER_BYTES)
        pSink->buffer.reserve(SINK_BUFFER_BYTES);
    pSink->buffer.insert(pSink->buffer.end(), p, p + nBytes);
    return true;
}

// SinkProgress: see iocodec.h.
bool
SinkProgress(IOSINK *pSink, int64_t nDone, int64_t nTotal)
{
    return ReportProgress(pSink, nDone, nTotal, "writing was cancelled");
}

// AllocGreyBlock: see iocodec.h.
HGLOBAL
AllocGreyBlock(IOSOURCE *pSource, int64_t nWidth, int64_t nHeight, BYTE **ppBlock, DIBSHAPE *pShape)
{
    // All 256 entries are requested, so the header gets the full-table form, and no extra room is
    // needed.
    HGLOBAL h = AllocDibBlock(pSource, nWidth, nHeight, 8, 256, false, 0, ppBlock, pShape);
    if (h)
    {
        // The new table is all zeros, which would make every index black. With the ramp, each
        // stored byte is its own grey level, and IsGreyDib accepts the block.
        RGBQUAD *pGrey = (RGBQUAD *)(*ppBlock + pShape->nTableOffset);
        for (int i = 0; i < 256; i++)
            pGrey[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
    }
    return h;
}
