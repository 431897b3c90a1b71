// LumoSetGray: greyscale with the luminance weights 0.299, 0.587 and 0.114 in 16-bit fixed point.
// A 24-bit image and an 8-bit colour image become a new 8-bit image with a 256-step grey table; a
// 4-bit colour image has its colour table greyed in place (and restored on cancel); grey images
// and 1-bit images come back as they are.

#include "adjust.h"
#include "pool.h"
#include "vecstore.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

const int32_t GRAY_TABLE_BYTES = 256 * 4;
const int32_t GRAY_BITS_OFFSET = DIB_HEADER_BYTES + GRAY_TABLE_BYTES; // 1064

// GrayOf: the grey level of (red, green, blue) from the weight tables.
inline BYTE
GrayOf(const GRAYTABLES *pTables, BYTE nRed, BYTE nGreen, BYTE nBlue)
{
    return (BYTE)((pTables->pRed[nRed] + pTables->pGreen[nGreen] + pTables->pBlue[nBlue]) >> 16);
}

// ReleaseGrayTables: unlocks and frees whichever of the three tables were obtained.
void
ReleaseGrayTables(GRAYTABLES *pTables)
{
    FreeWorkBlock(pTables->hRed);
    FreeWorkBlock(pTables->hGreen);
    FreeWorkBlock(pTables->hBlue);
    memset(pTables, 0, sizeof(*pTables));
}

// BuildGrayTables: allocates and locks the red, green and blue tables, in this order, and fills
// them. Returns 1 when all three are ready, 0 (nothing left allocated) otherwise.
int32_t
BuildGrayTables(GRAYTABLES *pTables)
{
    BYTE *pMem = nullptr;
    memset(pTables, 0, sizeof(*pTables));
    pTables->hRed = AllocWorkBlock(GRAY_TABLE_BYTES, &pMem);
    pTables->pRed = (DWORD *)pMem;
    if (pTables->hRed)
    {
        pTables->hGreen = AllocWorkBlock(GRAY_TABLE_BYTES, &pMem);
        pTables->pGreen = (DWORD *)pMem;
    }
    if (pTables->hGreen)
    {
        pTables->hBlue = AllocWorkBlock(GRAY_TABLE_BYTES, &pMem);
        pTables->pBlue = (DWORD *)pMem;
    }
    if (!pTables->hBlue)
    {
        ReleaseGrayTables(pTables);
        return 0;
    }
    for (DWORD i = 0; i < 256; i++)
    {
        pTables->pRed[i] = GRAY_RED_WEIGHT * i;
        pTables->pGreen[i] = GRAY_GREEN_WEIGHT * i;
        pTables->pBlue[i] = GRAY_BLUE_WEIGHT * i + GRAY_ROUNDING;
    }
    return 1;
}

// HELDGRAYTABLES: the weight tables of one call, released when the call leaves by any path.
struct HELDGRAYTABLES
{
    GRAYTABLES tables = {};
    ~HELDGRAYTABLES()
    {
        ReleaseGrayTables(&tables);
    }
};

// WriteGrayColorTable: entry i = (i, i, i, 0) for the 256 entries at pColors.
void
WriteGrayColorTable(RGBQUAD *pColors)
{
    for (int32_t i = 0; i < 256; i++)
        pColors[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
}

} // namespace

// GrayRow24Plain: three table lookups, two additions and a shift per pixel.
void
GrayRow24Plain(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const GRAYTABLES *pTables)
{
    for (int32_t x = 0; x < nWidth; x++)
        pDst[x] = GrayOf(pTables, pSrc[3 * x + 2], pSrc[3 * x + 1], pSrc[3 * x]);
}

#if LUMO_CPU_X86
// GrayRow24Avx2: 32 pixels at a time. Each 128-bit lane takes four pixels; two byte shuffles spread
// them into 16-bit (blue, green) and (green, red) pairs, and two multiply-adds with (7471, 19235)
// and (19235, 19595) give the weighted sums exactly (19235 twice is the green weight 38470, which
// a signed 16-bit factor cannot hold). The sums plus 32768, shifted right by 16, are packed to
// bytes and put back in pixel order. Streaming, the pixels before the first 32-byte boundary of
// pDst go one by one so that the steps store aligned.
__attribute__((target("avx2"))) void
GrayRow24Avx2(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, bool bStream)
{
    // GrayPixel: pixel x with the same arithmetic, alone.
    auto grayPixel = [pSrc, pDst](int32_t x)
    {
        const BYTE *q = pSrc + 3 * (size_t)x;
        pDst[x] = (BYTE)((GRAY_BLUE_WEIGHT * q[0] + GRAY_GREEN_WEIGHT * q[1] +
                          GRAY_RED_WEIGHT * q[2] + GRAY_ROUNDING) >>
                         16);
    };
    const int8_t Z = -128; // a shuffle index that gives 0
    const __m256i vPairsBG = _mm256_setr_epi8(0, Z, 1, Z, 3, Z, 4, Z, 6, Z, 7, Z, 9, Z, 10, Z, 0, Z,
                                              1, Z, 3, Z, 4, Z, 6, Z, 7, Z, 9, Z, 10, Z);
    const __m256i vPairsGR = _mm256_setr_epi8(1, Z, 2, Z, 4, Z, 5, Z, 7, Z, 8, Z, 10, Z, 11, Z, 1,
                                              Z, 2, Z, 4, Z, 5, Z, 7, Z, 8, Z, 10, Z, 11, Z);
    const __m256i vWeightsBG = _mm256_set1_epi32((19235 << 16) | GRAY_BLUE_WEIGHT);
    const __m256i vWeightsGR = _mm256_set1_epi32((GRAY_RED_WEIGHT << 16) | 19235);
    const __m256i vRounding = _mm256_set1_epi32(GRAY_ROUNDING);
    const __m256i vOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int32_t x = 0;
    if (bStream)
        for (; x < nWidth && ((uintptr_t)(pDst + x) & 31) != 0; x++)
            grayPixel(x);
    // Each group of 8 pixels reads 16 bytes at its 12th byte, so 2 pixels past the 32 must exist.
    for (; x + 34 <= nWidth; x += 32)
    {
        const BYTE *p = pSrc + 3 * (size_t)x;
        __m256i aSum[4];
        for (int32_t k = 0; k < 4; k++)
        {
            const BYTE *q = p + 24 * k;
            __m256i v =
                _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)q)),
                                        _mm_loadu_si128((const __m128i *)(q + 12)), 1);
            __m256i vBG = _mm256_madd_epi16(_mm256_shuffle_epi8(v, vPairsBG), vWeightsBG);
            __m256i vGR = _mm256_madd_epi16(_mm256_shuffle_epi8(v, vPairsGR), vWeightsGR);
            aSum[k] =
                _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(vBG, vGR), vRounding), 16);
        }
        __m256i vWords01 = _mm256_packus_epi32(aSum[0], aSum[1]);
        __m256i vWords23 = _mm256_packus_epi32(aSum[2], aSum[3]);
        __m256i vBytes = _mm256_packus_epi16(vWords01, vWords23);
        __m256i vOut = _mm256_permutevar8x32_epi32(vBytes, vOrder);
        if (bStream)
            _mm256_stream_si256((__m256i *)(pDst + x), vOut);
        else
            _mm256_storeu_si256((__m256i *)(pDst + x), vOut);
    }
    // The rest, pixel by pixel.
    for (; x < nWidth; x++)
        grayPixel(x);
    if (bStream)
        _mm_sfence();
}
#endif

namespace
{

// GrayRowsInto: rows(nBegin, nEnd, nSlot) over the rows of dib in bands on the threads in force,
// reporting after each row, then the report of 100 and the grey colour table of the 8-bit result
// *pGray, which goes to *phResult. FRAME_OK when complete, FRAME_CANCELLED on cancel (*pGray kept).
template <typename ROWS>
FRAMESTATUS
GrayRowsInto(const DIBVIEW &dib, WORKBLOCK *pGray, ROWS &&rows, HGLOBAL *phResult)
{
    if (ForEachBand(dib.nHeight, 1, PlanLoopThreads(dib.nHeight, 1, dib.nImageBytes), rows,
                    ProgressOfRow(dib.nHeight)) != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);
    WriteGrayColorTable((RGBQUAD *)(pGray->pMem + DIB_HEADER_BYTES));
    *phResult = pGray->Release();
    return FRAME_OK;
}

// Gray24To8: a new 8-bit grey image from the locked 24-bit dib, unlocked, in *phResult.
// FRAME_OK when complete.
FRAMESTATUS
Gray24To8(const DIBVIEW &dib, HGLOBAL *phResult)
{
    WORKBLOCK gray;
    HELDGRAYTABLES held;
    int32_t nStride8 = DibStride(8, dib.nWidth);
    // Header, table, rows and their padding are all written: the block is not zeroed first.
    if (!BuildGrayTables(&held.tables) ||
        !gray.AllocRaw(GRAY_BITS_OFFSET + (int64_t)dib.nHeight * nStride8))
        return FRAME_MEMORY;

    WriteDibHeader((BITMAPINFOHEADER *)gray.pMem, dib.nWidth, dib.nHeight, 8);
    // The 24-bit rows start right after the header: such an image has no colour table. A large
    // result is written past the cache.
    bool bStream = UseStream((int64_t)dib.nHeight * nStride8);
    return GrayRowsInto(
        dib, &gray,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t r = nBegin; r < nEnd; r++)
            {
                BYTE *pRow = gray.pMem + GRAY_BITS_OFFSET + (size_t)r * nStride8;
                GrayRow24(dib.pBlock + DIB_HEADER_BYTES + (size_t)r * dib.nStride, pRow, dib.nWidth,
                          &held.tables, bStream);
                memset(pRow + dib.nWidth, 0, (size_t)(nStride8 - dib.nWidth));
            }
            return true;
        },
        phResult);
}

// Gray8To8: a new 8-bit grey image from the locked 8-bit colour image dib, unlocked, in
// *phResult; each pixel becomes the grey of the colour-table entry it names (an index past the
// end of the table names black). FRAME_OK when complete.
FRAMESTATUS
Gray8To8(const DIBVIEW &dib, HGLOBAL *phResult)
{
    WORKBLOCK gray;
    HELDGRAYTABLES held;
    RGBQUAD aColors[256];
    BYTE aGray[256];
    TONELUT grayLut;
    if (!BuildGrayTables(&held.tables) || !gray.Alloc(GRAY_BITS_OFFSET + dib.nImageBytes))
        return FRAME_MEMORY;

    memcpy(gray.pMem, dib.pBlock, DIB_HEADER_BYTES);
    ((BITMAPINFOHEADER *)gray.pMem)->biClrUsed = 0;
    // The grey of each of the 256 indices once; each pixel then costs one byte-table lookup.
    LoadColorTable(&dib, aColors);
    for (int32_t i = 0; i < 256; i++)
        aGray[i] = GrayOf(&held.tables, aColors[i].rgbRed, aColors[i].rgbGreen, aColors[i].rgbBlue);
    PrepareToneLut(aGray, &grayLut);
    return GrayRowsInto(
        dib, &gray,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t r = nBegin; r < nEnd; r++)
                MapBytes(dib.pBits + (size_t)r * dib.nStride,
                         gray.pMem + GRAY_BITS_OFFSET + (size_t)r * dib.nStride, (size_t)dib.nWidth,
                         &grayLut, false);
            return true;
        },
        phResult);
}

// Gray4InPlace: replaces each colour-table entry of the locked 4-bit dib by its grey, in place.
// On cancel every entry is put back as it was, rgbReserved included. FRAME_OK when done.
FRAMESTATUS
Gray4InPlace(DIBVIEW &dib)
{
    GRAYTABLES tables = {};
    WORKBLOCK backup;
    FRAMESTATUS nStatus = FRAME_MEMORY;
    if (!BuildGrayTables(&tables))
        goto cleanup;
    if (!backup.Alloc(GRAY_TABLE_BYTES))
        goto cleanup;

    memcpy(backup.pMem, dib.pColors, (size_t)dib.nColors * sizeof(RGBQUAD));
    nStatus = FRAME_OK;
    for (int32_t i = 0; i < dib.nColors; i++)
    {
        RGBQUAD *pEntry = &dib.pColors[i];
        BYTE y = GrayOf(&tables, pEntry->rgbRed, pEntry->rgbGreen, pEntry->rgbBlue);
        *pEntry = RGBQUAD{y, y, y, 0};
        if (!PercentDlgProcess(ProgressPercent(i, dib.nColors)))
        {
            nStatus = FRAME_CANCELLED;
            break;
        }
    }
    if (nStatus == FRAME_OK)
        PercentDlgProcess(100);
    else
        memcpy(dib.pColors, backup.pMem, (size_t)dib.nColors * sizeof(RGBQUAD));

cleanup:
    ReleaseGrayTables(&tables);
    return nStatus;
}

// GrayWork: the grey version of the locked dib by its depth: a new block in *phResult at 24 and
// 8 bits, the colour table greyed in place at 4 bits (*phResult left 0).
FRAMESTATUS
GrayWork(DIBVIEW &dib, HGLOBAL *phResult)
{
    switch (dib.nBitCount)
    {
    case 24:
        return Gray24To8(dib, phResult);
    case 8:
        return Gray8To8(dib, phResult);
    case 4:
        return Gray4InPlace(dib);
    default:
        return FRAME_DEPTH;
    }
}

// AcceptGray: grey and 1-bit images have nothing to be done.
FRAMESTATUS
AcceptGray(const DIBVIEW &dib)
{
    if (dib.nBitCount == 1)
        return FRAME_DEPTH;
    return IsGrayImage(dib.pBlock) ? FRAME_IMAGE : FRAME_OK;
}

} // namespace

// LumoSetGray: the grey version of hDib. A 24-bit or 8-bit colour image gives a new 8-bit grey
// image (hDib freed) or, on failure and cancel, hDib unchanged; a 4-bit colour image is greyed in
// place and hDib returned; grey, 1-bit and other images come back as hDib. 0 gives 0.
HGLOBAL LUMOFX_CALL
LumoSetGray(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    FRAMEPLAN plan = {
        FRAME_CHECK_THEN_DIALOG,    true,    FRAME_OK,
        "4-, 8- and 24-bit colour", nullptr, "colour images (this one is already grey)"};
    return RunReplacing(plan, hDib, nProg1, nProg2, AcceptGray, GrayWork);
}
