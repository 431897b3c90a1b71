// JPEG files to and from packed DIBs, through libjpeg-turbo, streamed: scanlines are decoded
// straight into the destination block (blue, green, red, as the DIB holds them) and encoded
// from the locked block one row at a time.
//
// Reading takes baseline and progressive files, grey (an 8-bit DIB with the grey ramp) and colour
// (24 bits; CMYK and YCCK files are turned into RGB). The ICC profile (APP2, over as many markers
// as it needs), the EXIF block and the XMP packet (APP1) and the comments (COM, as "Comment" text
// entries) are kept with LUMOIO_KEEP_METADATA, each bounded; every other marker, and a carried one
// past its bound, is skipped as it streams past without being held. The EXIF orientation is
// applied with LUMOIO_AUTO_ORIENT (and then set to 1 in the kept block), otherwise a notice says
// it was not. The JFIF density (dots per inch or per centimetre) becomes the DIB's. A file that
// ends early is refused, not padded with grey; libjpeg's corrupt-data warnings are notices, and a
// file with more than JPEG_MAX_WARNINGS of them is refused, as is one of more than JPEG_MAX_SCANS
// scans or whose coefficient buffer (multi-scan files) passes the memory the pixel limit allows.
// From a stream, the bytes a multi-scan file needs at least are read ahead after its header, so
// that one too short for its scans is refused from a pipe as from a file.
// The host hears of progress, and may cancel, while the scans of a progressive file are read.
//
// Writing: 24-bit baseline JPEG, or grey for an 8-bit image with the grey ramp; quality
// LUMOIOOPTIONS::nQuality, 90 by default. The EXIF block and XMP packet are written as APP1
// markers, the ICC profile as APP2, "Comment" text entries as COM markers, the density in the JFIF
// header; other text entries and alpha cannot be held.
//
// libjpeg reports errors by longjmp. As in the PNG codec, everything that must survive a jump
// lives in a context record, and no C++ object is made between setjmp and the jump.

#include "iocodec.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace
{

const size_t JPEG_INPUT_BYTES = 1 << 16;
const int JPEG_DEFAULT_QUALITY = 90;
// The data one marker holds (its length field counts itself).
const size_t JPEG_MARKER_BYTES = 65533;
// Signatures of the APP1 and APP2 markers that are carried.
const char JPEG_EXIF_SIGNATURE[] = "Exif\0"; // with the terminator: 6 bytes
const size_t JPEG_EXIF_SIGNATURE_BYTES = 6;
const char JPEG_XMP_SIGNATURE[] = "http://ns.adobe.com/xap/1.0/"; // and a NUL: 29 bytes
const size_t JPEG_XMP_SIGNATURE_BYTES = 29;
const char JPEG_ICC_SIGNATURE[] = "ICC_PROFILE"; // and a NUL, then sequence number and count
const size_t JPEG_ICC_SIGNATURE_BYTES = 12;
// Scans of a file read before it is refused (a progressive file has about ten).
const int JPEG_MAX_SCANS = 1000;
// Corrupt-data warnings of libjpeg a file may cause before it is refused; notices shown of them.
const int JPEG_MAX_WARNINGS = 100;
const int JPEG_SHOWN_WARNINGS = 5;
// Memory libjpeg may take besides the coefficient buffer (tables, row buffers of a wide image).
const int64_t JPEG_WORK_BYTES = 64 << 20;
// Calls of the progress monitor between two questions to the host while the percentage rests.
const int JPEG_POLL_CALLS = 32;

// One piece of an ICC profile: its sequence number and bytes.
struct ICCPIECE
{
    int nSequence;
    std::vector<BYTE> bytes;
};

// The state of one read or write, reachable from libjpeg's callbacks.
struct JPEGCONTEXT
{
    jpeg_error_mgr err; // first: libjpeg's error manager is the address of the context
    jmp_buf jump;
    char szMessage[JMSG_LENGTH_MAX] = {};
    IOSOURCE *pSource = nullptr;
    IOSINK *pSink = nullptr;
    jpeg_source_mgr src;
    jpeg_destination_mgr dest;
    BYTE abBuffer[JPEG_INPUT_BYTES];
    bool bTruncated = false;
    HGLOBAL hDib = nullptr; // reading: the destination, freed on failure
    BYTE *pDib = nullptr;   // locked
    std::vector<BYTE> row;  // a CMYK scanline, or a row being encoded, or a marker's bytes
    // Reading: what the carried markers held, and how much of the bound they took.
    IOMETADATA *pMeta = nullptr;
    std::vector<ICCPIECE> iccPieces;
    int nIccCount = 0;
    int64_t nKeptBytes = 0;
    bool bIccDropped = false;
    // Reading: libjpeg's warnings, the progress monitor and where it stands.
    int nWarnings = 0;
    jpeg_progress_mgr progress;
    bool bMultiScan = false;
    int32_t nInputPercent = 0;
    int nQuietCalls = 0;
    // Reading a multi-scan file from a stream: bytes read ahead, which libjpeg takes first.
    std::vector<BYTE> held;
};

// OnError: keeps libjpeg's message and jumps back.
void
OnError(j_common_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, pContext->szMessage);
    longjmp(pContext->jump, 1);
}

// OnMessage: libjpeg's trace messages are dropped; its warnings (corrupt data it decoded around)
// become notices of a read, the first JPEG_SHOWN_WARNINGS of them, and one past JPEG_MAX_WARNINGS
// refuses the file. An end of the file is seen through the source instead.
void
OnMessage(j_common_ptr cinfo, int nLevel)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    if (nLevel >= 0 || !pContext->pSource || pContext->bTruncated)
        return;
    char szMessage[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, szMessage);
    if (++pContext->nWarnings > JPEG_MAX_WARNINGS)
    {
        snprintf(pContext->szMessage, sizeof(pContext->szMessage),
                 "it has more than %d places of corrupt data (the last: %s)", JPEG_MAX_WARNINGS,
                 szMessage);
        longjmp(pContext->jump, 1);
    }
    if (pContext->nWarnings <= JPEG_SHOWN_WARNINGS)
        SourceNotice(pContext->pSource, std::string("libjpeg: ") + szMessage);
}

// OnProgress: libjpeg's progress monitor while reading: refuses a file past JPEG_MAX_SCANS scans;
// while the scans of a multi-scan file are read (before the first row), reports them as the first
// half of the read and asks the host now and then even when the percentage rests, so that a
// cancel is heard.
void
OnProgress(j_common_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    j_decompress_ptr dinfo = (j_decompress_ptr)cinfo;
    if (dinfo->input_scan_number > JPEG_MAX_SCANS)
    {
        snprintf(pContext->szMessage, sizeof(pContext->szMessage), "it has more than %d scans",
                 JPEG_MAX_SCANS);
        longjmp(pContext->jump, 1);
    }
    if (!pContext->bMultiScan || dinfo->output_scanline > 0)
        return;
    // How far the input is: by its bytes when their count is known, else by libjpeg's passes
    // (which count the scans it expects, so that the share approaches but never reaches half).
    IOSOURCE *pSource = pContext->pSource;
    int64_t nRemaining = SourceRemaining(pSource);
    double fDone = 0;
    if (nRemaining >= 0 && pSource->nSize > 0)
        fDone = 1.0 - (double)(nRemaining + (int64_t)dinfo->src->bytes_in_buffer) /
                          (double)pSource->nSize;
    else if (cinfo->progress->pass_limit > 0)
        fDone = (double)cinfo->progress->pass_counter / (double)cinfo->progress->pass_limit / 2;
    int32_t nPercent = (int32_t)(fDone * 50);
    nPercent = nPercent > 49 ? 49 : nPercent < 0 ? 0 : nPercent;
    bool bGoOn = true;
    if (nPercent > pContext->nInputPercent)
    {
        pContext->nInputPercent = nPercent;
        pContext->nQuietCalls = 0;
        bGoOn = SourceProgress(pSource, nPercent, 100);
    }
    else if (++pContext->nQuietCalls >= JPEG_POLL_CALLS)
    {
        pContext->nQuietCalls = 0;
        bGoOn = !pSource->options.pfnProgress ||
                pSource->options.pfnProgress(pSource->options.pContext,
                                             pSource->nLastPercent < 0 ? 0 : pSource->nLastPercent);
        if (!bGoOn)
            SourceFail(pSource, LUMO_ERR_CANCELLED, "reading was cancelled");
    }
    if (!bGoOn)
        longjmp(pContext->jump, 1);
}

// NextByte: the next byte of the input into *pb; false once the file has ended.
bool
NextByte(j_decompress_ptr cinfo, BYTE *pb)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    jpeg_source_mgr *src = cinfo->src;
    if (src->bytes_in_buffer == 0)
        (*src->fill_input_buffer)(cinfo);
    if (pContext->bTruncated)
        return false;
    src->bytes_in_buffer--;
    *pb = *src->next_input_byte++;
    return true;
}

// ReadMarkerBytes: up to nBytes of the marker's data into pOut; how many the file had.
size_t
ReadMarkerBytes(j_decompress_ptr cinfo, BYTE *pOut, size_t nBytes)
{
    size_t n = 0;
    for (; n < nBytes && NextByte(cinfo, pOut + n); n++)
    {
    }
    return n;
}

// KeepWithin: whether nBytes more of metadata fit in the bound of what one file may keep
// (LUMOIO_MAX_METADATA_BYTES for all its comments and profile pieces); counts them if so.
bool
KeepWithin(JPEGCONTEXT *pContext, size_t nBytes)
{
    if (pContext->nKeptBytes + (int64_t)nBytes > (int64_t)LUMOIO_MAX_METADATA_BYTES)
        return false;
    pContext->nKeptBytes += (int64_t)nBytes;
    return true;
}

// OnMarker: libjpeg's handler of the APP1, APP2 and COM markers: reads the marker's length and
// signature and keeps what is carried (the first EXIF block, the first XMP packet, the pieces of
// the ICC profile, the comments, within their bounds); the rest of the marker is skipped as it
// streams past, held nowhere.
boolean
OnMarker(j_decompress_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    IOSOURCE *pSource = pContext->pSource;
    IOMETADATA *pMeta = pContext->pMeta;
    BYTE ab[2];
    if (ReadMarkerBytes(cinfo, ab, 2) < 2)
        return TRUE; // the end of the file: the read is refused as truncated
    size_t nLength = (size_t)ab[0] << 8 | ab[1];
    size_t nData = nLength >= 2 ? nLength - 2 : 0;
    int nMarker = cinfo->unread_marker;
    bool bKeep = KeepMetadata(pSource);
    std::vector<BYTE> &data = pContext->row;
    // The signature first, as much of it as the marker holds.
    size_t nHead =
        nMarker == JPEG_COM ? 0
        : nMarker == JPEG_APP0 + 1
            ? (nData < JPEG_XMP_SIGNATURE_BYTES ? nData : JPEG_XMP_SIGNATURE_BYTES)
            : (nData < JPEG_ICC_SIGNATURE_BYTES + 2 ? nData : JPEG_ICC_SIGNATURE_BYTES + 2);
    data.resize(nData);
    size_t nHave = ReadMarkerBytes(cinfo, data.data(), nHead);
    const BYTE *p = data.data();
    // What the marker is: the part of it to keep starts at nSkip.
    enum
    {
        KEEP_NONE,
        KEEP_EXIF,
        KEEP_XMP,
        KEEP_ICC,
        KEEP_COMMENT
    } keep = KEEP_NONE;
    size_t nSkip = 0;
    if (nMarker == JPEG_COM && bKeep)
        keep = KEEP_COMMENT;
    else if (nMarker == JPEG_APP0 + 1 && nHave >= JPEG_EXIF_SIGNATURE_BYTES &&
             memcmp(p, JPEG_EXIF_SIGNATURE, JPEG_EXIF_SIGNATURE_BYTES) == 0 && pMeta->exif.empty())
        keep = KEEP_EXIF, nSkip = JPEG_EXIF_SIGNATURE_BYTES; // kept for the orientation too
    else if (nMarker == JPEG_APP0 + 1 && bKeep && nHave == JPEG_XMP_SIGNATURE_BYTES &&
             memcmp(p, JPEG_XMP_SIGNATURE, JPEG_XMP_SIGNATURE_BYTES) == 0 && pMeta->xmp.empty())
        keep = KEEP_XMP, nSkip = JPEG_XMP_SIGNATURE_BYTES;
    else if (nMarker == JPEG_APP0 + 2 && bKeep && nHave == JPEG_ICC_SIGNATURE_BYTES + 2 &&
             memcmp(p, JPEG_ICC_SIGNATURE, JPEG_ICC_SIGNATURE_BYTES) == 0 && !pContext->bIccDropped)
        keep = KEEP_ICC, nSkip = JPEG_ICC_SIGNATURE_BYTES + 2;
    if (keep == KEEP_COMMENT || keep == KEEP_ICC)
    {
        if (!KeepWithin(pContext, nData))
        {
            SourceNotice(
                pSource,
                std::string(keep == KEEP_ICC ? "its ICC profile" : "its comments") + " pass the " +
                    std::to_string(LUMOIO_MAX_METADATA_BYTES) +
                    " bytes kept of a file's metadata; " +
                    (keep == KEEP_ICC ? "the profile is dropped" : "the rest are skipped"));
            if (keep == KEEP_ICC)
            {
                pContext->bIccDropped = true;
                pContext->iccPieces.clear();
            }
            keep = KEEP_NONE;
        }
    }
    if (keep == KEEP_NONE)
    {
        if (nData > nHave)
            (*cinfo->src->skip_input_data)(cinfo, (long)(nData - nHave));
        return TRUE;
    }
    nHave += ReadMarkerBytes(cinfo, data.data() + nHave, nData - nHave);
    if (nHave < nData)
        return TRUE; // the end of the file: the read is refused as truncated
    p = data.data();
    switch (keep)
    {
    case KEEP_EXIF:
        pMeta->exif.assign(p + nSkip, p + nData);
        break;
    case KEEP_XMP:
        pMeta->xmp.assign(p + nSkip, p + nData);
        break;
    case KEEP_COMMENT:
        pMeta->texts.push_back(TextEntry(IOTEXT_COMMENT, p, nData));
        break;
    case KEEP_ICC:
        // Sequence numbers 1 ... count, the count the same in every piece.
        if (p[JPEG_ICC_SIGNATURE_BYTES] == 0 ||
            p[JPEG_ICC_SIGNATURE_BYTES] > p[JPEG_ICC_SIGNATURE_BYTES + 1] ||
            (pContext->nIccCount && pContext->nIccCount != p[JPEG_ICC_SIGNATURE_BYTES + 1]))
        {
            SourceNotice(pSource, "its ICC profile is numbered wrongly; it is dropped");
            pContext->bIccDropped = true;
            pContext->iccPieces.clear();
            break;
        }
        pContext->nIccCount = p[JPEG_ICC_SIGNATURE_BYTES + 1];
        pContext->iccPieces.push_back(
            ICCPIECE{p[JPEG_ICC_SIGNATURE_BYTES], std::vector<BYTE>(p + nSkip, p + nData)});
        break;
    case KEEP_NONE:
        break;
    }
    return TRUE;
}

// AssembleIcc: the profile from its pieces, in sequence order, into *pIcc, when each of
// 1 ... count is there once; a notice otherwise.
void
AssembleIcc(JPEGCONTEXT *pContext, std::vector<BYTE> *pIcc)
{
    std::vector<ICCPIECE> &pieces = pContext->iccPieces;
    if (pieces.empty())
        return;
    std::vector<const ICCPIECE *> order((size_t)pContext->nIccCount, nullptr);
    bool bWhole = true;
    for (const ICCPIECE &piece : pieces)
    {
        if (order[(size_t)piece.nSequence - 1])
            bWhole = false;
        order[(size_t)piece.nSequence - 1] = &piece;
    }
    for (const ICCPIECE *pPiece : order)
        bWhole = bWhole && pPiece;
    if (!bWhole)
    {
        SourceNotice(pContext->pSource, "its ICC profile lacks a piece or has one twice; it is "
                                        "dropped");
        return;
    }
    for (const ICCPIECE *pPiece : order)
        pIcc->insert(pIcc->end(), pPiece->bytes.begin(), pPiece->bytes.end());
}

void
InitSource(j_decompress_ptr)
{
}

// FillInput: the next bytes from the source; at its end a fake end-of-image marker, with the
// truncation noted so that the read is refused afterwards.
boolean
FillInput(j_decompress_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    size_t n = SourceRead(pContext->pSource, pContext->abBuffer, JPEG_INPUT_BYTES);
    if (pContext->pSource->nError != LUMO_ERR_NONE)
    {
        strcpy(pContext->szMessage, "reading failed");
        longjmp(pContext->jump, 1);
    }
    if (n == 0)
    {
        pContext->bTruncated = true;
        pContext->abBuffer[0] = 0xFF;
        pContext->abBuffer[1] = JPEG_EOI;
        n = 2;
    }
    pContext->src.next_input_byte = pContext->abBuffer;
    pContext->src.bytes_in_buffer = n;
    return TRUE;
}

// SkipInput: skips nBytes, reading through the buffer first.
void
SkipInput(j_decompress_ptr cinfo, long nBytes)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    if (nBytes <= 0)
        return;
    if ((size_t)nBytes <= pContext->src.bytes_in_buffer)
    {
        pContext->src.next_input_byte += nBytes;
        pContext->src.bytes_in_buffer -= (size_t)nBytes;
        return;
    }
    int64_t nRest = nBytes - (int64_t)pContext->src.bytes_in_buffer;
    pContext->src.bytes_in_buffer = 0;
    if (!SourceSkip(pContext->pSource, nRest))
    {
        pContext->bTruncated = true;
        FillInput(cinfo);
    }
}

void
TermSource(j_decompress_ptr)
{
}

void
InitDestination(j_compress_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    pContext->dest.next_output_byte = pContext->abBuffer;
    pContext->dest.free_in_buffer = JPEG_INPUT_BYTES;
}

// EmptyOutput: the full buffer to the sink.
boolean
EmptyOutput(j_compress_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    if (!SinkWrite(pContext->pSink, pContext->abBuffer, JPEG_INPUT_BYTES))
    {
        strcpy(pContext->szMessage, "the output could not be written");
        longjmp(pContext->jump, 1);
    }
    InitDestination(cinfo);
    return TRUE;
}

// TermDestination: the rest of the buffer to the sink.
void
TermDestination(j_compress_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    size_t n = JPEG_INPUT_BYTES - pContext->dest.free_in_buffer;
    if (n && !SinkWrite(pContext->pSink, pContext->abBuffer, n))
    {
        strcpy(pContext->szMessage, "the output could not be written");
        longjmp(pContext->jump, 1);
    }
}

// ReadAhead: the bytes libjpeg has not taken yet and the source's next ones, nBytes in all when
// the file has them, into pContext->held, and libjpeg's input pointed at them; after them it reads
// on from the source. Returns how many bytes are held (fewer than nBytes: the file ends first);
// -1 with the source's error set on a read error.
int64_t
ReadAhead(JPEGCONTEXT *pContext, int64_t nBytes)
{
    jpeg_source_mgr *src = &pContext->src;
    std::vector<BYTE> &held = pContext->held;
    size_t nBuffered = src->bytes_in_buffer;
    if ((int64_t)nBuffered >= nBytes)
        return (int64_t)nBuffered;
    held.resize((size_t)nBytes);
    if (nBuffered)
        memcpy(held.data(), src->next_input_byte, nBuffered);
    size_t n = SourceRead(pContext->pSource, held.data() + nBuffered, held.size() - nBuffered);
    if (pContext->pSource->nError != LUMO_ERR_NONE)
        return -1;
    held.resize(nBuffered + n);
    src->next_input_byte = held.data();
    src->bytes_in_buffer = held.size();
    return (int64_t)held.size();
}

// CmykToBgr: one CMYK (Adobe's inverted form when bInverted) scanline as blue, green, red.
void
CmykToBgr(const BYTE *pCmyk, BYTE *pBgr, int64_t w, bool bInverted)
{
    for (int64_t x = 0; x < w; x++)
    {
        int32_t c = pCmyk[4 * x], m = pCmyk[4 * x + 1], y = pCmyk[4 * x + 2], k = pCmyk[4 * x + 3];
        if (!bInverted)
        {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        pBgr[3 * x] = (BYTE)((y * k + 127) / 255);
        pBgr[3 * x + 1] = (BYTE)((m * k + 127) / 255);
        pBgr[3 * x + 2] = (BYTE)((c * k + 127) / 255);
    }
}

// DecodeInto: the libjpeg part of ReadJpeg. False with the source's error or the context's
// message set; the caller frees the context's block.
bool
DecodeInto(JPEGCONTEXT *pContext, IOREADRESULT *pResult)
{
    IOSOURCE *pSource = pContext->pSource;
    jpeg_decompress_struct cinfo;
    memset(&cinfo, 0, sizeof(cinfo));
    cinfo.err = jpeg_std_error(&pContext->err);
    pContext->err.error_exit = OnError;
    pContext->err.emit_message = OnMessage;
    if (setjmp(pContext->jump))
    {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    pContext->pMeta = &pResult->meta;
    pContext->progress.progress_monitor = OnProgress;
    cinfo.progress = &pContext->progress;
    pContext->src.init_source = InitSource;
    pContext->src.fill_input_buffer = FillInput;
    pContext->src.skip_input_data = SkipInput;
    pContext->src.resync_to_restart = jpeg_resync_to_restart;
    pContext->src.term_source = TermSource;
    pContext->src.next_input_byte = nullptr;
    pContext->src.bytes_in_buffer = 0;
    cinfo.src = &pContext->src;
    // APP1 (EXIF) is looked at for the orientation even when it is not kept.
    jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, OnMarker);
    jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 2, OnMarker);
    jpeg_set_marker_processor(&cinfo, JPEG_COM, OnMarker);
    jpeg_read_header(&cinfo, TRUE);
    if (pContext->bTruncated)
    {
        jpeg_destroy_decompress(&cinfo);
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated in its header");
    }

    {
        // A reduced scale M / 8 (the smallest that still gives the size asked) is decoded
        // directly by the library's scaled inverse transforms.
        int32_t nReduceW = pSource->options.nReduceWidth, nReduceH = pSource->options.nReduceHeight;
        if (nReduceW > 0 || nReduceH > 0)
        {
            for (int32_t m = 1; m < 8; m++)
                if (((int64_t)cinfo.image_width * m + 7) / 8 >= nReduceW &&
                    ((int64_t)cinfo.image_height * m + 7) / 8 >= nReduceH)
                {
                    cinfo.scale_num = (unsigned)m;
                    cinfo.scale_denom = 8;
                    break;
                }
            jpeg_calc_output_dimensions(&cinfo);
        }
        int64_t w = nReduceW > 0 || nReduceH > 0 ? cinfo.output_width : cinfo.image_width;
        int64_t h = nReduceW > 0 || nReduceH > 0 ? cinfo.output_height : cinfo.image_height;
        bool bGrey = cinfo.num_components == 1;
        bool bCmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        pResult->nFileBits = cinfo.data_precision;
        pResult->nFileBitCount = cinfo.data_precision * cinfo.num_components;
        if (!CheckImageSize(pSource, w, h, bGrey ? 8 : 24, bGrey ? 256 : 0, 0))
        {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        // A file of several scans is decoded into a buffer of every coefficient of the image
        // first. libjpeg may take as much memory as the image itself, or as an image at the pixel
        // limit of one byte a pixel when that is more; a coefficient buffer past it is refused
        // here, before it is allocated. A Huffman-coded file too short for its scans (the first
        // scan of each component codes every block in one bit at least) is refused too: it would
        // be decoded as corrupt data over the whole buffer. From a stream, whose size is not
        // known, as many bytes as the scans need at least are read ahead to see whether it has
        // them (a fraction of a percent of the buffer's size).
        int64_t nLimit = StrideOf(bGrey ? 8 : 24, w) * h;
        nLimit = nLimit > pSource->nMaxPixels ? nLimit : pSource->nMaxPixels;
        cinfo.mem->max_memory_to_use = nLimit + JPEG_WORK_BYTES < (int64_t)LONG_MAX
                                           ? (long)(nLimit + JPEG_WORK_BYTES)
                                           : LONG_MAX;
        pContext->bMultiScan = jpeg_has_multiple_scans(&cinfo);
        if (pContext->bMultiScan)
        {
            int64_t nBlocks = 0, nCoded = 0;
            for (int i = 0; i < cinfo.num_components; i++)
            {
                const jpeg_component_info *c = &cinfo.comp_info[i];
                nCoded += (int64_t)c->width_in_blocks * c->height_in_blocks;
                int64_t nAcross = ((int64_t)c->width_in_blocks + c->h_samp_factor - 1) /
                                  c->h_samp_factor * c->h_samp_factor;
                int64_t nDown = ((int64_t)c->height_in_blocks + c->v_samp_factor - 1) /
                                c->v_samp_factor * c->v_samp_factor;
                nBlocks += nAcross * nDown;
            }
            int64_t nBuffer = nBlocks * (int64_t)sizeof(JBLOCK);
            if (nBuffer > nLimit)
            {
                jpeg_destroy_decompress(&cinfo);
                return SourceFail(pSource, LUMO_ERR_IMAGE,
                                  "its scans need a buffer of " + std::to_string(nBuffer >> 20) +
                                      " MiB, more than the " + std::to_string(nLimit >> 20) +
                                      " MiB allowed for an image of its size under the pixel "
                                      "limit");
            }
            int64_t nRemaining = SourceRemaining(pSource);
            if (nRemaining >= 0)
                nRemaining += (int64_t)pContext->src.bytes_in_buffer;
            else if (!cinfo.arith_code)
                nRemaining = ReadAhead(pContext, nCoded / 8);
            if (pSource->nError != LUMO_ERR_NONE)
            {
                jpeg_destroy_decompress(&cinfo);
                return false;
            }
            if (!cinfo.arith_code && nRemaining >= 0 && nRemaining < nCoded / 8)
            {
                jpeg_destroy_decompress(&cinfo);
                return SourceFail(pSource, LUMO_ERR_IMAGE,
                                  "it is too short for its scans: " + std::to_string(nRemaining) +
                                      " bytes for " + std::to_string(nCoded) + " blocks");
            }
        }
        cinfo.out_color_space = bGrey ? JCS_GRAYSCALE : bCmyk ? JCS_CMYK : JCS_EXT_BGR;
        cinfo.dct_method = JDCT_ISLOW;

        // The ICC profile from the pieces its markers held.
        AssembleIcc(pContext, &pResult->meta.icc);

        DIBSHAPE shape;
        pContext->hDib =
            bGrey ? AllocGreyBlock(pSource, w, h, &pContext->pDib, &shape)
                  : AllocDibBlock(pSource, w, h, 24, 0, false, 0, &pContext->pDib, &shape);
        if (!pContext->hDib)
        {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        if ((cinfo.density_unit == 1 || cinfo.density_unit == 2) && cinfo.X_density > 0 &&
            cinfo.Y_density > 0)
        {
            // Dots per inch (truncated to whole pixels per metre) or per centimetre.
            BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pContext->pDib;
            bool bInch = cinfo.density_unit == 1;
            pbi->biXPelsPerMeter =
                (LONG)(bInch ? cinfo.X_density * 10000 / 254 : cinfo.X_density * 100);
            pbi->biYPelsPerMeter =
                (LONG)(bInch ? cinfo.Y_density * 10000 / 254 : cinfo.Y_density * 100);
        }
        jpeg_start_decompress(&cinfo);
        if (bCmyk)
            pContext->row.resize((size_t)(4 * w));
        BYTE *pBits = pContext->pDib + shape.nBitsOffset;
        bool bGoOn = true;
        while (bGoOn && cinfo.output_scanline < cinfo.output_height)
        {
            int64_t y = h - 1 - (int64_t)cinfo.output_scanline;
            JSAMPROW pRow = bCmyk ? pContext->row.data() : pBits + y * shape.nStride;
            jpeg_read_scanlines(&cinfo, &pRow, 1);
            if (bCmyk)
                CmykToBgr(pContext->row.data(), pBits + y * shape.nStride, w,
                          cinfo.saw_Adobe_marker);
            if (pContext->bTruncated)
            {
                jpeg_destroy_decompress(&cinfo);
                return SourceFail(pSource, LUMO_ERR_IMAGE,
                                  "the file is truncated after " +
                                      std::to_string(cinfo.output_scanline) + " of " +
                                      std::to_string(h) + " rows");
            }
            // The rows of a multi-scan file are the second half of its read.
            bGoOn = pContext->bMultiScan ? SourceProgress(pSource, h + cinfo.output_scanline, 2 * h)
                                         : SourceProgress(pSource, cinfo.output_scanline, h);
        }
        if (!bGoOn)
        {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        if (bCmyk)
            SourceNotice(pSource, "its CMYK colours are turned into RGB");
    }
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Orient: applies EXIF orientation nOrientation (2-8) to the image of *phDib with the library's
// own turns and mirrors. False with the source's error set (the image then stays as it was).
bool
Orient(IOSOURCE *pSource, HGLOBAL *phDib, int32_t nOrientation)
{
    // The operations that show the picture as meant, in order.
    static const int32_t aaSteps[9][2] = {
        {-1, -1},
        {-1, -1},
        {FLIP_HORIZONTAL, -1},
        {ROTATE_180, -1},
        {FLIP_VERTICAL, -1},
        {ROTATE_90_CW, FLIP_HORIZONTAL},
        {ROTATE_90_CW, -1},
        {ROTATE_90_CCW, FLIP_HORIZONTAL},
        {ROTATE_90_CCW, -1},
    };
    for (int i = 0; i < 2 && aaSteps[nOrientation][i] >= 0; i++)
    {
        HGLOBAL h = LumoRotation(*phDib, 0, 0, aaSteps[nOrientation][i]);
        char szWhy[256];
        int32_t nCode = LumoFxLastError(szWhy, sizeof(szWhy));
        if (nCode != LUMO_ERR_NONE)
            return SourceFail(pSource, nCode,
                              std::string("its EXIF orientation could not be applied: ") + szWhy);
        *phDib = h;
    }
    return true;
}

// DensityIn: the JFIF density of nPerMetre pixels per metre in the unit the file gives it:
// *pnUnit 1 (dots per inch) when the value is one that a density in inches reads as, else 2 (per
// centimetre) for a whole number of centimetres, else inches rounded. 0 when it does not fit.
UINT16
DensityIn(LONG nPerMetre, UINT8 *pnUnit)
{
    int64_t nInch = ((int64_t)nPerMetre * 254 + 5000) / 10000;
    *pnUnit = 1;
    if (nInch * 10000 / 254 != nPerMetre && nPerMetre % 100 == 0)
    {
        *pnUnit = 2;
        return nPerMetre / 100 <= 65535 ? (UINT16)(nPerMetre / 100) : 0;
    }
    return nInch >= 1 && nInch <= 65535 ? (UINT16)nInch : 0;
}

// SetDensity: the DIB's density (pixels per metre) into the JFIF header, when both are given
// and fit in one unit.
void
SetDensity(j_compress_ptr cinfo, LONG nX, LONG nY)
{
    if (nX <= 0 || nY <= 0)
        return;
    UINT8 nUnitX = 0, nUnitY = 0;
    UINT16 nDotsX = DensityIn(nX, &nUnitX), nDotsY = DensityIn(nY, &nUnitY);
    if (nUnitX != nUnitY)
    {
        // One unit for both: inches, rounded.
        nUnitX = 1;
        int64_t nInchX = ((int64_t)nX * 254 + 5000) / 10000,
                nInchY = ((int64_t)nY * 254 + 5000) / 10000;
        nDotsX = nInchX >= 1 && nInchX <= 65535 ? (UINT16)nInchX : 0;
        nDotsY = nInchY >= 1 && nInchY <= 65535 ? (UINT16)nInchY : 0;
    }
    if (nDotsX == 0 || nDotsY == 0)
        return;
    cinfo->density_unit = nUnitX;
    cinfo->X_density = nDotsX;
    cinfo->Y_density = nDotsY;
}

// WriteMarker: a marker of a signature (nSignature bytes, may be 0) and nBytes of data, when
// they fit in one; false otherwise.
bool
WriteMarker(JPEGCONTEXT *pContext, j_compress_ptr cinfo, int nMarker, const char *pszSignature,
            size_t nSignature, const std::vector<BYTE> &data)
{
    if (nSignature + data.size() > JPEG_MARKER_BYTES)
        return false;
    std::vector<BYTE> &marker = pContext->row;
    marker.assign((const BYTE *)pszSignature, (const BYTE *)pszSignature + nSignature);
    marker.insert(marker.end(), data.begin(), data.end());
    jpeg_write_marker(cinfo, nMarker, marker.data(), (unsigned)marker.size());
    return true;
}

// WriteMetadata: the EXIF block and the XMP packet (APP1), the ICC profile (APP2) and the
// "Comment" text entries (COM) after the JFIF header; a notice for what does not fit or what a
// JPEG cannot hold.
void
WriteMetadata(JPEGCONTEXT *pContext, j_compress_ptr cinfo, const IOMETADATA &meta)
{
    IOSINK *pSink = pContext->pSink;
    auto TooLarge = [&](const std::string &sWhat, size_t nBytes)
    {
        pSink->notices.push_back(sWhat + " of " + std::to_string(nBytes) +
                                 " bytes is larger than one JPEG marker holds: it is not written");
    };
    if (!meta.exif.empty() && !WriteMarker(pContext, cinfo, JPEG_APP0 + 1, JPEG_EXIF_SIGNATURE,
                                           JPEG_EXIF_SIGNATURE_BYTES, meta.exif))
        TooLarge("the EXIF block", meta.exif.size());
    if (!meta.xmp.empty() && !WriteMarker(pContext, cinfo, JPEG_APP0 + 1, JPEG_XMP_SIGNATURE,
                                          JPEG_XMP_SIGNATURE_BYTES, meta.xmp))
        TooLarge("the XMP packet", meta.xmp.size());
    if (!meta.icc.empty())
        jpeg_write_icc_profile(cinfo, meta.icc.data(), (unsigned)meta.icc.size());
    for (const IOTEXTENTRY &entry : meta.texts)
    {
        if (entry.sKey != IOTEXT_COMMENT)
            pSink->notices.push_back("the text entry \"" + entry.sKey +
                                     "\" cannot be carried in JPEG (only \"" + IOTEXT_COMMENT +
                                     "\", as a comment marker)");
        else if (!WriteMarker(pContext, cinfo, JPEG_COM, "", 0, entry.value))
            TooLarge("the comment", entry.value.size());
    }
}

// EncodeInto: the libjpeg part of WriteJpeg.
bool
EncodeInto(JPEGCONTEXT *pContext, const IOWRITEJOB &job)
{
    IOSINK *pSink = pContext->pSink;
    const DIBSHAPE &shape = job.shape;
    jpeg_compress_struct cinfo;
    memset(&cinfo, 0, sizeof(cinfo));
    cinfo.err = jpeg_std_error(&pContext->err);
    pContext->err.error_exit = OnError;
    pContext->err.emit_message = OnMessage;
    if (setjmp(pContext->jump))
    {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    pContext->dest.init_destination = InitDestination;
    pContext->dest.empty_output_buffer = EmptyOutput;
    pContext->dest.term_destination = TermDestination;
    cinfo.dest = &pContext->dest;

    {
        bool bGrey = IsGreyDib(job.pDib, shape);
        cinfo.image_width = (JDIMENSION)shape.nWidth;
        cinfo.image_height = (JDIMENSION)shape.nHeight;
        cinfo.input_components = bGrey ? 1 : 3;
        cinfo.in_color_space = bGrey ? JCS_GRAYSCALE : JCS_EXT_BGR;
        jpeg_set_defaults(&cinfo);
        int32_t nQuality = pSink->options.nQuality;
        jpeg_set_quality(&cinfo, nQuality >= 1 && nQuality <= 100 ? nQuality : JPEG_DEFAULT_QUALITY,
                         TRUE);
        cinfo.dct_method = JDCT_ISLOW;
        BITMAPINFOHEADER bi;
        memcpy(&bi, job.pDib, sizeof(bi));
        SetDensity(&cinfo, bi.biXPelsPerMeter, bi.biYPelsPerMeter);
        jpeg_start_compress(&cinfo, TRUE);
        if (job.pMeta)
            WriteMetadata(pContext, &cinfo, *job.pMeta);
        bool bDirect = bGrey || shape.nBitCount == 24;
        pContext->row.resize((size_t)(3 * shape.nWidth));
        int64_t h = shape.nHeight;
        while (cinfo.next_scanline < cinfo.image_height)
        {
            int32_t y = (int32_t)(h - 1 - (int64_t)cinfo.next_scanline);
            JSAMPROW pRow = (JSAMPROW)(job.pDib + shape.nBitsOffset + (int64_t)y * shape.nStride);
            if (!bDirect)
            {
                GetBgrRowAnyDepth(job.pDib, shape, y, pContext->row.data());
                pRow = pContext->row.data();
            }
            jpeg_write_scanlines(&cinfo, &pRow, 1);
            if (!SinkProgress(pSink, cinfo.next_scanline, h))
            {
                jpeg_destroy_compress(&cinfo);
                return false;
            }
        }
        jpeg_finish_compress(&cinfo);
    }
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

// SniffJpeg: see iocodec.h: the start-of-image marker and the next marker's lead byte.
bool
SniffJpeg(const BYTE *pHead, size_t nHead)
{
    return nHead >= 3 && pHead[0] == 0xFF && pHead[1] == 0xD8 && pHead[2] == 0xFF;
}

// ReadJpeg: see iocodec.h.
bool
ReadJpeg(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    JPEGCONTEXT *pContext = new (std::nothrow) JPEGCONTEXT;
    if (!pContext)
        return SourceFail(pSource, LUMO_ERR_MEMORY, "not enough memory to start libjpeg");
    pContext->pSource = pSource;
    bool bOk = DecodeInto(pContext, pResult);
    if (pContext->pDib)
        GlobalUnlock(pContext->hDib);
    if (!bOk)
    {
        if (pContext->hDib)
            GlobalFree(pContext->hDib);
        // A file that ended first fails at what libjpeg made of its end: the end is the reason.
        if (pSource->nError == LUMO_ERR_NONE)
            SourceFail(pSource, LUMO_ERR_IMAGE,
                       std::string(pContext->bTruncated ? "the file is truncated: "
                                                        : "it is not a readable JPEG file: ") +
                           pContext->szMessage);
        delete pContext;
        pResult->meta = IOMETADATA();
        return false;
    }
    pResult->hDib = pContext->hDib;
    delete pContext;

    int32_t nOrientation = ExifOrientation(pResult->meta.exif, nullptr);
    if (nOrientation > 1)
    {
        if (pSource->options.fFlags & LUMOIO_AUTO_ORIENT)
        {
            if (!Orient(pSource, &pResult->hDib, nOrientation))
                return false; // the caller frees the result
            SetExifOrientation(&pResult->meta.exif, 1);
        }
        else
            SourceNotice(pSource, "its EXIF orientation " + std::to_string(nOrientation) +
                                      " is not applied (LUMOIO_AUTO_ORIENT applies it)");
    }
    if (!KeepMetadata(pSource))
        pResult->meta = IOMETADATA();
    return true;
}

// WriteJpeg: see iocodec.h.
bool
WriteJpeg(IOSINK *pSink, const IOWRITEJOB &job)
{
    JPEGCONTEXT *pContext = new (std::nothrow) JPEGCONTEXT;
    if (!pContext)
        return SinkFail(pSink, LUMO_ERR_MEMORY, "not enough memory to start libjpeg");
    pContext->pSink = pSink;
    bool bOk = EncodeInto(pContext, job);
    if (!bOk && pSink->nError == LUMO_ERR_NONE)
        SinkFail(pSink, LUMO_ERR_IMAGE,
                 std::string("libjpeg could not write it: ") + pContext->szMessage);
    delete pContext;
    return bOk;
}
