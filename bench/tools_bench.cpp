// The file codecs of liblumoio on a 4000 x 3000 image: BMP read (uncompressed, top-down and
// RLE8) and write, PNG read and write, against a warm memcpy of the same pixel bytes. Reading is
// measured as the library does it: from a memory source straight into the movable block, which
// is freed again (no copy out).

#include "benchutil.h"
#include "iobytes.h"

#include <cstring>

namespace
{

const int32_t WIDTH = 4000, HEIGHT = 3000;

// ReadIntoBlock: the file read by content into a new block, as LumoReadImageMemory reads it; the
// block is freed. Returns whether it was read.
bool
ReadIntoBlock(const std::vector<uint8_t> &file)
{
    IOSOURCE source;
    InitMemorySource(&source, file.data(), file.size(), nullptr);
    IOREADRESULT result;
    const IOCODEC *pCodec = nullptr;
    bool bOk = ReadImage(&source, &result, &pCodec);
    FreeReadResult(&result);
    return bOk;
}

// BmpFileOf: a BMP file holding the DIB bytes; top-down when bTopDown.
std::vector<uint8_t>
BmpFileOf(const std::vector<uint8_t> &dib, bool bTopDown)
{
    std::vector<uint8_t> file;
    std::string sError;
    EncodeBmp(dib.data(), dib.size(), &file, &sError);
    if (bTopDown)
    {
        int32_t h = -HEIGHT;
        memcpy(file.data() + 14 + 8, &h, 4);
        // The rows stay where they are: only the reading order changes.
    }
    return file;
}

// Rle8FileOf: an RLE8 BMP of WIDTH x HEIGHT pixels, runs of 16 pixels of changing index.
std::vector<uint8_t>
Rle8FileOf()
{
    std::vector<uint8_t> dib = BenchDibBytes(8, 16, 16);
    std::vector<uint8_t> rle;
    for (int32_t y = 0; y < HEIGHT; y++)
    {
        for (int32_t x = 0; x < WIDTH; x += 16)
        {
            rle.push_back(16);
            rle.push_back((uint8_t)(x / 16 + y));
        }
        rle.push_back(0);
        rle.push_back(0);
    }
    rle.push_back(0);
    rle.push_back(1);
    std::vector<uint8_t> file(14 + 40 + 1024 + rle.size());
    if (dib.size() < 40 + 1024)
        return file;
    memcpy(file.data() + 14, dib.data(), 40 + 1024);
    memcpy(file.data() + 14 + 40 + 1024, rle.data(), rle.size());
    file[0] = 'B';
    file[1] = 'M';
    uint32_t nOff = 14 + 40 + 1024, nW = WIDTH, nH = HEIGHT, nRle = 1;
    memcpy(file.data() + 10, &nOff, 4);
    memcpy(file.data() + 18, &nW, 4);
    memcpy(file.data() + 22, &nH, 4);
    memcpy(file.data() + 30, &nRle, 4);
    return file;
}

void
BM_CodecWarmMemcpy24(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(24, WIDTH, HEIGHT));
}
BENCHMARK(BM_CodecWarmMemcpy24)->Unit(benchmark::kMillisecond);

void
BM_DecodeBmp(benchmark::State &state)
{
    static const std::vector<uint8_t> bottomUp = BmpFileOf(BenchDibBytes(24, WIDTH, HEIGHT), false);
    static const std::vector<uint8_t> topDown = BmpFileOf(BenchDibBytes(24, WIDTH, HEIGHT), true);
    const std::vector<uint8_t> &file = state.range(0) ? topDown : bottomUp;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadIntoBlock(file));
}
BENCHMARK(BM_DecodeBmp)->ArgName("topdown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void
BM_DecodeBmpRle8(benchmark::State &state)
{
    static const std::vector<uint8_t> file = Rle8FileOf();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadIntoBlock(file));
}
BENCHMARK(BM_DecodeBmpRle8)->Unit(benchmark::kMillisecond);

void
BM_EncodeBmp(benchmark::State &state)
{
    static const std::vector<uint8_t> dib = BenchDibBytes(24, WIDTH, HEIGHT);
    for (auto _ : state)
    {
        std::vector<uint8_t> file;
        std::string sError;
        EncodeBmp(dib.data(), dib.size(), &file, &sError);
        benchmark::DoNotOptimize(file.data());
    }
}
BENCHMARK(BM_EncodeBmp)->Unit(benchmark::kMillisecond);

// PNG of a smooth picture (random pixels do not compress and say little about real files).
std::vector<uint8_t>
SmoothDib()
{
    std::vector<uint8_t> dib = BenchDibBytes(24, WIDTH, HEIGHT);
    size_t nStride = ((size_t)24 * WIDTH + 31) / 32 * 4;
    for (int32_t y = 0; y < HEIGHT; y++)
        for (int32_t x = 0; x < WIDTH; x++)
        {
            uint8_t *p = dib.data() + 40 + (size_t)y * nStride + 3 * (size_t)x;
            p[0] = (uint8_t)(x / 16);
            p[1] = (uint8_t)(y / 12);
            p[2] = (uint8_t)((x + y) / 28);
        }
    return dib;
}

// PNG writing at compression level state.range(0): Up filter at 1 and 2, adaptive above.
void
BM_EncodePng(benchmark::State &state)
{
    static const std::vector<uint8_t> dib = SmoothDib();
    IOWRITEJOB job = {};
    std::string sError;
    job.pDib = dib.data();
    DescribeDibBytes(dib.data(), dib.size(), &job.shape, &sError);
    size_t nBytes = 0;
    for (auto _ : state)
    {
        std::vector<uint8_t> file;
        IOSINK sink;
        sink.pBytes = &file;
        sink.options.bSetCompression = 1;
        sink.options.nCompression = (int32_t)state.range(0);
        WritePng(&sink, job);
        nBytes = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.counters["MB"] = (double)nBytes / 1e6;
}
BENCHMARK(BM_EncodePng)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void
BM_DecodePng(benchmark::State &state)
{
    static const std::vector<uint8_t> file = []
    {
        std::vector<uint8_t> dib = SmoothDib(), png;
        std::string sError;
        EncodePng(dib.data(), dib.size(), &png, &sError);
        return png;
    }();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadIntoBlock(file));
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);

} // namespace
