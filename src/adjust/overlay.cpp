// LumoColor24And8: lightening and darkening a 24-bit image by an 8-bit grey map. The map, aligned
// at the top-left corner, lightens the colour image where it is light and darkens it where it is
// dark, in five fixed steps; what it does not cover is copied unchanged. The result is a new image
// with the colour image's header, and a successful call consumes both inputs.

#include "adjust.h"
#include "pool.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

// Map pixels mapped to their steps at a time by the vector kernel.
const int32_t OVERLAY_CHUNK = 1024;

// StepOfGray: the step of grey level g, from d = g - 127: below -64: -64; -64 to -33: -32;
// -32 to 32: 0; 33 to 64: +32; 65 and above: +64.
int32_t
StepOfGray(int32_t g)
{
    int32_t d = g - 127;
    if (d < -64)
        return -64;
    if (d < -32)
        return -32;
    if (d <= 32)
        return 0;
    if (d <= 64)
        return 32;
    return 64;
}

// ApplyStep: v + nStep when the sum stays within 0 ... 255, else v unchanged (not clamped).
inline BYTE
ApplyStep(BYTE v, int32_t nStep)
{
    int32_t n = v + nStep;
    return (n < 0 || n > 255) ? v : (BYTE)n;
}

} // namespace

// OverlayRowPlain: the step of each covered pixel's map pixel, channel by channel.
void
OverlayRowPlain(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth, int32_t nCovered,
                const TONELUT *pSteps)
{
    for (int32_t x = 0; x < nCovered; x++)
    {
        int32_t nStep = (int8_t)pSteps->aTable[pMap[x]];
        pDst[3 * x] = ApplyStep(pSrc[3 * x], nStep);
        pDst[3 * x + 1] = ApplyStep(pSrc[3 * x + 1], nStep);
        pDst[3 * x + 2] = ApplyStep(pSrc[3 * x + 2], nStep);
    }
    if (nCovered < nWidth)
        memcpy(pDst + 3 * (size_t)nCovered, pSrc + 3 * (size_t)nCovered,
               3 * (size_t)(nWidth - nCovered));
}

#if LUMO_CPU_X86
// OverlayRowAvx2: the map pixels go through the step table 1024 at a time (the 16-way lookup of
// MapBytesAvx2); then 32 colour pixels (96 bytes, three vectors) at a time take their steps,
// each step spread over its pixel's three bytes by a byte shuffle. The channel rule: the wrapping
// sum v + s is kept where it equals the saturated sum, that is where it did not leave 0 ... 255.
__attribute__((target("avx2"))) void
OverlayRowAvx2(const BYTE *pSrc, const BYTE *pMap, BYTE *pDst, int32_t nWidth, int32_t nCovered,
               const TONELUT *pSteps)
{
    // Output vector m, lane L starts at byte B = 32m + 16L, that is at pixel B / 3, byte B mod 3.
    alignas(32) BYTE aSpread[3][32];
    int32_t aStart[3][2];
    for (int32_t m = 0; m < 3; m++)
    {
        for (int32_t L = 0; L < 2; L++)
        {
            int32_t nByte = 32 * m + 16 * L;
            aStart[m][L] = nByte / 3;
            for (int32_t j = 0; j < 16; j++)
                aSpread[m][16 * L + j] = (BYTE)((nByte % 3 + j) / 3);
        }
    }
    __m256i avSpread[3];
    for (int32_t m = 0; m < 3; m++)
        avSpread[m] = _mm256_load_si256((const __m256i *)aSpread[m]);
    const __m256i vZero = _mm256_setzero_si256();
    // The shuffles read up to 16 steps from a lane's first pixel: 10 past the last chunk pixel.
    alignas(32) BYTE aChunk[OVERLAY_CHUNK + 32] = {};

    int32_t x = 0;
    while (nCovered - x >= 32)
    {
        int32_t n = nCovered - x < OVERLAY_CHUNK ? (nCovered - x) & ~31 : OVERLAY_CHUNK;
        MapBytesAvx2<false>(pMap + x, aChunk, (size_t)n, pSteps);
        for (int32_t i = 0; i < n; i += 32)
        {
            const BYTE *p = pSrc + 3 * (size_t)(x + i);
            BYTE *q = pDst + 3 * (size_t)(x + i);
            for (int32_t m = 0; m < 3; m++)
            {
                __m256i vSteps = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_loadu_si128((const __m128i *)(aChunk + i + aStart[m][0]))),
                    _mm_loadu_si128((const __m128i *)(aChunk + i + aStart[m][1])), 1);
                __m256i s = _mm256_shuffle_epi8(vSteps, avSpread[m]);
                __m256i v = _mm256_loadu_si256((const __m256i *)(p + 32 * m));
                __m256i vUp = _mm256_max_epi8(s, vZero);
                __m256i vDown = _mm256_sub_epi8(vUp, s);
                __m256i vSum = _mm256_add_epi8(v, s);
                __m256i vSat = _mm256_subs_epu8(_mm256_adds_epu8(v, vUp), vDown);
                __m256i vKeep = _mm256_cmpeq_epi8(vSum, vSat);
                _mm256_storeu_si256((__m256i *)(q + 32 * m), _mm256_blendv_epi8(v, vSum, vKeep));
            }
        }
        x += n;
    }
    OverlayRowPlain(pSrc + 3 * (size_t)x, pMap + x, pDst + 3 * (size_t)x, nWidth - x, nCovered - x,
                    pSteps);
}
#endif

namespace
{

// OverlayWork: the locked colour image color lightened and darkened by the locked grey map map,
// top-left corners aligned, into a new block, unlocked, in *phResult. FRAME_OK when complete.
FRAMESTATUS
OverlayWork(const DIBVIEW &color, const DIBVIEW &map, HGLOBAL *phResult)
{
    WORKBLOCK result;
    RGBQUAD aColors[256];
    BYTE aStep[256];
    TONELUT steps;
    if (!result.Alloc(DIB_HEADER_BYTES + color.nImageBytes))
        return FRAME_MEMORY;

    // A map pixel's grey level is the blue of the entry it names (black past a short table).
    LoadColorTable(&map, aColors);
    for (int32_t i = 0; i < 256; i++)
        aStep[i] = (BYTE)(int8_t)StepOfGray(aColors[i].rgbBlue);
    PrepareToneLut(aStep, &steps);
    int32_t nCovered = color.nWidth < map.nWidth ? color.nWidth : map.nWidth;
    int32_t nCoveredRows = color.nHeight < map.nHeight ? color.nHeight : map.nHeight;

    // Picture rows from the top, in bands over the threads in force; the map's rows follow its
    // own colour table.
    auto overlay = [&](int32_t nBegin, int32_t nEnd, int32_t)
    {
        for (int32_t t = nBegin; t < nEnd; t++)
        {
            size_t nRow = (size_t)(color.nHeight - 1 - t) * color.nStride;
            const BYTE *pSrc = color.pBits + nRow;
            BYTE *pDst = result.pMem + DIB_HEADER_BYTES + nRow;
            if (t >= nCoveredRows)
                memcpy(pDst, pSrc, 3 * (size_t)color.nWidth);
            else
            {
                const BYTE *pMapRow = map.pBits + (size_t)(map.nHeight - 1 - t) * map.nStride;
                OverlayRow(pSrc, pMapRow, pDst, color.nWidth, nCovered, &steps);
            }
        }
        return true;
    };
    if (ForEachBand(color.nHeight, 1, PlanLoopThreads(color.nHeight, 1, color.nImageBytes), overlay,
                    ProgressOfRow(color.nHeight)) != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);
    memcpy(result.pMem, color.pBlock, DIB_HEADER_BYTES);
    *phResult = result.Release();
    return FRAME_OK;
}

// AcceptOverlay: a 24-bit colour image and an 8-bit grey map.
FRAMESTATUS
AcceptOverlay(const DIBVIEW &color, const DIBVIEW &map)
{
    if (color.nBitCount != 24 || map.nBitCount != 8)
    {
        RecordErrorF(
            LUMO_ERR_DEPTH,
            "the operation takes a 24-bit colour image and an 8-bit grey map, not images of "
            "%d and %d bits",
            color.nBitCount, map.nBitCount);
        return FRAME_DEPTH;
    }
    return IsGrayImage(map.pBlock) ? FRAME_OK : FRAME_IMAGE;
}

} // namespace

// LumoColor24And8: hColor (24 bits) lightened and darkened by the grey map hMap (8 bits). Returns
// the new image, both inputs freed; on refusal, failure or cancel hColor, both inputs unchanged
// and still the caller's. A colour handle of 0 gives 0; the same block as image and map is
// refused, so that no block is ever freed twice.
HGLOBAL LUMOFX_CALL
LumoColor24And8(HGLOBAL hColor, HGLOBAL hMap, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    FRAMESTATUS nArguments = FRAME_OK;
    if (!hColor || !hMap)
        nArguments = FRAME_HANDLE;
    else if (hMap == hColor)
        nArguments = FRAME_ARGUMENT;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG,
                      true,
                      nArguments,
                      nullptr,
                      "hColor and hMap must be two different blocks",
                      "a map whose colour table is grey"};
    return RunReplacingTwo(plan, hColor, hMap, nProg1, nProg2, AcceptOverlay, OverlayWork);
}
