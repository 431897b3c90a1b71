// Device-assisted conversion of 16- and 32-bit images to 24 bits. The library has no pixel code
// of its own here: BI_RGB images go through two DIB sections and one block transfer (on several
// threads, one transfer per band of rows, each band with contexts and sections of its own); every
// other image (BI_BITFIELDS, its masks after the header) becomes a device-dependent bitmap on
// the screen, made with a palette built for the image, and is read back as a 24-bit DIB. On a
// palette display the colours of that road are limited to the palette.
//
// Index:
//   DeviceConvertDib      the entry: chooses the road, frees the caller's block on success
//   ConvertViaDibSection  BI_RGB: source section, block transfer, target section, in bands of
//                         rows on the threads (TransferBand for each)
//   CreateBlankDib        a zero-filled image of a size, header filled in
//   CreateDibPalette      the image's own colours, or the popularity palette of its pixels
//   DibToDeviceBitmap     the image as a device-dependent bitmap of the screen
//   DeviceBitmapToDib     a device-dependent bitmap read back as a packed DIB

#include "device.h"

#include <algorithm>

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

// DeviceAlloc, DeviceReAlloc, DeviceLock: GlobalAlloc, GlobalReAlloc and GlobalLock that record a
// failure as LUMO_ERR_MEMORY, so that the route can tell memory from the device when it fails.
HGLOBAL
DeviceAlloc(UINT uFlags, SIZE_T nBytes)
{
    HGLOBAL h = GlobalAlloc(uFlags, nBytes);
    if (!h)
        RecordErrorF(LUMO_ERR_MEMORY, "not enough memory for a block of %llu bytes",
                     (unsigned long long)nBytes);
    return h;
}

HGLOBAL
DeviceReAlloc(HGLOBAL hMem, SIZE_T nBytes, UINT uFlags)
{
    HGLOBAL h = GlobalReAlloc(hMem, nBytes, uFlags);
    if (!h)
        RecordErrorF(LUMO_ERR_MEMORY, "not enough memory to grow a block to %llu bytes",
                     (unsigned long long)nBytes);
    return h;
}

LPVOID
DeviceLock(HGLOBAL hMem)
{
    LPVOID p = GlobalLock(hMem);
    if (!p)
        RecordError(LUMO_ERR_MEMORY, "a work block could not be locked");
    return p;
}

// One entry of the colour popularity table: how many pixels have the 5-6-5 key.
struct COLORCOUNT
{
    WORD wCount;
    WORD wKey;
};
static_assert(sizeof(COLORCOUNT) == 4, "COLORCOUNT is 4 bytes");

const int32_t COLOR_KEYS = 65536;
const int32_t PALETTE_COLORS = 256;

// ColorAreaBytes: the bytes between a header and its pixel array: the colour entries
// (biClrUsed, low 16 bits, or 2^b of them at b = 8 bits and fewer when that is 0) and the masks.
int64_t
ColorAreaBytes(const BITMAPINFOHEADER *pbi)
{
    int64_t nColors = pbi->biClrUsed & 0xFFFF;
    if (nColors == 0 && pbi->biBitCount <= 8)
        nColors = (int64_t)1 << pbi->biBitCount;
    return 4 * nColors + (pbi->biCompression == BI_BITFIELDS ? DIB_MASK_BYTES : 0);
}

// IsOneRun: whether the set bits of m form one unbroken run (0 counts as one).
bool
IsOneRun(uint32_t m)
{
    if (m == 0)
        return true;
    uint32_t nShifted = m >> __builtin_ctz(m);
    return (nShifted & (nShifted + 1)) == 0;
}

// FallbackPalette: 256 colours, red changing fastest: red 32 x (i mod 8), green
// 32 x ((i / 8) mod 8), blue 64 x (i / 64).
void
FallbackPalette(PALETTEENTRY aEntries[PALETTE_COLORS])
{
    for (int32_t i = 0; i < PALETTE_COLORS; i++)
    {
        aEntries[i].peRed = (BYTE)(32 * (i % 8));
        aEntries[i].peGreen = (BYTE)(32 * ((i / 8) % 8));
        aEntries[i].peBlue = (BYTE)(64 * (i / 64));
        aEntries[i].peFlags = 0;
    }
}

// KEYPLAN: the 5-6-5 key of a pixel from its trimmed masks: for channel c the component is
// ((v AND aMask[c]) >> aLow[c]) << aUp[c].
struct KEYPLAN
{
    uint32_t aMask[3];
    int32_t aLow[3];
    int32_t aUp[3];
};

// KeyOf: the key of pixel value v.
inline uint32_t
KeyOf(const KEYPLAN &plan, uint32_t v)
{
    uint32_t r = (((v & plan.aMask[0]) >> plan.aLow[0]) << plan.aUp[0]) & 0xFF;
    uint32_t g = (((v & plan.aMask[1]) >> plan.aLow[1]) << plan.aUp[1]) & 0xFF;
    uint32_t b = (((v & plan.aMask[2]) >> plan.aLow[2]) << plan.aUp[2]) & 0xFF;
    return ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3);
}

const int32_t KEY_CHUNK = 2048;

#if LUMO_CPU_X86
// LaneSet1: x in every lane of BYTES (2 or 4) bytes; a 16-bit lane takes the low 16 bits.
template <int BYTES>
__attribute__((target("avx2"))) inline __m256i
LaneSet1(uint32_t x)
{
    return _mm256_set1_epi32(BYTES == 2 ? (int)((x & 0xFFFF) * 0x10001u) : (int)x);
}

// LaneShifts: v shifted right by nRight, then left by nLeft, in lanes of BYTES (2 or 4) bytes.
template <int BYTES>
__attribute__((target("avx2"))) inline __m256i
LaneShifts(__m256i v, int32_t nRight, int32_t nLeft)
{
    __m128i vRight = _mm_cvtsi32_si128(nRight);
    __m128i vLeft = _mm_cvtsi32_si128(nLeft);
    if constexpr (BYTES == 2)
        return _mm256_sll_epi16(_mm256_srl_epi16(v, vRight), vLeft);
    else
        return _mm256_sll_epi32(_mm256_srl_epi32(v, vRight), vLeft);
}

// KeysAvx2: the keys of n pixels of BYTES (2 or 4) bytes, n a multiple of 32 / BYTES, computed
// 32 / BYTES at a time in lanes of the pixel's width; a 16-bit pixel has no bits of a mask above
// bit 15. The keys of 32-bit lanes are packed to 16 bits in order.
template <int BYTES>
__attribute__((target("avx2"))) void
KeysAvx2(const KEYPLAN &plan, const BYTE *p, int32_t n, WORD *pKeys)
{
    for (int32_t i = 0; i < n; i += 32 / BYTES)
    {
        __m256i v = _mm256_loadu_si256((const __m256i *)(p + BYTES * (size_t)i));
        __m256i aComp[3];
        for (int32_t c = 0; c < 3; c++)
            aComp[c] = LaneShifts<BYTES>(_mm256_and_si256(v, LaneSet1<BYTES>(plan.aMask[c])),
                                         plan.aLow[c], plan.aUp[c]);
        __m256i k = _mm256_or_si256(
            LaneShifts<BYTES>(_mm256_and_si256(aComp[0], LaneSet1<BYTES>(0xF8)), 0, 8),
            _mm256_or_si256(
                LaneShifts<BYTES>(_mm256_and_si256(aComp[1], LaneSet1<BYTES>(0xFC)), 0, 3),
                LaneShifts<BYTES>(_mm256_and_si256(aComp[2], LaneSet1<BYTES>(0xFF)), 3, 0)));
        if constexpr (BYTES == 2)
            _mm256_storeu_si256((__m256i *)(pKeys + i), k);
        else
        {
            __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(k, k), 0x08);
            _mm_storeu_si128((__m128i *)(pKeys + i), _mm256_castsi256_si128(packed));
        }
    }
}
#endif

// KeysOf: the keys of n pixels of nBytes bytes each.
void
KeysOf(const KEYPLAN &plan, const BYTE *p, int32_t nBytes, int32_t n, WORD *pKeys)
{
    int32_t i = 0;
#if LUMO_CPU_X86
    if (CpuHasAvx2())
    {
        i = n & ~15;
        if (nBytes == 2)
            KeysAvx2<2>(plan, p, i, pKeys);
        else
            KeysAvx2<4>(plan, p, i, pKeys);
    }
#endif
    for (; i < n; i++)
    {
        uint32_t v = 0;
        memcpy(&v, p + (size_t)i * nBytes, (size_t)nBytes);
        pKeys[i] = (WORD)KeyOf(plan, v);
    }
}

// CountKeys: the keys of the nValues values of nBytes each at p, worked out a chunk at a time and
// each handed to count(key) in order.
template <typename COUNT>
void
CountKeys(const KEYPLAN &plan, const BYTE *p, int32_t nBytes, int64_t nValues, COUNT &&count)
{
    WORD aKeys[KEY_CHUNK];
    for (int64_t i = 0; i < nValues; i += KEY_CHUNK)
    {
        int32_t n = (int32_t)(nValues - i < KEY_CHUNK ? nValues - i : KEY_CHUNK);
        KeysOf(plan, p + i * nBytes, nBytes, n, aKeys);
        for (int32_t k = 0; k < n; k++)
            count(aKeys[k]);
    }
}

// CountColors: counts the pixel array of the view as a flat run of values into pTable: at 16
// bits (w + (w mod 2)) x h values (an odd row's padding value counts), at 32 bits w x h; each
// count stops at 65,535.
void
CountColors(const DIBVIEW *pView, const KEYPLAN &plan, COLORCOUNT *pTable)
{
    int32_t nBytes = pView->nBitCount / 8;
    int64_t nValues = nBytes == 2 ? (int64_t)(pView->nWidth + pView->nWidth % 2) * pView->nHeight
                                  : (int64_t)pView->nWidth * pView->nHeight;
    CountKeys(plan, pView->pBits, nBytes, nValues,
              [pTable](WORD nKey)
              {
                  WORD w = pTable[nKey].wCount;
                  pTable[nKey].wCount = (WORD)(w + (w != 0xFFFF));
              });
}

// CountRowsInto32: counts rows r0 ... r1 - 1 of the view's pixel array, each row a run of w + (w
// mod 2) values at 16 bits (the stride holds exactly that many) and w at 32, into pCounts: one
// 32-bit count per key, not capped.
void
CountRowsInto32(const DIBVIEW *pView, const KEYPLAN &plan, int32_t r0, int32_t r1,
                uint32_t *pCounts)
{
    int32_t nBytes = pView->nBitCount / 8;
    int64_t nValues = (int64_t)(r1 - r0) * (pView->nStride / nBytes);
    CountKeys(plan, pView->pBits + (size_t)r0 * (size_t)pView->nStride, nBytes, nValues,
              [pCounts](WORD nKey) { pCounts[nKey]++; });
}

// CountColorsSplit: the counts of CountColors, made in bands of rows on nThreads threads: each
// thread counts into a 32-bit table of its own, and the tables are summed key by key with the
// same cap of 65,535, so every count is that of one pass over the run. The tables are one
// block, freed here. False (pTable untouched) when the block cannot be had.
bool
CountColorsSplit(const DIBVIEW *pView, const KEYPLAN &plan, COLORCOUNT *pTable, int32_t nThreads)
{
    size_t nTableBytes = COLOR_KEYS * sizeof(uint32_t);
    // Not DeviceAlloc: the caller then counts on its own thread, so this is no failure to record.
    HGLOBAL hCounts = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, (SIZE_T)nThreads * nTableBytes);
    if (!hCounts)
        return false;
    uint32_t *pCounts = (uint32_t *)GlobalLock(hCounts);
    if (!pCounts)
    {
        GlobalFree(hCounts);
        return false;
    }
    int32_t nGrain = std::max(1, pView->nHeight / (4 * nThreads));
    ForEachBand(
        pView->nHeight, nGrain, nThreads,
        [&](int32_t r0, int32_t r1, int32_t nSlot)
        {
            CountRowsInto32(pView, plan, r0, r1, pCounts + (size_t)nSlot * COLOR_KEYS);
            return true;
        },
        NoProgress());
    ForEachBand(
        COLOR_KEYS, COLOR_KEYS / 16, nThreads,
        [&](int32_t k0, int32_t k1, int32_t)
        {
            for (int32_t k = k0; k < k1; k++)
            {
                uint64_t nSum = 0;
                for (int32_t t = 0; t < nThreads; t++)
                    nSum += pCounts[(size_t)t * COLOR_KEYS + k];
                pTable[k].wCount = (WORD)std::min<uint64_t>(nSum, 0xFFFF);
            }
            return true;
        },
        NoProgress());
    GlobalUnlock(hCounts);
    GlobalFree(hCounts);
    return true;
}

// BuildPopularityPalette: the 256 most frequent 5-6-5 colours of the image's pixels, most
// frequent first (keys of count 0 after the used ones). False when the counting table cannot be
// had or a mask is not one run of bits: the caller then takes the fallback palette.
bool
BuildPopularityPalette(const DIBVIEW *pView, PALETTEENTRY aEntries[PALETTE_COLORS])
{
    bool bBuilt = false;
    COLORCOUNT *pTable = nullptr;
    uint32_t aMasks[3];
    KEYPLAN plan;
    int32_t nThreads = 1;
    HGLOBAL hTable = DeviceAlloc(GMEM_FIXED | GMEM_ZEROINIT, COLOR_KEYS * sizeof(COLORCOUNT));
    if (!hTable)
        return false;
    pTable = (COLORCOUNT *)DeviceLock(hTable);
    if (!pTable)
        goto cleanup;
    for (int32_t i = 0; i < COLOR_KEYS; i++)
        pTable[i].wKey = (WORD)i;

    if (DibMaskBytes(pView->pHeader) == 0)
        goto cleanup;
    memcpy(aMasks, pView->pBlock + DIB_HEADER_BYTES, sizeof(aMasks));
    for (uint32_t &m : aMasks)
    {
        if (!IsOneRun(m))
            goto cleanup;
        while (__builtin_popcount(m) > 8)
            m &= m - 1; // clear the lowest set bit
    }
    for (int32_t c = 0; c < 3; c++)
    {
        plan.aMask[c] = aMasks[c];
        plan.aLow[c] = aMasks[c] ? __builtin_ctz(aMasks[c]) : 0;
        plan.aUp[c] = 8 - __builtin_popcount(aMasks[c]);
    }
    // Split when the image is large enough; counted on this thread when it is not, or when the
    // threads' tables cannot be had.
    nThreads = PlanLoopThreads(pView->nHeight, 1, pView->nImageBytes);
    if (nThreads <= 1 || !CountColorsSplit(pView, plan, pTable, nThreads))
        CountColors(pView, plan, pTable);
    std::sort(pTable, pTable + COLOR_KEYS,
              [](const COLORCOUNT &a, const COLORCOUNT &b) { return a.wCount > b.wCount; });
    for (int32_t i = 0; i < PALETTE_COLORS; i++)
    {
        uint32_t nKey = pTable[i].wKey;
        aEntries[i].peRed = (BYTE)((nKey >> 8) & 0xF8);
        aEntries[i].peGreen = (BYTE)((nKey >> 3) & 0xFC);
        aEntries[i].peBlue = (BYTE)((nKey << 3) & 0xF8);
        aEntries[i].peFlags = 0;
    }
    bBuilt = true;

cleanup:
    if (pTable)
        GlobalUnlock(hTable);
    GlobalFree(hTable);
    return bBuilt;
}

// MakePalette: a logical palette of the n entries, through a LOGPALETTE block freed right
// after; 0 when the block or the palette cannot be made.
HPALETTE
MakePalette(const PALETTEENTRY *pEntries, int32_t n)
{
    HGLOBAL hLog = DeviceAlloc(GMEM_FIXED | GMEM_ZEROINIT, 4 * (SIZE_T)n + 8);
    if (!hLog)
        return nullptr;
    HPALETTE hPal = nullptr;
    LOGPALETTE *pLog = (LOGPALETTE *)DeviceLock(hLog);
    if (pLog)
    {
        pLog->palVersion = 0x300;
        pLog->palNumEntries = (WORD)n;
        memcpy(pLog->palPalEntry, pEntries, (size_t)n * sizeof(PALETTEENTRY));
        hPal = CreatePalette(pLog);
        GlobalUnlock(hLog);
    }
    GlobalFree(hLog);
    return hPal;
}

// BandedTransferThreads: the threads that the BI_RGB road's transfer of the locked image src is
// split over: the threads in force, or 1 (one transfer of the whole image) for an image too small
// to gain.
int32_t
BandedTransferThreads(const DIBVIEW &src)
{
    return PlanLoopThreads(src.nHeight, 1, src.nImageBytes);
}

// BANDBITMAPINFO: the header of one band's source section, with room for the colour entries that
// a 16- or 32-bit header may carry (the block check allows no more than 256 of them).
struct BANDBITMAPINFO
{
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD aColors[PALETTE_COLORS];
};

// TransferBand: rows r0 ... r1 - 1 of the locked BI_RGB image src converted to 24 bits into the
// result's rows pResultBits (nDstStride bytes each), through objects of the band's own: two memory
// contexts and two DIB sections of r1 - r0 rows, made, used and deleted here, so that a worker
// shares no context or section with another thread. srcInfo is the image's header and colour
// entries; the band's copy of it takes the band's height. Returns false when any object cannot
// be made or the transfer fails; everything made is deleted on every path.
bool
TransferBand(const DIBVIEW &src, const BANDBITMAPINFO &srcInfo, int32_t r0, int32_t r1,
             BYTE *pResultBits, int64_t nDstStride)
{
    HDC hSrcDC = nullptr, hDstDC = nullptr;
    HBITMAP hSrcSection = nullptr, hDstSection = nullptr;
    void *pSrcBits = nullptr;
    void *pDstBits = nullptr;
    bool bDone = false;
    int32_t nRows = r1 - r0;
    size_t nSrcBytes = (size_t)nRows * (size_t)src.nStride;
    size_t nDstBytes = (size_t)nRows * (size_t)nDstStride;
    BANDBITMAPINFO srcBand = srcInfo;
    BITMAPINFOHEADER dstBand;
    srcBand.bmiHeader.biHeight = nRows;
    srcBand.bmiHeader.biSizeImage = (DWORD)nSrcBytes;
    WriteDibHeader(&dstBand, src.nWidth, nRows, 24, BI_RGB);

    hSrcDC = CreateCompatibleDC(nullptr);
    if (!hSrcDC)
        goto cleanup;
    hDstDC = CreateCompatibleDC(nullptr);
    if (!hDstDC)
        goto cleanup;
    hSrcSection = CreateDIBSection(nullptr, (const BITMAPINFO *)&srcBand, DIB_RGB_COLORS, &pSrcBits,
                                   nullptr, 0);
    if (!hSrcSection || !pSrcBits || !SelectObject(hSrcDC, hSrcSection))
        goto cleanup;
    hDstSection = CreateDIBSection(nullptr, (const BITMAPINFO *)&dstBand, DIB_RGB_COLORS, &pDstBits,
                                   nullptr, 0);
    if (!hDstSection || !pDstBits || !SelectObject(hDstDC, hDstSection))
        goto cleanup;
    // Both sections are bottom-up, as the image: the band's memory row 0 is the image's row r0.
    memcpy(pSrcBits, src.pBits + (size_t)r0 * (size_t)src.nStride, nSrcBytes);
    if (!BitBlt(hDstDC, 0, 0, src.nWidth, nRows, hSrcDC, 0, 0, SRCCOPY))
        goto cleanup;
    GdiFlush();
    memcpy(pResultBits + (size_t)r0 * (size_t)nDstStride, pDstBits, nDstBytes);
    bDone = true;

cleanup:
    if (hSrcDC)
        DeleteDC(hSrcDC);
    if (hDstDC)
        DeleteDC(hDstDC);
    if (hSrcSection)
        DeleteObject(hSrcSection);
    if (hDstSection)
        DeleteObject(hDstSection);
    return bDone;
}

// ConvertViewViaDibSection: the BI_RGB road on the locked image src (see ConvertViaDibSection):
// in bands of rows on the threads BandedTransferThreads gives, each band by TransferBand, or one
// transfer of the whole image on one thread. The bytes are those of one transfer of the whole
// image: each row is converted on its own. A band that fails stops the others at their next band;
// the result is then freed and the call fails as a failed whole transfer does. Returns the new
// 24-bit image, or NULL.
HGLOBAL
ConvertViewViaDibSection(const DIBVIEW &src, DWORD nCompression, int32_t nBitCount)
{
    HGLOBAL hResult = nullptr;
    BYTE *pResult = nullptr;
    bool bDone = false;
    BANDBITMAPINFO srcInfo;
    int64_t nDstStride = DibStride64(nBitCount, src.nWidth);
    int32_t nThreads = BandedTransferThreads(src);
    // Two bands per thread: each transfer sets up its own converter tables, which costs about
    // as much as converting a few hundred rows. One thread makes one transfer.
    int32_t nGrain = nThreads > 1
                         ? (int32_t)(((int64_t)src.nHeight + 2 * nThreads - 1) / (2 * nThreads))
                         : src.nHeight;
    if (nCompression != BI_RGB || nBitCount < 16)
        return nullptr;
    if (src.pHeader->biCompression != BI_RGB || src.nBitCount < 16)
        return nullptr;
    memset(&srcInfo, 0, sizeof(srcInfo));
    memcpy(&srcInfo, src.pBlock, std::min((size_t)src.nHeaderBytes, sizeof(srcInfo)));

    hResult = CreateBlankDib(src.nWidth, src.nHeight, nBitCount, nCompression);
    if (!hResult)
        goto cleanup;
    pResult = (BYTE *)DeviceLock(hResult);
    if (!pResult)
        goto cleanup;
    bDone =
        ForEachBand(
            src.nHeight, nGrain, nThreads,
            [&](int32_t r0, int32_t r1, int32_t)
            { return TransferBand(src, srcInfo, r0, r1, pResult + DIB_HEADER_BYTES, nDstStride); },
            NoProgress()) == LOOP_DONE;

cleanup:
    if (pResult)
        GlobalUnlock(hResult);
    if (!bDone && hResult)
    {
        GlobalFree(hResult);
        hResult = nullptr;
    }
    return hResult;
}

// CreateViewPalette: the palette of CreateDibPalette for the locked image view.
HPALETTE
CreateViewPalette(const DIBVIEW &view)
{
    PALETTEENTRY aEntries[PALETTE_COLORS];
    int32_t nEntries = PALETTE_COLORS;
    int32_t nColors = (int32_t)(view.pHeader->biClrUsed & 0xFFFF);
    if (nColors > PALETTE_COLORS)
        nColors = PALETTE_COLORS; // the block check allows no more at 16 and 32 bits
    if (nColors > 0)
    {
        const RGBQUAD *pColors =
            (const RGBQUAD *)(view.pBlock + DIB_HEADER_BYTES + DibMaskBytes(view.pHeader));
        for (int32_t i = 0; i < nColors; i++)
        {
            aEntries[i].peRed = pColors[i].rgbRed;
            aEntries[i].peGreen = pColors[i].rgbGreen;
            aEntries[i].peBlue = pColors[i].rgbBlue;
            aEntries[i].peFlags = 0;
        }
        nEntries = nColors;
    }
    else if (!BuildPopularityPalette(&view, aEntries))
        FallbackPalette(aEntries);
    return MakePalette(aEntries, nEntries);
}

// ViewToDeviceBitmap: the bitmap of DibToDeviceBitmap for the locked image view. The cursor
// that was showing is put back on every exit.
HBITMAP
ViewToDeviceBitmap(const DIBVIEW &view, HPALETTE hPal)
{
    HCURSOR hOldCursor = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    HBITMAP hBitmap = nullptr;
    HPALETTE hOldPal = nullptr;
    HDC hdc = GetDC(nullptr);
    if (!hdc)
        goto cleanup;
    hOldPal = SelectPalette(hdc, hPal, FALSE);
    RealizePalette(hdc);
    hBitmap = CreateDIBitmap(hdc, view.pHeader, CBM_INIT, view.pBits,
                             (const BITMAPINFO *)view.pBlock, DIB_RGB_COLORS);

cleanup:
    if (hOldPal)
        SelectPalette(hdc, hOldPal, FALSE);
    if (hdc)
        ReleaseDC(nullptr, hdc);
    SetCursor(hOldCursor);
    return hBitmap;
}

// DeviceWork: the 24-bit image of the locked view by the road its compression takes, in a new
// block in *phResult. FRAME_OK when it is made.
FRAMESTATUS
DeviceWork(const DIBVIEW &view, HGLOBAL *phResult)
{
    if (view.pHeader->biCompression == BI_RGB)
        *phResult = ConvertViewViaDibSection(view, BI_RGB, 24);
    else
    {
        HPALETTE hPal = CreateViewPalette(view);
        if (!hPal)
            return LastErrorCode() == LUMO_ERR_MEMORY ? FRAME_MEMORY : FRAME_DEVICE;
        HBITMAP hBitmap = ViewToDeviceBitmap(view, hPal);
        *phResult = DeviceBitmapToDib(hBitmap, BI_RGB, 24, hPal);
        if (hBitmap)
            DeleteObject(hBitmap);
        DeleteObject(hPal);
    }
    // A block that could not be had was recorded where it failed; anything else is the device's.
    if (!*phResult)
        return LastErrorCode() == LUMO_ERR_MEMORY ? FRAME_MEMORY : FRAME_DEVICE;
    return FRAME_OK;
}

} // namespace

// CreateBlankDib: see device.h. biSizeImage is stride x height, the other fields 0.
HGLOBAL
CreateBlankDib(int32_t nWidth, int32_t nHeight, int32_t nBitCount, DWORD nCompression)
{
    int64_t nStride = DibStride64(nBitCount, nWidth);
    int64_t nBytes = DIB_HEADER_BYTES + nStride * nHeight;
    if (nWidth < 1 || nHeight < 1 || nBytes > DIB_MAX_BYTES)
        return nullptr;
    // Zeroed by the threads in force rather than by the allocator on this thread alone.
    HGLOBAL hDib = DeviceAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
    if (!hDib)
        return nullptr;
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)DeviceLock(hDib);
    if (!pbi)
    {
        GlobalFree(hDib);
        return nullptr;
    }
    ZeroBytesSplit(pbi, (size_t)nBytes);
    WriteDibHeader(pbi, nWidth, nHeight, nBitCount, nCompression);
    GlobalUnlock(hDib);
    return hDib;
}

// ConvertViaDibSection: see device.h.
HGLOBAL
ConvertViaDibSection(HGLOBAL hDib, DWORD nCompression, int32_t nBitCount)
{
    IMAGELOCK image;
    if (image.Lock(hDib) != FRAME_OK)
        return nullptr;
    return ConvertViewViaDibSection(image.view, nCompression, nBitCount);
}

// CreateDibPalette: see device.h.
HPALETTE
CreateDibPalette(HGLOBAL hDib)
{
    IMAGELOCK image;
    if (image.Lock(hDib) != FRAME_OK)
        return nullptr;
    return CreateViewPalette(image.view);
}

// DibToDeviceBitmap: see device.h.
HBITMAP
DibToDeviceBitmap(HGLOBAL hDib, HPALETTE hPal)
{
    IMAGELOCK image;
    if (image.Lock(hDib) != FRAME_OK)
    {
        // The cursor shows and goes back even when the image cannot be read.
        SetCursor(SetCursor(LoadCursorA(nullptr, IDC_WAIT)));
        return nullptr;
    }
    return ViewToDeviceBitmap(image.view, hPal);
}

// DeviceBitmapToDib: see device.h. The block holds the header first; once the device has
// completed it (biSizeImage), it grows to take the rows.
HGLOBAL
DeviceBitmapToDib(HBITMAP hBitmap, DWORD nCompression, int32_t nBitCount, HPALETTE hPal)
{
    BITMAP bm;
    BITMAPINFOHEADER bi;
    HDC hdc = nullptr;
    HPALETTE hOldPal = nullptr;
    HGLOBAL hDib = nullptr, hGrown = nullptr;
    BYTE *p = nullptr;
    int64_t nColorBytes = 0, nBytes = 0;
    bool bDone = false;
    if (!hBitmap || GetObjectA(hBitmap, (INT)sizeof(bm), &bm) == 0 || bm.bmWidth < 1 ||
        bm.bmHeight < 1)
        return nullptr;
    WriteDibHeader(&bi, bm.bmWidth, bm.bmHeight, nBitCount, nCompression);
    bi.biSizeImage = 0;
    nColorBytes = ColorAreaBytes(&bi);

    hdc = GetDC(nullptr);
    if (!hdc)
        return nullptr;
    hOldPal = SelectPalette(hdc, hPal, FALSE);
    RealizePalette(hdc);

    hDib = DeviceAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (SIZE_T)(DIB_HEADER_BYTES + nColorBytes));
    if (!hDib)
        goto cleanup;
    p = (BYTE *)DeviceLock(hDib);
    if (!p)
        goto cleanup;
    memcpy(p, &bi, sizeof(bi));
    GetDIBits(hdc, hBitmap, 0, (UINT)bm.bmHeight, nullptr, (BITMAPINFO *)p, DIB_RGB_COLORS);
    memcpy(&bi, p, sizeof(bi));
    GlobalUnlock(hDib);
    p = nullptr;
    if (bi.biSizeImage == 0)
        bi.biSizeImage = (DWORD)(DibStride64(nBitCount, bi.biWidth) * bi.biHeight);

    nBytes = DIB_HEADER_BYTES + nColorBytes + (int64_t)bi.biSizeImage;
    if (nBytes > DIB_MAX_BYTES)
        goto cleanup;
    hGrown = DeviceReAlloc(hDib, (SIZE_T)nBytes, 0);
    if (!hGrown)
        goto cleanup;
    hDib = hGrown;
    p = (BYTE *)DeviceLock(hDib);
    if (!p)
        goto cleanup;
    memcpy(p, &bi, sizeof(bi));
    if (GetDIBits(hdc, hBitmap, 0, (UINT)bm.bmHeight, p + DIB_HEADER_BYTES + nColorBytes,
                  (BITMAPINFO *)p, DIB_RGB_COLORS) == 0)
        goto cleanup;
    bDone = true;

cleanup:
    if (p)
        GlobalUnlock(hDib);
    if (!bDone && hDib)
    {
        GlobalFree(hDib);
        hDib = nullptr;
    }
    if (hOldPal)
        SelectPalette(hdc, hOldPal, FALSE);
    ReleaseDC(nullptr, hdc);
    return hDib;
}

// DeviceConvertLocked: see device.h. The target is always 24 bits, BI_RGB; no dialog opens.
HGLOBAL
DeviceConvertLocked(IMAGELOCK &image, HGLOBAL hDib)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, false, FRAME_OK, "16- and 32-bit"};
    HGLOBAL hResult = RunReplacing(
        plan, hDib, 0, 0,
        [](const DIBVIEW &view)
        { return view.nBitCount == 16 || view.nBitCount == 32 ? FRAME_OK : FRAME_DEPTH; },
        DeviceWork, &image);
    // The device route gives 0, not the caller's handle, on failure.
    return hResult == hDib ? nullptr : hResult;
}

// DeviceConvertDib: see device.h.
HGLOBAL
DeviceConvertDib(HGLOBAL hDib)
{
    IMAGELOCK image;
    return DeviceConvertLocked(image, hDib);
}
