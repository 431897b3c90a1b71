// Benchmark support: image builders and the warm memcpy baseline.

#include "benchutil.h"

#include <cstring>
#include <random>

// Builds bottom-up DIBs as byte vectors, header then colour table then rows, and copies them into
// movable global blocks that the caller must free or hand to a consuming call. Row sizes round up
// to 4 bytes: 5 pixels at 24 bits are 120 bits, giving 16 bytes.
size_t
BenchPixelBytes(int32_t nBitCount, int32_t nWidth, int32_t nHeight)
{
    return (size_t)((((int64_t)nBitCount * nWidth + 31) / 32) * 4) * (size_t)nHeight;
}

std::vector<uint8_t>
BenchDibBytes(int32_t nBitCount, int32_t nWidth, int32_t nHeight, bool bGray, uint32_t nSeed)
{
    int32_t nColors = nBitCount <= 8 ? (1 << nBitCount) : 0;
    size_t nOffset = 40 + 4 * (size_t)nColors;
    std::vector<uint8_t> dib(nOffset + BenchPixelBytes(nBitCount, nWidth, nHeight));
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = nWidth;
    bi.biHeight = nHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)nBitCount;
    bi.biSizeImage = (DWORD)BenchPixelBytes(nBitCount, nWidth, nHeight);
    memcpy(dib.data(), &bi, sizeof(bi));
    std::mt19937 rng(nSeed);
    for (int32_t i = 0; i < nColors; i++)
    {
        RGBQUAD *q = (RGBQUAD *)(dib.data() + 40) + i;
        // The grey ramp spans 0 to 255 at any palette depth: with 16 colours, entry 5 is 255 * 5 /
        // 15 = 85.
        if (bGray)
            q->rgbRed = q->rgbGreen = q->rgbBlue = (BYTE)((255 * i) / (nColors - 1));
        else
        {
            q->rgbRed = (BYTE)rng();
            q->rgbGreen = (BYTE)rng();
            q->rgbBlue = (BYTE)rng();
        }
    }
    // Smooth gradients with noise, closer to a photograph than white noise.
    int32_t nStride = (int32_t)BenchPixelBytes(nBitCount, nWidth, 1);
    for (int32_t y = 0; y < nHeight; y++)
    {
        uint8_t *pRow = dib.data() + nOffset + (size_t)y * nStride;
        // The pattern runs over bytes, padding included, not pixels. At i = 300, y = 50 it gives
        // 700 + 10 plus noise of 0 to 15, which wraps to 198 to 213.
        for (int32_t i = 0; i < nStride; i++)
            pRow[i] = (uint8_t)(((i * 7) / 3 + y / 5 + (rng() & 15)) & 0xFF);
    }
    return dib;
}

HGLOBAL
BenchBlock(const std::vector<uint8_t> &bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size());
    BenchRefill(h, bytes);
    return h;
}

void
BenchRefill(HGLOBAL h, const std::vector<uint8_t> &bytes)
{
    // The block must hold at least bytes.size() bytes; header and colour table are rewritten too.
    void *p = GlobalLock(h);
    memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
}

void
BenchWarmMemcpy(benchmark::State &state, size_t nBytes)
{
    // Filling both buffers touches their pages before the timing starts.
    std::vector<uint8_t> src(nBytes, 1), dst(nBytes, 2);
    for (auto _ : state)
    {
        memcpy(dst.data(), src.data(), nBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)nBytes);
}
