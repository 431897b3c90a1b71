// Hostile files through the command (lumofx info) and through the file library alone
// (lumoio-probe, a host of the public functions): one table of inputs, each with its expected
// refusal (or reading), a bound on the child's peak memory (getrusage of the child) and on its
// time; and Ctrl-C in each phase of a command (reading, working, writing): status 130, nothing
// written, the exit within a fraction of a second of the signal. The bounds are generous for a
// loaded 2-core machine; the readers of before (whole file in memory, the image allocated and
// copied twice) break each of them by a wide margin.

#include "jpegmake.h"
#include "toolfixture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>

#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <zlib.h>

using namespace toolfixture;

namespace
{

const int64_t MIB = 1 << 20;

// How the child's standard input is fed.
enum STDINKIND
{
    STDIN_NONE,  // /dev/null
    STDIN_FILE,  // the file sInput, opened read-only
    STDIN_WRITER // a writer process runs fnWriter on the write end of a pipe
};

// What a measured run gave.
struct MEASURED
{
    int nStatus = -1;
    std::string sOut, sErr;
    double dSeconds = 0;      // from the start to the exit
    double dAfterSignal = -1; // from SIGINT to the exit, when one was sent
    int64_t nPeakBytes = 0;   // ru_maxrss of the child
};

// How one child is run.
struct CHILDSPEC
{
    std::vector<std::string> argv; // argv[0] is the program's path
    STDINKIND stdinKind = STDIN_NONE;
    std::string sInput;
    std::function<void(int)> fnWriter;
    std::string sSignalMarker; // SIGINT once standard error holds this (empty: never)
    int nSignalDelayMs = 50;   // after the marker
};

// RunMeasured: runs the child, feeds it, signals it, and measures it with wait4.
MEASURED
RunMeasured(const CHILDSPEC &spec)
{
    MEASURED m;
    int aIn[2] = {-1, -1}, aOut[2], aErr[2];
    if (pipe(aOut) || pipe(aErr))
        return m;
    pid_t writer = -1;
    if (spec.stdinKind == STDIN_WRITER)
    {
        if (pipe(aIn))
            return m;
        writer = fork();
        if (writer == 0)
        {
            signal(SIGPIPE, SIG_DFL); // the reader's refusal ends the writer
            close(aIn[0]);
            close(aOut[0]);
            close(aOut[1]);
            close(aErr[0]);
            close(aErr[1]);
            spec.fnWriter(aIn[1]);
            _exit(0);
        }
    }
    auto tStart = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
    {
        int fdIn = -1;
        if (spec.stdinKind == STDIN_WRITER)
            fdIn = aIn[0];
        else if (spec.stdinKind == STDIN_FILE)
            fdIn = open(spec.sInput.c_str(), O_RDONLY);
        else
            fdIn = open("/dev/null", O_RDONLY);
        dup2(fdIn, 0);
        dup2(aOut[1], 1);
        dup2(aErr[1], 2);
        for (int fd : {aIn[0], aIn[1], aOut[0], aOut[1], aErr[0], aErr[1], fdIn})
            if (fd > 2)
                close(fd);
        std::vector<std::string> copy = spec.argv;
        std::vector<char *> argv;
        for (std::string &s : copy)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (aIn[0] >= 0)
        close(aIn[0]);
    if (aIn[1] >= 0)
        close(aIn[1]);
    close(aOut[1]);
    close(aErr[1]);
    bool bOutOpen = true, bErrOpen = true, bSignalled = false;
    std::chrono::steady_clock::time_point tSignal;
    while (bOutOpen || bErrOpen)
    {
        struct pollfd fds[2];
        int n = 0;
        if (bOutOpen)
            fds[n++] = {aOut[0], POLLIN, 0};
        if (bErrOpen)
            fds[n++] = {aErr[0], POLLIN, 0};
        if (poll(fds, n, 60000) <= 0)
            break;
        for (int i = 0; i < n; i++)
        {
            if (!fds[i].revents)
                continue;
            char buffer[65536];
            ssize_t k = read(fds[i].fd, buffer, sizeof(buffer));
            bool bOut = fds[i].fd == aOut[0];
            if (k <= 0)
            {
                (bOut ? bOutOpen : bErrOpen) = false;
                continue;
            }
            (bOut ? m.sOut : m.sErr).append(buffer, (size_t)k);
        }
        if (!bSignalled && !spec.sSignalMarker.empty() &&
            m.sErr.find(spec.sSignalMarker) != std::string::npos)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(spec.nSignalDelayMs));
            tSignal = std::chrono::steady_clock::now();
            kill(pid, SIGINT);
            bSignalled = true;
        }
    }
    close(aOut[0]);
    close(aErr[0]);
    int nWait = 0;
    struct rusage ru = {};
    wait4(pid, &nWait, 0, &ru);
    auto tEnd = std::chrono::steady_clock::now();
    if (writer > 0)
    {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    m.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 128 + WTERMSIG(nWait);
    m.dSeconds = std::chrono::duration<double>(tEnd - tStart).count();
    if (bSignalled)
        m.dAfterSignal = std::chrono::duration<double>(tEnd - tSignal).count();
    m.nPeakBytes = (int64_t)ru.ru_maxrss * 1024;
    return m;
}

std::string
ProbePath()
{
    return LUMOIO_PROBE_PATH;
}

// ---- hostile files ------------------------------------------------------------------------

// StrideOf24: bytes per row of a 24-bit image.
int64_t
StrideOf24(int64_t w)
{
    return (24 * w + 31) / 32 * 4;
}

// BmpHeaderOnly: a 70-byte BMP that claims w x h at 24 bits and holds 16 bytes of pixels.
Bytes
BmpHeaderOnly(int32_t w, int32_t h)
{
    Bytes b(70, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, (uint32_t)(54 + (uint64_t)StrideOf24(w) * h));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, (uint32_t)w);
    Put32(b, 22, (uint32_t)h);
    Put16(b, 26, 1);
    Put16(b, 28, 24);
    return b;
}

// Chunk: one PNG chunk with its length and CRC.
void
AppendChunk(Bytes *pOut, const char *pszType, const Bytes &data)
{
    Bytes chunk(8 + data.size() + 4);
    chunk[0] = (uint8_t)(data.size() >> 24);
    chunk[1] = (uint8_t)(data.size() >> 16);
    chunk[2] = (uint8_t)(data.size() >> 8);
    chunk[3] = (uint8_t)data.size();
    memcpy(&chunk[4], pszType, 4);
    if (!data.empty())
        memcpy(&chunk[8], data.data(), data.size());
    uLong crc = crc32(0, &chunk[4], (uInt)(4 + data.size()));
    for (int i = 0; i < 4; i++)
        chunk[8 + data.size() + i] = (uint8_t)(crc >> (24 - 8 * i));
    pOut->insert(pOut->end(), chunk.begin(), chunk.end());
}

Bytes
Ihdr(uint32_t w, uint32_t h, int nDepth, int nColorType)
{
    Bytes d(13, 0);
    for (int i = 0; i < 4; i++)
    {
        d[i] = (uint8_t)(w >> (24 - 8 * i));
        d[4 + i] = (uint8_t)(h >> (24 - 8 * i));
    }
    d[8] = (uint8_t)nDepth;
    d[9] = (uint8_t)nColorType;
    return d;
}

const Bytes PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PngHeaderOnly: a PNG of signature, IHDR of w x h RGBA and the start of an IDAT that ends
// early: 71 bytes or so.
Bytes
PngHeaderOnly(uint32_t w, uint32_t h)
{
    Bytes b = PNG_SIGNATURE;
    AppendChunk(&b, "IHDR", Ihdr(w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA));
    Bytes idat = {0, 0, 0, 100, 'I', 'D', 'A', 'T', 0x78, 0x9C, 0x63, 0x60, 0x18, 0x05, 0xA3};
    b.insert(b.end(), idat.begin(), idat.end());
    return b;
}

// WritePngBomb: a w x h 8-bit grey PNG of zero rows, deflated at level 9, to sPath.
void
WritePngBomb(const std::string &sPath, uint32_t w, uint32_t h)
{
    FILE *f = fopen(sPath.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
    {
        ADD_FAILURE() << "libpng failed to write the bomb";
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(w, 0);
    for (uint32_t y = 0; y < h; y++)
        png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// RleBomb: an RLE8 BMP of w x h pixels in runs of 255 (w a multiple of 255 plus the rest).
Bytes
RleBomb(int32_t w, int32_t h)
{
    Bytes rle;
    for (int32_t y = 0; y < h; y++)
    {
        for (int32_t x = 0; x < w; x += 255)
        {
            rle.push_back((uint8_t)std::min(255, w - x));
            rle.push_back((uint8_t)(y & 1));
        }
        rle.push_back(0);
        rle.push_back(0);
    }
    rle.push_back(0);
    rle.push_back(1);
    BMPFILESPEC spec;
    spec.nWidth = w;
    spec.nHeight = h;
    spec.nBits = 8;
    spec.nCompression = 1;
    spec.palette = {0x000000, 0xFFFFFF};
    spec.rle = rle;
    return MakeBmpFile(spec);
}

// A tiny 2 x 2 grey image's IDAT (deflated rows of filter byte 0 and two zero samples).
Bytes
TinyIdat()
{
    Bytes raw = {0, 0, 0, 0, 0, 0};
    uLongf n = compressBound((uLong)raw.size());
    Bytes out(n);
    compress(out.data(), &n, raw.data(), (uLong)raw.size());
    out.resize(n);
    return out;
}

// WriteGiantChunkPng: a valid 2 x 2 grey PNG with a chunk of nBytes before its image data,
// streamed to fd (the chunk's CRC is whatever: an ancillary chunk's CRC is not what is tested).
void
WriteGiantChunkPng(int fd, const char *pszType, int64_t nBytes)
{
    Bytes head = PNG_SIGNATURE;
    AppendChunk(&head, "IHDR", Ihdr(2, 2, 8, PNG_COLOR_TYPE_GRAY));
    uint8_t len[8] = {(uint8_t)(nBytes >> 24), (uint8_t)(nBytes >> 16), (uint8_t)(nBytes >> 8),
                      (uint8_t)nBytes};
    memcpy(len + 4, pszType, 4);
    head.insert(head.end(), len, len + 8);
    if (write(fd, head.data(), head.size()) < 0)
        return;
    // Text a chunk reader would keep: "key\0value value ...".
    std::vector<uint8_t> block(1 << 20, 'x');
    memcpy(block.data(), "Comment", 8);
    for (int64_t n = 0; n < nBytes;)
    {
        size_t k = (size_t)std::min<int64_t>((int64_t)block.size(), nBytes - n);
        if (write(fd, block.data(), k) != (ssize_t)k)
            return;
        block[0] = 'x';
        n += (int64_t)k;
    }
    Bytes tail = {0, 0, 0, 0};
    AppendChunk(&tail, "IDAT", TinyIdat());
    AppendChunk(&tail, "IEND", Bytes());
    if (write(fd, tail.data(), tail.size()) < 0)
        return;
}

// WriteZeros: nBytes of zeros to fd, streamed (never held).
void
WriteZeros(int fd, int64_t nBytes)
{
    std::vector<uint8_t> zeros(1 << 20, 0);
    for (int64_t n = 0; n < nBytes; n += (int64_t)zeros.size())
        if (write(fd, zeros.data(), zeros.size()) < 0)
            return;
}

// WriteSparseWebp: a real 2 x 2 lossless WebP file at sPath, then the file made nTotalBytes long
// (a hole of zeros the system does not store): its RIFF header still states the real size.
void
WriteSparseWebp(const std::string &sPath, int64_t nTotalBytes)
{
    const uint8_t aRgb[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    uint8_t *pOut = nullptr;
    size_t n = WebPEncodeLosslessRGB(aRgb, 2, 2, 6, &pOut);
    ASSERT_GT(n, 0u);
    WriteFile(sPath, Bytes(pOut, pOut + n));
    WebPFree(pOut);
    ASSERT_EQ(truncate(sPath.c_str(), (off_t)nTotalBytes), 0);
}

// WriteWebpSignature: "RIFF", a stated size of nStated bytes, "WEBP", then nZeros zeros, streamed.
void
WriteWebpSignature(int fd, uint32_t nStated, int64_t nZeros)
{
    uint8_t head[12] = {'R',
                        'I',
                        'F',
                        'F',
                        (uint8_t)nStated,
                        (uint8_t)(nStated >> 8),
                        (uint8_t)(nStated >> 16),
                        (uint8_t)(nStated >> 24),
                        'W',
                        'E',
                        'B',
                        'P'};
    if (write(fd, head, sizeof(head)) != (ssize_t)sizeof(head))
        return;
    WriteZeros(fd, nZeros);
}

// GifWideFrame: a GIF of a 1 x 1 screen whose first frame is w x h at x, y, its pixels cut off
// after a few bytes.
Bytes
GifWideFrame(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    Bytes b = {'G',
               'I',
               'F',
               '8',
               '9',
               'a',
               1,
               0,
               1,
               0,
               0x80,
               0,
               0, // screen, a 2-entry map
               0,
               0,
               0,
               255,
               255,
               255, // the map
               0x2C,
               (uint8_t)x,
               (uint8_t)(x >> 8),
               (uint8_t)y,
               (uint8_t)(y >> 8),
               (uint8_t)w,
               (uint8_t)(w >> 8),
               (uint8_t)h,
               (uint8_t)(h >> 8),
               0, // the frame's descriptor
               2,
               3,
               0x84,
               0x8F,
               0x19}; // a sub-block cut short
    return b;
}

// One row of the table.
struct HOSTILE
{
    const char *pszName;
    std::string sFile; // the input ("" when it comes on standard input)
    std::function<void(int)> fnWriter;
    std::vector<std::string> options; // --max-pixels N, for both children
    bool bRead;                       // expected to be read, else refused
    const char *pszReason;            // in the refusal
    int64_t nMaxPeak;
    double dMaxSeconds; // 0: not timed
};

// CheckHostile: each case through lumofx info and through lumoio-probe: the status, the reason of
// a refusal, the child's peak memory and time.
void
CheckHostile(const std::vector<HOSTILE> &cases)
{
    for (const HOSTILE &c : cases)
    {
        for (bool bLibrary : {false, true})
        {
            SCOPED_TRACE(std::string(c.pszName) + (bLibrary ? ", the file library" : ", lumofx"));
            CHILDSPEC spec;
            spec.argv = bLibrary ? std::vector<std::string>{ProbePath()}
                                 : std::vector<std::string>{LUMOFX_TOOL_PATH, "info"};
            spec.argv.insert(spec.argv.end(), c.options.begin(), c.options.end());
            if (bLibrary && c.sFile.empty())
                spec.argv.push_back("--metadata"); // kept metadata is bounded too
            spec.argv.push_back(c.sFile.empty() ? "-" : c.sFile);
            if (c.fnWriter)
            {
                spec.stdinKind = STDIN_WRITER;
                spec.fnWriter = c.fnWriter;
            }
            MEASURED m = RunMeasured(spec);
            int nExpected = c.bRead ? 0 : 3;
            EXPECT_EQ(m.nStatus, nExpected) << m.sOut << m.sErr;
            if (!c.bRead)
            {
                EXPECT_NE((m.sOut + m.sErr).find(c.pszReason), std::string::npos)
                    << m.sOut << m.sErr;
            }
            EXPECT_LT(m.nPeakBytes, c.nMaxPeak) << "peak " << m.nPeakBytes / MIB << " MiB";
            if (c.dMaxSeconds > 0)
            {
                EXPECT_LT(m.dSeconds, c.dMaxSeconds);
            }
            printf("[ measure  ] %-48s %-8s peak %5lld MiB, %6.3f s, exit %d\n", c.pszName,
                   bLibrary ? "library" : "lumofx", (long long)(m.nPeakBytes / MIB), m.dSeconds,
                   m.nStatus);
        }
    }
}

// WriteBytes: all of the bytes to fd (a pipe; a reader that stops ends the writer).
void
WriteBytes(int fd, const Bytes &bytes)
{
    for (size_t nAt = 0; nAt < bytes.size();)
    {
        ssize_t n = write(fd, bytes.data() + nAt, bytes.size() - nAt);
        if (n <= 0)
            return;
        nAt += (size_t)n;
    }
}

// WriteMarkerFlood: a small JPEG whose start of image is followed by nBytes of markers of one
// kind (each of 65,533 bytes of data, beginning with the signature), then the rest of the file.
void
WriteMarkerFlood(int fd, uint8_t nMarker, const std::string &sSignature, int64_t nBytes)
{
    Bytes file = jpegmake::MakeJpeg(jpegmake::JPEGSPEC{});
    WriteBytes(fd, Bytes(file.begin(), file.begin() + 2));
    Bytes data(65533, 'm');
    memcpy(data.data(), sSignature.data(), sSignature.size());
    if (sSignature.rfind("ICC_PROFILE", 0) == 0)
    {
        data[12] = 1; // the first of two pieces, again and again
        data[13] = 2;
    }
    Bytes marker = jpegmake::Marker(nMarker, data);
    for (int64_t n = 0; n < nBytes; n += (int64_t)marker.size())
        WriteBytes(fd, marker);
    WriteBytes(fd, Bytes(file.begin() + 2, file.end()));
}

} // namespace

TEST(Hostile, EveryInputIsRefusedOrReadWithinItsMemoryAndTime)
{
    TEMPDIR dir;
    WriteFile(dir / "huge.bmp", BmpHeaderOnly(26000, 26000));
    WriteFile(dir / "under.bmp", BmpHeaderOnly(16000, 16000));
    WriteFile(dir / "huge.png", PngHeaderOnly(26000, 26000));
    WriteFile(dir / "under.png", PngHeaderOnly(16000, 16000));
    const int32_t nSide = 8192; // a 64 MiB 8-bit image
    WriteFile(dir / "rle.bmp", RleBomb(nSide, nSide));
    WritePngBomb(dir / "bomb.png", nSide, nSide);
    const int64_t nImage = (int64_t)nSide * nSide;
    // The image, a quarter more, and what the program needs to run at all.
    const int64_t nImagePeak = nImage + nImage / 4 + 24 * MIB;
    std::vector<std::string> small = {"--max-pixels", "16000000"};
    WriteSparseWebp(dir / "sparse.webp", 1900 * MIB);
    WriteFile(dir / "wide.gif", GifWideFrame(1, 0, 16000, 16000));
    WriteFile(dir / "past.gif", GifWideFrame(60000, 0, 10000, 1));
    const HOSTILE aCases[] = {
        {"70-byte BMP of 26000 x 26000",
         dir / "huge.bmp",
         nullptr,
         {},
         false,
         "limit",
         100 * MIB,
         2},
        {"70-byte BMP of 16000 x 16000 (under the limit)",
         dir / "under.bmp",
         nullptr,
         {},
         false,
         "truncated",
         100 * MIB,
         2},
        {"71-byte PNG of 26000 x 26000",
         dir / "huge.png",
         nullptr,
         {},
         false,
         "limit",
         100 * MIB,
         2},
        {"71-byte PNG of 16000 x 16000 (under the limit)",
         dir / "under.png",
         nullptr,
         {},
         false,
         "truncated",
         100 * MIB,
         2},
        {"RLE8 bomb under the limit", dir / "rle.bmp", nullptr, {}, true, "", nImagePeak, 20},
        {"RLE8 bomb over --max-pixels", dir / "rle.bmp", nullptr, small, false,
         "more than the limit", 100 * MIB, 2},
        {"PNG bomb under the limit", dir / "bomb.png", nullptr, {}, true, "", nImagePeak, 20},
        {"PNG bomb over --max-pixels", dir / "bomb.png", nullptr, small, false,
         "more than the limit", 100 * MIB, 2},
        {"2 GiB of zeros on standard input",
         "",
         [](int fd) { WriteZeros(fd, (int64_t)2 << 30); },
         {},
         false,
         "not a BMP, PNG",
         100 * MIB,
         3},
        {"200 MB tEXt chunk",
         "",
         [](int fd) { WriteGiantChunkPng(fd, "tEXt", 200 * MIB); },
         {},
         true,
         "",
         100 * MIB,
         20},
        {"200 MB private ancillary chunk",
         "",
         [](int fd) { WriteGiantChunkPng(fd, "prVt", 200 * MIB); },
         {},
         true,
         "",
         100 * MIB,
         20},
        {"200 MB iCCP chunk",
         "",
         [](int fd) { WriteGiantChunkPng(fd, "iCCP", 200 * MIB); },
         {},
         true,
         "",
         100 * MIB,
         20},
        {"1.9 GB sparse WebP whose header states its real size",
         dir / "sparse.webp",
         nullptr,
         {},
         true,
         "",
         100 * MIB,
         2},
        {"WebP signature stating 4 GB, then zeros",
         "",
         [](int fd) { WriteWebpSignature(fd, 0xFFFFFFF0u, (int64_t)2 << 30); },
         {},
         false,
         "RIFF header states",
         100 * MIB,
         3},
        {"WebP signature stating 2 GB of zeros",
         "",
         [](int fd) { WriteWebpSignature(fd, 0x7FFFFFF0u, (int64_t)2 << 30); },
         {},
         false,
         "first chunk",
         100 * MIB,
         3},
        {"34-byte GIF: 1 x 1 screen, 16000 x 16000 frame at x = 1",
         dir / "wide.gif",
         nullptr,
         {},
         false,
         "truncated",
         100 * MIB,
         2},
        {"GIF frame reaching past 65535",
         dir / "past.gif",
         nullptr,
         {},
         false,
         "65535",
         100 * MIB,
         2},
    };
    CheckHostile(std::vector<HOSTILE>(std::begin(aCases), std::end(aCases)));
}

// JPEG bombs: a progressive frame of 16000 x 16000 in a few hundred bytes (its coefficient
// buffer would be filled before the first row), and hundreds of megabytes of markers (only the
// carried ones are kept, each bounded), from a file and from a pipe.
TEST(Hostile, JpegBombsAreRefusedOrReadWithinTheirMemoryAndTime)
{
    TEMPDIR dir;
    jpegmake::JPEGSPEC spec;
    spec.nWidth = spec.nHeight = 16;
    spec.bProgressive = true;
    spec.bSubsample = false;
    Bytes colour = jpegmake::WithFrameSize(jpegmake::MakeJpeg(spec), 16000, 16000);
    // 4:2:0: its coefficient buffer is no larger than the image, but its scans are a few
    // hundred bytes where its 6,000,000 blocks need 750,000 at least.
    spec.bSubsample = true;
    Bytes subsampled = jpegmake::WithFrameSize(jpegmake::MakeJpeg(spec), 16000, 16000);
    spec.bSubsample = false;
    spec.nComponents = 1;
    Bytes grey = jpegmake::WithFrameSize(jpegmake::MakeJpeg(spec), 16000, 16000);
    WriteFile(dir / "colour.jpg", colour);
    WriteFile(dir / "grey.jpg", grey);
    const int64_t nFlood = 300 * MIB;
    const std::vector<HOSTILE> cases = {
        {"progressive 16000 x 16000 JPEG",
         dir / "colour.jpg",
         nullptr,
         {},
         false,
         "its scans need a buffer",
         100 * MIB,
         2},
        {"progressive 16000 x 16000 grey JPEG",
         dir / "grey.jpg",
         nullptr,
         {},
         false,
         "its scans need a buffer",
         100 * MIB,
         2},
        {"progressive 16000 x 16000 JPEG from a pipe",
         "",
         [colour](int fd) { WriteBytes(fd, colour); },
         {},
         false,
         "its scans need a buffer",
         100 * MIB,
         2},
        {"progressive 4:2:0 16000 x 16000 JPEG from a pipe",
         "",
         [subsampled](int fd) { WriteBytes(fd, subsampled); },
         {},
         false,
         "too short for its scans",
         100 * MIB,
         0},
        {"300 MB of APP1 markers",
         "",
         [nFlood](int fd)
         { WriteMarkerFlood(fd, 0xE1, "http://ns.adobe.com/xmp/extension/", nFlood); },
         {},
         true,
         "",
         100 * MIB,
         20},
        {"300 MB of APP2 ICC pieces",
         "",
         [nFlood](int fd) { WriteMarkerFlood(fd, 0xE2, std::string("ICC_PROFILE\0", 12), nFlood); },
         {},
         true,
         "",
         100 * MIB,
         20},
        {"300 MB of comments",
         "",
         [nFlood](int fd) { WriteMarkerFlood(fd, 0xFE, "", nFlood); },
         {},
         true,
         "",
         100 * MIB,
         20},
    };
    CheckHostile(cases);
}

// ---- Ctrl-C in every phase --------------------------------------------------------------------

namespace
{

// Noise24: a w x h 24-bit BMP of pixels that do not compress (PNG writing takes its time).
BMPFILESPEC
Noise24(int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [](int32_t x, int32_t y)
    { return (uint32_t)((x * 2654435761u) ^ (y * 40503u * 2654435761u)) & 0xFFFFFF; };
    return s;
}

// WriteTrickle: the header of a 8000 x 8000 24-bit BMP and a few rows, then nothing for a
// minute: the reader waits inside read().
void
WriteTrickle(int fd)
{
    Bytes b(54 + 24000 * 10, 7);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, 8000);
    Put32(b, 22, 8000);
    Put16(b, 26, 1);
    Put16(b, 28, 24);
    Put32(b, 30, 0);
    if (write(fd, b.data(), b.size()) < 0)
        return;
    sleep(60);
}

} // namespace

TEST(Hostile, CtrlCInEveryPhaseExits130WithNothingWritten)
{
    TEMPDIR dir;
    WriteFile(dir / "noise.bmp", MakeBmpFile(Noise24(3000, 3000)));
    WriteFile(dir / "small.bmp", MakeBmpFile(Noise24(1000, 1000)));
    struct PHASE
    {
        const char *pszName;
        std::vector<std::string> argv;
        bool bTrickle;         // standard input is the trickling BMP
        const char *pszMarker; // on standard error when the phase has begun
    };
    std::vector<std::string> blur = {LUMOFX_TOOL_PATH, "run", "--progress", dir / "small.bmp"};
    for (int i = 0; i < 200; i++)
        blur.push_back("filter blur");
    blur.push_back(dir / "out.bmp");
    const PHASE aPhases[] = {
        {"reading (a stream that stops)",
         {LUMOFX_TOOL_PATH, "copy", "--progress", "-", dir / "out.bmp"},
         true,
         "reading"},
        {"reading, the file library", {ProbePath(), "-"}, true, "progress"},
        {"working", blur, false, "filter blur"},
        {"writing PNG",
         {LUMOFX_TOOL_PATH, "copy", "--progress", dir / "noise.bmp", dir / "out.png"},
         false,
         "writing"},
    };
    for (const PHASE &phase : aPhases)
    {
        SCOPED_TRACE(phase.pszName);
        CHILDSPEC spec;
        spec.argv = phase.argv;
        if (phase.bTrickle)
        {
            spec.stdinKind = STDIN_WRITER;
            spec.fnWriter = WriteTrickle;
        }
        spec.sSignalMarker = phase.pszMarker;
        MEASURED m = RunMeasured(spec);
        EXPECT_EQ(m.nStatus, 130) << m.sErr;
        EXPECT_GE(m.dAfterSignal, 0) << "the phase never began: " << m.sErr;
        EXPECT_LT(m.dAfterSignal, 1.0);
        // Nothing written: no output, no temporary file beside it.
        std::vector<std::string> entries = dir.Entries();
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"noise.bmp", "small.bmp"}));
        printf("[ measure  ] Ctrl-C while %-32s exit %d after %.3f s\n", phase.pszName, m.nStatus,
               m.dAfterSignal);
    }
}
