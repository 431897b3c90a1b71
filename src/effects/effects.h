// What the effects share: the internal routines that the tests reach.
//
// Index:
//   MakeLowPassKernel, NormalizeKernel   the blur half-kernel
//   BLURFAST, PrepareBlurFast, BlurSpan  the exact integer form of a 13-tap blur sample
//   BLUR_KERNEL_..., BlurSpanWith        each kernel of BlurSpan on its own
//   BlurImage                            the blur of an image (blur.cpp)
//   EMBOSSSTRETCH, PrepareEmbossStretch, StretchEmbossRow   the emboss range stretch
//   AcceptGreyOr24                                           the depths of the blurs and filters
//   ROWFINISHPROC, GaussianWork, GaussianWorkWith           the Gaussian blur's passes
#ifndef LUMOFX_EFFECTS_EFFECTS_H
#define LUMOFX_EFFECTS_EFFECTS_H

#include "callframe.h"
#include "cpu.h"

// MakeLowPassKernel: fills pWeights[0..n-1] with the windowed-sinc half-kernel for the cutoff and
// the window coefficients c0, c1, c2; writes nothing when n < 1.
void MakeLowPassKernel(float *pWeights, int32_t n, float fCutoff, float c0, float c1, float c2);

// NormalizeKernel: pDst[i] = pSrc[i] / total for i = n-1 down to 0, total being the
// single-precision sum of the symmetric kernel pSrc[|k|], k = -(n-1) ... n-1, in that order.
// pSrc and pDst may be the same array.
void NormalizeKernel(const float *pSrc, float *pDst, int32_t n);

// BLURFAST: a symmetric 13-tap kernel as integers. Each weight w is w x 2^28 exactly, split into
// a high and a low 16-bit half for the multiply-add; the double-precision sum of 13 byte x weight
// products is then exact, and so is its rounding to single precision.
struct BLURFAST
{
    bool bValid;      // the kernel has the form the exact integer path needs
    int16_t aHigh[7]; // weight of tap offset +/-k: aHigh[k] x 2^16 + aLow[k] = w x 2^28
    int16_t aLow[7];
};

// PrepareBlurFast: fills *pFast from the 64-entry kernel (tap offset k at index 32 + k) of
// nTaps taps; bValid is false unless nTaps is 13 and every weight is symmetric, positive, below
// 2^-3 and a whole multiple of 2^-28.
void PrepareBlurFast(const float *pKernel, int32_t nTaps, BLURFAST *pFast);

// BlurSpan: pOut[j], j = 0 ... nBytes-1, the blurred byte of the 13 samples apTap[k][j]
// (apTap[6] the centre), exactly as the double-precision sum rounded to single precision,
// clamped to 0 ... 255 and truncated would give it. pFast must be valid; pOut must not overlap
// the taps.
void BlurSpan(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const BLURFAST *pFast);

// The kernels of BlurSpan: one sample at a time in 64-bit integers, 16 bytes at a time (AVX2),
// 32 at a time (AVX-512 F, BW and VNNI).
const int32_t BLUR_KERNEL_INTEGER = 0;
const int32_t BLUR_KERNEL_AVX2 = 1;
const int32_t BLUR_KERNEL_AVX512 = 2;

// BlurSpanWith: BlurSpan by kernel nKernel alone, for the tests and benchmarks to set each against
// the others. Returns false, writing nothing, when that kernel is not compiled, the processor
// (or LUMO_CPU_MASK) leaves it out, or nBytes is below its group of 16 or 32 bytes.
bool BlurSpanWith(int32_t nKernel, const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes,
                  const BLURFAST *pFast);

// BlurSpanPlain: the same in double precision, one sample at a time, from the 64-entry kernel.
void BlurSpanPlain(const BYTE *const apTap[13], BYTE *pOut, int32_t nBytes, const float *pKernel);

// BlurImage: blur kinds FILTER_BLUR ... FILTER_BLUR_VERTICAL from pSrc into pDst (both nHeight
// rows of nStride bytes, nBytesPerPixel 1 or 3): the row pass into an intermediate image, then the
// column pass into pDst, reporting after every row of each. Returns 1 when done, 0 on allocation
// failure or cancel; pSrc is never written.
int32_t BlurImage(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nHeight, int32_t nStride,
                  int32_t nBytesPerPixel, int32_t nKind);

// EMBOSSSTRETCH: the stretch of emboss values v in [nMin, nMin + range] to 0 ... 255.
struct EMBOSSSTRETCH
{
    int32_t nMin;
    uint32_t nMultiplier; // ceil(255 x 2^23 / range): the stretch is ((v - nMin) x it) >> 23
};

// PrepareEmbossStretch: the stretch for the given minimum and maximum (maximum above minimum,
// range at most 2040).
void PrepareEmbossStretch(int32_t nMin, int32_t nMax, EMBOSSSTRETCH *pStretch);

// StretchEmbossValue: truncation of (v - minimum) / range x 255.0 as double precision gives it.
int32_t StretchEmbossValue(int32_t v, const EMBOSSSTRETCH *pStretch);

// AcceptGreyOr24 (gaussian.cpp): the images that the filters and blurs take, one- and three-byte
// samples: 24-bit images, and 8-bit ones whose table is grey (IsGrayImage: the index is then
// taken as the level), or with bRamp the 256 grey levels in order (the index is the level).
// FRAME_DEPTH for other depths, FRAME_IMAGE for other tables.
FRAMESTATUS AcceptGreyOr24(const DIBVIEW &dib, bool bRamp);

// GaussianWork (gaussianpasses.cpp): the Gaussian blur of dSigma of the 24-bit or grey 8-bit image
// view in place (padding cleared): the rows pass rounded to bytes, then the columns pass. Each
// row, padding included, is saved at the same place of pBackup (view.nImageBytes) before its
// result replaces it; pfnFinish(pContext, pSource, pRow), when given, then runs on each result
// row with its saved source row. Reports (100 x y) / height after each result row y and 100 at
// the end; FRAME_OK, FRAME_MEMORY or FRAME_CANCELLED, the image then as it was. GaussianWorkWith:
// the same by kernel nKernel (RESAMPLE_KERNEL_..., geometry.h), which the processor must have.
typedef void (*ROWFINISHPROC)(const void *pContext, const BYTE *pSource, BYTE *pRow);
FRAMESTATUS GaussianWork(const DIBVIEW &view, BYTE *pBackup, double dSigma, ROWFINISHPROC pfnFinish,
                         const void *pContext);
FRAMESTATUS GaussianWorkWith(int32_t nKernel, const DIBVIEW &view, BYTE *pBackup, double dSigma,
                             ROWFINISHPROC pfnFinish, const void *pContext);

#endif // LUMOFX_EFFECTS_EFFECTS_H
