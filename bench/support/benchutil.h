// Benchmark support: large images built once, and the warm memcpy every figure is compared with.
#ifndef LUMOFX_BENCH_BENCHUTIL_H
#define LUMOFX_BENCH_BENCHUTIL_H

#include "lumobase.h"
#include "lumofx.h"
#include "lumoplatform.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

// BenchDibBytes: a packed DIB of the given depth and size with random pixels (seeded), a random
// colour table at 1, 4 and 8 bits (grey when bGray).
std::vector<uint8_t> BenchDibBytes(int32_t nBitCount, int32_t nWidth, int32_t nHeight,
                                   bool bGray = false, uint32_t nSeed = 7);

// BenchBlock: a new movable block holding the bytes.
HGLOBAL BenchBlock(const std::vector<uint8_t> &bytes);

// BenchRefill: copies the bytes into an existing block of the same size.
void BenchRefill(HGLOBAL h, const std::vector<uint8_t> &bytes);

// BenchWarmMemcpy: times one memcpy of nBytes into an already-touched buffer; the figure that
// every operation is measured against in the same run.
void BenchWarmMemcpy(benchmark::State &state, size_t nBytes);

// Pixel bytes of a 4000 x 3000 image at nBitCount bits.
size_t BenchPixelBytes(int32_t nBitCount, int32_t nWidth = 4000, int32_t nHeight = 3000);

#endif // LUMOFX_BENCH_BENCHUTIL_H
