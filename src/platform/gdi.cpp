// Graphics-device stand-in for the native build: device contexts, DIB sections, device-dependent
// bitmaps, logical palettes, block transfers and the cursor, on an emulated screen of 32 (the
// default), 24, 16 or 8 bits per pixel.
//
// Every object lives in a movable global block of its own, locked while the object lives, so the
// faults that LumoFaultAllocAfter and LumoFaultLockAfter arm reach the device as well, and
// LumoGdiLiveObjects counts the contexts, bitmaps and palettes not yet released. The conversions
// also take their scratch tables from a global block. Handles index a slot table with a
// generation, so a stale or garbage handle is recognised without being dereferenced.
//
// Pixels. A BI_RGB 16-bit pixel is 5-5-5, a BI_RGB 32-bit pixel blue, green, red, unused; a
// BI_BITFIELDS pixel takes its three masks, whose set bits (in order, need they be one run or
// not) form the channel. A channel of n bits, n up to 8, widens to 8 bits by repeating its bits
// from the top; a wider channel keeps its top 8 bits; a zero mask gives 0. Writing into a field
// of n bits keeps the top n bits of the 8-bit channel (a wider field repeats them). Both
// directions only copy bits, so each is a table per source byte ORed together.
//
// Device-dependent bitmaps hold blue, green, red per pixel, bottom row first, already limited to
// what the screen shows: exact at 24 and 32 bits, 5-6-5 at 16 bits, and at 8 bits the nearest
// colour (squared distance, lowest index on a tie) of the palette realized in the context that
// made them (the 20 static colours when none was realized). GetObjectA reports the screen's
// depth for them. Only GetDC(NULL) exists: there are no windows.

#include "lumoplatform.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "../frame/cpu.h"
#include "../frame/dibrules.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

const int64_t GDI_MAX_BYTES = 0x7FFFFFFF;
const uintptr_t OBJECT_TAG = 0x9;
const uintptr_t STOCK_TAG = 0xB;
const uintptr_t CURSOR_TAG = 0xD;
const uint32_t MAX_SLOTS = 1u << 24;
const int32_t MAX_PALETTE = 256;
const int32_t CACHE_SLOTS = 4096;

enum GDIKIND
{
    KIND_SCREENDC = 1,
    KIND_MEMDC,
    KIND_SECTION,
    KIND_DDB,
    KIND_PALETTE,
};

// PIXELFORMAT: how a surface's pixels are stored. 16 and 32 bits always carry masks (the BI_RGB
// ones where the header has none); 24 bits is blue, green, red.
struct PIXELFORMAT
{
    int32_t nBitCount;
    uint32_t aMasks[3]; // red, green, blue
};

// SURFACE: the pixel memory of a section or device-dependent bitmap.
struct SURFACE
{
    BYTE *pBits;
    int32_t nWidth;
    int32_t nHeight;
    int64_t nStride;
    bool bTopDown;
    PIXELFORMAT fmt;
};

struct GDIOBJECT
{
    int32_t nKind;
    HGLOBAL hMem;
    HGDIOBJ hSelf;
    // Bitmaps.
    SURFACE surface;
    int32_t nDeviceBits; // bits per pixel that GetObjectA reports
    HDC hSelectedIn;     // memory context that holds the bitmap, or 0
    int32_t nQuant;      // 8-bit device bitmap: the palette its colours come from
    PALETTEENTRY aQuant[MAX_PALETTE];
    // Contexts.
    HGDIOBJ hBitmap;   // memory context: the bitmap selected (initially the stock one)
    HPALETTE hPalette; // the palette selected (initially the stock one)
    int32_t nRealized; // colours realized with RealizePalette; 0 until then
    PALETTEENTRY aRealized[MAX_PALETTE];
    // Palettes.
    int32_t nSelections; // contexts that have the palette selected
    int32_t nEntries;
    PALETTEENTRY aEntries[MAX_PALETTE];
};

struct GDISLOT
{
    GDIOBJECT *pObject;
    uint32_t nGeneration;
};

struct GDITABLE
{
    std::mutex mutex;
    GDISLOT *pSlots;
    uint32_t nSlots;
    uint32_t nCapacity;
    uint32_t *pFree;
    uint32_t nFree;
    size_t nLive;
};

GDITABLE g_gdi;
std::atomic<int32_t> g_nScreenBits{32};

// The default palette of a context: the 20 static colours of a palette display.
const PALETTEENTRY STOCK_COLORS[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},
    {0, 0, 128, 0},     {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0},
    {192, 220, 192, 0}, {166, 202, 240, 0}, {255, 251, 240, 0}, {160, 160, 164, 0},
    {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},     {255, 255, 0, 0},
    {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0},
};

HGDIOBJ const STOCK_PALETTE = (HGDIOBJ)(uintptr_t)((1u << 4) | STOCK_TAG);
HGDIOBJ const STOCK_BITMAP = (HGDIOBJ)(uintptr_t)((2u << 4) | STOCK_TAG);

// Cursors that LoadCursorA knows, by their IDC_ numbers.
const uint32_t CURSOR_IDS[] = {32512, 32513, 32514, 32515, 32516, 32640, 32641, 32642,
                               32643, 32644, 32645, 32646, 32648, 32649, 32650, 32651};

HCURSOR
CursorHandle(uint32_t nId)
{
    return (HCURSOR)(uintptr_t)(((uintptr_t)nId << 4) | CURSOR_TAG);
}

bool
IsCursorHandle(HCURSOR h)
{
    uintptr_t v = (uintptr_t)h;
    if ((v & 0xF) != CURSOR_TAG)
        return false;
    for (uint32_t nId : CURSOR_IDS)
        if ((v >> 4) == nId)
            return true;
    return false;
}

std::atomic<uintptr_t> g_nCursor{((uintptr_t)32512 << 4) | CURSOR_TAG};

// ---- Objects ------------------------------------------------------------------------------

size_t
RoundUp(size_t n, size_t nTo)
{
    return (n + nTo - 1) & ~(nTo - 1);
}

const size_t OBJECT_BYTES = (sizeof(GDIOBJECT) + 63) & ~(size_t)63;

// TakeSlot: a free slot index, growing the table when none is free. Caller holds the lock.
bool
TakeSlot(uint32_t *pi)
{
    if (g_gdi.nFree == 0)
    {
        if (g_gdi.nCapacity >= MAX_SLOTS)
            return false;
        uint32_t nNew = g_gdi.nCapacity ? 2 * g_gdi.nCapacity : 64;
        GDISLOT *pSlots = (GDISLOT *)realloc(g_gdi.pSlots, nNew * sizeof(GDISLOT));
        if (!pSlots)
            return false;
        g_gdi.pSlots = pSlots;
        uint32_t *pFree = (uint32_t *)realloc(g_gdi.pFree, nNew * sizeof(uint32_t));
        if (!pFree)
            return false;
        g_gdi.pFree = pFree;
        for (uint32_t i = g_gdi.nCapacity; i < nNew; i++)
        {
            g_gdi.pSlots[i].pObject = nullptr;
            g_gdi.pSlots[i].nGeneration = 1;
        }
        for (uint32_t i = nNew; i > g_gdi.nCapacity; i--)
            g_gdi.pFree[g_gdi.nFree++] = i - 1;
        g_gdi.nCapacity = nNew;
    }
    *pi = g_gdi.pFree[--g_gdi.nFree];
    return true;
}

// NewObject: a zeroed object of nKind with nPayload bytes of memory after it (zeroed when
// bZero), registered under a new handle; NULL when memory is short or a fault is armed. Caller
// holds the lock.
GDIOBJECT *
NewObject(int32_t nKind, size_t nPayload, bool bZero, BYTE **ppPayload)
{
    if (ppPayload)
        *ppPayload = nullptr;
    uint32_t iSlot = 0;
    if (!TakeSlot(&iSlot))
        return nullptr;
    UINT uFlags = GMEM_MOVEABLE | (bZero ? GMEM_ZEROINIT : 0);
    HGLOBAL hMem = GlobalAlloc(uFlags, OBJECT_BYTES + nPayload);
    BYTE *pMem = hMem ? (BYTE *)GlobalLock(hMem) : nullptr;
    if (!pMem)
    {
        if (hMem)
            GlobalFree(hMem);
        g_gdi.pFree[g_gdi.nFree++] = iSlot;
        return nullptr;
    }
    GDIOBJECT *pObj = (GDIOBJECT *)pMem;
    memset(pObj, 0, sizeof(GDIOBJECT));
    pObj->nKind = nKind;
    pObj->hMem = hMem;
    GDISLOT *pSlot = &g_gdi.pSlots[iSlot];
    pSlot->pObject = pObj;
    uint64_t v = ((uint64_t)pSlot->nGeneration << 32) | ((uint64_t)iSlot << 4) | OBJECT_TAG;
    pObj->hSelf = (HGDIOBJ)(uintptr_t)v;
    g_gdi.nLive++;
    if (ppPayload)
        *ppPayload = pMem + OBJECT_BYTES;
    return pObj;
}

// FindObject: the live object that h names, or NULL. Never dereferences h. Caller holds the lock.
GDIOBJECT *
FindObject(HGDIOBJ h)
{
    uint64_t v = (uint64_t)(uintptr_t)h;
    if ((v & 0xF) != OBJECT_TAG)
        return nullptr;
    uint32_t iSlot = (uint32_t)((v >> 4) & 0x0FFFFFFF);
    uint32_t nGeneration = (uint32_t)(v >> 32);
    if (iSlot >= g_gdi.nCapacity)
        return nullptr;
    GDISLOT *pSlot = &g_gdi.pSlots[iSlot];
    if (!pSlot->pObject || pSlot->nGeneration != nGeneration)
        return nullptr;
    return pSlot->pObject;
}

GDIOBJECT *
FindKind(HGDIOBJ h, int32_t nKind)
{
    GDIOBJECT *pObj = FindObject(h);
    return pObj && pObj->nKind == nKind ? pObj : nullptr;
}

GDIOBJECT *
FindDC(HDC h)
{
    GDIOBJECT *pObj = FindObject(h);
    return pObj && (pObj->nKind == KIND_SCREENDC || pObj->nKind == KIND_MEMDC) ? pObj : nullptr;
}

GDIOBJECT *
FindBitmap(HGDIOBJ h)
{
    GDIOBJECT *pObj = FindObject(h);
    return pObj && (pObj->nKind == KIND_SECTION || pObj->nKind == KIND_DDB) ? pObj : nullptr;
}

// FreeObject: unregisters the object and releases its block. Caller holds the lock.
void
FreeObject(GDIOBJECT *pObj)
{
    uint64_t v = (uint64_t)(uintptr_t)pObj->hSelf;
    uint32_t iSlot = (uint32_t)((v >> 4) & 0x0FFFFFFF);
    GDISLOT *pSlot = &g_gdi.pSlots[iSlot];
    pSlot->pObject = nullptr;
    pSlot->nGeneration = pSlot->nGeneration == 0x7FFFFFFF ? 1 : pSlot->nGeneration + 1;
    g_gdi.pFree[g_gdi.nFree++] = iSlot;
    g_gdi.nLive--;
    HGLOBAL hMem = pObj->hMem;
    GlobalUnlock(hMem);
    GlobalFree(hMem);
}

// PaletteColors: the entries of a palette handle (the stock palette included); NULL for
// anything else. Caller holds the lock.
const PALETTEENTRY *
PaletteColors(HPALETTE h, int32_t *pnEntries)
{
    if (h == STOCK_PALETTE)
    {
        *pnEntries = 20;
        return STOCK_COLORS;
    }
    GDIOBJECT *pPal = FindKind(h, KIND_PALETTE);
    if (!pPal)
        return nullptr;
    *pnEntries = pPal->nEntries;
    return pPal->aEntries;
}

// ReleaseSelections: what a context gives up when it goes: its bitmap and its palette.
void
ReleaseSelections(GDIOBJECT *pDC)
{
    GDIOBJECT *pBitmap = FindBitmap(pDC->hBitmap);
    if (pBitmap && pBitmap->hSelectedIn == pDC->hSelf)
        pBitmap->hSelectedIn = nullptr;
    GDIOBJECT *pPal = FindKind(pDC->hPalette, KIND_PALETTE);
    if (pPal && pPal->nSelections > 0)
        pPal->nSelections--;
}

GDIOBJECT *
NewDC(int32_t nKind)
{
    GDIOBJECT *pDC = NewObject(nKind, 0, false, nullptr);
    if (!pDC)
        return nullptr;
    pDC->hBitmap = nKind == KIND_MEMDC ? STOCK_BITMAP : nullptr;
    pDC->hPalette = (HPALETTE)STOCK_PALETTE;
    return pDC;
}

// ---- Pixel formats -------------------------------------------------------------------------

int32_t
CountBits(uint32_t v)
{
    return __builtin_popcount(v);
}

// DecodeChannel: the 8-bit channel that mask m selects from pixel v (see the file comment).
uint32_t
DecodeChannel(uint32_t v, uint32_t m)
{
    if (m == 0)
        return 0;
    uint32_t c = 0;
    int32_t n = 0;
    for (int32_t b = 31; b >= 0; b--)
        if ((m >> b) & 1)
        {
            c = (c << 1) | ((v >> b) & 1);
            n++;
        }
    if (n > 8)
    {
        c >>= n - 8;
        n = 8;
    }
    uint32_t nOut = 0;
    int32_t nFilled = 0;
    while (nFilled < 8)
    {
        nOut = (nOut << n) | c;
        nFilled += n;
    }
    return nOut >> (nFilled - 8);
}

// EncodeChannel: the bits of mask m that hold the 8-bit channel c8.
uint32_t
EncodeChannel(uint32_t c8, uint32_t m)
{
    int32_t n = CountBits(m);
    if (n == 0)
        return 0;
    uint64_t c = 0;
    if (n <= 8)
        c = c8 >> (8 - n);
    else
    {
        int32_t nFilled = 0;
        while (nFilled < n)
        {
            c = (c << 8) | c8;
            nFilled += 8;
        }
        c >>= nFilled - n;
    }
    uint32_t nOut = 0;
    int32_t i = n - 1;
    for (int32_t b = 31; b >= 0; b--)
        if ((m >> b) & 1)
        {
            if ((c >> i) & 1)
                nOut |= 1u << b;
            i--;
        }
    return nOut;
}

// FormatFromInfo: the pixel format of a BITMAPINFO's header (masks read after a 40-byte header,
// where a longer header keeps them too); false for what the device does not support.
bool
FormatFromInfo(const BITMAPINFO *pbmi, PIXELFORMAT *pFmt)
{
    const BITMAPINFOHEADER *pbi = &pbmi->bmiHeader;
    if (pbi->biSize < 40 || pbi->biWidth < 1 || pbi->biHeight == 0 || pbi->biPlanes != 1)
        return false;
    if (pbi->biHeight == (LONG)0x80000000)
        return false;
    pFmt->nBitCount = pbi->biBitCount;
    switch (pbi->biBitCount)
    {
    case 24:
        if (pbi->biCompression != BI_RGB)
            return false;
        pFmt->aMasks[0] = 0xFF0000;
        pFmt->aMasks[1] = 0xFF00;
        pFmt->aMasks[2] = 0xFF;
        return true;
    case 16:
    case 32:
        if (pbi->biCompression == BI_BITFIELDS)
        {
            memcpy(pFmt->aMasks, (const BYTE *)pbmi + 40, sizeof(pFmt->aMasks));
            if (pbi->biBitCount == 16)
                for (uint32_t &m : pFmt->aMasks)
                    m &= 0xFFFF;
            return true;
        }
        if (pbi->biCompression != BI_RGB)
            return false;
        if (pbi->biBitCount == 16)
        {
            pFmt->aMasks[0] = 0x7C00;
            pFmt->aMasks[1] = 0x03E0;
            pFmt->aMasks[2] = 0x001F;
        }
        else
        {
            pFmt->aMasks[0] = 0xFF0000;
            pFmt->aMasks[1] = 0xFF00;
            pFmt->aMasks[2] = 0xFF;
        }
        return true;
    default:
        return false;
    }
}

bool
IsPlain32(const PIXELFORMAT &fmt)
{
    return fmt.nBitCount == 32 && fmt.aMasks[0] == 0xFF0000 && fmt.aMasks[1] == 0xFF00 &&
           fmt.aMasks[2] == 0xFF;
}

// The scratch tables of one conversion: decoding per source byte, encoding per channel, one row
// of 0x00RRGGBB values, and the nearest-colour cache of an 8-bit device bitmap.
struct CONVERTER
{
    uint32_t aDecode[4][256];
    uint32_t aEncode[3][256]; // blue, green, red
    uint32_t aCacheKey[CACHE_SLOTS];
    uint32_t aCacheValue[CACHE_SLOTS];
    uint32_t *pRow;
    int32_t nQuantBits; // 0: none; 16: 5-6-5; 8: nearest of aQuant
    int32_t nQuant;
    const PALETTEENTRY *pQuant;
    // Vector decoding of 16-bit pixels whose channels are runs of 4 to 8 bits (or wider, cut to
    // their top 8): for channel c, ((v >> aShift[c]) & aMask[c]) widened by << aUp[c] | >>
    // aDown[c].
    bool bVector16;
    int32_t aShift[3], aMask[3], aUp[3], aDown[3];
    bool bVector32; // 32-bit pixels blue, green, red, unused
};

// PlanVectorDecoding: whether the source's pixels can be decoded by the vector routines, and
// their shifts. Channels of fewer than 4 bits, or not one run, take the tables.
void
PlanVectorDecoding(const PIXELFORMAT &src, CONVERTER *pConv)
{
    pConv->bVector16 = false;
    pConv->bVector32 = CpuHasAvx2() && IsPlain32(src);
    if (!CpuHasAvx2() || src.nBitCount != 16)
        return;
    for (int32_t c = 0; c < 3; c++)
    {
        uint32_t m = src.aMasks[c];
        if (m == 0)
            return;
        int32_t nLow = __builtin_ctz(m);
        int32_t n = CountBits(m);
        if (((m >> nLow) & ((m >> nLow) + 1)) != 0 || n < 4)
            return;
        int32_t nCut = n > 8 ? n - 8 : 0;
        n -= nCut;
        pConv->aShift[c] = nLow + nCut;
        pConv->aMask[c] = (1 << n) - 1;
        pConv->aUp[c] = 8 - n;
        pConv->aDown[c] = 2 * n - 8;
    }
    pConv->bVector16 = true;
}

// NewConverter: scratch for converting rows of up to nWidth pixels from src to dst, in a global
// block (*phMem, locked); NULL when it cannot be had.
CONVERTER *
NewConverter(const PIXELFORMAT &src, const PIXELFORMAT &dst, int32_t nWidth, HGLOBAL *phMem)
{
    size_t nBytes = RoundUp(sizeof(CONVERTER), 64) + 4 * (size_t)nWidth + 64;
    *phMem = GlobalAlloc(GMEM_MOVEABLE, nBytes);
    if (!*phMem)
        return nullptr;
    BYTE *pMem = (BYTE *)GlobalLock(*phMem);
    if (!pMem)
    {
        GlobalFree(*phMem);
        *phMem = nullptr;
        return nullptr;
    }
    CONVERTER *pConv = (CONVERTER *)pMem;
    pConv->pRow = (uint32_t *)(pMem + RoundUp(sizeof(CONVERTER), 64));
    int32_t nSrcBytes = src.nBitCount / 8;
    for (int32_t p = 0; p < 4; p++)
        for (uint32_t b = 0; b < 256; b++)
        {
            uint32_t v = p < nSrcBytes ? b << (8 * p) : 0;
            pConv->aDecode[p][b] = (DecodeChannel(v, src.aMasks[0]) << 16) |
                                   (DecodeChannel(v, src.aMasks[1]) << 8) |
                                   DecodeChannel(v, src.aMasks[2]);
        }
    for (int32_t c = 0; c < 3; c++)
        for (uint32_t b = 0; b < 256; b++)
            pConv->aEncode[c][b] = EncodeChannel(b, dst.aMasks[2 - c]);
    memset(pConv->aCacheKey, 0, sizeof(pConv->aCacheKey));
    PlanVectorDecoding(src, pConv);
    pConv->nQuantBits = 0;
    pConv->nQuant = 0;
    pConv->pQuant = nullptr;
    return pConv;
}

void
FreeConverter(HGLOBAL hMem)
{
    if (!hMem)
        return;
    GlobalUnlock(hMem);
    GlobalFree(hMem);
}

#if LUMO_CPU_X86
// Compact16To12: the 4 blue, green, red, unused pixels of each 128-bit lane to their first 12
// bytes.
__attribute__((target("avx2"))) inline __m256i
Compact16To12(__m256i v)
{
    const __m256i nShuffle =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(v, nShuffle);
}

// Store4x12: the four 12-byte groups (lanes of lo and hi in pixel order) at p, each stored as
// 16 bytes: the 4 bytes past the last group are overwritten and must be written again after.
__attribute__((target("avx2"))) inline void
Store4x12(BYTE *p, __m256i lo, __m256i hi)
{
    _mm_storeu_si128((__m128i *)p, _mm256_castsi256_si128(lo));
    _mm_storeu_si128((__m128i *)(p + 12), _mm256_castsi256_si128(hi));
    _mm_storeu_si128((__m128i *)(p + 24), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128((__m128i *)(p + 36), _mm256_extracti128_si256(hi, 1));
}

// Widen16: channel c of 16 pixels, widened to 8 bits in 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i
Widen16(__m256i v, const CONVERTER *pConv, int32_t c)
{
    __m256i x = _mm256_and_si256(_mm256_srl_epi16(v, _mm_cvtsi32_si128(pConv->aShift[c])),
                                 _mm256_set1_epi16((short)pConv->aMask[c]));
    return _mm256_or_si256(_mm256_sll_epi16(x, _mm_cvtsi32_si128(pConv->aUp[c])),
                           _mm256_srl_epi16(x, _mm_cvtsi32_si128(pConv->aDown[c])));
}

// Decode16To24Avx2: the first pixels of a 16-bit row, 16 at a time, into 24-bit ones; returns
// how many were written (at least 2 are left for the caller, who writes over the 4 bytes
// past them).
__attribute__((target("avx2"))) int32_t
Decode16To24Avx2(const CONVERTER *pConv, const BYTE *p, int32_t n, BYTE *pDst)
{
    int32_t i = 0;
    for (; i + 18 <= n; i += 16)
    {
        // Lanes hold pixels 0-7 and 8-15; the 16-bit interleaves give 0-3 | 8-11 and
        // 4-7 | 12-15.
        __m256i v = _mm256_loadu_si256((const __m256i *)(p + 2 * (size_t)i));
        __m256i r = Widen16(v, pConv, 0);
        __m256i g = Widen16(v, pConv, 1);
        __m256i b = Widen16(v, pConv, 2);
        __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
        __m256i lo = Compact16To12(_mm256_unpacklo_epi16(bg, r)); // 0-3 | 8-11
        __m256i hi = Compact16To12(_mm256_unpackhi_epi16(bg, r)); // 4-7 | 12-15
        Store4x12(pDst + 3 * (size_t)i, lo, hi);
    }
    return i;
}

// Decode16To32Avx2: the first pixels of a 16-bit row, 16 at a time, as 0x00RRGGBB values;
// returns how many.
__attribute__((target("avx2"))) int32_t
Decode16To32Avx2(const CONVERTER *pConv, const BYTE *p, int32_t n, uint32_t *pOut)
{
    int32_t i = 0;
    for (; i + 16 <= n; i += 16)
    {
        __m256i v = _mm256_loadu_si256((const __m256i *)(p + 2 * (size_t)i));
        __m256i r = Widen16(v, pConv, 0);
        __m256i g = Widen16(v, pConv, 1);
        __m256i b = Widen16(v, pConv, 2);
        __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
        __m256i lo = _mm256_unpacklo_epi16(bg, r); // 0-3 | 8-11
        __m256i hi = _mm256_unpackhi_epi16(bg, r); // 4-7 | 12-15
        _mm256_storeu_si256((__m256i *)(pOut + i), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256((__m256i *)(pOut + i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return i;
}

// Decode32To24Avx2: the same for 32-bit blue, green, red, unused pixels, 16 at a time.
__attribute__((target("avx2"))) int32_t
Decode32To24Avx2(const BYTE *p, int32_t n, BYTE *pDst)
{
    int32_t i = 0;
    for (; i + 18 <= n; i += 16)
    {
        __m256i a = Compact16To12(_mm256_loadu_si256((const __m256i *)(p + 4 * (size_t)i)));
        __m256i b = Compact16To12(_mm256_loadu_si256((const __m256i *)(p + 4 * (size_t)i + 32)));
        // a holds pixels 0-3 | 4-7, b 8-11 | 12-15: store them in that order.
        BYTE *q = pDst + 3 * (size_t)i;
        _mm_storeu_si128((__m128i *)q, _mm256_castsi256_si128(a));
        _mm_storeu_si128((__m128i *)(q + 12), _mm256_extracti128_si256(a, 1));
        _mm_storeu_si128((__m128i *)(q + 24), _mm256_castsi256_si128(b));
        _mm_storeu_si128((__m128i *)(q + 36), _mm256_extracti128_si256(b, 1));
    }
    return i;
}
#endif

// DecodeRow: n pixels of a row from column x0 as 0x00RRGGBB values.
void
DecodeRow(const CONVERTER *pConv, const PIXELFORMAT &fmt, const BYTE *pRow, int32_t x0, int32_t n,
          uint32_t *pOut)
{
    const uint32_t(*d)[256] = pConv->aDecode;
    switch (fmt.nBitCount)
    {
    case 16:
    {
        const BYTE *p = pRow + 2 * (size_t)x0;
        int32_t i = 0;
#if LUMO_CPU_X86
        if (pConv->bVector16)
            i = Decode16To32Avx2(pConv, p, n, pOut);
#endif
        for (; i < n; i++)
            pOut[i] = d[0][p[2 * i]] | d[1][p[2 * i + 1]];
        break;
    }
    case 24:
    {
        const BYTE *p = pRow + 3 * (size_t)x0;
        for (int32_t i = 0; i < n; i++)
            pOut[i] = p[3 * i] | (p[3 * i + 1] << 8) | ((uint32_t)p[3 * i + 2] << 16);
        break;
    }
    default:
    {
        const BYTE *p = pRow + 4 * (size_t)x0;
        if (IsPlain32(fmt))
            for (int32_t i = 0; i < n; i++)
            {
                uint32_t v;
                memcpy(&v, p + 4 * i, 4);
                pOut[i] = v & 0xFFFFFF;
            }
        else
            for (int32_t i = 0; i < n; i++)
                pOut[i] =
                    d[0][p[4 * i]] | d[1][p[4 * i + 1]] | d[2][p[4 * i + 2]] | d[3][p[4 * i + 3]];
        break;
    }
    }
}

// EncodeRow: n 0x00RRGGBB values written into a row from column x0.
void
EncodeRow(const CONVERTER *pConv, const PIXELFORMAT &fmt, const uint32_t *pIn, BYTE *pRow,
          int32_t x0, int32_t n)
{
    const uint32_t(*e)[256] = pConv->aEncode;
    switch (fmt.nBitCount)
    {
    case 16:
    {
        BYTE *p = pRow + 2 * (size_t)x0;
        for (int32_t i = 0; i < n; i++)
        {
            uint32_t v = pIn[i];
            uint16_t w = (uint16_t)(e[0][v & 0xFF] | e[1][(v >> 8) & 0xFF] | e[2][v >> 16]);
            memcpy(p + 2 * i, &w, 2);
        }
        break;
    }
    case 24:
    {
        BYTE *p = pRow + 3 * (size_t)x0;
        int32_t i = 0;
        for (; i + 1 < n; i++)
            memcpy(p + 3 * i, &pIn[i], 4); // the fourth byte is the next pixel's, written next
        if (i < n)
            memcpy(p + 3 * i, &pIn[i], 3);
        break;
    }
    default:
    {
        BYTE *p = pRow + 4 * (size_t)x0;
        if (IsPlain32(fmt))
            memcpy(p, pIn, 4 * (size_t)n);
        else
            for (int32_t i = 0; i < n; i++)
            {
                uint32_t v = pIn[i];
                uint32_t w = e[0][v & 0xFF] | e[1][(v >> 8) & 0xFF] | e[2][(v >> 16) & 0xFF];
                memcpy(p + 4 * i, &w, 4);
            }
        break;
    }
    }
}

// DecodeRowTo24: a 16- or 32-bit row straight into a 24-bit one, without the row buffer.
void
DecodeRowTo24(const CONVERTER *pConv, const PIXELFORMAT &fmt, const BYTE *pRow, int32_t x0,
              int32_t n, BYTE *pDst)
{
    const uint32_t(*d)[256] = pConv->aDecode;
#if LUMO_CPU_X86
    if (pConv->bVector16 || pConv->bVector32)
    {
        int32_t nBytes = fmt.nBitCount / 8;
        int32_t nDone = pConv->bVector16 ? Decode16To24Avx2(pConv, pRow + 2 * (size_t)x0, n, pDst)
                                         : Decode32To24Avx2(pRow + 4 * (size_t)x0, n, pDst);
        pRow += (size_t)nDone * nBytes;
        pDst += 3 * (size_t)nDone;
        n -= nDone;
    }
#endif
    int32_t nLast = n - 1;
    if (fmt.nBitCount == 16)
    {
        const BYTE *p = pRow + 2 * (size_t)x0;
        for (int32_t i = 0; i < nLast; i++)
        {
            uint32_t v = d[0][p[2 * i]] | d[1][p[2 * i + 1]];
            memcpy(pDst + 3 * i, &v, 4);
        }
        uint32_t v = d[0][p[2 * nLast]] | d[1][p[2 * nLast + 1]];
        memcpy(pDst + 3 * nLast, &v, 3);
        return;
    }
    const BYTE *p = pRow + 4 * (size_t)x0;
    if (IsPlain32(fmt))
    {
        for (int32_t i = 0; i < nLast; i++)
            memcpy(pDst + 3 * i, p + 4 * i, 4);
        memcpy(pDst + 3 * nLast, p + 4 * nLast, 3);
        return;
    }
    for (int32_t i = 0; i <= nLast; i++)
    {
        uint32_t v = d[0][p[4 * i]] | d[1][p[4 * i + 1]] | d[2][p[4 * i + 2]] | d[3][p[4 * i + 3]];
        memcpy(pDst + 3 * i, &v, i < nLast ? 4 : 3);
    }
}

uint32_t
Widen(uint32_t c, int32_t n)
{
    return DecodeChannel(c, (1u << n) - 1);
}

// NearestColor: the colour of the quantising palette nearest to v (0x00RRGGBB).
uint32_t
NearestColor(CONVERTER *pConv, uint32_t v)
{
    uint32_t nSlot = ((v * 2654435761u) >> 20) & (CACHE_SLOTS - 1);
    if (pConv->aCacheKey[nSlot] == (v | 0x1000000u))
        return pConv->aCacheValue[nSlot];
    int32_t r = (int32_t)(v >> 16), g = (int32_t)((v >> 8) & 0xFF), b = (int32_t)(v & 0xFF);
    int32_t nBest = 0;
    int32_t nBestDistance = 0x7FFFFFFF;
    for (int32_t i = 0; i < pConv->nQuant; i++)
    {
        const PALETTEENTRY &pe = pConv->pQuant[i];
        int32_t dr = r - pe.peRed, dg = g - pe.peGreen, db = b - pe.peBlue;
        int32_t nDistance = dr * dr + dg * dg + db * db;
        if (nDistance < nBestDistance)
        {
            nBestDistance = nDistance;
            nBest = i;
        }
    }
    const PALETTEENTRY &pe = pConv->pQuant[nBest];
    uint32_t nColor = ((uint32_t)pe.peRed << 16) | ((uint32_t)pe.peGreen << 8) | pe.peBlue;
    pConv->aCacheKey[nSlot] = v | 0x1000000u;
    pConv->aCacheValue[nSlot] = nColor;
    return nColor;
}

// QuantizeRow: limits n colours to what a device bitmap of the converter's depth holds.
void
QuantizeRow(CONVERTER *pConv, uint32_t *pRow, int32_t n)
{
    if (pConv->nQuantBits == 16)
    {
        for (int32_t i = 0; i < n; i++)
        {
            uint32_t v = pRow[i];
            pRow[i] = (Widen(v >> 19, 5) << 16) | (Widen((v >> 10) & 0x3F, 6) << 8) |
                      Widen((v >> 3) & 0x1F, 5);
        }
    }
    else if (pConv->nQuantBits == 8)
    {
        for (int32_t i = 0; i < n; i++)
            pRow[i] = NearestColor(pConv, pRow[i]);
    }
}

// SurfaceRow: the memory of logical row y (0 is the top row).
BYTE *
SurfaceRow(const SURFACE &s, int32_t y)
{
    int32_t nRow = s.bTopDown ? y : s.nHeight - 1 - y;
    return s.pBits + nRow * s.nStride;
}

// ConvertRows: copies the nWidth x nHeight rectangle at (xs, ys) of src to (xd, yd) of dst,
// both in logical (top-down) rows, converting the pixels; quantising for a device bitmap when
// the converter says so. Rows are taken in an order that is safe when src and dst are one.
void
ConvertRows(CONVERTER *pConv, const SURFACE &src, int32_t xs, int32_t ys, const SURFACE &dst,
            int32_t xd, int32_t yd, int32_t nWidth, int32_t nHeight)
{
    bool bSame = src.pBits == dst.pBits;
    bool bDirect =
        !bSame && dst.fmt.nBitCount == 24 && src.fmt.nBitCount != 24 && pConv->nQuantBits == 0;
    bool bDirect32 = !bSame && IsPlain32(dst.fmt) && pConv->nQuantBits == 0;
    bool bCopy =
        !bSame && src.fmt.nBitCount == 24 && dst.fmt.nBitCount == 24 && pConv->nQuantBits == 0;
    size_t nPixelBytes = (size_t)nWidth * (size_t)(src.fmt.nBitCount / 8);
    bool bUpward = bSame && yd > ys;
    for (int32_t j = 0; j < nHeight; j++)
    {
        int32_t k = bUpward ? nHeight - 1 - j : j;
        const BYTE *pSrc = SurfaceRow(src, ys + k);
        BYTE *pDst = SurfaceRow(dst, yd + k);
        if (bCopy)
        {
            memcpy(pDst + 3 * (size_t)xd, pSrc + 3 * (size_t)xs, nPixelBytes);
            continue;
        }
        if (bDirect)
        {
            DecodeRowTo24(pConv, src.fmt, pSrc, xs, nWidth, pDst + 3 * (size_t)xd);
            continue;
        }
        if (bDirect32)
        {
            // 0x00RRGGBB values are the target's pixels: decoded in place.
            DecodeRow(pConv, src.fmt, pSrc, xs, nWidth, (uint32_t *)pDst + xd);
            continue;
        }
        DecodeRow(pConv, src.fmt, pSrc, xs, nWidth, pConv->pRow);
        QuantizeRow(pConv, pConv->pRow, nWidth);
        EncodeRow(pConv, dst.fmt, pConv->pRow, pDst, xd, nWidth);
    }
}

// SetQuantizer: what a device bitmap of nDeviceBits does to the colours written into it.
void
SetQuantizer(CONVERTER *pConv, const GDIOBJECT *pBitmap)
{
    if (pBitmap->nKind != KIND_DDB)
        return;
    if (pBitmap->nDeviceBits == 16)
        pConv->nQuantBits = 16;
    else if (pBitmap->nDeviceBits == 8)
    {
        pConv->nQuantBits = 8;
        pConv->nQuant = pBitmap->nQuant;
        pConv->pQuant = pBitmap->aQuant;
    }
}

// Device-dependent bitmaps keep blue, green, red per pixel, rows padded to 4 bytes, whatever
// the screen's depth: the depth decides which colours they hold (see the file comment), not how
// they are laid out in memory.
const PIXELFORMAT DDB_FORMAT = {24, {0xFF0000, 0xFF00, 0xFF}};

} // namespace

extern "C"
{

    // GetDC: a context of the screen, for hWnd 0 (there are no windows); release it with
    // ReleaseDC. NULL when it cannot be made.
    LUMOPLATFORM_API HDC GetDC(HWND hWnd)
    {
        if (hWnd)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = NewDC(KIND_SCREENDC);
        return pDC ? (HDC)pDC->hSelf : nullptr;
    }

    // ReleaseDC: releases a context from GetDC; 1 when released, 0 otherwise.
    LUMOPLATFORM_API INT ReleaseDC(HWND, HDC hDC)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindKind(hDC, KIND_SCREENDC);
        if (!pDC)
            return 0;
        ReleaseSelections(pDC);
        FreeObject(pDC);
        return 1;
    }

    // CreateCompatibleDC: a memory context for the screen (hDC 0 or any live context), holding
    // the stock 1 x 1 bitmap until another is selected; delete it with DeleteDC.
    LUMOPLATFORM_API HDC CreateCompatibleDC(HDC hDC)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        if (hDC && !FindDC(hDC))
            return nullptr;
        GDIOBJECT *pDC = NewDC(KIND_MEMDC);
        return pDC ? (HDC)pDC->hSelf : nullptr;
    }

    // DeleteDC: deletes a memory context; the bitmap it held is free to be selected or deleted.
    LUMOPLATFORM_API BOOL DeleteDC(HDC hDC)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindKind(hDC, KIND_MEMDC);
        if (!pDC)
            return FALSE;
        ReleaseSelections(pDC);
        FreeObject(pDC);
        return TRUE;
    }

    // CreateDIBSection: a bitmap laid out as the header describes (16, 24 or 32 bits; BI_RGB, or
    // BI_BITFIELDS with the masks after the header), zero-filled, its memory in *ppvBits. No file
    // mappings. NULL (and *ppvBits NULL) on failure.
    LUMOPLATFORM_API HBITMAP CreateDIBSection(HDC hDC, const BITMAPINFO *pbmi, UINT usage,
                                              void **ppvBits, HANDLE hSection, DWORD)
    {
        if (ppvBits)
            *ppvBits = nullptr;
        PIXELFORMAT fmt;
        if (!pbmi || usage != DIB_RGB_COLORS || hSection || !FormatFromInfo(pbmi, &fmt))
            return nullptr;
        const BITMAPINFOHEADER *pbi = &pbmi->bmiHeader;
        int32_t nHeight = pbi->biHeight < 0 ? -pbi->biHeight : pbi->biHeight;
        int64_t nStride = DibStride64(fmt.nBitCount, pbi->biWidth);
        int64_t nBytes = nStride * nHeight;
        if (nBytes > GDI_MAX_BYTES)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        if (hDC && !FindDC(hDC))
            return nullptr;
        BYTE *pBits = nullptr;
        GDIOBJECT *pObj = NewObject(KIND_SECTION, (size_t)nBytes, true, &pBits);
        if (!pObj)
            return nullptr;
        pObj->surface = SURFACE{pBits, pbi->biWidth, nHeight, nStride, pbi->biHeight < 0, fmt};
        pObj->nDeviceBits = fmt.nBitCount;
        if (ppvBits)
            *ppvBits = pBits;
        return (HBITMAP)pObj->hSelf;
    }

    // SelectObject: selects a bitmap into a memory context; returns the bitmap it held, or NULL
    // when h is not a bitmap, the context not a memory one, or the bitmap held by another context.
    LUMOPLATFORM_API HGDIOBJ SelectObject(HDC hDC, HGDIOBJ h)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindKind(hDC, KIND_MEMDC);
        if (!pDC)
            return nullptr;
        GDIOBJECT *pBitmap = nullptr;
        if (h != STOCK_BITMAP)
        {
            pBitmap = FindBitmap(h);
            if (!pBitmap || (pBitmap->hSelectedIn && pBitmap->hSelectedIn != hDC))
                return nullptr;
        }
        HGDIOBJ hOld = pDC->hBitmap;
        GDIOBJECT *pOld = FindBitmap(hOld);
        if (pOld)
            pOld->hSelectedIn = nullptr;
        if (pBitmap)
            pBitmap->hSelectedIn = hDC;
        pDC->hBitmap = h;
        return hOld;
    }

    // BitBlt: SRCCOPY of a cx x cy rectangle between the bitmaps of two memory contexts,
    // converting the pixels to the target's format; clipped to both bitmaps.
    LUMOPLATFORM_API BOOL BitBlt(HDC hdc, INT x, INT y, INT cx, INT cy, HDC hdcSrc, INT x1, INT y1,
                                 DWORD rop)
    {
        if (rop != SRCCOPY || cx < 0 || cy < 0)
            return FALSE;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDstDC = FindKind(hdc, KIND_MEMDC);
        GDIOBJECT *pSrcDC = FindKind(hdcSrc, KIND_MEMDC);
        if (!pDstDC || !pSrcDC)
            return FALSE;
        GDIOBJECT *pDst = FindBitmap(pDstDC->hBitmap);
        GDIOBJECT *pSrc = FindBitmap(pSrcDC->hBitmap);
        if (!pDst || !pSrc)
            return FALSE;
        const SURFACE &src = pSrc->surface;
        const SURFACE &dst = pDst->surface;
        int64_t xd = x, yd = y, xs = x1, ys = y1, w = cx, h = cy;
        if (xd < 0)
        {
            xs -= xd, w += xd, xd = 0;
        }
        if (xs < 0)
        {
            xd -= xs, w += xs, xs = 0;
        }
        if (yd < 0)
        {
            ys -= yd, h += yd, yd = 0;
        }
        if (ys < 0)
        {
            yd -= ys, h += ys, ys = 0;
        }
        if (w > dst.nWidth - xd)
            w = dst.nWidth - xd;
        if (w > src.nWidth - xs)
            w = src.nWidth - xs;
        if (h > dst.nHeight - yd)
            h = dst.nHeight - yd;
        if (h > src.nHeight - ys)
            h = src.nHeight - ys;
        if (w <= 0 || h <= 0)
            return TRUE;
        HGLOBAL hScratch = nullptr;
        CONVERTER *pConv = NewConverter(src.fmt, dst.fmt, (int32_t)w, &hScratch);
        if (!pConv)
            return FALSE;
        SetQuantizer(pConv, pDst);
        ConvertRows(pConv, src, (int32_t)xs, (int32_t)ys, dst, (int32_t)xd, (int32_t)yd, (int32_t)w,
                    (int32_t)h);
        FreeConverter(hScratch);
        return TRUE;
    }

    // GdiFlush: drawing is done when each call returns, so there is nothing to wait for.
    LUMOPLATFORM_API BOOL GdiFlush(void)
    {
        return TRUE;
    }

    // CreatePalette: a logical palette of 1 to 256 entries (palVersion 0x300).
    LUMOPLATFORM_API HPALETTE CreatePalette(const LOGPALETTE *plpal)
    {
        if (!plpal || plpal->palVersion != 0x300 || plpal->palNumEntries < 1 ||
            plpal->palNumEntries > MAX_PALETTE)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pPal = NewObject(KIND_PALETTE, 0, false, nullptr);
        if (!pPal)
            return nullptr;
        pPal->nEntries = plpal->palNumEntries;
        memcpy(pPal->aEntries, plpal->palPalEntry, (size_t)pPal->nEntries * sizeof(PALETTEENTRY));
        return (HPALETTE)pPal->hSelf;
    }

    // GetPaletteEntries: copies up to cEntries entries from iStart; returns how many. With pe
    // NULL, returns the palette's number of entries.
    LUMOPLATFORM_API UINT GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT cEntries,
                                            PALETTEENTRY *pe)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        int32_t nEntries = 0;
        const PALETTEENTRY *pColors = PaletteColors(hpal, &nEntries);
        if (!pColors)
            return 0;
        if (!pe)
            return (UINT)nEntries;
        if (iStart >= (UINT)nEntries)
            return 0;
        UINT n = (UINT)nEntries - iStart;
        if (n > cEntries)
            n = cEntries;
        memcpy(pe, pColors + iStart, n * sizeof(PALETTEENTRY));
        return n;
    }

    // SelectPalette: selects a palette into any context; returns the one it replaced, or NULL.
    LUMOPLATFORM_API HPALETTE SelectPalette(HDC hdc, HPALETTE hPal, BOOL)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindDC(hdc);
        int32_t nEntries = 0;
        if (!pDC || !PaletteColors(hPal, &nEntries))
            return nullptr;
        GDIOBJECT *pNew = FindKind(hPal, KIND_PALETTE);
        if (pNew)
            pNew->nSelections++;
        GDIOBJECT *pOld = FindKind(pDC->hPalette, KIND_PALETTE);
        if (pOld && pOld->nSelections > 0)
            pOld->nSelections--;
        HPALETTE hOld = pDC->hPalette;
        pDC->hPalette = hPal;
        return hOld;
    }

    // RealizePalette: makes the selected palette the colours of the context; on a palette
    // display it returns the number of entries realized, elsewhere 0.
    LUMOPLATFORM_API UINT RealizePalette(HDC hdc)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindDC(hdc);
        if (!pDC)
            return 0;
        int32_t nEntries = 0;
        const PALETTEENTRY *pColors = PaletteColors(pDC->hPalette, &nEntries);
        if (!pColors)
            return 0;
        pDC->nRealized = nEntries;
        memcpy(pDC->aRealized, pColors, (size_t)nEntries * sizeof(PALETTEENTRY));
        return g_nScreenBits.load() == 8 ? (UINT)nEntries : 0;
    }

    // CreateDIBitmap: a device-dependent bitmap of the header's size at the screen's depth;
    // with CBM_INIT its pixels come from the DIB (16, 24 or 32 bits), limited to what the screen
    // shows (on an 8-bit screen, the palette realized in hdc). NULL on failure.
    LUMOPLATFORM_API HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER *pbmih, DWORD flInit,
                                            const void *pjBits, const BITMAPINFO *pbmi, UINT iUsage)
    {
        if (!pbmih || pbmih->biWidth < 1 || pbmih->biHeight == 0 ||
            pbmih->biHeight == (LONG)0x80000000)
            return nullptr;
        bool bInit = (flInit & CBM_INIT) != 0;
        PIXELFORMAT fmt;
        if (bInit && (!pjBits || !pbmi || iUsage != DIB_RGB_COLORS || !FormatFromInfo(pbmi, &fmt)))
            return nullptr;
        int32_t nWidth = pbmih->biWidth;
        int32_t nHeight = pbmih->biHeight < 0 ? -pbmih->biHeight : pbmih->biHeight;
        int64_t nDdbStride = DibStride64(24, nWidth);
        int64_t nBytes = nDdbStride * nHeight;
        if (nBytes > GDI_MAX_BYTES)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pDC = FindDC(hdc);
        if (!pDC)
            return nullptr;
        int32_t nSrcWidth = bInit ? pbmi->bmiHeader.biWidth : 0;
        int32_t nSrcHeight = 0;
        if (bInit)
            nSrcHeight =
                pbmi->bmiHeader.biHeight < 0 ? -pbmi->bmiHeader.biHeight : pbmi->bmiHeader.biHeight;
        bool bCovered = bInit && nSrcWidth >= nWidth && nSrcHeight >= nHeight;
        HGLOBAL hScratch = nullptr;
        CONVERTER *pConv = nullptr;
        if (bInit)
        {
            int32_t nRun = nSrcWidth < nWidth ? nSrcWidth : nWidth;
            pConv = NewConverter(fmt, DDB_FORMAT, nRun, &hScratch);
            if (!pConv)
                return nullptr;
        }
        BYTE *pBits = nullptr;
        GDIOBJECT *pObj = NewObject(KIND_DDB, (size_t)nBytes,
                                    !bCovered || nDdbStride != 3 * (int64_t)nWidth, &pBits);
        if (!pObj)
        {
            FreeConverter(hScratch);
            return nullptr;
        }
        pObj->surface = SURFACE{pBits, nWidth, nHeight, nDdbStride, false, DDB_FORMAT};
        pObj->nDeviceBits = g_nScreenBits.load();
        if (pObj->nDeviceBits == 8)
        {
            const PALETTEENTRY *pColors = pDC->aRealized;
            int32_t nEntries = pDC->nRealized;
            if (nEntries == 0)
            {
                pColors = STOCK_COLORS;
                nEntries = 20;
            }
            pObj->nQuant = nEntries;
            memcpy(pObj->aQuant, pColors, (size_t)nEntries * sizeof(PALETTEENTRY));
        }
        if (bInit)
        {
            SURFACE src = {(BYTE *)pjBits,
                           nSrcWidth,
                           nSrcHeight,
                           DibStride64(fmt.nBitCount, nSrcWidth),
                           pbmi->bmiHeader.biHeight < 0,
                           fmt};
            SetQuantizer(pConv, pObj);
            // The DIB's bottom row goes to the bitmap's bottom row.
            int32_t nRun = nSrcWidth < nWidth ? nSrcWidth : nWidth;
            int32_t nRows = nSrcHeight < nHeight ? nSrcHeight : nHeight;
            ConvertRows(pConv, src, 0, nSrcHeight - nRows, pObj->surface, 0, nHeight - nRows, nRun,
                        nRows);
            FreeConverter(hScratch);
        }
        return (HBITMAP)pObj->hSelf;
    }

    // GetObjectA: a bitmap's BITMAP, or a palette's number of entries (a WORD); returns the
    // bytes written (with pv NULL, the bytes needed), 0 for anything else.
    LUMOPLATFORM_API INT GetObjectA(HANDLE h, INT c, LPVOID pv)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        int32_t nEntries = 0;
        if (PaletteColors(h, &nEntries))
        {
            if (!pv)
                return (INT)sizeof(WORD);
            if (c < (INT)sizeof(WORD))
                return 0;
            WORD w = (WORD)nEntries;
            memcpy(pv, &w, sizeof(w));
            return (INT)sizeof(WORD);
        }
        BITMAP bm = {};
        GDIOBJECT *pBitmap = FindBitmap(h);
        if (pBitmap)
        {
            const SURFACE &s = pBitmap->surface;
            bm.bmWidth = s.nWidth;
            bm.bmHeight = s.nHeight;
            bm.bmPlanes = 1;
            bm.bmBitsPixel = (WORD)pBitmap->nDeviceBits;
            if (pBitmap->nKind == KIND_SECTION)
            {
                bm.bmWidthBytes = (LONG)s.nStride;
                bm.bmBits = s.pBits;
            }
            else
                bm.bmWidthBytes =
                    (LONG)((((int64_t)s.nWidth * pBitmap->nDeviceBits + 15) / 16) * 2);
        }
        else if (h == STOCK_BITMAP)
        {
            bm.bmWidth = bm.bmHeight = 1;
            bm.bmWidthBytes = 2;
            bm.bmPlanes = 1;
            bm.bmBitsPixel = 1;
        }
        else
            return 0;
        if (!pv)
            return (INT)sizeof(BITMAP);
        if (c < (INT)sizeof(BITMAP))
            return 0;
        memcpy(pv, &bm, sizeof(bm));
        return (INT)sizeof(BITMAP);
    }

    // GetDIBits: with lpvBits NULL, completes the header (with biBitCount 0: the bitmap's own
    // size and depth; otherwise biSizeImage for the format asked); with a buffer, writes scan
    // lines start to start + cLines - 1 (counted from the bottom) in the header's format (16, 24
    // or 32 bits), padding zeroed, and returns how many. The header's size must be the bitmap's,
    // and the bitmap must not be selected into a context. 0 on failure.
    LUMOPLATFORM_API INT GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits,
                                   BITMAPINFO *lpbmi, UINT usage)
    {
        if (!lpbmi || usage != DIB_RGB_COLORS || lpbmi->bmiHeader.biSize < 40)
            return 0;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pBitmap = FindBitmap(hbm);
        if (!FindDC(hdc) || !pBitmap || pBitmap->hSelectedIn)
            return 0;
        const SURFACE &s = pBitmap->surface;
        BITMAPINFOHEADER *pbi = &lpbmi->bmiHeader;
        if (!lpvBits && pbi->biBitCount == 0)
        {
            pbi->biWidth = s.nWidth;
            pbi->biHeight = s.nHeight;
            pbi->biPlanes = 1;
            pbi->biBitCount = (WORD)pBitmap->nDeviceBits;
            pbi->biCompression = BI_RGB;
            pbi->biSizeImage = (DWORD)(DibStride64(pbi->biBitCount, s.nWidth) * s.nHeight);
            return s.nHeight;
        }
        PIXELFORMAT fmt;
        if (!FormatFromInfo(lpbmi, &fmt))
            return 0;
        int32_t nHeight = pbi->biHeight < 0 ? -pbi->biHeight : pbi->biHeight;
        if (pbi->biWidth != s.nWidth || nHeight != s.nHeight)
            return 0;
        int64_t nStride = DibStride64(fmt.nBitCount, s.nWidth);
        if (!lpvBits)
        {
            pbi->biSizeImage = (DWORD)(nStride * s.nHeight);
            return s.nHeight;
        }
        if (start >= (UINT)s.nHeight)
            return 0;
        int32_t nLines =
            (int32_t)((UINT)s.nHeight - start < cLines ? (UINT)s.nHeight - start : cLines);
        if (nLines == 0)
            return 0;
        HGLOBAL hScratch = nullptr;
        CONVERTER *pConv = NewConverter(s.fmt, fmt, s.nWidth, &hScratch);
        if (!pConv)
            return 0;
        // The buffer holds nLines rows; scan line start + i is the bitmap's logical row
        // height - 1 - (start + i) for a bottom-up buffer, row start + i for a top-down one.
        SURFACE out = {(BYTE *)lpvBits, s.nWidth, nLines, nStride, pbi->biHeight < 0, fmt};
        int64_t nPixelBytes = (int64_t)s.nWidth * fmt.nBitCount / 8;
        for (int32_t i = 0; i < nLines; i++)
            memset((BYTE *)lpvBits + i * nStride + nPixelBytes, 0, (size_t)(nStride - nPixelBytes));
        int32_t ySrc = pbi->biHeight < 0 ? (int32_t)start : s.nHeight - (int32_t)start - nLines;
        ConvertRows(pConv, s, 0, ySrc, out, 0, 0, s.nWidth, nLines);
        FreeConverter(hScratch);
        return nLines;
    }

    // DeleteObject: releases a bitmap or palette that no context holds; TRUE for the stock
    // objects, which are never released; FALSE for anything else.
    LUMOPLATFORM_API BOOL DeleteObject(HGDIOBJ ho)
    {
        if (ho == STOCK_PALETTE || ho == STOCK_BITMAP)
            return TRUE;
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        GDIOBJECT *pObj = FindObject(ho);
        if (!pObj)
            return FALSE;
        if ((pObj->nKind == KIND_SECTION || pObj->nKind == KIND_DDB) && !pObj->hSelectedIn)
        {
            FreeObject(pObj);
            return TRUE;
        }
        if (pObj->nKind == KIND_PALETTE && pObj->nSelections == 0)
        {
            FreeObject(pObj);
            return TRUE;
        }
        return FALSE;
    }

    // SetCursor: makes hCursor (a cursor of LoadCursorA, or NULL for none) the current cursor
    // and returns the one it replaced. Nothing is drawn.
    LUMOPLATFORM_API HCURSOR SetCursor(HCURSOR hCursor)
    {
        if (hCursor && !IsCursorHandle(hCursor))
            return nullptr;
        return (HCURSOR)g_nCursor.exchange((uintptr_t)hCursor);
    }

    // LoadCursorA: the system cursor IDC_... for hInstance NULL; NULL for anything else.
    LUMOPLATFORM_API HCURSOR LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName)
    {
        uintptr_t nId = (uintptr_t)lpCursorName;
        if (hInstance || nId > 0xFFFF)
            return nullptr;
        for (uint32_t n : CURSOR_IDS)
            if (n == nId)
                return CursorHandle(n);
        return nullptr;
    }

    // LumoScreenSetBitsPerPixel: the depth of the emulated screen for bitmaps made from now on:
    // 32, 24, 16 or 8 (a palette display); other values are ignored.
    LUMOPLATFORM_API void LumoScreenSetBitsPerPixel(int32_t nBits)
    {
        if (nBits == 8 || nBits == 16 || nBits == 24 || nBits == 32)
            g_nScreenBits.store(nBits);
    }

    // LumoGdiLiveObjects: device contexts, bitmaps and palettes made and not yet released.
    LUMOPLATFORM_API size_t LumoGdiLiveObjects(void)
    {
        std::lock_guard<std::mutex> guard(g_gdi.mutex);
        return g_gdi.nLive;
    }

} // extern "C"
