// The blurs' parts on a 4000 x 3000 image: the exact 13-tap span kernel over rows of a 24-bit
// image (on the calling thread), and BlurImage itself between buffers already touched, without the
// call frame's copy of the image, at the thread count in force (LUMOFX_THREADS); the Gaussian
// blur's passes of sigma 2 by each of their kernels, on one thread, in place in a touched image.

#include "benchutil.h"
#include "effects.h"
#include "geometry/geometry.h"

#include <random>

namespace
{

const int32_t W = 4000, H = 3000;

// RandomBytes: nBytes of seeded random samples.
std::vector<uint8_t>
RandomBytes(size_t nBytes)
{
    std::vector<uint8_t> bytes(nBytes);
    std::mt19937 rng(3);
    for (uint8_t &b : bytes)
        b = (uint8_t)rng();
    return bytes;
}

// CountPixels: the time per pixel of the W x H image, for each iteration's pass over it.
void
CountPixels(benchmark::State &state)
{
    state.counters["ns_per_pixel"] =
        benchmark::Counter((double)W * H * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// BM_BlurSpan: span kernel BLUR_KERNEL_... (the argument) over H rows of 24-bit samples, taps 3
// bytes apart (the row pass's interior).
void
BM_BlurSpan(benchmark::State &state)
{
    const int32_t nRowBytes = W * 3;
    std::vector<uint8_t> src = RandomBytes((size_t)nRowBytes * 64 + 64);
    std::vector<uint8_t> out((size_t)nRowBytes);
    std::vector<float> kernel(64, 0.0f);
    float aHalf[7];
    MakeLowPassKernel(aHalf, 7, 0.01f, 1.0f, 1.0f, 1.0f);
    NormalizeKernel(aHalf, aHalf, 7);
    for (int32_t k = -6; k <= 6; k++)
        kernel[32 + k] = aHalf[k < 0 ? -k : k];
    BLURFAST fast;
    PrepareBlurFast(kernel.data(), 13, &fast);
    int32_t nKernel = (int32_t)state.range(0);
    for (auto _ : state)
        for (int32_t r = 0; r < H; r++)
        {
            const BYTE *pRow = src.data() + (size_t)(r % 64) * nRowBytes + 18;
            const BYTE *apTap[13];
            for (int32_t k = 0; k < 13; k++)
                apTap[k] = pRow + (k - 6) * 3;
            if (!BlurSpanWith(nKernel, apTap, out.data(), nRowBytes - 36, &fast))
            {
                state.SkipWithError("the kernel does not run here");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    CountPixels(state);
}
BENCHMARK(BM_BlurSpan)
    ->Arg(BLUR_KERNEL_INTEGER)
    ->Arg(BLUR_KERNEL_AVX2)
    ->Arg(BLUR_KERNEL_AVX512)
    ->Unit(benchmark::kMillisecond);

// BM_BlurImage: BlurImage of a 24-bit (argument 3) or 8-bit (1) image of each kind, no reports.
void
BM_BlurImage(benchmark::State &state)
{
    int32_t nBytesPerPixel = (int32_t)state.range(0), nKind = (int32_t)state.range(1);
    int32_t nStride = (W * nBytesPerPixel + 3) & ~3;
    std::vector<uint8_t> src = RandomBytes((size_t)nStride * H), dst(src.size());
    for (auto _ : state)
    {
        int32_t nResult = BlurImage(src.data(), dst.data(), W, H, nStride, nBytesPerPixel, nKind);
        if (nResult != 1)
            state.SkipWithError("the blur failed");
        benchmark::DoNotOptimize(dst.data());
    }
    CountPixels(state);
}
BENCHMARK(BM_BlurImage)
    ->Args({3, FILTER_BLUR})
    ->Args({1, FILTER_BLUR})
    ->Args({3, FILTER_BLUR_HORIZONTAL})
    ->Args({3, FILTER_BLUR_VERTICAL})
    ->Unit(benchmark::kMillisecond);

// BM_GaussianPasses: GaussianWorkWith by kernel RESAMPLE_KERNEL_... (the argument) on a 24-bit
// image, sigma 2, one thread; the image blurred again each time (the time does not depend on the
// pixels).
void
BM_GaussianPasses(benchmark::State &state)
{
    int32_t nKernel = (int32_t)state.range(0);
    bool bRuns = nKernel == RESAMPLE_KERNEL_PLAIN ||
                 (UseAvx2() && nKernel == RESAMPLE_KERNEL_AVX2) ||
                 (UseAvx2() && CpuHasAvx512Vnni() && nKernel == RESAMPLE_KERNEL_AVX512);
    if (!bRuns)
    {
        state.SkipWithError("the kernel does not run here");
        return;
    }
    HGLOBAL h = BenchBlock(BenchDibBytes(24, W, H));
    DIBVIEW view;
    LockDib(h, &view);
    std::vector<uint8_t> backup((size_t)view.nImageBytes);
    int32_t nOld = LumoFxGetThreads();
    LumoFxSetThreads(1);
    for (auto _ : state)
        if (GaussianWorkWith(nKernel, view, backup.data(), 2.0, nullptr, nullptr) != FRAME_OK)
        {
            state.SkipWithError("the blur failed");
            break;
        }
    LumoFxSetThreads(nOld);
    UnlockDib(h);
    GlobalFree(h);
    CountPixels(state);
}
BENCHMARK(BM_GaussianPasses)
    ->Arg(RESAMPLE_KERNEL_PLAIN)
    ->Arg(RESAMPLE_KERNEL_AVX2)
    ->Arg(RESAMPLE_KERNEL_AVX512)
    ->Unit(benchmark::kMillisecond);

} // namespace
