// PNG files to and from packed DIBs, through libpng.
//
// libpng reports errors by longjmp. Each routine keeps everything that must survive a jump in a
// context record whose address libpng holds, declares every C++ object before setjmp and
// creates none after it, so that a jump skips no destructor and finds every value in memory.

#include "imagecodec.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace
{

// The state of one read or write, reachable from libpng's callbacks.
struct PNGCONTEXT
{
    const BYTE *pIn = nullptr; // reading: the file
    size_t nIn = 0;
    // Never passes nIn, which keeps the subtraction in ReadData from wrapping around.
    size_t nPos = 0;
    std::vector<BYTE> *pOut = nullptr; // writing: the file being built
    std::string sError;
    std::vector<BYTE> pixels;       // reading: decoded rows, top row first
    std::vector<png_bytep> rows;    // row pointers into pixels or into a DIB
    std::vector<BYTE> converted;    // writing: 16/32-bit rows expanded to blue, green, red
    std::vector<RGBQUAD> table;     // reading: the DIB's colour table
    std::vector<png_color> palette; // writing: the PNG's palette
};

// OnError: libpng error handler: keeps the message and jumps back to the caller.
void
OnError(png_structp png, png_const_charp pszMessage)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_error_ptr(png);
    pContext->sError = pszMessage;
    // Does not return: control lands in the setjmp branch of DecodeInto or EncodeInto, where
    // setjmp now yields 1. The message must be stored before this, as nothing after it runs.
    png_longjmp(png, 1);
}

// OnWarning: libpng warnings are not shown.
void
OnWarning(png_structp, png_const_charp)
{
}

// ReadData: libpng reads from the file in memory; past its end is an error.
void
ReadData(png_structp png, png_bytep pData, png_size_t nLength)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_io_ptr(png);
    // Compared by subtraction, since nPos + nLength could overflow. With nIn 100 and nPos 90, a
    // request for 11 bytes fails; png_error does not return, so the copy below is not reached.
    if (nLength > pContext->nIn - pContext->nPos)
        png_error(png, "the file is truncated");
    memcpy(pData, pContext->pIn + pContext->nPos, nLength);
    pContext->nPos += nLength;
}

// WriteData, FlushData: libpng writes into the growing file in memory.
void
WriteData(png_structp png, png_bytep pData, png_size_t nLength)
{
    PNGCONTEXT *pContext = (PNGCONTEXT *)png_get_io_ptr(png);
    pContext->pOut->insert(pContext->pOut->end(), pData, pData + nLength);
}

void
FlushData(png_structp)
{
}

// Blend: a channel value with alpha a over the background value.
BYTE
Blend(int32_t nValue, int32_t nAlpha, int32_t nBackground)
{
    // Adding 127 rounds to the nearest value. Alpha 255 gives nValue back and alpha 0 gives the
    // background; 200 at alpha 128 over 100 is (25600 + 12700 + 127) / 255 = 150.
    return (BYTE)((nValue * nAlpha + nBackground * (255 - nAlpha) + 127) / 255);
}

// How the decoded rows become DIB rows.
enum PNGTARGET
{
    TARGET_PACKED,    // palette rows of 1, 4 or 8 bits, copied as they are
    TARGET_WIDEN2,    // 2-bit palette rows unpacked to a byte per pixel, packed into nibbles
    TARGET_GRAY,      // one grey byte per pixel
    TARGET_GRAYALPHA, // grey, alpha: flattened to grey
    TARGET_BGR,       // blue, green, red
    TARGET_BGRA       // blue, green, red, alpha: flattened
};

// BuildDib: the packed DIB from the decoded rows in pContext->pixels.
void
BuildDib(const PNGCONTEXT &context, PNGTARGET target, int64_t w, int64_t h, int64_t nDstBits,
         const std::vector<RGBQUAD> &table, size_t nRowBytes, const BACKGROUND &bg, int32_t nXPels,
         int32_t nYPels, std::vector<BYTE> *pDib)
{
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, so 16 bytes for 15 of data.
    int64_t nStride = (nDstBits * w + 31) / 32 * 4;
    int64_t nTableBytes = 4 * (int64_t)table.size();
    int64_t nTotal = 40 + nTableBytes + h * nStride;
    // The zero fill clears the row padding, and TARGET_WIDEN2 depends on it because it ORs nibbles
    // into the bytes.
    pDib->assign((size_t)nTotal, 0);
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = (LONG)w;
    // A positive height means the bottom row comes first in memory, hence the flipped row order in
    // the loop below.
    bi.biHeight = (LONG)h;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)nDstBits;
    bi.biCompression = BI_RGB;
    bi.biSizeImage = (DWORD)(h * nStride);
    bi.biXPelsPerMeter = nXPels;
    bi.biYPelsPerMeter = nYPels;
    // Zero stands for a full table of 2^bits entries, so a shorter one must give its length: 200
    // colours at 8 bits store 200, 256 store 0. Readers locate the pixels from this count.
    bi.biClrUsed = nDstBits <= 8 && (int64_t)table.size() != ((int64_t)1 << nDstBits)
                       ? (DWORD)table.size()
                       : 0;
    memcpy(pDib->data(), &bi, sizeof(bi));
    if (nTableBytes)
        memcpy(pDib->data() + 40, table.data(), (size_t)nTableBytes);
    BYTE *pBits = pDib->data() + 40 + nTableBytes;
    for (int64_t r = 0; r < h; r++)
    {
        const BYTE *pSrc = context.pixels.data() + (size_t)r * nRowBytes;
        // With h = 3, decoded row 0 goes to memory row 2 and row 2 to memory row 0.
        BYTE *pDst = pBits + (h - 1 - r) * nStride;
        switch (target)
        {
        case TARGET_PACKED:
        case TARGET_GRAY:
        case TARGET_BGR:
            // These layouts already match the DIB's, so nRowBytes is at most nStride and the
            // padding after it stays zero.
            memcpy(pDst, pSrc, nRowBytes);
            break;
        case TARGET_WIDEN2:
            // The even pixel takes the high nibble and the odd one the low: indexes 1 and 3 become
            // the byte 0x13.
            for (int64_t x = 0; x < w; x++)
                pDst[x / 2] |= (BYTE)(x % 2 ? pSrc[x] & 15 : (pSrc[x] & 15) << 4);
            break;
        case TARGET_GRAYALPHA:
            // DecodeInto picks this target only for a background with equal channels, so nRed
            // serves as its grey level.
            for (int64_t x = 0; x < w; x++)
                pDst[x] = Blend(pSrc[2 * x], pSrc[2 * x + 1], bg.nRed);
            break;
        case TARGET_BGRA:
            for (int64_t x = 0; x < w; x++)
            {
                const BYTE *p = pSrc + 4 * x;
                pDst[3 * x] = Blend(p[0], p[3], bg.nBlue);
                pDst[3 * x + 1] = Blend(p[1], p[3], bg.nGreen);
                pDst[3 * x + 2] = Blend(p[2], p[3], bg.nRed);
            }
            break;
        }
    }
}

// DecodeInto: the libpng part of DecodePng; returns false with pContext->sError set.
bool
DecodeInto(PNGCONTEXT *pContext, const BACKGROUND &bg, DECODEDDIB *pOut)
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<RGBQUAD> &table = pContext->table;
    PNGTARGET target = TARGET_BGR;
    int64_t nDstBits = 24;
    bool bOk = false;
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, pContext, OnError, OnWarning);
    if (!png)
    {
        pContext->sError = "libpng could not start";
        return false;
    }
    info = png_create_info_struct(png);
    if (!info)
    {
        png_destroy_read_struct(&png, nullptr, nullptr);
        pContext->sError = "libpng could not start";
        return false;
    }
    // Any libpng error from here on comes back to this branch with sError filled by OnError. png
    // and info got their final values before setjmp, so they can be used for the cleanup; target,
    // nDstBits and bOk change later, and are not read here.
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, pContext, ReadData);
    // Must come before png_read_info, which checks the width and height in the header against
    // these limits.
    png_set_user_limits(png, (png_uint_32)CODEC_MAX_SIDE, (png_uint_32)CODEC_MAX_SIDE);
    png_read_info(png, info);

    {
        png_uint_32 w = png_get_image_width(png, info);
        png_uint_32 h = png_get_image_height(png, info);
        int nDepth = png_get_bit_depth(png, info);
        int nType = png_get_color_type(png, info);
        bool bTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        // Grey blended over a grey background stays grey, so such an image can keep 8 bits; over a
        // coloured one it needs 24.
        bool bBgGray = bg.nRed == bg.nGreen && bg.nGreen == bg.nBlue;
        bool bFlattened = false;

        if (nType == PNG_COLOR_TYPE_PALETTE)
        {
            png_colorp pPalette = nullptr;
            int nPalette = 0;
            png_get_PLTE(png, info, &pPalette, &nPalette);
            png_bytep pAlpha = nullptr;
            int nAlpha = 0;
            if (bTrns)
                png_get_tRNS(png, info, &pAlpha, &nAlpha, nullptr);
            for (int i = 0; i < nPalette; i++)
            {
                // The alpha list may be shorter than the palette, and the colours past its end are
                // opaque: with 3 alphas for 16 colours, entries 3 to 15 get 255. Without a tRNS
                // chunk nAlpha stays 0 and all are opaque.
                int32_t a = i < nAlpha ? pAlpha[i] : 255;
                bFlattened = bFlattened || a != 255;
                // Transparency is blended into the colour table itself, so the pixel indexes need
                // no change.
                table.push_back(RGBQUAD{Blend(pPalette[i].blue, a, bg.nBlue),
                                        Blend(pPalette[i].green, a, bg.nGreen),
                                        Blend(pPalette[i].red, a, bg.nRed), 0});
            }
            if (nDepth == 2)
            {
                // Makes libpng deliver each index in a byte of its own, the form that the
                // TARGET_WIDEN2 loop in BuildDib reads.
                png_set_packing(png);
                target = TARGET_WIDEN2;
                nDstBits = 4;
                pOut->notices.push_back("its 2-bit palette pixels are widened to 4 bits");
            }
            else
            {
                target = TARGET_PACKED;
                nDstBits = nDepth;
            }
        }
        else if ((nType == PNG_COLOR_TYPE_GRAY && !bTrns) ||
                 (nType == PNG_COLOR_TYPE_GRAY_ALPHA && bBgGray) ||
                 (nType == PNG_COLOR_TYPE_GRAY && bTrns && bBgGray))
        {
            // Expansion also scales the levels to the full range: a 4-bit 1 becomes 17 and 15
            // becomes 255.
            if (nDepth < 8)
                png_set_expand_gray_1_2_4_to_8(png);
            if (nDepth == 16)
                png_set_scale_16(png);
            // The one grey level named by tRNS gets alpha 0 and the others 255, which gives the
            // two-byte pixels that TARGET_GRAYALPHA expects.
            if (bTrns)
                png_set_tRNS_to_alpha(png);
            bFlattened = nType == PNG_COLOR_TYPE_GRAY_ALPHA || bTrns;
            target = bFlattened ? TARGET_GRAYALPHA : TARGET_GRAY;
            nDstBits = 8;
            // Entry i is grey level i, so the decoded grey bytes serve directly as indexes.
            for (int i = 0; i < 256; i++)
                table.push_back(RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0});
        }
        else
        {
            // Colour, or grey with transparency over a colour background: 24 bits.
            if (nDepth == 16)
                png_set_scale_16(png);
            // Grey arrives here only when it has transparency and the background is coloured; it
            // needs three channels because each blends with a different background value.
            if (nType == PNG_COLOR_TYPE_GRAY || nType == PNG_COLOR_TYPE_GRAY_ALPHA)
            {
                if (nDepth < 8)
                    png_set_expand_gray_1_2_4_to_8(png);
                png_set_gray_to_rgb(png);
            }
            if (bTrns)
                png_set_tRNS_to_alpha(png);
            png_set_bgr(png);
            // Decided by the format, not by the pixels: an image with an alpha channel counts as
            // flattened even if every pixel is opaque.
            bFlattened = bTrns || (nType & PNG_COLOR_MASK_ALPHA);
            target = bFlattened ? TARGET_BGRA : TARGET_BGR;
            nDstBits = 24;
        }
        // Lets png_read_image merge the passes of an interlaced file into whole rows. Like the
        // transforms above, it must be requested before png_read_update_info.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);

        // Valid only after the update, as it then gives the size after the transforms: a 16-bit
        // RGBA pixel counts 4 bytes here, not 8.
        size_t nRowBytes = png_get_rowbytes(png, info);
        int64_t nStride = (nDstBits * (int64_t)w + 31) / 32 * 4;
        int64_t nTotal = 40 + 4 * (int64_t)table.size() + (int64_t)h * nStride;
        // Checked before anything is allocated. The decoded rows have a limit of their own since
        // they can be larger than the DIB's: 4 bytes a pixel for TARGET_BGRA against 3, or 1
        // against a half for TARGET_WIDEN2.
        if (nTotal > CODEC_MAX_DIB_BYTES || (int64_t)nRowBytes * h > CODEC_MAX_DIB_BYTES * 2)
        {
            pContext->sError = std::to_string(w) + " x " + std::to_string(h) +
                               " pixels take more memory than lumofx handles";
            // This failure does not go through OnError, so it has to free the libpng structures
            // itself.
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        // Sized once, before the row pointers are taken; resizing it later would leave them
        // dangling.
        pContext->pixels.assign(nRowBytes * h, 0);
        pContext->rows.resize(h);
        for (png_uint_32 r = 0; r < h; r++)
            pContext->rows[r] = pContext->pixels.data() + (size_t)r * nRowBytes;
        png_read_image(png, pContext->rows.data());

        int32_t nXPels = 0, nYPels = 0;
        png_uint_32 nResX = 0, nResY = 0;
        int nUnit = 0;
        // A resolution without a metric unit, or above the bound, is dropped and the header fields
        // stay 0. The bound also keeps the conversion to int32_t in range.
        if (png_get_pHYs(png, info, &nResX, &nResY, &nUnit) && nUnit == PNG_RESOLUTION_METER &&
            nResX <= 1000000 && nResY <= 1000000)
        {
            nXPels = (int32_t)nResX;
            nYPels = (int32_t)nResY;
        }
        if (bFlattened)
            pOut->notices.push_back("its transparency is flattened onto " +
                                    std::to_string(bg.nRed) + "," + std::to_string(bg.nGreen) +
                                    "," + std::to_string(bg.nBlue) +
                                    " (--background R,G,B sets the colour)");
        BuildDib(*pContext, target, w, h, nDstBits, table, nRowBytes, bg, nXPels, nYPels,
                 &pOut->dib);
        bOk = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return bOk;
}

// EncodeInto: the libpng part of EncodePng, writing into *pContext->pOut.
bool
EncodeInto(PNGCONTEXT *pContext, const BYTE *pDib, const DIBSHAPE &shape)
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_color> &palette = pContext->palette;
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, pContext, OnError, OnWarning);
    if (!png)
    {
        pContext->sError = "libpng could not start";
        return false;
    }
    info = png_create_info_struct(png);
    if (!info)
    {
        png_destroy_write_struct(&png, nullptr);
        pContext->sError = "libpng could not start";
        return false;
    }
    // After a jump *pOut may hold the beginning of a file; EncodePng clears it.
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, pContext, WriteData, FlushData);

    {
        int64_t w = shape.nWidth, h = shape.nHeight;
        const BYTE *pBits = pDib + shape.nBitsOffset;
        if (shape.nBitCount <= 8)
        {
            // The palette covers every index in use: entries past the table are black, as the
            // library reads them.
            int64_t nEntries = shape.nColors;
            int64_t nMax = (int64_t)1 << shape.nBitCount;
            // The scan ends once nEntries reaches nMax, as no index can be higher; a full table is
            // not scanned at all. A 4-bit DIB with 10 colours and a pixel of index 12 ends with 13
            // entries, 10 to 12 black.
            for (int64_t y = 0; y < h && nEntries < nMax; y++)
            {
                const BYTE *pRow = pBits + y * shape.nStride;
                for (int64_t x = 0; x < w; x++)
                {
                    // The leftmost pixel sits in the highest bits: of the byte 0x5A, 4-bit pixel 0
                    // is 5 and pixel 1 is 10. At 1 bit, pixel 10 is bit 5 of byte 1.
                    int64_t v = shape.nBitCount == 8   ? pRow[x]
                                : shape.nBitCount == 4 ? (pRow[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                       : (pRow[x / 8] >> (7 - x % 8)) & 1;
                    if (v >= nEntries)
                        nEntries = v + 1;
                }
            }
            const RGBQUAD *pTable = (const RGBQUAD *)(pDib + shape.nTableOffset);
            for (int64_t i = 0; i < nEntries; i++)
            {
                png_color c = {0, 0, 0};
                if (i < shape.nColors)
                    c = png_color{pTable[i].rgbRed, pTable[i].rgbGreen, pTable[i].rgbBlue};
                palette.push_back(c);
            }
            // The DIB's bit count becomes the PNG depth, so the packed index rows can be written
            // without conversion.
            png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, shape.nBitCount,
                         PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_set_PLTE(png, info, palette.data(), (int)palette.size());
        }
        else
            png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB,
                         PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        BITMAPINFOHEADER bi;
        memcpy(&bi, pDib, sizeof(bi));
        // Written only when both values are positive; a negative one would turn into a huge number
        // in the unsigned casts.
        if (bi.biXPelsPerMeter > 0 && bi.biYPelsPerMeter > 0)
            png_set_pHYs(png, info, (png_uint_32)bi.biXPelsPerMeter,
                         (png_uint_32)bi.biYPelsPerMeter, PNG_RESOLUTION_METER);
        // Writes the header chunks, so the size, palette and resolution must be set before it.
        png_write_info(png, info);
        // The colour rows handed over below are blue first and PNG stores red first; libpng swaps
        // them while writing.
        if (shape.nBitCount >= 16)
            png_set_bgr(png);

        pContext->rows.resize((size_t)h);
        if (shape.nBitCount == 16 || shape.nBitCount == 32)
        {
            // Allocated whole before the loop, so the pointers stored in rows stay valid. These
            // rows have no padding, 3 * w bytes each.
            pContext->converted.assign((size_t)(3 * w * h), 0);
            for (int64_t r = 0; r < h; r++)
            {
                BYTE *pRow = pContext->converted.data() + (size_t)(r * 3 * w);
                GetBgrRow(pDib, shape, (int32_t)(h - 1 - r), pRow);
                pContext->rows[(size_t)r] = pRow;
            }
        }
        else
        {
            // Palette and 24-bit rows are written straight from the DIB, last memory row first.
            // The cast drops const only to fit libpng's type: it transforms a copy of each row,
            // and takes the pixel bytes without the padding.
            for (int64_t r = 0; r < h; r++)
                pContext->rows[(size_t)r] = (png_bytep)(pBits + (h - 1 - r) * shape.nStride);
        }
        png_write_image(png, pContext->rows.data());
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

// DecodePng: see imagecodec.h.
bool
DecodePng(const BYTE *pFile, size_t nFileBytes, const BACKGROUND &background, DECODEDDIB *pOut)
{
    pOut->dib.clear();
    pOut->notices.clear();
    pOut->sError.clear();
    // The length is tested first so that a short or empty file is not read past its end. This
    // check consumes nothing: nPos starts at 0 and libpng reads the signature again.
    if (nFileBytes < 8 || png_sig_cmp(pFile, 0, 8) != 0)
    {
        pOut->sError = "it is not a PNG file";
        return false;
    }
    // Lives in this frame, outside the function that calls setjmp, so its vectors and strings are
    // destroyed normally even after an error jump.
    PNGCONTEXT context;
    context.pIn = pFile;
    context.nIn = nFileBytes;
    if (!DecodeInto(&context, background, pOut))
    {
        pOut->dib.clear();
        pOut->sError = "it is not a readable PNG file: " + context.sError;
        return false;
    }
    return true;
}

// EncodePng: see imagecodec.h.
bool
EncodePng(const BYTE *pDib, size_t nBytes, std::vector<BYTE> *pFile, std::string *pError)
{
    DIBSHAPE shape;
    if (!DescribeDibBytes(pDib, nBytes, &shape, pError))
        return false;
    // WriteData only appends, so the file must start empty. A DIB refused above leaves the old
    // contents of *pFile in place.
    pFile->clear();
    PNGCONTEXT context;
    context.pOut = pFile;
    if (!EncodeInto(&context, pDib, shape))
    {
        *pError = "libpng could not write it: " + context.sError;
        pFile->clear();
        return false;
    }
    return true;
}
