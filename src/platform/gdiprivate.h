// What the three files of the graphics-device stand-in share: the object table (gdiobjects.cpp),
// the pixel formats and their converters (gdiformats.cpp) and the API over them (gdi.cpp). Private
// to the platform layer, in namespace lumogdi.
//
// Index:
//   GDIKIND, PIXELFORMAT, SURFACE, GDIOBJECT, GDISLOT, GDITABLE   the object records
//   STOCK_COLORS, STOCK_PALETTE, STOCK_BITMAP, CURSOR_IDS          stock objects and cursors
//   NewObject, FindObject, FindKind, FindDC, FindBitmap, FreeObject, NewDC   the object table
//   PaletteColors, ReleaseSelections                               palettes and selections
//   CONVERTER, FormatFromInfo, NewConverter, ConvertRows, ...      pixel formats (gdiformats.cpp)
#ifndef LUMOPLATFORM_GDIPRIVATE_H
#define LUMOPLATFORM_GDIPRIVATE_H

#include "lumoplatform.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "../rules/cpu.h"
#include "../rules/dibrules.h"

namespace lumogdi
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

extern GDITABLE g_gdi;
extern std::atomic<int32_t> g_nScreenBits; // bits per pixel of the emulated screen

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
extern const uint32_t CURSOR_IDS[16];
extern std::atomic<uintptr_t> g_nCursor; // the cursor showing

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

// DDB_FORMAT: the pixels of every device-dependent bitmap: blue, green, red.
const PIXELFORMAT DDB_FORMAT = {24, {0xFF0000, 0xFF00, 0xFF}};

// The object table and the cursors (gdiobjects.cpp).
HCURSOR CursorHandle(uint32_t nId);
bool IsCursorHandle(HCURSOR h);
size_t RoundUp(size_t n, size_t nTo);
bool TakeSlot(uint32_t *pi);
GDIOBJECT *NewObject(int32_t nKind, size_t nPayload, bool bZero, BYTE **ppPayload);
GDIOBJECT *FindObject(HGDIOBJ h);
GDIOBJECT *FindKind(HGDIOBJ h, int32_t nKind);
GDIOBJECT *FindDC(HDC h);
GDIOBJECT *FindBitmap(HGDIOBJ h);
void FreeObject(GDIOBJECT *pObj);
const PALETTEENTRY *PaletteColors(HPALETTE h, int32_t *pnEntries);
void ReleaseSelections(GDIOBJECT *pDC);
GDIOBJECT *NewDC(int32_t nKind);

// Pixel formats and converters (gdiformats.cpp).
int32_t CountBits(uint32_t v);
uint32_t DecodeChannel(uint32_t v, uint32_t m);
uint32_t EncodeChannel(uint32_t c8, uint32_t m);
bool FormatFromInfo(const BITMAPINFO *pbmi, PIXELFORMAT *pFmt);
bool IsPlain32(const PIXELFORMAT &fmt);
void PlanVectorDecoding(const PIXELFORMAT &src, CONVERTER *pConv);
CONVERTER *NewConverter(const PIXELFORMAT &src, const PIXELFORMAT &dst, int32_t nWidth,
                        HGLOBAL *phMem);
void FreeConverter(HGLOBAL hMem);
void DecodeRow(const CONVERTER *pConv, const PIXELFORMAT &fmt, const BYTE *pRow, int32_t x0,
               int32_t n, uint32_t *pOut);
void EncodeRow(const CONVERTER *pConv, const PIXELFORMAT &fmt, const uint32_t *pIn, BYTE *pRow,
               int32_t x0, int32_t n);
void DecodeRowTo24(const CONVERTER *pConv, const PIXELFORMAT &fmt, const BYTE *pRow, int32_t x0,
                   int32_t n, BYTE *pDst);
uint32_t Widen(uint32_t c, int32_t n);
uint32_t NearestColor(CONVERTER *pConv, uint32_t v);
void QuantizeRow(CONVERTER *pConv, uint32_t *pRow, int32_t n);
BYTE *SurfaceRow(const SURFACE &s, int32_t y);
void ConvertRows(CONVERTER *pConv, const SURFACE &src, int32_t xs, int32_t ys, const SURFACE &dst,
                 int32_t xd, int32_t yd, int32_t nWidth, int32_t nHeight);
void SetQuantizer(CONVERTER *pConv, const GDIOBJECT *pBitmap);

} // namespace lumogdi

#endif // LUMOPLATFORM_GDIPRIVATE_H
