// LumoGaussianBlur and LumoSharpen: the separable Gaussian blur of 24-bit and grey 8-bit images,
// the kernel cut at 3 sigma and the edges replicated (the passes of the resampling, each source
// sample an output of its own), and the unsharp mask built on it, in place with a backup of the
// rows that puts them back on cancel.

#include "effects.h"
#include "geometry/geometry.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

const int32_t SIGMA_MAX_HUNDREDTHS = 50000;
const int32_t AMOUNT_MAX_PERCENT = 10000;

// SHARPEN_DIFFERENCES: the differences s - b a sample and its blurred value can have.
const int32_t SHARPEN_DIFFERENCES = 511;

// SHARPENING: the unsharp mask's table: aTable[s x 511 + (s - b) + 255] is the sharpened value of
// sample s with blurred value b.
struct SHARPENING
{
    int32_t nBytes; // bytes of a row that hold pixels
    const BYTE *pTable;
    int32_t nAmount; // percent
    int32_t nThreshold;
};

// FillSharpenTable: each sample s whose difference d from its blurred value b (d = s - b) is at
// least the threshold in size becomes s + d x amount / 100 rounded (halves up) and clamped; the
// others keep s.
void
FillSharpenTable(BYTE *pTable, int32_t nAmount, int32_t nThreshold)
{
    for (int32_t s = 0; s < 256; s++)
        for (int32_t d = -255; d <= 255; d++)
        {
            BYTE *pOut = pTable + s * SHARPEN_DIFFERENCES + d + 255;
            if ((d < 0 ? -d : d) < nThreshold)
            {
                *pOut = (BYTE)s;
                continue;
            }
            int64_t v = 100 * (int64_t)s + (int64_t)d * nAmount + 50;
            int64_t q = v >= 0 ? v / 100 : -((-v + 99) / 100);
            *pOut = (BYTE)(q < 0 ? 0 : q > 255 ? 255 : q);
        }
}

// SharpenRow: the blurred row pRow of the source row pSrc becomes the sharpened one, through the
// table.
void
SharpenRow(const void *pContext, const BYTE *pSrc, BYTE *pRow)
{
    const SHARPENING *pSharp = (const SHARPENING *)pContext;
    const BYTE *pTable = pSharp->pTable + 255;
    for (int32_t j = 0; j < pSharp->nBytes; j++)
        pRow[j] = pTable[pSrc[j] * SHARPEN_DIFFERENCES + pSrc[j] - pRow[j]];
}

#if LUMO_CPU_X86
// SharpenRowAvx2: SharpenRow by arithmetic in 16-bit lanes, 32 bytes a step: d = s - b (0 where
// |d| is below the threshold) and, with amount = 100 k + m, s + d x k + floor((d x m + 50) / 100)
// clamped, as the table holds it; the quotient (of d x m + 50 + 25600, from 355 to 50895) by a
// shift and a multiply by 10486 / 2^18, exact for dividends below 65536. The last bytes through
// the table.
__attribute__((target("avx2"))) void
SharpenRowAvx2(const void *pContext, const BYTE *pSrc, BYTE *pRow)
{
    const SHARPENING *pSharp = (const SHARPENING *)pContext;
    const __m256i kThreshold = _mm256_set1_epi16((int16_t)pSharp->nThreshold);
    const __m256i kWhole = _mm256_set1_epi16((int16_t)(pSharp->nAmount / 100));
    const __m256i kPart = _mm256_set1_epi16((int16_t)(pSharp->nAmount % 100));
    const __m256i kBias = _mm256_set1_epi16((int16_t)(50 + 25600)),
                  kUnbias = _mm256_set1_epi16(256);
    const __m256i kMagic = _mm256_set1_epi16((int16_t)10486), kZero = _mm256_setzero_si256();
    int32_t nBytes = pSharp->nBytes, j = 0;
    for (; j + 32 <= nBytes; j += 32)
    {
        __m256i vs = _mm256_loadu_si256((const __m256i *)(pSrc + j));
        __m256i vb = _mm256_loadu_si256((const __m256i *)(pRow + j));
        __m256i aOut[2];
        for (int32_t h = 0; h < 2; h++)
        {
            // 16-bit lanes of bytes 0-7 and 16-23 (h 0) or 8-15 and 24-31 (h 1).
            __m256i s = h == 0 ? _mm256_unpacklo_epi8(vs, kZero) : _mm256_unpackhi_epi8(vs, kZero);
            __m256i b = h == 0 ? _mm256_unpacklo_epi8(vb, kZero) : _mm256_unpackhi_epi8(vb, kZero);
            __m256i d = _mm256_sub_epi16(s, b);
            d = _mm256_andnot_si256(_mm256_cmpgt_epi16(kThreshold, _mm256_abs_epi16(d)), d);
            __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(d, kPart), kBias);
            __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_srli_epi16(x, 2), kMagic), 2);
            __m256i v = _mm256_add_epi16(s, _mm256_mullo_epi16(d, kWhole));
            aOut[h] = _mm256_sub_epi16(_mm256_add_epi16(v, q), kUnbias);
        }
        _mm256_storeu_si256((__m256i *)(pRow + j), _mm256_packus_epi16(aOut[0], aOut[1]));
    }
    const BYTE *pTable = pSharp->pTable + 255;
    for (; j < nBytes; j++)
        pRow[j] = pTable[pSrc[j] * SHARPEN_DIFFERENCES + pSrc[j] - pRow[j]];
}
#endif

// ChooseSharpenRow: the vector SharpenRow where the processor has it, else the plain one.
ROWFINISHPROC
ChooseSharpenRow()
{
#if LUMO_CPU_X86
    if (CpuHasAvx2())
        return SharpenRowAvx2;
#endif
    return SharpenRow;
}

// AcceptGaussian: 24-bit images and 8-bit ones whose table is the grey ramp, whose indices are
// their levels.
FRAMESTATUS
AcceptGaussian(const DIBVIEW &dib)
{
    return AcceptGreyOr24(dib, true);
}

const char *const GAUSSIAN_DEPTHS = "24-bit and 8-bit grey";
const char *const GAUSSIAN_IMAGE =
    "24-bit images and 8-bit ones whose table is the 256 grey levels in order";

} // namespace

// AcceptGreyOr24: see effects.h.
FRAMESTATUS
AcceptGreyOr24(const DIBVIEW &dib, bool bRamp)
{
    if (dib.nBitCount == 24)
        return FRAME_OK;
    if (dib.nBitCount != 8)
        return FRAME_DEPTH;
    return (bRamp ? IsGreyRampImage(dib) : IsGrayImage(dib.pBlock) != 0) ? FRAME_OK : FRAME_IMAGE;
}

// LumoGaussianBlur: blurs hDib in place by a Gaussian of nSigmaHundredths / 100 pixels. 1 when
// done; 0 on refusal, failure or cancel, the image then as before.
int32_t LUMOFX_CALL
LumoGaussianBlur(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nSigmaHundredths)
{
    bool bArguments = nSigmaHundredths >= 1 && nSigmaHundredths <= SIGMA_MAX_HUNDREDTHS;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG,
                      true,
                      bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      GAUSSIAN_DEPTHS,
                      "nSigmaHundredths must be 1 to 50000",
                      GAUSSIAN_IMAGE};
    double dSigma = nSigmaHundredths / 100.0;
    return RunInPlace(plan, hDib, nProg1, nProg2, AcceptGaussian,
                      [dSigma](const DIBVIEW &dib)
                      {
                          WORKBLOCK backup;
                          if (!backup.AllocRaw(dib.nImageBytes))
                              return FRAME_MEMORY;
                          return GaussianWork(dib, backup.pMem, dSigma, nullptr, nullptr);
                      });
}

// LumoSharpen: the unsharp mask of hDib in place: the Gaussian blur of nSigmaHundredths / 100
// pixels, and each sample moved away from its blurred value by nAmountPercent of their
// difference where that difference is at least nThreshold. 1 when done; 0 on refusal, failure or
// cancel, the image then as before.
int32_t LUMOFX_CALL
LumoSharpen(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nSigmaHundredths,
            int32_t nAmountPercent, int32_t nThreshold)
{
    bool bArguments = nSigmaHundredths >= 1 && nSigmaHundredths <= SIGMA_MAX_HUNDREDTHS &&
                      nAmountPercent >= 0 && nAmountPercent <= AMOUNT_MAX_PERCENT &&
                      nThreshold >= 0 && nThreshold <= 255;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG,
                      true,
                      bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      GAUSSIAN_DEPTHS,
                      "nSigmaHundredths must be 1 to 50000, nAmountPercent 0 to 10000 and "
                      "nThreshold 0 to 255",
                      GAUSSIAN_IMAGE};
    double dSigma = nSigmaHundredths / 100.0;
    return RunInPlace(plan, hDib, nProg1, nProg2, AcceptGaussian,
                      [=](const DIBVIEW &dib)
                      {
                          WORKBLOCK table, backup;
                          if (!table.AllocRaw(256 * SHARPEN_DIFFERENCES) ||
                              !backup.AllocRaw(dib.nImageBytes))
                              return FRAME_MEMORY;
                          FillSharpenTable(table.pMem, nAmountPercent, nThreshold);
                          SHARPENING sharp = {dib.nWidth * (dib.nBitCount == 24 ? 3 : 1),
                                              table.pMem, nAmountPercent, nThreshold};
                          return GaussianWork(dib, backup.pMem, dSigma, ChooseSharpenRow(), &sharp);
                      });
}
