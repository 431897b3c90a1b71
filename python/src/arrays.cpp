// The Python binding, arrays and images: numpy-style buffers and Pillow images to packed DIBs and
// back, exactly.

#include "binding.h"

// ---- numpy-style buffers to DIBs ---------------------------------------------------------------

// A read-only view of a 2- or 3-dimensional byte buffer, strides in bytes (any sign); or, with
// ppRows, of an image whose rows are anywhere (a Pillow image's row table).
struct VIEW
{
    const BYTE *p;
    int64_t nHeight, nWidth, nChannels;
    int64_t nStrideY, nStrideX, nStrideC;
    const BYTE *const *ppRows = nullptr;
};

// RowOf: the first byte of row y (from the top) of the view.
inline const BYTE *
RowOf(const VIEW &v, int64_t y)
{
    return v.ppRows ? v.ppRows[y] : v.p + y * v.nStrideY;
}

// ViewOf: the view of info, which must be H x W or H x W x C bytes of format B (or ? with
// bBool); raises TypeError or ValueError.
VIEW
ViewOf(const py::buffer_info &info, bool bAllowBool)
{
    bool bBool = info.format == "?";
    if (info.itemsize != 1 || (info.format != "B" && !(bAllowBool && bBool)))
        throw py::type_error("image arrays hold uint8 values" +
                             std::string(bAllowBool ? " (or bool, for black and white)" : "") +
                             ", not format '" + info.format + "'");
    if (info.ndim != 2 && info.ndim != 3)
        throw py::value_error("an image array is H x W or H x W x C, not " +
                              std::to_string(info.ndim) + "-dimensional");
    VIEW v = {(const BYTE *)info.ptr,
              info.shape[0],
              info.shape[1],
              info.ndim == 3 ? info.shape[2] : 1,
              info.strides[0],
              info.strides[1],
              info.ndim == 3 ? info.strides[2] : 1};
    if (v.nHeight < 1 || v.nWidth < 1)
        throw py::value_error("an image has at least one pixel; this one is " +
                              std::to_string(v.nWidth) + " x " + std::to_string(v.nHeight));
    if (v.nHeight > 0x7FFFFFFF || v.nWidth > 0x7FFFFFFF)
        throw py::value_error("the image is wider or higher than the library takes");
    return v;
}

// CheckSize: raises ValueError when an image of these dimensions would not fit a block.
int64_t
BlockBytes(int64_t nWidth, int64_t nHeight, int32_t nBits, int32_t nColors)
{
    int64_t nStride = DibStrideWide(nBits, nWidth);
    int64_t nBytes = 40 + 4 * (int64_t)nColors;
    if (nStride > (DIB_MAX_BYTES - nBytes) / nHeight)
        throw py::value_error("a " + std::to_string(nWidth) + " x " + std::to_string(nHeight) +
                              " image of " + std::to_string(nBits) +
                              " bits is larger than the library takes (2 GiB)");
    return nBytes + nStride * nHeight;
}

// Blend: a channel value with alpha a over the background value, as the command flattens.
inline BYTE
Blend(int32_t nValue, int32_t nAlpha, int32_t nBackground)
{
    return (BYTE)((nValue * nAlpha + nBackground * (255 - nAlpha) + 127) / 255);
}

// BlendBgr: the red at pRgb, the green and blue nStep and 2 x nStep bytes on (nStep 0: one grey
// value), with alpha a over the background, as blue, green, red into pBgr.
inline void
BlendBgr(const BYTE *pRgb, int64_t nStep, int32_t nAlpha, const BACKGROUND &bg, BYTE *pBgr)
{
    pBgr[0] = Blend(pRgb[2 * nStep], nAlpha, bg.nBlue);
    pBgr[1] = Blend(pRgb[nStep], nAlpha, bg.nGreen);
    pBgr[2] = Blend(pRgb[0], nAlpha, bg.nRed);
}

// RowBgr: one row of RGB pixels (x stride sx, channel stride sc) as BGR; also BGR to RGB; bStream
// as ForRowBands gives it.
inline void
RowBgr(const BYTE *pSrc, int64_t sx, int64_t sc, int64_t nWidth, BYTE *pDst, bool bStream)
{
    if (sx == 3 && sc == 1)
    {
        ChosenRowKernel(SWAP_RED_BLUE_ROW, bStream)(pSrc, nWidth, pDst);
        return;
    }
    for (int64_t x = 0; x < nWidth; x++, pSrc += sx, pDst += 3)
    {
        pDst[0] = pSrc[2 * sc];
        pDst[1] = pSrc[sc];
        pDst[2] = pSrc[0];
    }
}

// ByteRow: nWidth bytes nStep apart from pSrc into pDst, one after another.
inline void
ByteRow(const BYTE *pSrc, int64_t nStep, int64_t nWidth, BYTE *pDst)
{
    if (nStep == 1)
        memcpy(pDst, pSrc, (size_t)nWidth);
    else
        for (int64_t x = 0; x < nWidth; x++)
            pDst[x] = pSrc[x * nStep];
}

// PackRow: nWidth values nStep bytes apart from pSrc as a 1-bit (any value but 0 sets the bit) or
// 4-bit row into pDst, which is zero already.
inline void
PackRow(const BYTE *pSrc, int64_t nStep, int64_t nWidth, int32_t nBits, BYTE *pDst)
{
    for (int64_t x = 0; x < nWidth; x++)
    {
        BYTE i = pSrc[x * nStep];
        if (nBits == 4)
            pDst[x >> 1] |= (BYTE)(x & 1 ? i : i << 4);
        else if (i)
            pDst[x >> 3] |= (BYTE)(0x80 >> (x & 7));
    }
}

// NEWIMAGE: a new block for an nWidth x nHeight image of nBits with nColors table entries, its
// header written, locked for the lifetime of the object (the caller takes hDib); raises
// ValueError when the image is larger than the library takes, MemoryError when it is refused.
struct NEWIMAGE : NEWBLOCK
{
    int64_t nHeight, nStride;
    BYTE *pTable, *pBits;
    NEWIMAGE(int64_t nWidth, int64_t nImageHeight, int32_t nBits, int32_t nColors, int32_t nXPels,
             int32_t nYPels)
        : NEWBLOCK(BlockBytes(nWidth, nImageHeight, nBits, nColors)), nHeight(nImageHeight),
          nStride(DibStrideWide(nBits, nWidth)), pTable(p + 40), pBits(p + 40 + 4 * nColors)
    {
        WriteHeader(p, nWidth, nHeight, nBits, nColors, nXPels, nYPels);
    }
    // Row: the first byte of row y, counted from the top.
    BYTE *Row(int64_t y) const
    {
        return pBits + (nHeight - 1 - y) * nStride;
    }
    // BilevelTable: black, then white.
    void BilevelTable()
    {
        const BYTE table[8] = {0, 0, 0, 0, 255, 255, 255, 0};
        memcpy(pTable, table, 8);
    }
};

// FromPixels: a new DIB from H x W grey, H x W x 2 grey + alpha, H x W x 3 RGB or H x W x 4 RGBA
// pixels; alpha is flattened onto the background (grey + alpha stays grey over a grey one).
HGLOBAL
FromPixels(const VIEW &v, const BACKGROUND &bg, int32_t nXPels, int32_t nYPels)
{
    int64_t c = v.nChannels;
    if (c < 1 || c > 4)
        throw py::value_error(std::string("an image array has 1 (grey), 2 (grey, alpha), 3 (RGB) "
                                          "or 4 (RGBA) channels, not ") +
                              std::to_string(c));
    bool bGrayBg = bg.nRed == bg.nGreen && bg.nGreen == bg.nBlue;
    int32_t nBits = c == 1 || (c == 2 && bGrayBg) ? 8 : 24;
    NEWIMAGE image(v.nWidth, v.nHeight, nBits, nBits == 8 ? 256 : 0, nXPels, nYPels);
    py::gil_scoped_release release;
    if (nBits == 8)
        for (int i = 0; i < 256; i++)
        {
            image.pTable[4 * i] = image.pTable[4 * i + 1] = image.pTable[4 * i + 2] = (BYTE)i;
            image.pTable[4 * i + 3] = 0;
        }
    int64_t nRowBytes = nBits / 8 * v.nWidth;
    ForRowBands(v.nHeight, nRowBytes + v.nWidth * c,
                [&](int64_t nBegin, int64_t nEnd, bool bStream)
                {
                    const int64_t sx = v.nStrideX, sc = v.nStrideC;
                    for (int64_t y = nBegin; y < nEnd; y++)
                    {
                        const BYTE *pSrc = RowOf(v, y);
                        BYTE *pDst = image.Row(y);
                        if (c == 1)
                            ByteRow(pSrc, sx, v.nWidth, pDst);
                        else if (c == 2 && nBits == 8)
                            for (int64_t x = 0; x < v.nWidth; x++)
                                pDst[x] = Blend(pSrc[x * sx], pSrc[x * sx + sc], bg.nRed);
                        else if (c == 2)
                            for (int64_t x = 0; x < v.nWidth; x++)
                                BlendBgr(pSrc + x * sx, 0, pSrc[x * sx + sc], bg, pDst + 3 * x);
                        else if (c == 3 && sx == 4 && sc == 1)
                            ChosenRowKernel(RGBX_TO_BGR_ROW, bStream)(pSrc, v.nWidth, pDst);
                        else if (c == 3)
                            RowBgr(pSrc, sx, sc, v.nWidth, pDst, bStream);
                        else
                            for (int64_t x = 0; x < v.nWidth; x++)
                                BlendBgr(pSrc + x * sx, sc, pSrc[x * sx + 3 * sc], bg,
                                         pDst + 3 * x);
                        memset(pDst + nRowBytes, 0, (size_t)(image.nStride - nRowBytes));
                    }
                });
    return image.hDib;
}

// FromBilevel: a new 1-bit black-and-white DIB from H x W values (0 black, else white).
HGLOBAL
FromBilevel(const VIEW &v, int32_t nXPels, int32_t nYPels)
{
    if (v.nChannels != 1)
        throw py::value_error("a black-and-white array is H x W");
    NEWIMAGE image(v.nWidth, v.nHeight, 1, 2, nXPels, nYPels);
    py::gil_scoped_release release;
    image.BilevelTable();
    for (int64_t y = 0; y < v.nHeight; y++)
    {
        memset(image.Row(y), 0, (size_t)image.nStride);
        PackRow(RowOf(v, y), v.nStrideX, v.nWidth, 1, image.Row(y));
    }
    return image.hDib;
}

// FromPackedBilevel: a new 1-bit black-and-white DIB from rows packed 8 pixels a byte, most
// significant bit first, each row nRowBytes long (a Pillow "1" image's bytes).
HGLOBAL
FromPackedBilevel(const BYTE *pRows, int64_t nRowBytes, int64_t nWidth, int64_t nHeight,
                  int32_t nXPels, int32_t nYPels)
{
    NEWIMAGE image(nWidth, nHeight, 1, 2, nXPels, nYPels);
    py::gil_scoped_release release;
    image.BilevelTable();
    int64_t nUsed = (nWidth + 7) / 8;
    BYTE nLastMask = (BYTE)(0xFF00 >> (nWidth - 8 * (nUsed - 1)));
    for (int64_t y = 0; y < nHeight; y++)
    {
        BYTE *pDst = image.Row(y);
        memcpy(pDst, pRows + y * nRowBytes, (size_t)nUsed);
        pDst[nUsed - 1] &= nLastMask; // bits past the width are 0 in a DIB row
        memset(pDst + nUsed, 0, (size_t)(image.nStride - nUsed));
    }
    return image.hDib;
}

// FromIndices: a new 1-, 4- or 8-bit DIB from H x W indices and an N x 3 (RGB) palette. nBits 0
// picks the smallest depth that holds both the palette and the largest index; a depth given
// (a Pillow image's "dib_bits") is used when it holds them, else the smallest.
HGLOBAL
FromIndices(const VIEW &v, const VIEW &palette, int32_t nBits, const std::vector<int32_t> &alpha,
            const BACKGROUND &bg, int32_t nXPels, int32_t nYPels)
{
    if (v.nChannels != 1)
        throw py::value_error("palette indices are an H x W array");
    if (palette.nChannels != 1 || palette.nWidth != 3 || palette.nHeight > 256)
        throw py::value_error(
            std::string(
                "a palette is an N x 3 array of RGB entries, N from 1 to 256; this one is ") +
            std::to_string(palette.nHeight) + " x " + std::to_string(palette.nWidth) +
            (palette.nChannels > 1 ? " x " + std::to_string(palette.nChannels) : std::string()));
    int32_t nColors = (int32_t)palette.nHeight;
    BYTE nMax = 0;
    {
        py::gil_scoped_release release;
        for (int64_t y = 0; y < v.nHeight; y++)
        {
            const BYTE *pSrc = RowOf(v, y);
            for (int64_t x = 0; x < v.nWidth; x++)
                nMax = std::max(nMax, pSrc[x * v.nStrideX]);
        }
    }
    int32_t nNeed = std::max<int32_t>(nColors, nMax + 1);
    int32_t nSmallest = nNeed <= 2 ? 1 : (nNeed <= 16 ? 4 : 8);
    if (!((nBits == 1 || nBits == 4 || nBits == 8) && nNeed <= (1 << nBits)))
        nBits = nSmallest;
    NEWIMAGE image(v.nWidth, v.nHeight, nBits, nColors, nXPels, nYPels);
    py::gil_scoped_release release;
    for (int32_t i = 0; i < nColors; i++)
    {
        int32_t a = i < (int32_t)alpha.size() ? alpha[i] : 255;
        BlendBgr(palette.p + i * palette.nStrideY, palette.nStrideX, a, bg, image.pTable + 4 * i);
        image.pTable[4 * i + 3] = 0;
    }
    for (int64_t y = 0; y < v.nHeight; y++)
    {
        BYTE *pDst = image.Row(y);
        if (nBits == 8)
        {
            ByteRow(RowOf(v, y), v.nStrideX, v.nWidth, pDst);
            memset(pDst + v.nWidth, 0, (size_t)(image.nStride - v.nWidth));
            continue;
        }
        memset(pDst, 0, (size_t)image.nStride);
        PackRow(RowOf(v, y), v.nStrideX, v.nWidth, nBits, pDst);
    }
    return image.hDib;
}

// FromBytes: a new block holding a copy of the bytes of a packed DIB, unchecked: the library
// judges it.
HGLOBAL
FromBytes(const py::buffer &data)
{
    py::buffer_info info = data.request();
    int64_t nBytes = info.size * info.itemsize;
    if (nBytes > DIB_MAX_BYTES)
        throw py::value_error("a packed DIB is at most 2 GiB");
    bool bContiguous = true;
    int64_t nExpect = info.itemsize;
    for (int64_t i = info.ndim - 1; i >= 0; i--)
    {
        bContiguous = bContiguous && info.strides[i] == nExpect;
        nExpect *= info.shape[i];
    }
    if (!bContiguous)
        throw py::value_error("a packed DIB is a contiguous run of bytes");
    HGLOBAL h = NewBlock(nBytes);
    LOCKED lock(h);
    if (!lock.p && nBytes)
    {
        GlobalFree(h);
        throw std::bad_alloc();
    }
    if (nBytes)
        memcpy(lock.p, info.ptr, (size_t)nBytes);
    return h;
}

// ---- DIBs to numpy arrays and Pillow bytes -----------------------------------------------------

// What an image is, read from its block for the conversions out.
struct READVIEW
{
    DIBPARTS shape;
    const BYTE *pBlock;
    const RGBQUAD *pTable;
    int32_t nXPels, nYPels;
    bool bGray256; // 8 bits, exactly the 256 greys in order
    bool bBilevel; // 1 bit, exactly black then white
};

// ReadShape: the READVIEW of a locked block; raises lumofx.Error (LUMO_ERR_IMAGE) when the
// binding cannot read it.
READVIEW
ReadShape(const LOCKED &lock)
{
    READVIEW r = {};
    std::string sWhy;
    if (!lock.p)
        RaiseError(LUMO_ERR_IMAGE, "the image's block cannot be locked");
    if (!ShapeOf(lock.p, (int64_t)GlobalSize(lock.hDib), &r.shape, &sWhy))
        RaiseError(LUMO_ERR_IMAGE, "not a packed DIB that can be read: " + sWhy);
    r.pBlock = lock.p;
    r.pTable = (const RGBQUAD *)(lock.p + r.shape.nTableOffset);
    BITMAPINFOHEADER bi;
    memcpy(&bi, lock.p, sizeof(bi));
    r.nXPels = bi.biXPelsPerMeter;
    r.nYPels = bi.biYPelsPerMeter;
    r.bGray256 = r.shape.nBitCount == 8 && r.shape.nColors == 256;
    for (int32_t i = 0; r.bGray256 && i < 256; i++)
        r.bGray256 =
            r.pTable[i].rgbRed == i && r.pTable[i].rgbGreen == i && r.pTable[i].rgbBlue == i;
    r.bBilevel = r.shape.nBitCount == 1 && r.shape.nColors == 2 && r.pTable[0].rgbRed == 0 &&
                 r.pTable[0].rgbGreen == 0 && r.pTable[0].rgbBlue == 0 &&
                 r.pTable[1].rgbRed == 255 && r.pTable[1].rgbGreen == 255 &&
                 r.pTable[1].rgbBlue == 255;
    return r;
}

// As24: for a 16- or 32-bit image, a 24-bit copy made by the library (the conversions out read
// 1, 4, 8 and 24 bits); else NULL.
HGLOBAL
As24(HGLOBAL hDib)
{
    int32_t nBits = 0;
    {
        LOCKED lock(hDib);
        READVIEW r = ReadShape(lock);
        nBits = r.shape.nBitCount;
    }
    if (nBits != 16 && nBits != 32)
        return nullptr;
    HGLOBAL hCopy = LumoCopy(hDib, 0, 0);
    if (!hCopy)
        RaiseLastError("LumoCopy");
    HGLOBAL h24 = nullptr;
    {
        py::gil_scoped_release release;
        h24 = LumoConvertColor(hCopy, 24, 1, 0, 0, 0);
    }
    if (!h24 || h24 == hCopy)
    {
        GlobalFree(hCopy);
        RaiseLastError("LumoConvertColor");
    }
    return h24;
}

// PaletteIndices: one byte per pixel, top row first, from a 1-, 4- or 8-bit image into pDst.
void
PaletteIndices(const READVIEW &r, BYTE *pDst)
{
    const DIBPARTS &s = r.shape;
    for (int64_t y = 0; y < s.nHeight; y++)
    {
        const BYTE *pRow = r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride;
        BYTE *pOut = pDst + y * s.nWidth;
        if (s.nBitCount == 8)
            memcpy(pOut, pRow, (size_t)s.nWidth);
        else if (s.nBitCount == 4)
            for (int64_t x = 0; x < s.nWidth; x++)
                pOut[x] = (BYTE)(x & 1 ? pRow[x >> 1] & 15 : pRow[x >> 1] >> 4);
        else
            for (int64_t x = 0; x < s.nWidth; x++)
                pOut[x] = (BYTE)((pRow[x >> 3] >> (7 - (x & 7))) & 1);
    }
}

// RgbPixels: H x W x 3 RGB bytes, top row first, of a 24-bit image into pDst.
void
RgbPixels(const READVIEW &r, BYTE *pDst)
{
    const DIBPARTS &s = r.shape;
    ForRowBands(s.nHeight, 6 * s.nWidth,
                [&](int64_t nBegin, int64_t nEnd, bool bStream)
                {
                    // In the block's order (bottom row first), so that the source is read forward.
                    for (int64_t y = nEnd - 1; y >= nBegin; y--)
                        RowBgr(r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride, 3, 1,
                               s.nWidth, pDst + y * 3 * s.nWidth, bStream);
                });
}

// PaletteRows: the colour table as RGB rows: nRows entries, black past the image's table.
std::vector<BYTE>
PaletteRows(const READVIEW &r, int32_t nRows)
{
    std::vector<BYTE> rows(3 * (size_t)nRows, 0);
    for (int32_t i = 0; i < nRows && i < r.shape.nColors; i++)
    {
        rows[3 * i] = r.pTable[i].rgbRed;
        rows[3 * i + 1] = r.pTable[i].rgbGreen;
        rows[3 * i + 2] = r.pTable[i].rgbBlue;
    }
    return rows;
}

// NewArray: a new C-contiguous uint8 (or bool) numpy array of the given shape. Large arrays live
// in a movable block of their own, locked for the array's lifetime: the platform keeps recently
// freed large blocks mapped, so a result does not pay a page fault for every 4 KiB of it.
py::object
NewArray(const std::vector<py::ssize_t> &shape, const char *pszDtype)
{
    const int64_t LARGE_ARRAY = 1 << 20;
    int64_t nBytes = 1;
    for (py::ssize_t n : shape)
        nBytes *= n;
    if (nBytes >= LARGE_ARRAY)
    {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
        void *p = h ? GlobalLock(h) : nullptr;
        if (p)
        {
            py::capsule owner(h,
                              [](void *pBlock)
                              {
                                  GlobalUnlock((HGLOBAL)pBlock);
                                  GlobalFree((HGLOBAL)pBlock);
                              });
            return py::array(py::dtype(pszDtype), shape, {}, p, owner);
        }
        if (h)
            GlobalFree(h);
    }
    py::module_ np = py::module_::import("numpy");
    return np.attr("empty")(py::tuple(py::cast(shape)), py::arg("dtype") = pszDtype);
}

BYTE *
ArrayData(const py::object &array)
{
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request(true);
    return (BYTE *)info.ptr;
}

// READING: the image of dib (its 24-bit conversion, for 16 and 32 bits) locked and read for the
// conversions out, for the lifetime of the object; dib keeps its block.
struct READING
{
    DIB converted;
    LOCKED lock;
    READVIEW view;
    explicit READING(DIB &dib)
        : converted(As24(Taken(dib))), lock(converted.hDib ? converted.hDib : dib.hDib),
          view(ReadShape(lock))
    {
    }
};

// PixelArray: a new array of the given shape holding the image's RGB pixels (24 bits) or its
// palette indices, one byte each, top row first.
py::object
PixelArray(const READVIEW &r, const std::vector<py::ssize_t> &shape, const char *pszDtype)
{
    py::object a = NewArray(shape, pszDtype);
    BYTE *p = ArrayData(a);
    py::gil_scoped_release release;
    if (r.shape.nBitCount == 24)
        RgbPixels(r, p);
    else
        PaletteIndices(r, p);
    return a;
}

py::object ToNumpy(DIB &dib);

// ---- numpy views of result blocks --------------------------------------------------------------

// The name of the capsules that own the blocks numpy views look into: an array whose base chain
// ends in one views a block.
const char *const BLOCK_CAPSULE = "lumofx.block";

// FreeViewedBlock: the capsule's destructor, when the last view of its block goes: unlocks and
// frees the block.
void
FreeViewedBlock(PyObject *pCapsule)
{
    HGLOBAL h = (HGLOBAL)PyCapsule_GetPointer(pCapsule, BLOCK_CAPSULE);
    if (!h)
    {
        PyErr_Clear();
        return;
    }
    GlobalUnlock(h);
    GlobalFree(h);
}

// BLOCKVIEW: the layout of the numpy view of a block's pixels: RGB of 24 bits as H x W x 3, the
// 256 greys or palette indices of 8 bits as H x W; bottom-up rows and blue-first pixels as
// negative strides, the row padding in the row stride.
struct BLOCKVIEW
{
    bool bViewable; // 24 or 8 bits
    BYTE *pFirst;   // the top row's first byte of red (24 bits) or index
    std::vector<py::ssize_t> shape, strides;
};

// BlockViewOf: the BLOCKVIEW of the image r of locked block pBlock.
BLOCKVIEW
BlockViewOf(const READVIEW &r, BYTE *pBlock)
{
    const DIBPARTS &s = r.shape;
    BLOCKVIEW v = {};
    v.bViewable = s.nBitCount == 24 || s.nBitCount == 8;
    if (!v.bViewable)
        return v;
    BYTE *pTop = pBlock + s.nBitsOffset + (s.nHeight - 1) * s.nStride;
    if (s.nBitCount == 24)
    {
        v.pFirst = pTop + 2;
        v.shape = {(py::ssize_t)s.nHeight, (py::ssize_t)s.nWidth, 3};
        v.strides = {-(py::ssize_t)s.nStride, 3, -1};
    }
    else
    {
        v.pFirst = pTop;
        v.shape = {(py::ssize_t)s.nHeight, (py::ssize_t)s.nWidth};
        v.strides = {-(py::ssize_t)s.nStride, 1};
    }
    return v;
}

// PaletteArray: the N x 3 palette of a palette image's numpy pair (see ToNumpy).
py::object
PaletteArray(const READVIEW &r)
{
    const DIBPARTS &s = r.shape;
    // The palette has the table's entries (at most the depth's), unless so few that they would
    // read back as a shallower image: then the depth's full table, black past the image's.
    int32_t nRows = std::min(std::max(s.nColors, 1), 1 << s.nBitCount);
    int32_t nReadBack = nRows <= 2 ? 1 : (nRows <= 16 ? 4 : 8);
    if (nReadBack < s.nBitCount)
        nRows = 1 << s.nBitCount;
    std::vector<BYTE> rows = PaletteRows(r, nRows);
    py::object palette = NewArray({nRows, 3}, "uint8");
    memcpy(ArrayData(palette), rows.data(), rows.size());
    return palette;
}

// ViewNumpy: the image of dib as ToNumpy makes it, taking dib's block: a 24- or 8-bit image's
// pixels are numpy views of the block (a 16- or 32-bit one's of its 24-bit conversion), which
// a capsule owns and frees when the last view goes; 1 and 4 bits are converted as by ToNumpy
// and the block freed at once.
py::object
ViewNumpy(DIB &dib)
{
    Taken(dib);
    DIB owned(dib.Take());
    DIB converted(As24(owned.hDib));
    DIB &image = converted.hDib ? converted : owned;
    LOCKED lock(image.hDib);
    READVIEW r = ReadShape(lock);
    BLOCKVIEW v = BlockViewOf(r, lock.p);
    if (!v.bViewable)
        return ToNumpy(image);
    // The capsule keeps the lock taken here; it unlocks and frees the block.
    py::object palette =
        r.shape.nBitCount == 8 && !r.bGray256 ? PaletteArray(r) : py::object(py::none());
    py::capsule owner(image.hDib, BLOCK_CAPSULE, FreeViewedBlock);
    lock.p = nullptr;
    image.Take();
    py::array a(py::dtype("uint8"), v.shape, v.strides, v.pFirst, owner);
    if (palette.is_none())
        return a;
    return py::make_tuple(a, palette);
}

// ViewedBlock: see binding.h; the views are those ViewNumpy makes.
HGLOBAL
ViewedBlock(const py::array &array)
{
    py::object base = array.base();
    while (py::isinstance<py::array>(base))
        base = py::reinterpret_borrow<py::array>(base).base();
    if (!PyCapsule_IsValid(base.ptr(), BLOCK_CAPSULE))
        return nullptr;
    HGLOBAL h = (HGLOBAL)PyCapsule_GetPointer(base.ptr(), BLOCK_CAPSULE);
    LOCKED lock(h);
    READVIEW r = ReadShape(lock);
    BLOCKVIEW v = BlockViewOf(r, lock.p);
    // An H x W array is grey: a palette image's indices are not its pixels.
    bool bPixels = r.shape.nBitCount == 24 || r.bGray256;
    if (!bPixels || array.data() != v.pFirst || array.dtype().kind() != 'u' ||
        array.itemsize() != 1 || array.ndim() != (py::ssize_t)v.shape.size())
        return nullptr;
    for (size_t i = 0; i < v.shape.size(); i++)
        if (array.shape((py::ssize_t)i) != v.shape[i] ||
            array.strides((py::ssize_t)i) != v.strides[i])
            return nullptr;
    return h;
}

// ToNumpy: the image as numpy: H x W x 3 RGB (24 bits), H x W grey (the 256 greys), H x W bool
// (black and white) or (H x W indices, N x 3 palette); new arrays, dib keeps its block.
py::object
ToNumpy(DIB &dib)
{
    READING reading(dib);
    const READVIEW &r = reading.view;
    const DIBPARTS &s = r.shape;
    if (s.nBitCount == 24)
        return PixelArray(r, {s.nHeight, s.nWidth, 3}, "uint8");
    py::object indices = PixelArray(r, {s.nHeight, s.nWidth}, r.bBilevel ? "bool" : "uint8");
    if (r.bGray256 || r.bBilevel)
        return indices;
    return py::make_tuple(indices, PaletteArray(r));
}

// ToPilParts: what a Pillow image of the image is made from: (mode, width, height, the pixels in
// Pillow's raw layout (a flat uint8 array), palette bytes or None, bits, (x, y) pixels per metre).
py::tuple
ToPilParts(DIB &dib, bool bPixels)
{
    READING reading(dib);
    const READVIEW &r = reading.view;
    const DIBPARTS &s = r.shape;
    py::tuple density = py::make_tuple(r.nXPels, r.nYPels);
    if (s.nBitCount == 24)
    {
        py::object data =
            bPixels ? PixelArray(r, {3 * (py::ssize_t)s.nWidth * s.nHeight}, "uint8") : py::none();
        return py::make_tuple("RGB", s.nWidth, s.nHeight, data, py::none(), 24, density);
    }
    if (r.bBilevel)
    {
        int64_t nRowBytes = (s.nWidth + 7) / 8;
        py::object data = py::none();
        if (bPixels)
        {
            data = NewArray({(py::ssize_t)(nRowBytes * s.nHeight)}, "uint8");
            BYTE *p = ArrayData(data);
            for (int64_t y = 0; y < s.nHeight; y++)
                memcpy(p + y * nRowBytes,
                       r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride,
                       (size_t)nRowBytes);
        }
        return py::make_tuple("1", s.nWidth, s.nHeight, data, py::none(), 1, density);
    }
    py::object data =
        bPixels ? PixelArray(r, {(py::ssize_t)s.nWidth * s.nHeight}, "uint8") : py::none();
    if (r.bGray256)
        return py::make_tuple("L", s.nWidth, s.nHeight, data, py::none(), 8, density);
    std::vector<BYTE> rows = PaletteRows(r, std::min(std::max(s.nColors, 1), 256));
    return py::make_tuple("P", s.nWidth, s.nHeight, data,
                          py::bytes((const char *)rows.data(), rows.size()), s.nBitCount, density);
}

// ---- Pillow images by their row tables ---------------------------------------------------------

// PILLOWLAYOUT: how a Pillow mode keeps a pixel: bytes per pixel, channels used and the offset
// between them ("LA" keeps grey in byte 0 and alpha in byte 3 of 4).
struct PILLOWLAYOUT
{
    const char *pszMode;
    int64_t nPixelBytes, nChannels, nChannelStride;
};

const PILLOWLAYOUT g_aPillowLayouts[] = {{"1", 1, 1, 1},    {"L", 1, 1, 1},    {"P", 1, 1, 1},
                                         {"RGB", 4, 3, 1},  {"RGBA", 4, 4, 1}, {"LA", 4, 2, 3},
                                         {nullptr, 0, 0, 0}};

// PillowView: the view of a w x h Pillow image of mode sMode whose row table is at nRows (its
// unsafe_ptrs "image"); raises ValueError for another mode.
VIEW
PillowView(uintptr_t nRows, const std::string &sMode, int64_t w, int64_t h)
{
    const PILLOWLAYOUT *pLayout = g_aPillowLayouts;
    while (pLayout->pszMode && sMode != pLayout->pszMode)
        pLayout++;
    if (!pLayout->pszMode || !nRows || w < 1 || h < 1 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        throw py::value_error("not a Pillow image the module reads by its rows");
    VIEW v = {nullptr, h, w, pLayout->nChannels, 0, pLayout->nPixelBytes, pLayout->nChannelStride};
    v.ppRows = (const BYTE *const *)nRows;
    return v;
}

// FillPillowRows: the pixels of a 1-, 4-, 8- or 24-bit image into the rows of a new Pillow image
// of the same size made for it (mode "1", "L", "P" or "RGB", as ToPilParts names it).
void
FillPillowRows(DIB &dib, uintptr_t nRows, const std::string &sMode)
{
    READING reading(dib);
    const READVIEW &r = reading.view;
    const DIBPARTS &s = r.shape;
    bool bRgb = sMode == "RGB";
    if (!nRows || bRgb != (s.nBitCount == 24) ||
        (sMode != "RGB" && sMode != "1" && sMode != "L" && sMode != "P"))
        throw py::value_error("the Pillow image does not fit the DIB");
    BYTE *const *ppRows = (BYTE *const *)nRows;
    py::gil_scoped_release release;
    if (bRgb)
    {
        ForRowBands(s.nHeight, 7 * s.nWidth,
                    [&](int64_t nBegin, int64_t nEnd, bool bStream)
                    {
                        ROWKERNEL *pfnRow = ChosenRowKernel(BGR_TO_RGBX_ROW, bStream);
                        for (int64_t y = nBegin; y < nEnd; y++)
                            pfnRow(r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride,
                                   s.nWidth, ppRows[y]);
                    });
        return;
    }
    for (int64_t y = 0; y < s.nHeight; y++)
    {
        const BYTE *pRow = r.pBlock + s.nBitsOffset + (s.nHeight - 1 - y) * s.nStride;
        BYTE *pDst = ppRows[y];
        READVIEW one = r;
        one.shape.nHeight = 1;
        one.shape.nBitsOffset = pRow - r.pBlock;
        PaletteIndices(one, pDst);
        if (sMode == "1")
            for (int64_t x = 0; x < s.nWidth; x++)
                pDst[x] = pDst[x] ? 255 : 0;
    }
}

// LibraryCopy: the library's copy of block h (split over its threads), or NULL where it refuses
// the block.
HGLOBAL
LibraryCopy(HGLOBAL h)
{
    py::gil_scoped_release release;
    return LumoCopy(h, 0, 0);
}

// CopyOf: a new DIB with a copy of dib's block: the library's copy, or where the library refuses
// the block a copy byte for byte.
std::unique_ptr<DIB>
CopyOf(const DIB &dib)
{
    if (!dib.hDib)
        throw py::value_error("this Dib was handed to an operation already");
    if (HGLOBAL hCopy = LibraryCopy(dib.hDib))
        return std::make_unique<DIB>(hCopy);
    SIZE_T nBytes = GlobalSize(dib.hDib);
    HGLOBAL h = NewBlock((int64_t)nBytes);
    LOCKED src(dib.hDib), dst(h);
    if ((!src.p || !dst.p) && nBytes)
    {
        GlobalFree(h);
        RaiseError(LUMO_ERR_LOCK, "the image's block cannot be locked");
    }
    if (nBytes)
        memcpy(dst.p, src.p, nBytes);
    return std::make_unique<DIB>(h);
}

// BytesOf: the bytes of dib's block; raises ValueError for a Dib handed on already.
py::bytes
BytesOf(const DIB &dib)
{
    if (!dib.hDib)
        throw py::value_error("this Dib was handed to an operation already");
    LOCKED lock(dib.hDib);
    SIZE_T nBytes = GlobalSize(dib.hDib);
    if (!lock.p && nBytes)
        RaiseError(LUMO_ERR_LOCK, "the image's block cannot be locked");
    return py::bytes((const char *)lock.p, nBytes);
}

// RegisterArrays: see binding.h.
void
RegisterArrays(py::module_ &m)
{
    py::class_<DIB>(m, "Dib",
                    "An image as a packed DIB in a movable block: a 40-byte header, its "
                    "colour table and bottom-up rows padded to 4 bytes.")
        .def_static(
            "frombytes",
            [](const py::buffer &data) { return std::make_unique<DIB>(FromBytes(data)); },
            py::arg("data"),
            "A Dib holding a copy of the bytes of a packed DIB (a BMP file without its "
            "14-byte file header).")
        .def("tobytes", &BytesOf, "The bytes of the packed DIB.")
        .def("__bytes__", &BytesOf)
        .def("copy", &CopyOf, "A new Dib with a copy of the block.")
        .def("__len__",
             [](const DIB &d) { return d.hDib ? (size_t)GlobalSize(d.hDib) : (size_t)0; })
        .def_property_readonly("valid", [](const DIB &d) { return d.hDib != nullptr; });

    m.def("_from_pixels",
          [](const py::buffer &pixels, const std::vector<int64_t> &bg, int32_t x, int32_t y)
          {
              py::buffer_info info = pixels.request();
              return std::make_unique<DIB>(FromPixels(ViewOf(info, false), BackgroundOf(bg), x, y));
          });
    m.def("_from_bilevel",
          [](const py::buffer &pixels, int32_t x, int32_t y)
          {
              py::buffer_info info = pixels.request();
              return std::make_unique<DIB>(FromBilevel(ViewOf(info, true), x, y));
          });
    m.def("_from_packed_bilevel",
          [](const py::bytes &rows, int64_t w, int64_t h, int32_t x, int32_t y)
          {
              if (w < 1 || h < 1 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
                  throw py::value_error("an image has at least one pixel");
              int64_t nRowBytes = (w + 7) / 8;
              if ((int64_t)PyBytes_GET_SIZE(rows.ptr()) < nRowBytes * h)
                  throw py::value_error("too few bytes for the image");
              return std::make_unique<DIB>(FromPackedBilevel(
                  (const BYTE *)PyBytes_AS_STRING(rows.ptr()), nRowBytes, w, h, x, y));
          });
    m.def("_from_indices",
          [](const py::buffer &indices, const py::buffer &palette, int32_t nBits,
             const std::vector<int32_t> &alpha, const std::vector<int64_t> &bg, int32_t x,
             int32_t y)
          {
              py::buffer_info info = indices.request(), pal = palette.request();
              return std::make_unique<DIB>(FromIndices(ViewOf(info, false), ViewOf(pal, false),
                                                       nBits, alpha, BackgroundOf(bg), x, y));
          });
    m.def("_from_pil_rows",
          [](uintptr_t nRows, const std::string &sMode, int64_t w, int64_t h,
             const std::vector<int64_t> &bg, int32_t x, int32_t y, py::object palette,
             int32_t nBits, const std::vector<int32_t> &alpha)
          {
              VIEW v = PillowView(nRows, sMode, w, h);
              if (sMode == "1")
                  return std::make_unique<DIB>(FromBilevel(v, x, y));
              if (sMode == "P")
              {
                  py::buffer_info pal = py::reinterpret_borrow<py::buffer>(palette).request();
                  return std::make_unique<DIB>(
                      FromIndices(v, ViewOf(pal, false), nBits, alpha, BackgroundOf(bg), x, y));
              }
              return std::make_unique<DIB>(FromPixels(v, BackgroundOf(bg), x, y));
          });
    m.def("_fill_pil_rows", &FillPillowRows);
    m.def(
        "_to_numpy", [](DIB &dib, bool bTake) { return bTake ? ViewNumpy(dib) : ToNumpy(dib); },
        py::arg("dib"), py::arg("take") = false);
    m.def(
        "_from_view",
        [](const py::array &array) -> py::object
        {
            HGLOBAL h = ViewedBlock(array);
            if (!h)
                return py::none();
            HGLOBAL hCopy = LibraryCopy(h);
            if (!hCopy)
                RaiseLastError("LumoCopy");
            return py::cast(std::make_unique<DIB>(hCopy));
        },
        py::arg("array"));
    m.def("_set_convert_thread_bytes",
          [](int64_t nBytes) { return g_nConvertThreadBytes.exchange(nBytes); });
    m.def("_is_view", [](const py::array &array) { return ViewedBlock(array) != nullptr; });
    m.def("_to_pil_parts", &ToPilParts, py::arg("dib"), py::arg("pixels"));
}
