// Device-assisted conversion of 4000 x 3000 16- and 32-bit images to 24 bits, both roads, beside
// a warm memcpy of the source's pixel bytes: the BI_RGB road (two DIB sections, one block
// transfer) and the BI_BITFIELDS road (65,536-key count and sort, device bitmap, GetDIBits).

#include "benchutil.h"
#include "device/device.h"

#include <cstring>

namespace
{

const int32_t WIDTH = 4000;
const int32_t HEIGHT = 3000;

// SourceBytes: a BI_RGB image of the bench, or a BI_BITFIELDS one with the masks after the
// header (the rows are the same bytes).
std::vector<uint8_t>
SourceBytes(int32_t nBitCount, bool bFields)
{
    std::vector<uint8_t> dib = BenchDibBytes(nBitCount, WIDTH, HEIGHT);
    if (!bFields)
        return dib;
    const uint32_t aMasks16[3] = {0xF800, 0x07E0, 0x001F};
    const uint32_t aMasks32[3] = {0xFF0000, 0xFF00, 0xFF};
    BITMAPINFOHEADER bi;
    memcpy(&bi, dib.data(), 40);
    bi.biCompression = BI_BITFIELDS;
    std::vector<uint8_t> out(dib.size() + 12);
    memcpy(out.data(), &bi, 40);
    memcpy(out.data() + 40, nBitCount == 16 ? aMasks16 : aMasks32, 12);
    memcpy(out.data() + 52, dib.data() + 40, dib.size() - 40);
    return out;
}

// RunConversion: times DeviceConvertDib alone; the source block it consumes is made anew, and
// the result freed, outside the timing.
void
RunConversion(benchmark::State &state, int32_t nBitCount, bool bFields)
{
    std::vector<uint8_t> bytes = SourceBytes(nBitCount, bFields);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL h = BenchBlock(bytes);
        state.ResumeTiming();
        HGLOBAL hOut = DeviceConvertDib(h);
        state.PauseTiming();
        if (!hOut)
        {
            state.SkipWithError("conversion failed");
            GlobalFree(h);
            break;
        }
        GlobalFree(hOut);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() *
                            (int64_t)BenchPixelBytes(nBitCount, WIDTH, HEIGHT));
}

void
BM_WarmMemcpy16(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(16, WIDTH, HEIGHT));
}
BENCHMARK(BM_WarmMemcpy16)->Unit(benchmark::kMillisecond);

void
BM_WarmMemcpy32(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(32, WIDTH, HEIGHT));
}
BENCHMARK(BM_WarmMemcpy32)->Unit(benchmark::kMillisecond);

void
BM_DeviceConvert16Rgb(benchmark::State &state)
{
    RunConversion(state, 16, false);
}
BENCHMARK(BM_DeviceConvert16Rgb)->Unit(benchmark::kMillisecond);

void
BM_DeviceConvert32Rgb(benchmark::State &state)
{
    RunConversion(state, 32, false);
}
BENCHMARK(BM_DeviceConvert32Rgb)->Unit(benchmark::kMillisecond);

void
BM_DeviceConvert16Bitfields(benchmark::State &state)
{
    RunConversion(state, 16, true);
}
BENCHMARK(BM_DeviceConvert16Bitfields)->Unit(benchmark::kMillisecond);

void
BM_DeviceConvert32Bitfields(benchmark::State &state)
{
    RunConversion(state, 32, true);
}
BENCHMARK(BM_DeviceConvert32Bitfields)->Unit(benchmark::kMillisecond);

} // namespace
