// JPEG files read into packed DIBs through libjpeg-turbo, streamed: scanlines are decoded straight
// into the destination block (blue, green, red, as the DIB holds them). Writing is in
// jpegwrite.cpp; the context both sides share is in jpegparts.h.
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
// libjpeg reports errors by longjmp. As in the PNG codec, everything that must survive a jump
// lives in a context record, and no C++ object is made between setjmp and the jump.
//
// Index:
//   OnJpegError, OnJpegMessage, JpegErrorsOf   libjpeg's error manager (both sides)
//   OnProgress                                 scans counted, progress and cancel while reading
//   NextByte, ReadMarkerBytes, KeepWithin, OnMarker, AssembleIcc   the carried markers
//   InitSource, FillInput, SkipInput, TermSource, ReadAhead          libjpeg's input
//   CmykToBgr, DecodeInto                      the libjpeg part of reading
//   SniffJpeg, ReadJpeg

#include "jpegparts.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace
{

// Scans of a file read before it is refused (a progressive file has about ten).
const int JPEG_MAX_SCANS = 1000;
// Corrupt-data warnings of libjpeg a file may cause before it is refused; notices shown of them.
const int JPEG_MAX_WARNINGS = 100;
const int JPEG_SHOWN_WARNINGS = 5;
// Memory libjpeg may take besides the coefficient buffer (tables, row buffers of a wide image).
const int64_t JPEG_WORK_BYTES = 64 << 20;
// Calls of the progress monitor between two questions to the host while the percentage rests.
const int JPEG_POLL_CALLS = 32;

} // namespace

// OnJpegError: see jpegparts.h.
void
OnJpegError(j_common_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, pContext->szMessage);
    longjmp(pContext->jump, 1);
}

// OnJpegMessage: see jpegparts.h.
void
OnJpegMessage(j_common_ptr cinfo, int nLevel)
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

// JpegErrorsOf: see jpegparts.h.
jpeg_error_mgr *
JpegErrorsOf(JPEGCONTEXT *pContext)
{
    jpeg_error_mgr *pErrors = jpeg_std_error(&pContext->err);
    pErrors->error_exit = OnJpegError;
    pErrors->emit_message = OnJpegMessage;
    return pErrors;
}

namespace
{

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
    cinfo.err = JpegErrorsOf(pContext);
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
            if (!ApplyExifOrientation(pSource, &pResult->hDib, nOrientation))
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
