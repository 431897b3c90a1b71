// JPEG files to and from packed DIBs, through libjpeg-turbo, streamed: scanlines are decoded
// straight into the destination block (blue, green, red, as the DIB holds them) and encoded
// from the locked block one row at a time.
//
// Reading takes baseline and progressive files, grey (an 8-bit DIB with the grey ramp) and colour
// (24 bits; CMYK and YCCK files are turned into RGB). The ICC profile (APP2, over as many markers
// as it needs) and the EXIF block (APP1) are kept with LUMOIO_KEEP_METADATA; the EXIF orientation
// is applied with LUMOIO_AUTO_ORIENT (and then set to 1 in the kept block), otherwise a notice
// says it was not. A file that ends early is refused, not padded with grey.
//
// Writing: 24-bit baseline JPEG, or grey for an 8-bit image with the grey ramp; quality
// LUMOIOOPTIONS::nQuality, 90 by default. The ICC profile and EXIF block are written as APP2 and
// APP1 markers; text entries and alpha cannot be held.
//
// libjpeg reports errors by longjmp. As in the PNG codec, everything that must survive a jump
// lives in a context record, and no C++ object is made between setjmp and the jump.

#include "iocodec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace
{

const size_t JPEG_INPUT_BYTES = 1 << 16;
const int JPEG_DEFAULT_QUALITY = 90;
// Bytes of EXIF one APP1 marker holds after its "Exif\0\0" signature.
const size_t JPEG_MAX_EXIF_BYTES = 65533 - 6;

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
    std::vector<BYTE> row;  // a CMYK scanline, or a row being encoded
    JOCTET *pIcc = nullptr; // reading: the profile libjpeg assembled (malloc'd)
    unsigned int nIcc = 0;
};

// OnError: keeps libjpeg's message and jumps back.
void
OnError(j_common_ptr cinfo)
{
    JPEGCONTEXT *pContext = (JPEGCONTEXT *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, pContext->szMessage);
    longjmp(pContext->jump, 1);
}

// OnMessage: warnings are not shown (a truncation is seen through the source instead).
void
OnMessage(j_common_ptr, int)
{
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
    pContext->src.init_source = InitSource;
    pContext->src.fill_input_buffer = FillInput;
    pContext->src.skip_input_data = SkipInput;
    pContext->src.resync_to_restart = jpeg_resync_to_restart;
    pContext->src.term_source = TermSource;
    pContext->src.next_input_byte = nullptr;
    pContext->src.bytes_in_buffer = 0;
    cinfo.src = &pContext->src;
    // APP1 (EXIF) is looked at for the orientation even when it is not kept; APP2 only to keep.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    if (KeepMetadata(pSource))
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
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
        cinfo.out_color_space = bGrey ? JCS_GRAYSCALE : bCmyk ? JCS_CMYK : JCS_EXT_BGR;
        cinfo.dct_method = JDCT_ISLOW;

        // The EXIF block and its orientation, the ICC profile.
        std::vector<BYTE> &exif = pResult->meta.exif;
        for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
        {
            if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
                memcmp(m->data, "Exif\0\0", 6) == 0 && exif.empty())
                exif.assign(m->data + 6, m->data + m->data_length);
        }
        if (KeepMetadata(pSource) &&
            jpeg_read_icc_profile(&cinfo, &pContext->pIcc, &pContext->nIcc))
            pResult->meta.icc.assign(pContext->pIcc, pContext->pIcc + pContext->nIcc);

        DIBSHAPE shape;
        pContext->hDib =
            bGrey ? AllocGreyBlock(pSource, w, h, &pContext->pDib, &shape)
                  : AllocDibBlock(pSource, w, h, 24, 0, false, 0, &pContext->pDib, &shape);
        if (!pContext->hDib)
        {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        if (cinfo.density_unit == 1 && cinfo.X_density > 0 && cinfo.Y_density > 0)
        {
            BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pContext->pDib;
            pbi->biXPelsPerMeter = (LONG)(cinfo.X_density * 10000 / 254);
            pbi->biYPelsPerMeter = (LONG)(cinfo.Y_density * 10000 / 254);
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
            bGoOn = SourceProgress(pSource, cinfo.output_scanline, h);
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
        if (bi.biXPelsPerMeter > 0 && bi.biYPelsPerMeter > 0 && bi.biXPelsPerMeter < 4000000 &&
            bi.biYPelsPerMeter < 4000000)
        {
            cinfo.density_unit = 1;
            cinfo.X_density = (UINT16)((bi.biXPelsPerMeter * 254 + 5000) / 10000);
            cinfo.Y_density = (UINT16)((bi.biYPelsPerMeter * 254 + 5000) / 10000);
        }
        jpeg_start_compress(&cinfo, TRUE);
        if (job.pMeta && !job.pMeta->exif.empty())
        {
            if (job.pMeta->exif.size() <= JPEG_MAX_EXIF_BYTES)
            {
                std::vector<BYTE> &marker = pContext->row;
                marker.assign((const BYTE *)"Exif\0\0", (const BYTE *)"Exif\0\0" + 6);
                marker.insert(marker.end(), job.pMeta->exif.begin(), job.pMeta->exif.end());
                jpeg_write_marker(&cinfo, JPEG_APP0 + 1, marker.data(), (unsigned)marker.size());
            }
            else
                pSink->notices.push_back("the EXIF block of " +
                                         std::to_string(job.pMeta->exif.size()) +
                                         " bytes is larger than one JPEG marker holds: it is not "
                                         "written");
        }
        if (job.pMeta && !job.pMeta->icc.empty())
            jpeg_write_icc_profile(&cinfo, job.pMeta->icc.data(), (unsigned)job.pMeta->icc.size());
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
    if (pContext->pIcc)
        free(pContext->pIcc);
    if (!bOk)
    {
        if (pContext->hDib)
            GlobalFree(pContext->hDib);
        if (pSource->nError == LUMO_ERR_NONE)
            SourceFail(pSource, LUMO_ERR_IMAGE,
                       std::string("it is not a readable JPEG file: ") + pContext->szMessage);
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
                                      " is not applied (--auto-orient applies it)");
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
