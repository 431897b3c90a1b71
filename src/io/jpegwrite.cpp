// JPEG files written from packed DIBs through libjpeg-turbo, one row at a time from the locked
// block: 24-bit baseline JPEG, or grey for an 8-bit image with the grey ramp, at
// LUMOIOOPTIONS::nQuality (90 by default); the EXIF block and the XMP packet as APP1 markers, the
// ICC profile as APP2, "Comment" text entries as COM markers, the density in the JFIF header.
//
// Index:
//   InitDestination, EmptyOutput, TermDestination   libjpeg's output into the sink
//   DensityIn, SetDensity                            the JFIF density
//   WriteMarker, WriteMetadata                       the carried markers
//   EncodeInto, WriteJpeg

#include "jpegparts.h"

#include <cstring>
#include <new>

namespace
{

// InitDestination: the buffer as the output libjpeg fills.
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
    cinfo.err = JpegErrorsOf(pContext);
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
