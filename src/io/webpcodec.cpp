// WebP files to and from packed DIBs, through libwebp.
//
// Reading takes lossy and lossless files (the first frame of an animation, with a notice): the
// colours are decoded straight into the destination block, bottom row first, as blue, green,
// red. An alpha channel goes to the alpha plane with LUMOIO_KEEP_ALPHA, else it is flattened onto
// the background. The ICC profile, EXIF and XMP chunks are kept with LUMOIO_KEEP_METADATA. A WebP
// file is a compressed whole that libwebp parses from memory: its RIFF header and first chunk are
// looked at first (the size the container states, at most WEBP_MAX_FILE_BYTES, and the canvas
// against the pixel limit), then exactly the bytes the container states are read, never more.
//
// Writing: lossy at nQuality (1-100) when one is given, lossless otherwise or with
// LUMOIO_LOSSLESS; any depth (palette images through their colours), with the alpha plane in
// both, and the ICC profile, EXIF and XMP chunks when given.

#include "iocodec.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>

namespace
{

// Largest WebP file read: a lossless file of the largest image the pixel limit allows is smaller.
const int64_t WEBP_MAX_FILE_BYTES = (int64_t)1 << 31;
// Smallest WebP file: the RIFF header and a chunk header.
const int64_t WEBP_MIN_FILE_BYTES = 20;
// Bytes looked at before the file is read: the RIFF header and the first chunk's header with the
// canvas size (an extended file's VP8X chunk, or the frame header of a simple one).
const size_t WEBP_HEAD_BYTES = 64;

// KeepChunk: the bytes of chunk szFourCC of a demuxed file, when there is one within the bound.
void
KeepChunk(IOSOURCE *pSource, WebPDemuxer *pDemux, const char *pszFourCC, const char *pszWhat,
          std::vector<BYTE> *pOut)
{
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(pDemux, pszFourCC, 1, &it))
        return;
    if (it.chunk.size > (size_t)LUMOIO_MAX_METADATA_BYTES)
        SourceNotice(pSource, std::string("its ") + pszWhat + " of " +
                                  std::to_string(it.chunk.size) + " bytes is larger than the " +
                                  std::to_string(LUMOIO_MAX_METADATA_BYTES) +
                                  " bytes kept; it is dropped");
    else
        pOut->assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
}

// ReadContainer: looks at the RIFF header and the first chunk before anything else is read: the
// size the container states (refused past WEBP_MAX_FILE_BYTES or below its smallest) and the
// canvas (against the pixel limit). *pnBytes gets the file's length as the container states it;
// a memory source is then left as it is, any other source has exactly that many bytes (or fewer,
// at its end) read into *pFile, which grows as they arrive. False with the error recorded.
bool
ReadContainer(IOSOURCE *pSource, std::vector<BYTE> *pFile, int64_t *pnBytes)
{
    const BYTE *pHead = nullptr;
    size_t nHead = SourcePeek(pSource, WEBP_HEAD_BYTES, &pHead);
    if (pSource->nError != LUMO_ERR_NONE)
        return false;
    if (nHead < 12)
        return SourceFail(pSource, LUMO_ERR_IMAGE, "the file is truncated in its RIFF header");
    int64_t nBytes = 8 + (int64_t)((uint32_t)pHead[4] | (uint32_t)pHead[5] << 8 |
                                   (uint32_t)pHead[6] << 16 | (uint32_t)pHead[7] << 24);
    if (nBytes < WEBP_MIN_FILE_BYTES)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "it is not a readable WebP file (its RIFF header states " +
                              std::to_string(nBytes) + " bytes, too few for an image)");
    if (nBytes > WEBP_MAX_FILE_BYTES)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "its RIFF header states " + std::to_string(nBytes) +
                              " bytes, more than the " + std::to_string(WEBP_MAX_FILE_BYTES) +
                              " bytes a WebP file is read from");
    // The first chunk tells the canvas: refused here when it passes the limits.
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(pHead, nHead, &features);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_NOT_ENOUGH_DATA)
        return SourceFail(pSource, LUMO_ERR_IMAGE,
                          "it is not a readable WebP file (its first chunk is damaged)");
    if (status == VP8_STATUS_OK &&
        !CheckImageSize(pSource, features.width, features.height, 24, 0, 0))
        return false;
    *pnBytes = nBytes;
    size_t nMemory = 0;
    if (SourceMemory(pSource, &nMemory))
    {
        *pnBytes = nBytes < (int64_t)nMemory ? nBytes : (int64_t)nMemory;
        return true;
    }
    // A regular file's bytes are known: room for them at once (a pipe's grow as they arrive).
    int64_t nRemaining = SourceRemaining(pSource);
    if (nRemaining > 0)
        pFile->reserve((size_t)(nRemaining < nBytes ? nRemaining : nBytes));
    const size_t CHUNK = 1 << 20;
    for (int64_t nLeft = nBytes; nLeft > 0;)
    {
        size_t nWant = nLeft < (int64_t)CHUNK ? (size_t)nLeft : CHUNK;
        size_t nAt = pFile->size();
        pFile->resize(nAt + nWant);
        size_t n = SourceRead(pSource, pFile->data() + nAt, nWant);
        pFile->resize(nAt + n);
        if (pSource->nError != LUMO_ERR_NONE)
            return false;
        if (n < nWant)
            break; // truncated: libwebp says where
        nLeft -= (int64_t)n;
    }
    return true;
}

// WriterOf: libwebp's output into a byte vector.
int
WriteToVector(const uint8_t *pData, size_t nBytes, const WebPPicture *pPicture)
{
    std::vector<BYTE> *pOut = (std::vector<BYTE> *)pPicture->custom_ptr;
    pOut->insert(pOut->end(), pData, pData + nBytes);
    return 1;
}

// OnEncodeProgress: libwebp's progress while it encodes; 0 cancels.
int
OnEncodeProgress(int nPercent, const WebPPicture *pPicture)
{
    IOSINK *pSink = (IOSINK *)pPicture->user_data;
    return SinkProgress(pSink, nPercent, 100) ? 1 : 0;
}

} // namespace

// SniffWebp: see iocodec.h.
bool
SniffWebp(const BYTE *pHead, size_t nHead)
{
    return nHead >= 12 && memcmp(pHead, "RIFF", 4) == 0 && memcmp(pHead + 8, "WEBP", 4) == 0;
}

// ReadWebp: see iocodec.h.
bool
ReadWebp(IOSOURCE *pSource, IOREADRESULT *pResult)
{
    std::vector<BYTE> file;
    int64_t nFileBytes = 0;
    if (!ReadContainer(pSource, &file, &nFileBytes))
        return false;
    size_t nBytes = 0;
    const BYTE *pFile = SourceMemory(pSource, &nBytes);
    if (pFile)
        nBytes = (size_t)nFileBytes;
    else
    {
        pFile = file.data();
        nBytes = file.size();
    }
    HGLOBAL hDib = nullptr, hAlpha = nullptr;
    BYTE *pDib = nullptr, *pAlpha = nullptr;
    int64_t nPitch = 0; // an image with alpha: its blue, green, red, alpha rows in the block
    DIBSHAPE shape = {}, alphaShape = {};
    WebPDecoderConfig config;
    WebPData data = {pFile, nBytes};
    WebPDemuxer *pDemux = nullptr;
    bool bOk = false;
    bool bHasAlpha = false, bSplit = false;
    if (!WebPInitDecoderConfig(&config))
        return SourceFail(pSource, LUMO_ERR_MEMORY, "libwebp could not start");
    pDemux = WebPDemux(&data);
    if (!pDemux)
    {
        SourceFail(pSource, LUMO_ERR_IMAGE,
                   WebPGetInfo(pFile, nBytes, nullptr, nullptr)
                       ? "it is not a readable WebP file"
                       : "it is not a readable WebP file (damaged or truncated)");
        goto cleanup;
    }
    {
        int64_t w = WebPDemuxGetI(pDemux, WEBP_FF_CANVAS_WIDTH);
        int64_t h = WebPDemuxGetI(pDemux, WEBP_FF_CANVAS_HEIGHT);
        if (!CheckImageSize(pSource, w, h, 24, 0, 0))
            goto cleanup;
        pResult->nFrames = (int32_t)WebPDemuxGetI(pDemux, WEBP_FF_FRAME_COUNT);
        if (pResult->nFrames > 1)
            SourceNotice(pSource, "it holds more than one frame: the first is read");
        WebPIterator frame;
        if (!WebPDemuxGetFrame(pDemux, 1, &frame))
        {
            SourceFail(pSource, LUMO_ERR_IMAGE, "it holds no frame");
            goto cleanup;
        }
        if (KeepMetadata(pSource))
        {
            KeepChunk(pSource, pDemux, "ICCP", "ICC profile", &pResult->meta.icc);
            KeepChunk(pSource, pDemux, "EXIF", "EXIF block", &pResult->meta.exif);
            KeepChunk(pSource, pDemux, "XMP ", "XMP packet", &pResult->meta.xmp);
        }
        if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &config.input) !=
                VP8_STATUS_OK ||
            config.input.width != w || config.input.height != h)
        {
            WebPDemuxReleaseIterator(&frame);
            SourceFail(pSource, LUMO_ERR_IMAGE,
                       "it is not a WebP file this library reads (a frame smaller than its canvas, "
                       "or damaged)");
            goto cleanup;
        }
        // A reduced scale M / 8 (the smallest that still gives the size asked), as for JPEG: the
        // library's scaler decodes straight to it.
        int32_t nReduceW = pSource->options.nReduceWidth, nReduceH = pSource->options.nReduceHeight;
        for (int32_t m = 1; m < 8 && (nReduceW > 0 || nReduceH > 0); m++)
            if ((w * m + 7) / 8 >= nReduceW && (h * m + 7) / 8 >= nReduceH)
            {
                w = (w * m + 7) / 8;
                h = (h * m + 7) / 8;
                config.options.use_scaling = 1;
                config.options.scaled_width = (int)w;
                config.options.scaled_height = (int)h;
                break;
            }
        bHasAlpha = config.input.has_alpha != 0;
        bSplit = bHasAlpha && KeepAlpha(pSource);
        pResult->nFileBitCount = bHasAlpha ? 32 : 24;
        pResult->bFileAlpha = bHasAlpha;
        // An image with alpha is decoded into the block itself as blue, green, red, alpha rows
        // and taken apart there, so the block has room for those rows; it is cut afterwards.
        nPitch = 4 * w;
        int64_t nExtra = bHasAlpha ? (nPitch - StrideOf(24, w)) * h : 0;
        hDib = AllocDibBlock(pSource, w, h, 24, 0, false, nExtra > 0 ? nExtra : 0, &pDib, &shape);
        if (!hDib)
        {
            WebPDemuxReleaseIterator(&frame);
            goto cleanup;
        }
        config.options.flip = 1; // bottom row first, as the DIB holds them
        config.output.is_external_memory = 1;
        if (!bHasAlpha)
        {
            config.output.colorspace = MODE_BGR;
            config.output.u.RGBA.rgba = pDib + shape.nBitsOffset;
            config.output.u.RGBA.stride = (int)shape.nStride;
            config.output.u.RGBA.size = (size_t)(shape.nStride * h);
        }
        else
        {
            config.output.colorspace = MODE_BGRA;
            config.output.u.RGBA.rgba = pDib + shape.nBitsOffset;
            config.output.u.RGBA.stride = (int)nPitch;
            config.output.u.RGBA.size = (size_t)(nPitch * h);
        }
        // Decoded in slices so that the host sees progress and can cancel.
        WebPIDecoder *pDecoder = WebPIDecode(nullptr, 0, &config);
        if (!pDecoder)
        {
            WebPDemuxReleaseIterator(&frame);
            SourceFail(pSource, LUMO_ERR_MEMORY, "libwebp could not start");
            goto cleanup;
        }
        const size_t SLICE = 1 << 16;
        VP8StatusCode status = VP8_STATUS_SUSPENDED;
        bool bGoOn = true;
        for (size_t nAt = 0; nAt < frame.fragment.size && status == VP8_STATUS_SUSPENDED && bGoOn;
             nAt += SLICE)
        {
            size_t n = frame.fragment.size - nAt < SLICE ? frame.fragment.size - nAt : SLICE;
            status = WebPIAppend(pDecoder, frame.fragment.bytes + nAt, n);
            int nLastY = 0;
            WebPIDecGetRGB(pDecoder, &nLastY, nullptr, nullptr, nullptr);
            bGoOn = SourceProgress(pSource, nLastY, h);
        }
        WebPIDelete(pDecoder);
        WebPDemuxReleaseIterator(&frame);
        if (!bGoOn)
            goto cleanup;
        if (status != VP8_STATUS_OK)
        {
            SourceFail(pSource, LUMO_ERR_IMAGE,
                       status == VP8_STATUS_SUSPENDED ? "the file is truncated in its pixels"
                                                      : "its pixels are damaged");
            goto cleanup;
        }
        if (bHasAlpha)
        {
            if (bSplit)
            {
                hAlpha = AllocGreyBlock(pSource, w, h, &pAlpha, &alphaShape);
                if (!hAlpha)
                    goto cleanup;
            }
            int32_t nR = 255, nG = 255, nB = 255;
            if (pSource->options.bBackground)
            {
                nR = pSource->options.nRed;
                nG = pSource->options.nGreen;
                nB = pSource->options.nBlue;
            }
            // Memory rows in ascending order, pixels left to right: every DIB pixel lies at or
            // before the decoded pixel it comes from, so nothing is overwritten before it is read.
            int64_t nUsed = 3 * w;
            for (int64_t y = 0; y < h; y++)
            {
                const BYTE *pSrc = pDib + shape.nBitsOffset + nPitch * y;
                BYTE *pDst = pDib + shape.nBitsOffset + shape.nStride * y;
                BYTE *pA =
                    bSplit ? pAlpha + alphaShape.nBitsOffset + alphaShape.nStride * y : nullptr;
                for (int64_t x = 0; x < w; x++)
                {
                    BYTE b = pSrc[4 * x], g = pSrc[4 * x + 1], r = pSrc[4 * x + 2],
                         a = pSrc[4 * x + 3];
                    if (pA)
                    {
                        pA[x] = a;
                        pDst[3 * x] = b;
                        pDst[3 * x + 1] = g;
                        pDst[3 * x + 2] = r;
                    }
                    else
                    {
                        pDst[3 * x] = Blend(b, a, nB);
                        pDst[3 * x + 1] = Blend(g, a, nG);
                        pDst[3 * x + 2] = Blend(r, a, nR);
                    }
                }
                memset(pDst + nUsed, 0, (size_t)(shape.nStride - nUsed));
            }
            if (!bSplit)
                SourceNotice(pSource,
                             "its transparency is flattened onto " + std::to_string(nR) + "," +
                                 std::to_string(nG) + "," + std::to_string(nB) +
                                 " (bBackground with nRed, nGreen, nBlue sets the colour)");
        }
        bOk = true;
    }

cleanup:
    if (pDemux)
        WebPDemuxDelete(pDemux);
    if (!FinishRead(bOk, hDib, pDib, hAlpha, pAlpha, pResult))
    {
        pResult->meta = IOMETADATA();
        return false;
    }
    if (bHasAlpha)
    {
        // Cut the block to the image: the room of the decoded rows is no longer needed.
        SIZE_T nBytes = (SIZE_T)(shape.nBitsOffset + shape.nStride * shape.nHeight);
        HGLOBAL h = GlobalReAlloc(pResult->hDib, nBytes, GMEM_MOVEABLE);
        if (h)
            pResult->hDib = h;
    }
    pResult->nFileBits = 8;
    return true;
}

// WriteWebp: see iocodec.h.
bool
WriteWebp(IOSINK *pSink, const IOWRITEJOB &job)
{
    const DIBSHAPE &shape = job.shape;
    if (shape.nWidth > WEBP_MAX_DIMENSION || shape.nHeight > WEBP_MAX_DIMENSION)
        return SinkFail(pSink, LUMO_ERR_IMAGE,
                        "WebP holds at most " + std::to_string(WEBP_MAX_DIMENSION) +
                            " pixels a side");
    WebPConfig config;
    WebPPicture picture;
    std::vector<BYTE> encoded, bgr((size_t)(3 * shape.nWidth));
    WebPData assembled = {nullptr, 0};
    WebPMux *pMux = nullptr;
    bool bOk = false;
    // Lossy at the quality asked; lossless when none is asked, or when asked for.
    int32_t nQuality = pSink->options.nQuality;
    bool bLossless = nQuality <= 0 || (pSink->options.fFlags & LUMOIO_LOSSLESS);
    if (nQuality > 100)
        return SinkFail(pSink, LUMO_ERR_ARGUMENT,
                        "the WebP quality is 1 to 100, not " + std::to_string(nQuality));
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        return SinkFail(pSink, LUMO_ERR_MEMORY, "libwebp could not start");
    config.lossless = bLossless ? 1 : 0;
    config.exact = 1; // colours under transparent pixels are kept too
    config.method = 4;
    config.quality = nQuality > 0 ? (float)nQuality : 75;
    picture.use_argb = 1;
    picture.width = (int)shape.nWidth;
    picture.height = (int)shape.nHeight;
    if (!WebPPictureAlloc(&picture))
        return SinkFail(pSink, LUMO_ERR_MEMORY, "not enough memory for the WebP encoder");
    for (int64_t r = 0; r < shape.nHeight; r++)
    {
        int32_t y = (int32_t)(shape.nHeight - 1 - r);
        GetBgrRowAnyDepth(job.pDib, shape, y, bgr.data());
        const BYTE *pA = job.pAlpha ? AlphaRowOf(job, y) : nullptr;
        uint32_t *pArgb = picture.argb + r * picture.argb_stride;
        for (int64_t x = 0; x < shape.nWidth; x++)
            pArgb[x] = (uint32_t)(pA ? pA[x] : 255) << 24 | (uint32_t)bgr[3 * x + 2] << 16 |
                       (uint32_t)bgr[3 * x + 1] << 8 | bgr[3 * x];
    }
    picture.writer = WriteToVector;
    picture.custom_ptr = &encoded;
    picture.progress_hook = OnEncodeProgress;
    picture.user_data = pSink;
    if (!WebPEncode(&config, &picture))
    {
        if (pSink->nError == LUMO_ERR_NONE)
            SinkFail(pSink,
                     picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ? LUMO_ERR_MEMORY
                                                                       : LUMO_ERR_IMAGE,
                     "libwebp could not write it (error " +
                         std::to_string((int)picture.error_code) + ")");
        goto cleanup;
    }
    if (job.pMeta &&
        (!job.pMeta->icc.empty() || !job.pMeta->exif.empty() || !job.pMeta->xmp.empty()))
    {
        WebPData image = {encoded.data(), encoded.size()};
        pMux = WebPMuxCreate(&image, 0);
        bool bMuxed = pMux != nullptr;
        const struct
        {
            const char *pszFourCC;
            const std::vector<BYTE> &bytes;
        } aChunks[] = {
            {"ICCP", job.pMeta->icc}, {"EXIF", job.pMeta->exif}, {"XMP ", job.pMeta->xmp}};
        for (const auto &c : aChunks)
            if (bMuxed && !c.bytes.empty())
            {
                WebPData chunk = {c.bytes.data(), c.bytes.size()};
                bMuxed = WebPMuxSetChunk(pMux, c.pszFourCC, &chunk, 0) == WEBP_MUX_OK;
            }
        if (!bMuxed || WebPMuxAssemble(pMux, &assembled) != WEBP_MUX_OK)
        {
            SinkFail(pSink, LUMO_ERR_MEMORY, "libwebp could not add the metadata");
            goto cleanup;
        }
        bOk = SinkWrite(pSink, assembled.bytes, assembled.size);
    }
    else
        bOk = SinkWrite(pSink, encoded.data(), encoded.size());

cleanup:
    WebPDataClear(&assembled);
    if (pMux)
        WebPMuxDelete(pMux);
    WebPPictureFree(&picture);
    return bOk;
}
