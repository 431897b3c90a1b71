// What the geometry files share: the kernels of LumoRotation, one per mode, each choosing its
// per-depth routine from a table, and the sampling of the resize.
//
// Index:
//   ROTATEKERNEL                                     the kernel of one mode, any depth
//   QuarterTurnCcw, QuarterTurnCw                    quarter turns into the work area
//   HalfTurn, MirrorRows, FlipRows                   half turn and the two mirrors
//   ReverseRow24Ssse3                                the vector row kernel of the mirrors
//   ScaleFactor, ScaledIndex, MakeColumnMap/Band     the sampling of the resize
//   NEAREST_KERNEL_..., SampleNearestRowWith         the resize's 8- and 24-bit row kernels
//   RESAMPLETAPS, BuildResampleTaps/GaussianTaps     the resampling's weights
//   HorizontalRange ... SpanRowSplitAvx2             the resampling's row kernels
//   ROWWINDOW, FillRowWindow                         a thread's window of a rows pass's rows
//   WriteFilteredHeader                              the resampling's result header
#ifndef LUMOFX_GEOMETRY_GEOMETRY_H
#define LUMOFX_GEOMETRY_GEOMETRY_H

#include "callframe.h"
#include "cpu.h"
#include "vecstore.h"

// The kernels of LumoRotation, one per mode, each with the same arguments: the depth (1, 4, 8 or
// 24; the kernel picks its per-depth routine from a table), the zero-filled work area, the source
// rows, the source's nWidth, nHeight and nSrcStride, and nTurnStride, the stride of a result row
// of nHeight pixels (quarter turns only). Each reports its progress and returns 1, or 0 on cancel
// or when it cannot get a line buffer. The source is never written.
//
// Quarter turns: one work row of stride nTurnStride per pixel position of the used bytes of a
// source row (8 x ceil(w / 8) at 1 bit, 2 x ceil(w / 2) at 4 bits, w at 8 and 24 bits, the padding
// pixels of 1- and 4-bit rows included); a report after every source byte column, padding bytes
// included (every pixel column at 24 bits). Half turn and horizontal mirror: work row i is source
// row nHeight - 1 - i (half turn) or i with its pixels reversed by the depth's row-reversal
// routine (straight into the work row at 8 and 24 bits), a report after every row. The vertical
// flip copies whole rows in reverse order and is the same at every depth. These three write every
// byte of the work rows, padding included, so their work area need not be cleared.
typedef int32_t (*ROTATEKERNEL)(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth,
                                int32_t nHeight, int32_t nSrcStride, int32_t nTurnStride);
int32_t QuarterTurnCcw(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth,
                       int32_t nHeight, int32_t nSrcStride, int32_t nTurnStride);
int32_t QuarterTurnCw(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth,
                      int32_t nHeight, int32_t nSrcStride, int32_t nTurnStride);
int32_t HalfTurn(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
                 int32_t nSrcStride, int32_t nTurnStride);
int32_t MirrorRows(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth,
                   int32_t nHeight, int32_t nSrcStride, int32_t nTurnStride);
int32_t FlipRows(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
                 int32_t nSrcStride, int32_t nTurnStride);

// Vector row kernels of the half turn and the mirrors. pAhead is the source row that the next
// call reads (it may be pSrc): it is prefetched as this row goes. Streaming stores are ordered
// only by an sfence, which the caller issues once its rows are done.
//   ReverseRow24Ssse3: the nWidth 3-byte pixels of pSrc in reverse order into pDst, as
//     InvertLine0; streaming stores when bStream. Only the 3 x nWidth bytes of pDst are written.
#if LUMO_CPU_X86
void ReverseRow24Ssse3(BYTE *pDst, const BYTE *pSrc, const BYTE *pAhead, int32_t nWidth,
                       bool bStream);
#endif

// RotateWork: the locked image src (1, 4, 8 or 24 bits) turned or mirrored by nMode
// (ROTATE_180 ... FLIP_HORIZONTAL) into a new block, unlocked, in *phResult, with the kernels'
// reports. FRAME_OK when complete; src is never written and no work block survives.
FRAMESTATUS RotateWork(const DIBVIEW &src, int32_t nMode, HGLOBAL *phResult);

// Resize sampling. ScaleFactor: n / nTo rounded once to single precision. ScaledIndex:
// trunc(i x fScale) with the product formed exactly, held below nLimit. MakeColumnMap: the
// source column of each of nDstWidth result columns for nSrcWidth source columns;
// MakeColumnBand: those of result columns nFrom ... nTo - 1 only, from pMap[0].
float ScaleFactor(int32_t n, int32_t nTo);
int32_t ScaledIndex(int32_t i, float fScale, int32_t nLimit);
void MakeColumnMap(int32_t *pMap, int32_t nSrcWidth, int32_t nDstWidth);
void MakeColumnBand(int32_t *pMap, int32_t nSrcWidth, int32_t nDstWidth, int32_t nFrom,
                    int32_t nTo);

// The resize's 8- and 24-bit row kernels: the plain loop, and vector steps planned once per call
// from the column map (SSSE3 byte shuffles, AVX-512 VBMI byte permutes), the same bytes.
// ChosenNearestKernel: the fastest that runs here (LUMO_CPU_MASK included) for pixels of
// nPixelBytes.
// SampleNearestRowWith: for the tests and benchmarks, the nDstWidth result pixels of nPixelBytes
// (1 or 3) sampled from the row pSrc of nSrcWidth pixels (nSrcStride bytes readable) into pDst by
// kernel nKernel, planned however few pixels its steps take; writes only the result pixels'
// bytes. False, writing nothing, when that kernel cannot run here or memory is short.
const int32_t NEAREST_KERNEL_PLAIN = 0;
const int32_t NEAREST_KERNEL_SSSE3 = 1;
const int32_t NEAREST_KERNEL_AVX512 = 2;
int32_t ChosenNearestKernel(int32_t nPixelBytes);
bool SampleNearestRowWith(int32_t nKernel, int32_t nPixelBytes, const BYTE *pSrc, int32_t nSrcWidth,
                          int32_t nSrcStride, BYTE *pDst, int32_t nDstWidth);

// Resampling (resample.cpp: the passes and the export; resampletaps.cpp: the weights;
// resamplerows.cpp: the plain row kernels and their choice; resampleavx2.cpp: the AVX2 ones;
// resampleavx512.cpp: the AVX-512 rows kernel).
//
// The rows pass: 22-bit weights (COLUMN_BITS: one output a result column), each split into a
// signed high and an unsigned 11-bit low half for the vector multiply-adds (255 x the weights'
// absolute sum stays below 2^31 for every filter). The columns pass reads rows that are already
// 8-bit: 14-bit weights (ROW_BITS) suffice there.
const int32_t SPLIT_BITS = 11;
const int32_t SPLIT_MASK = (1 << SPLIT_BITS) - 1;
const int32_t COLUMN_BITS = 22;
const int32_t ROW_BITS = 14;
// Bytes past a row that the vector row kernels may read (never use) with their whole loads.
const int32_t ROW_SLACK = 64;

// RESAMPLETAPS: one direction's table: output o takes the nTaps
// source samples from pStart[o] with the nBits-bit fixed-point weights pWeights[o x nTaps ...]
// (each output's sum 2^nBits), and pGroups holds the same weights laid out for the vector rows
// kernel nGroupKernel, or is nullptr: rows of nGroups groups, one row a vector of nPerVector
// outputs (1 but for AVX-512), vector v's the row pGroupOf[v] (for AVX-512 pGroupOf[nVectors + v]
// is its lowest start).
struct RESAMPLETAPS
{
    int32_t nOut;
    int32_t nTaps;
    int32_t nBits;
    const int32_t *pStart;
    const int32_t *pWeights;
    const int16_t *pGroups;
    const int32_t *pGroupOf;
    int32_t nGroups;
    int32_t nPerVector;
    int32_t nGroupKernel;
};

// SinPi: sin(pi x) from basic operations only, the same bits in every build.
double SinPi(double x);

// ResampleSupport, ResampleFilter: the half-width and the weight at distance x of the filters
// LUMO_RESAMPLE_BOX ... LUMO_RESAMPLE_LANCZOS3 at scale 1.
double ResampleSupport(int32_t nFilter);
double ResampleFilter(int32_t nFilter, double x);

// BuildResampleTaps: the table of nOut outputs from nIn samples by nFilter with nBits-bit weights
// (22 at most), its arrays in blocks held by starts and weights (scratch is a work block it
// needs); false when memory is short.
bool BuildResampleTaps(int32_t nIn, int32_t nOut, int32_t nFilter, int32_t nBits,
                       RESAMPLETAPS *pTaps, WORKBLOCK &starts, WORKBLOCK &weights,
                       WORKBLOCK &scratch);

// BuildGaussianTaps: the table of a Gaussian of dSigma over n samples (output o centred on
// sample o), cut at 3 sigma, edges replicated, nBits-bit weights.
bool BuildGaussianTaps(int32_t n, double dSigma, int32_t nBits, RESAMPLETAPS *pTaps,
                       WORKBLOCK &starts, WORKBLOCK &weights, WORKBLOCK &scratch);

// IsGreyRampImage: an 8-bit image whose table is the 256 grey levels in order.
bool IsGreyRampImage(const DIBVIEW &src);

// IsSymmetric: whether the nTaps weights read the same both ways.
inline bool
IsSymmetric(const int32_t *pW, int32_t nTaps)
{
    for (int32_t k = 0; k < nTaps / 2; k++)
        if (pW[k] != pW[nTaps - 1 - k])
            return false;
    return true;
}

// BuildResampleGroups: the groups of *pTaps for the fastest vector rows kernel that runs on 3- or
// 1-byte samples (AVX-512 for 3 where UseAvx512 and its vectors take three outputs or more,
// else AVX2), in a block held by groups; false when memory is short. BuildResampleGroupsFor: for
// kernel nKernel (RESAMPLE_KERNEL_AVX2 or, for 3-byte samples, RESAMPLE_KERNEL_AVX512).
bool BuildResampleGroups(RESAMPLETAPS *pTaps, int32_t nBytesPerPixel, WORKBLOCK &groups);
bool BuildResampleGroupsFor(RESAMPLETAPS *pTaps, int32_t nBytesPerPixel, int32_t nKernel,
                            WORKBLOCK &groups);

// The resampling's row kernels, for the tests and benchmarks to set each against the other.
const int32_t RESAMPLE_KERNEL_PLAIN = 0;
const int32_t RESAMPLE_KERNEL_AVX2 = 1;
// The AVX-512 kernels (VBMI byte permutes, VNNI multiply-adds): the 24-bit rows kernel (chosen by
// the taps' groups) and the columns kernel; the other kernels of a call that runs them are the
// AVX2 ones. In the Gaussian blur: the inner sums by SymmetricSumAvx512, the other kernels the
// AVX2 ones.
const int32_t RESAMPLE_KERNEL_AVX512 = 2;
// HorizontalRowWith: the rows pass of one source row (3- or 1-byte samples) into pDst; the AVX2
// kernel needs pGroups laid out for the sample size and up to 64 readable bytes past pSrc's
// pixels. VerticalRowWith: output row y of nBytes bytes, source sample i of the taps at
// pRows + i x nStep (its AVX2 kernel takes weights of up to 14 bits). Each returns false, writing
// nothing, when its kernel cannot run.
bool HorizontalRowWith(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel,
                       const BYTE *pSrc, BYTE *pDst);
bool VerticalRowWith(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t y, const BYTE *pRows,
                     ptrdiff_t nStep, BYTE *pDst, int32_t nBytes);

// UseAvx2: whether the resampling's AVX2 kernels run (RESAMPLE_KERNEL_AVX2 is chosen).
// UseAvx512: whether its AVX-512 kernels run as well.
bool UseAvx2();
bool UseAvx512();

// The row kernels inside the passes; each writes only the bytes it is given. nKernel is
// RESAMPLE_KERNEL_PLAIN or RESAMPLE_KERNEL_AVX2 (only when UseAvx2).
//   HorizontalRange: outputs [nFrom, nTo) of the rows pass of the row pSrc (the AVX2 kernel when
//     chosen and the taps have its groups).
//   SpanRow: nBytes bytes, byte j the sum over k of pW[k] x pSrc[j + k x nBytesPerPixel]: the
//     rows pass of outputs whose windows slide one sample an output with the same weights.
//   VerticalRow: nBytes bytes of the columns pass, byte j the sum over k of
//     pW[k] x pRow0[j + k x nStep] (the AVX2 or AVX-512 kernel when chosen and the weights have
//     15 bits at most); VerticalRowPlain: bytes [nFrom, nTo) of it by the plain kernel.
void HorizontalRange(int32_t nKernel, const RESAMPLETAPS *pTaps, int32_t nBytesPerPixel,
                     const BYTE *pSrc, BYTE *pDst, int32_t nFrom, int32_t nTo);
void SpanRow(int32_t nKernel, const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pSrc,
             int32_t nBytesPerPixel, BYTE *pDst, int32_t nBytes);
void VerticalRow(int32_t nKernel, const int32_t *pW, int32_t nTaps, int32_t nBits,
                 const BYTE *pRow0, ptrdiff_t nStep, BYTE *pDst, int32_t nBytes);
void VerticalRowPlain(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0,
                      ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo);

#if LUMO_CPU_X86
// The AVX2 kernels (resampleavx2.cpp), the same bytes as the plain ones; they read up to
// ROW_SLACK bytes past the samples they use.
//   HorizontalRow24Avx2, HorizontalRow8Avx2: outputs [nFrom, nTo) of the rows pass (the taps'
//     groups laid out for 3- or 1-byte samples).
//   VerticalRowAvx2: VerticalRowPlain for weights of at most 15 bits.
//   SymmetricSumAvx2: VerticalRowPlain for symmetric weights (of more than 15 bits: bSplit).
//   SpanRowSplitAvx2: SpanRow for weights of more than 15 bits.
void HorizontalRow24Avx2(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                         int32_t nTo);
void HorizontalRow8Avx2(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                        int32_t nTo);
//   HorizontalRow24Avx512: HorizontalRow24Avx2 by vectors of outputs (groups laid out for it).
void HorizontalRow24Avx512(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                           int32_t nTo);
//   VerticalRowAvx512: VerticalRowAvx2 32 bytes a step.
void VerticalRowAvx512(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0,
                       ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo);
void VerticalRowAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0,
                     ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo);
void SymmetricSumAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, bool bSplit,
                      const BYTE *pSrc, ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo);
void SpanRowSplitAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pSrc,
                      ptrdiff_t nStep, BYTE *pDst, int32_t nBytes);
// SymmetricSumAvx512 (resampleavx512.cpp, AVX-512 F, BW and VNNI): SymmetricSumAvx2 on 64 bytes a
// step, the same bytes.
void SymmetricSumAvx512(const int32_t *pW, int32_t nTaps, int32_t nBits, bool bSplit,
                        const BYTE *pSrc, ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo);
#endif

// ROWWINDOW: a thread's window of a rows pass's results: rows [nFirst, nFirst + nCount) at
// pRows + (i - nFirst) x the window's step.
struct ROWWINDOW
{
    BYTE *pRows;
    int32_t nFirst, nCount;
};

// FillRowWindow: the address of row nFirst in *pWin (rows nStep bytes apart, room for nRows), the
// window then holding rows [nFirst, nLast) (nLast - nFirst at most nRows): the rows it already
// has are kept (moved to its front when the rest would not fit), the others made by
// make(i, pRow).
template <typename MAKE>
const BYTE *
FillRowWindow(ROWWINDOW *pWin, int32_t nRows, ptrdiff_t nStep, int32_t nFirst, int32_t nLast,
              MAKE &&make)
{
    if (nFirst < pWin->nFirst || nFirst >= pWin->nFirst + pWin->nCount)
    {
        pWin->nFirst = nFirst;
        pWin->nCount = 0;
    }
    else if (nLast - pWin->nFirst > nRows)
    {
        int32_t nKeep = pWin->nFirst + pWin->nCount - nFirst;
        memmove(pWin->pRows, pWin->pRows + (ptrdiff_t)(nFirst - pWin->nFirst) * nStep,
                (size_t)nKeep * (size_t)nStep);
        pWin->nFirst = nFirst;
        pWin->nCount = nKeep;
    }
    for (; pWin->nFirst + pWin->nCount < nLast; pWin->nCount++)
        make(pWin->nFirst + pWin->nCount, pWin->pRows + (ptrdiff_t)pWin->nCount * nStep);
    return pWin->pRows + (ptrdiff_t)(nFirst - pWin->nFirst) * nStep;
}

// WriteFilteredHeader: at pResult the header of a W x H result of nBytesPerPixel (3, or 1 for
// grey with the 256-entry grey ramp after the header) and nImageBytes of rows: the caller's
// header from src with the size, depth, compression and table fields rewritten.
void WriteFilteredHeader(BYTE *pResult, const DIBVIEW &src, int32_t W, int32_t H,
                         int32_t nBytesPerPixel, int64_t nImageBytes);

#endif // LUMOFX_GEOMETRY_GEOMETRY_H
