// liblumoio through its public functions: every refusal with its code and message, the same
// image from a file, a descriptor, a pipe and memory, LUMO_NORMALIZE_TO24, writing by name and
// by format through a temporary file, cancel, the alpha plane and metadata carried through PNG,
// interlaced images decoded in place, the corpus read exactly as the command reads it, and the
// host of a dozen lines.

#include "fixture.h"
#include "iobytes.h"
#include "toolfixture.h"

#include "api/frontwords.h"
#include "lumoio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using namespace toolfixture;

namespace
{

// Colour24: a w x h 24-bit BMP of hashed pixels.
BMPFILESPEC
Colour24(int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 2654435761u + y * 40503u) >> 8; };
    return s;
}

// LastError: the thread's last error code and message.
std::pair<int32_t, std::string>
LastError()
{
    char sz[256];
    int32_t nCode = LumoFxLastError(sz, sizeof(sz));
    return {nCode, sz};
}

// CancelAtOnce: a progress callback that cancels.
int32_t
CancelAtOnce(void *, int32_t)
{
    return 0;
}

// BlockOf: a new unlocked block holding the bytes.
HGLOBAL
BlockOf(const Bytes &bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

// PngWithEverything: a 5 x 3 RGBA PNG (interlaced or not) with an ICC profile, EXIF and two
// text entries.
Bytes
PngWithEverything(bool bInterlace, const Bytes &icc, const Bytes &exif)
{
    PNGSPEC spec;
    spec.nWidth = 5;
    spec.nHeight = 3;
    spec.nColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    spec.bInterlace = bInterlace;
    spec.samples = [](int x, int y) -> std::vector<uint16_t>
    {
        return {(uint8_t)(x * 50), (uint8_t)(y * 100), (uint8_t)(x * 7 + y),
                (uint8_t)(x * 60 + y * 5)};
    };
    spec.icc = icc;
    spec.exif = exif;
    spec.texts = {{"Title", "a small picture", false},
                  {"Comment", "compressed words, compressed words, compressed words", true}};
    return MakePngFile(spec);
}

} // namespace

// Each refusal and failure has one code and one message; success records LUMO_ERR_NONE.
TEST(LumoIo, EveryRefusalHasItsCodeAndMessage)
{
    TEMPDIR dir;
    WriteFile(dir / "ok.bmp", MakeBmpFile(Colour24(4, 3)));
    Bytes cut = MakeBmpFile(Colour24(40, 30));
    cut.resize(cut.size() / 2);
    WriteFile(dir / "cut.bmp", cut);
    WriteFile(dir / "empty.bmp", Bytes());
    WriteFile(dir / "text.bmp", Bytes{'h', 'e', 'l', 'l', 'o'});
    mkdir((dir / "sub").c_str(), 0700);
    struct READCASE
    {
        const char *pszName;
        std::function<HGLOBAL()> fnRead;
        int32_t nCode;
        const char *pszMessage;
        int nErrno; // errno after the call: the system's code, 0 for every other refusal
    };
    LUMOIOOPTIONS tiny = {};
    tiny.nMaxPixels = 11;
    const READCASE aReads[] = {
        {"NULL path", [] { return LumoReadImageFile(nullptr, 0); }, LUMO_ERR_ARGUMENT,
         "no file name", 0},
        {"missing file", [&] { return LumoReadImageFile((dir / "none.bmp").c_str(), 0); },
         LUMO_ERR_ARGUMENT, "cannot open it: No such file", ENOENT},
        {"directory", [&] { return LumoReadImageFile((dir / "sub").c_str(), 0); },
         LUMO_ERR_ARGUMENT, "directory", EISDIR},
        {"empty file", [&] { return LumoReadImageFile((dir / "empty.bmp").c_str(), 0); },
         LUMO_ERR_IMAGE, "empty", 0},
        {"not an image", [&] { return LumoReadImageFile((dir / "text.bmp").c_str(), 0); },
         LUMO_ERR_IMAGE, "not a BMP, PNG, JPEG, TIFF, GIF or WebP file", 0},
        {"truncated", [&] { return LumoReadImageFile((dir / "cut.bmp").c_str(), 0); },
         LUMO_ERR_IMAGE, "truncated", 0},
        {"NULL buffer", [] { return LumoReadImageMemory(nullptr, 10, 0); }, LUMO_ERR_ARGUMENT,
         "NULL", 0},
        {"past the pixel limit",
         [&]
         {
             LUMOIOIMAGE image;
             LumoIoReadFile((dir / "ok.bmp").c_str(), &tiny, &image);
             return image.hDib;
         },
         LUMO_ERR_IMAGE, "more than the limit of 11 pixels (nMaxPixels", 0},
        {"cancelled",
         [&]
         {
             LUMOIOOPTIONS options = {};
             options.pfnProgress = CancelAtOnce;
             LUMOIOIMAGE image;
             LumoIoReadFile((dir / "ok.bmp").c_str(), &options, &image);
             return image.hDib;
         },
         LUMO_ERR_CANCELLED, "cancelled", 0},
    };
    for (const READCASE &c : aReads)
    {
        SCOPED_TRACE(c.pszName);
        LumoFxSetLastError(LUMO_ERR_NONE, nullptr);
        errno = 0;
        HGLOBAL h = c.fnRead();
        EXPECT_EQ(errno, c.nErrno);
        EXPECT_EQ(h, nullptr);
        auto [nCode, sMessage] = LastError();
        EXPECT_EQ(nCode, c.nCode);
        EXPECT_NE(sMessage.find(c.pszMessage), std::string::npos) << sMessage;
    }
    HGLOBAL hOk = LumoReadImageFile((dir / "ok.bmp").c_str(), 0);
    ASSERT_NE(hOk, nullptr);
    EXPECT_EQ(LastError().first, LUMO_ERR_NONE);

    HGLOBAL hFreed = GlobalAlloc(GMEM_MOVEABLE, 64);
    GlobalFree(hFreed);
    HGLOBAL hJunk = BlockOf(Bytes(64, 0));
    struct WRITECASE
    {
        const char *pszName;
        HGLOBAL hDib;
        std::string sPath;
        const char *pszFormat;
        int32_t nCode;
        const char *pszMessage;
        int nErrno;
    };
    const WRITECASE aWrites[] = {
        {"unknown format", hOk, dir / "out.bmp", "tga", LUMO_ERR_ARGUMENT, "\"tga\" is not", 0},
        {"no extension", hOk, dir / "out", nullptr, LUMO_ERR_ARGUMENT, "cannot tell the format", 0},
        {"0 handle", nullptr, dir / "out.bmp", nullptr, LUMO_ERR_HANDLE, "0", 0},
        {"freed handle", hFreed, dir / "out.bmp", nullptr, LUMO_ERR_HANDLE, "freed", 0},
        {"not a DIB", hJunk, dir / "out.png", nullptr, LUMO_ERR_IMAGE, "header", 0},
        {"missing folder", hOk, dir / "none/out.bmp", nullptr, LUMO_ERR_ARGUMENT,
         "cannot create a file beside it", ENOENT},
    };
    for (const WRITECASE &c : aWrites)
    {
        SCOPED_TRACE(c.pszName);
        errno = 0;
        EXPECT_EQ(LumoWriteImageFile(c.hDib, c.sPath.c_str(), c.pszFormat), 0);
        EXPECT_EQ(errno, c.nErrno);
        auto [nCode, sMessage] = LastError();
        EXPECT_EQ(nCode, c.nCode);
        EXPECT_NE(sMessage.find(c.pszMessage), std::string::npos) << sMessage;
    }
    // Nothing was left behind by the refused writes.
    std::vector<std::string> entries = dir.Entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"cut.bmp", "empty.bmp", "ok.bmp", "sub", "text.bmp"}));

    // A cancelled write leaves the target as it was.
    WriteFile(dir / "keep.png", Bytes{'o', 'l', 'd'});
    LUMOIOOPTIONS cancel = {};
    cancel.pfnProgress = CancelAtOnce;
    LUMOIOIMAGE image = {};
    image.hDib = hOk;
    EXPECT_EQ(LumoIoWriteFile(&image, (dir / "keep.png").c_str(), nullptr, &cancel), 0);
    EXPECT_EQ(LastError().first, LUMO_ERR_CANCELLED);
    EXPECT_EQ(ReadFile(dir / "keep.png"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Entries().size(), 6u);
    GlobalFree(hOk);
    GlobalFree(hJunk);
}

// A file, a descriptor, a pipe and memory give the same block; writing by name, by format name
// and to a descriptor give the file the library reads back unchanged.
TEST(LumoIo, EverySourceGivesTheSameImageAndWritesReadBack)
{
    TEMPDIR dir;
    BMPFILESPEC rle;
    rle.nWidth = 6;
    rle.nHeight = 4;
    rle.nBits = 8;
    rle.nCompression = 1;
    rle.palette = {0x102030, 0x405060, 0x708090};
    rle.rle = {3, 1, 0, 3, 2, 0, 1, 2, 0, 0, 6, 2, 0, 1};
    const Bytes aFiles[] = {MakeBmpFile(Colour24(33, 17)), MakeBmpFile(rle),
                            PngWithEverything(true, IccProfile(8), Bytes(10, 4))};
    for (const Bytes &file : aFiles)
    {
        WriteFile(dir / "in", file);
        HGLOBAL hFile = LumoReadImageFile((dir / "in").c_str(), 0);
        ASSERT_NE(hFile, nullptr) << LastError().second;
        Bytes dib = BlockContents(hFile);
        HGLOBAL hMemory = LumoReadImageMemory(file.data(), file.size(), 0);
        EXPECT_EQ(BlockContents(hMemory), dib);
        int fd = open((dir / "in").c_str(), O_RDONLY);
        LUMOIOIMAGE image;
        ASSERT_TRUE(LumoIoReadFd(fd, nullptr, &image));
        close(fd);
        EXPECT_EQ(BlockContents(image.hDib), dib);
        LumoIoFreeImage(&image);
        // A pipe, fed by a child.
        int aPipe[2];
        ASSERT_EQ(pipe(aPipe), 0);
        pid_t pid = fork();
        if (pid == 0)
        {
            close(aPipe[0]);
            ssize_t n = write(aPipe[1], file.data(), file.size());
            _exit(n == (ssize_t)file.size() ? 0 : 1);
        }
        close(aPipe[1]);
        ASSERT_TRUE(LumoIoReadFd(aPipe[0], nullptr, &image)) << LastError().second;
        close(aPipe[0]);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(BlockContents(image.hDib), dib);
        LumoIoFreeImage(&image);

        for (const char *pszFormat : {"bmp", "png"})
        {
            SCOPED_TRACE(pszFormat);
            std::string sOut = dir / (std::string("out.") + pszFormat);
            ASSERT_TRUE(LumoWriteImageFile(hFile, sOut.c_str(), nullptr)) << LastError().second;
            HGLOBAL hBack = LumoReadImageFile(sOut.c_str(), 0);
            Bytes back = BlockContents(hBack);
            GlobalFree(hBack);
            Bytes direct;
            ASSERT_TRUE(LumoWriteImageFile(hFile, (dir / "named").c_str(), pszFormat));
            EXPECT_EQ(ReadFile(dir / "named"), ReadFile(sOut));
            LUMOIOIMAGE out = {};
            out.hDib = hFile;
            int fdOut = open((dir / "fd").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_TRUE(LumoIoWriteFd(&out, fdOut, pszFormat, nullptr));
            close(fdOut);
            EXPECT_EQ(ReadFile(dir / "fd"), ReadFile(sOut));
            void *pData = nullptr;
            size_t nData = 0;
            EXPECT_TRUE(LumoIoWriteMemory(&out, pszFormat, nullptr, &pData, &nData));
            EXPECT_EQ(Bytes((const uint8_t *)pData, (const uint8_t *)pData + nData),
                      ReadFile(sOut));
            LumoIoFreeMemory(pData);
            if (std::string(pszFormat) == "bmp")
            {
                EXPECT_EQ(back, dib);
            }
            else
            {
                DIBGEOMETRY g = GeometryOf(dib);
                for (int32_t y = 0; y < g.h; y++)
                    for (int32_t x = 0; x < g.w; x++)
                        ASSERT_EQ(RgbAt(back, x, y), RgbAt(dib, x, y));
            }
        }
        GlobalFree(hFile);
        GlobalFree(hMemory);
    }
}

// GreyBmp: an 8-bit grey BMP file of w x h pixels (every writer takes one).
Bytes
GreyBmp(int32_t w, int32_t h)
{
    return MakeBmpFile(
        GreyBmpSpec(w, h, [](int32_t x, int32_t y) { return (uint32_t)(x * 7 + y * 13) & 0xFF; }));
}

#ifdef __linux__
// WriteCalls: the write() calls this process has made so far (/proc/self/io), or -1.
int64_t
WriteCalls()
{
    FILE *f = fopen("/proc/self/io", "r");
    if (!f)
        return -1;
    char szLine[128];
    int64_t n = -1;
    while (fgets(szLine, sizeof(szLine), f))
        if (sscanf(szLine, "syscw: %lld", (long long *)&n) == 1)
            break;
    fclose(f);
    return n;
}

// Every writer's bytes reach a file in large pieces: a PNG's EXIF chunk, which libpng writes a
// byte at a time, GIF's 255-byte sub-blocks and BMP's bands all cost a few write() calls.
TEST(LumoIo, FilesAreWrittenInLargePieces)
{
    TEMPDIR dir;
    if (WriteCalls() < 0)
        GTEST_SKIP() << "no /proc/self/io";
    Bytes bmp = GreyBmp(300, 200);
    HGLOBAL hDib = LumoReadImageMemory(bmp.data(), bmp.size(), 0);
    ASSERT_NE(hDib, nullptr);
    Bytes exif(60000, 0);
    memcpy(exif.data(), "II*\0\x08\0\0\0\0\0", 10);
    LUMOIOIMAGE image = {};
    image.hDib = hDib;
    image.pExif = exif.data();
    image.nExifBytes = exif.size();
    LUMOIOFORMAT format;
    for (int32_t i = 0; LumoIoFormat(i, &format); i++)
    {
        if (!format.pszWrites)
            continue;
        SCOPED_TRACE(format.pszName);
        std::string sOut = dir / (std::string("out.") + format.pszName);
        int64_t nBefore = WriteCalls();
        ASSERT_TRUE(LumoIoWriteFile(&image, sOut.c_str(), format.pszName, nullptr))
            << LastError().second;
        int64_t nCalls = WriteCalls() - nBefore;
        size_t nBytes = ReadFile(sOut).size();
        EXPECT_LE(nCalls, 4 + (int64_t)(nBytes >> 16)) << nBytes << " bytes";
        LUMOIOIMAGE back;
        ASSERT_TRUE(LumoIoReadFile(sOut.c_str(), nullptr, &back)) << LastError().second;
        LumoIoFreeImage(&back);
    }
    GlobalFree(hDib);
}
#endif

// A width or height past what a format holds (libpng's million rows, JPEG's 65500, GIF's 65535,
// WebP's 16383) is refused before the writer starts, naming the format's limit; one at the limit
// is written. A host that says which format the image goes to has it refused from the header
// while reading (the file here ends after its header: a read that went on would find it cut).
TEST(LumoIo, SidesPastAFormatsLimitAreRefusedNamingIt)
{
    const struct
    {
        const char *pszFormat, *pszTitle;
        int32_t nMaxSide;
    } cases[] = {{"png", "PNG", 1000000},
                 {"jpeg", "JPEG", 65500},
                 {"gif", "GIF", 65535},
                 {"webp", "WebP", 16383}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszFormat);
        std::string sLimit = std::to_string(c.nMaxSide);
        int32_t nIndex = -1;
        LUMOIOFORMAT format;
        for (int32_t i = 0; LumoIoFormat(i, &format); i++)
            if (strcmp(format.pszName, c.pszFormat) == 0)
                nIndex = i;
        ASSERT_GE(nIndex, 0);
        for (int32_t nHeight : {c.nMaxSide, c.nMaxSide + 1})
        {
            Bytes file = GreyBmp(1, nHeight);
            LUMOIOIMAGE image;
            ASSERT_TRUE(LumoIoReadMemory(file.data(), file.size(), nullptr, &image));
            void *pData = nullptr;
            size_t nData = 0;
            int32_t bWritten = LumoIoWriteMemory(&image, c.pszFormat, nullptr, &pData, &nData);
            auto [nCode, sWhy] = LastError();
            LumoIoFreeMemory(pData);
            LumoIoFreeImage(&image);
            if (nHeight == c.nMaxSide)
            {
                EXPECT_TRUE(bWritten) << sWhy;
                continue;
            }
            EXPECT_FALSE(bWritten);
            EXPECT_EQ(nCode, LUMO_ERR_IMAGE);
            EXPECT_EQ(sWhy, std::string(c.pszTitle) + " holds at most " + sLimit +
                                " pixels a side; this image is 1 x " + std::to_string(nHeight));
        }
        LUMOIOOPTIONS options = {};
        options.fFlags = LUMOIO_FOR_FORMAT(nIndex);
        for (int32_t nHeight : {c.nMaxSide, c.nMaxSide + 1})
        {
            // Through a pipe, whose end the reader meets only when it reads on for the pixels.
            Bytes header = GreyBmp(1, nHeight);
            header.resize(14 + 40 + 1024); // the headers and the colour table
            int aPipe[2];
            ASSERT_EQ(pipe(aPipe), 0);
            ASSERT_EQ(write(aPipe[1], header.data(), header.size()), (ssize_t)header.size());
            close(aPipe[1]);
            LUMOIOIMAGE image;
            EXPECT_FALSE(LumoIoReadFd(aPipe[0], &options, &image));
            close(aPipe[0]);
            auto [nCode, sWhy] = LastError();
            EXPECT_EQ(nCode, LUMO_ERR_IMAGE);
            bool bLimit = sWhy.find("cannot be written as " + std::string(c.pszTitle) + ": " +
                                    c.pszTitle + " holds at most " + sLimit) != std::string::npos;
            EXPECT_EQ(bLimit, nHeight > c.nMaxSide) << sWhy;
        }
    }
}

// LUMO_NORMALIZE_TO24 gives what LumoConvertColor makes of the 16- and 32-bit image.
TEST(LumoIo, NormalizeTo24IsTheDeviceConversion)
{
    BMPFILESPEC spec;
    spec.nWidth = 13;
    spec.nHeight = -7; // top-down too
    spec.nBits = 16;
    spec.nHeaderBytes = 124;
    spec.nCompression = 3;
    spec.masks = {0xF800, 0x7E0, 0x1F, 0};
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 977 + y * 31337); };
    Bytes file = MakeBmpFile(spec);
    HGLOBAL hPlain = LumoReadImageMemory(file.data(), file.size(), 0);
    HGLOBAL h24 = LumoReadImageMemory(file.data(), file.size(), LUMO_NORMALIZE_TO24);
    ASSERT_NE(hPlain, nullptr) << LastError().second;
    ASSERT_NE(h24, nullptr) << LastError().second;
    EXPECT_EQ(GeometryOf(BlockContents(hPlain)).bits, 16);
    HGLOBAL hConverted = LumoConvertColor(hPlain, 24, 1, 1, 0, 0);
    EXPECT_NE(hConverted, hPlain);
    EXPECT_EQ(GeometryOf(BlockContents(h24)).bits, 24);
    EXPECT_EQ(BlockContents(h24), BlockContents(hConverted));
    GlobalFree(h24);
    if (hConverted != hPlain)
        GlobalFree(hPlain);
    GlobalFree(hConverted);
}

// A 32-bit file is read as 24-bit colour with or without the flag, with the colours that the
// device conversion gives its 32-bit DIB.
TEST(LumoIo, ThirtyTwoBitFilesReadAs24BitColour)
{
    BMPFILESPEC spec;
    spec.nWidth = 13;
    spec.nHeight = -7;
    spec.nBits = 32;
    spec.nHeaderBytes = 124;
    spec.nCompression = 3;
    spec.masks = {0xFF000000, 0xFF0000, 0xFF00, 0};
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 0x2F1B3D07u + y * 31337); };
    Bytes file = MakeBmpFile(spec);
    // The same pixels as a 32-bit DIB of the model (40-byte header, bottom-up rows).
    BMPFILESPEC model = spec;
    model.nHeaderBytes = 40;
    model.nHeight = 7;
    model.masks.resize(3);
    HGLOBAL hModel = BlockFromBytes(DibOfBmpFile(MakeBmpFile(model)));
    HGLOBAL hDevice = LumoConvertColor(hModel, 24, 1, 1, 0, 0);
    ASSERT_NE(hDevice, hModel);
    Bytes device = BlockContents(hDevice);
    GlobalFree(hModel);
    GlobalFree(hDevice);
    for (int32_t fFlags : {0, LUMO_NORMALIZE_TO24})
    {
        HGLOBAL h = LumoReadImageMemory(file.data(), file.size(), fFlags);
        ASSERT_NE(h, nullptr) << LastError().second;
        Bytes dib = BlockContents(h);
        GlobalFree(h);
        ASSERT_EQ(GeometryOf(dib).bits, 24);
        for (int32_t y = 0; y < 7; y++)
            for (int32_t x = 0; x < 13; x++)
                ASSERT_EQ(RgbAt(dib, x, y), RgbAt(device, x, y)) << fFlags << ": " << x << "," << y;
    }
}

// The alpha plane comes apart with the file's own colours, and goes back into an RGBA PNG; the
// ICC profile, EXIF and text come as bytes and are written back byte for byte.
TEST(LumoIo, AlphaAndMetadataTravelThroughPng)
{
    TEMPDIR dir;
    Bytes icc = IccProfile(168);
    Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    for (bool bInterlace : {false, true})
    {
        SCOPED_TRACE(bInterlace ? "interlaced" : "not interlaced");
        Bytes file = PngWithEverything(bInterlace, icc, exif);
        LUMOIOOPTIONS options = {};
        options.fFlags = LUMOIO_KEEP_ALPHA | LUMOIO_KEEP_METADATA;
        LUMOIOIMAGE image;
        ASSERT_TRUE(LumoIoReadMemory(file.data(), file.size(), &options, &image))
            << LastError().second;
        EXPECT_STREQ(image.szFormat, "png");
        ASSERT_NE(image.hAlpha, nullptr);
        Bytes dib = BlockContents(image.hDib), alpha = BlockContents(image.hAlpha);
        EXPECT_EQ(GeometryOf(alpha).bits, 8);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 5; x++)
            {
                EXPECT_EQ(RgbAt(dib, x, y), (uint32_t)(x * 50) << 16 | (uint32_t)(y * 100) << 8 |
                                                (uint32_t)(x * 7 + y));
                EXPECT_EQ(IndexAt(alpha, x, y), (uint32_t)(x * 60 + y * 5));
            }
        ASSERT_EQ(image.nIccBytes, icc.size());
        EXPECT_EQ(Bytes(image.pIcc, image.pIcc + image.nIccBytes), icc);
        ASSERT_EQ(image.nExifBytes, exif.size());
        EXPECT_EQ(Bytes(image.pExif, image.pExif + image.nExifBytes), exif);
        ASSERT_EQ(image.nTexts, 2);
        EXPECT_STREQ(image.pTexts[0].pszKey, "Title");
        EXPECT_EQ(std::string((const char *)image.pTexts[0].pValue, image.pTexts[0].nValueBytes),
                  "a small picture");
        EXPECT_EQ(std::string((const char *)image.pTexts[1].pValue, image.pTexts[1].nValueBytes),
                  "compressed words, compressed words, compressed words");

        ASSERT_TRUE(LumoIoWriteFile(&image, (dir / "out.png").c_str(), nullptr, nullptr));
        LUMOIOIMAGE back;
        Bytes written = ReadFile(dir / "out.png");
        ASSERT_TRUE(LumoIoReadMemory(written.data(), written.size(), &options, &back));
        EXPECT_EQ(BlockContents(back.hDib), dib);
        EXPECT_EQ(BlockContents(back.hAlpha), alpha);
        EXPECT_EQ(Bytes(back.pIcc, back.pIcc + back.nIccBytes), icc);
        EXPECT_EQ(Bytes(back.pExif, back.pExif + back.nExifBytes), exif);
        EXPECT_EQ(back.nTexts, 2);
        LumoIoFreeImage(&back);

        // Without the flags the picture is flattened and nothing else comes.
        LUMOIOIMAGE plain;
        ASSERT_TRUE(LumoIoReadMemory(file.data(), file.size(), nullptr, &plain));
        EXPECT_EQ(plain.hAlpha, nullptr);
        EXPECT_EQ(plain.pIcc, nullptr);
        EXPECT_EQ(plain.nTexts, 0);
        EXPECT_EQ(RgbAt(BlockContents(plain.hDib), 0, 0), 0xFFFFFFu); // alpha 0 over white
        LumoIoFreeImage(&plain);
        LumoIoFreeImage(&image);
    }
}

// Interlaced images that need converting are decoded in their block: the same pixels as the
// image written without interlacing, at every width that changes the row layout.
TEST(LumoIo, InterlacedImagesDecodeAsTheirPlainTwins)
{
    struct KIND
    {
        int nType, nDepth, nChannels;
    };
    const KIND aKinds[] = {{PNG_COLOR_TYPE_RGB_ALPHA, 8, 4},
                           {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2},
                           {PNG_COLOR_TYPE_PALETTE, 2, 1},
                           {PNG_COLOR_TYPE_RGB_ALPHA, 16, 4}};
    for (const KIND &k : aKinds)
        for (int w = 1; w <= 9; w++)
        {
            SCOPED_TRACE("type " + std::to_string(k.nType) + ", width " + std::to_string(w));
            PNGSPEC spec;
            spec.nWidth = w;
            spec.nHeight = 11;
            spec.nColorType = k.nType;
            spec.nDepth = k.nDepth;
            if (k.nType == PNG_COLOR_TYPE_PALETTE)
                spec.palette = {{1, 2, 3}, {40, 50, 60}, {70, 80, 90}, {200, 100, 0}};
            int nMax = (1 << k.nDepth) - 1;
            spec.samples = [&](int x, int y)
            {
                std::vector<uint16_t> v;
                for (int c = 0; c < k.nChannels; c++)
                    v.push_back((uint16_t)((x * 37 + y * 11 + c * 101) * 257 % (nMax + 1)));
                return v;
            };
            Bytes plain = MakePngFile(spec);
            spec.bInterlace = true;
            Bytes interlaced = MakePngFile(spec);
            for (int32_t fFlags : {0, (int32_t)LUMOIO_KEEP_ALPHA})
            {
                LUMOIOOPTIONS options = {};
                options.fFlags = fFlags;
                LUMOIOIMAGE a, b;
                ASSERT_TRUE(LumoIoReadMemory(plain.data(), plain.size(), &options, &a));
                ASSERT_TRUE(LumoIoReadMemory(interlaced.data(), interlaced.size(), &options, &b))
                    << LastError().second;
                EXPECT_EQ(BlockContents(a.hDib), BlockContents(b.hDib));
                EXPECT_EQ(a.hAlpha != nullptr, b.hAlpha != nullptr);
                if (a.hAlpha && b.hAlpha)
                {
                    EXPECT_EQ(BlockContents(a.hAlpha), BlockContents(b.hAlpha));
                }
                LumoIoFreeImage(&a);
                LumoIoFreeImage(&b);
            }
        }
}

// Every file of the public corpus reads through liblumoio exactly as the command reads it: the
// same DIB (the command's copy to BMP writes the block it read), or the same refusal.
TEST(LumoIo, CorpusReadsAsTheCommandReadsIt)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    TEMPDIR dir;
    int nRead = 0, nRefused = 0;
    for (const char *pszFolder : {"g", "q", "b"})
        for (const std::string &sPath : SuiteFiles(pszFolder))
        {
            SCOPED_TRACE(sPath);
            HGLOBAL h = LumoReadImageFile(sPath.c_str(), 0);
            std::string sWhy = LastError().second;
            RUNRESULT r = RunTool({"copy", "--quiet", sPath, dir / "out.bmp"});
            if (h)
            {
                nRead++;
                EXPECT_EQ(r.nStatus, 0) << r.sErr;
                // The command keeps an alpha channel in its output, which the library then
                // flattens as it flattened the input.
                Bytes out = ReadFile(dir / "out.bmp");
                HGLOBAL hOut = LumoReadImageMemory(out.data(), out.size(), 0);
                ASSERT_NE(hOut, nullptr) << LastError().second;
                if (Get32(out, 14) == 40)
                {
                    EXPECT_EQ(DibOfBmpFile(out), BlockContents(h));
                }
                EXPECT_EQ(BlockContents(hOut), BlockContents(h));
                GlobalFree(hOut);
                GlobalFree(h);
            }
            else
            {
                nRefused++;
                EXPECT_EQ(r.nStatus, 3);
                EXPECT_EQ(r.sErr, "lumofx: " + sPath + ": " + sWhy + "\n");
            }
        }
    // Every good file reads; the questionable and bad folders hold refusals.
    EXPECT_GE(nRead, (int)SuiteFiles("g").size());
    EXPECT_GT(nRefused, 5);
}

// The host of examples/iohost.c: a dozen lines or fewer read a BMP or PNG, convert it and write
// it; a failure's exit status is the library's error code.
TEST(LumoIo, TwelveLineHostReadsConvertsAndWrites)
{
    Bytes source = ReadFile(std::string(LUMO_SOURCE_DIR) + "/examples/iohost.c");
    EXPECT_LE(std::count(source.begin(), source.end(), '\n'), 12);
    TEMPDIR dir;
    WriteFile(dir / "in.bmp", MakeBmpFile(Colour24(20, 10)));
    PNGSPEC png;
    png.samples = [](int x, int y) {
        return std::vector<uint16_t>{(uint16_t)(x * 60), (uint16_t)(y * 80), 30};
    };
    WriteFile(dir / "in.png", MakePngFile(png));
    for (const char *pszIn : {"in.bmp", "in.png"})
        for (const char *pszOut : {"out.bmp", "out.png"})
        {
            SCOPED_TRACE(std::string(pszIn) + " to " + pszOut);
            std::string sCommand =
                std::string(LUMOIO_HOST_PATH) + " " + (dir / pszIn) + " " + (dir / pszOut);
            ASSERT_EQ(system(sCommand.c_str()), 0);
            HGLOBAL h = LumoReadImageFile((dir / pszOut).c_str(), 0);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(GeometryOf(BlockContents(h)).bits, 8);
            GlobalFree(h);
        }
    std::string sMissing =
        std::string(LUMOIO_HOST_PATH) + " " + (dir / "none.png") + " " + (dir / "x.png");
    int nStatus = system(sMissing.c_str());
    EXPECT_EQ(WEXITSTATUS(nStatus), LUMO_ERR_ARGUMENT);
}

// The complete host of the API reference (examples/filehost.c, printed there whole): it paints the
// top-left pixel red through the locked block, turns the image clockwise and writes it with the
// text it carried; -a keeps the alpha plane (turned too), without it transparency is flattened.
TEST(LumoIo, ApiReferenceHostPaintsTurnsAndCarries)
{
    Bytes source = ReadFile(std::string(LUMO_SOURCE_DIR) + "/examples/filehost.c");
    Bytes doc = ReadFile(std::string(LUMO_SOURCE_DIR) + "/docs/api.md");
    std::string sIndented = "    ";
    for (BYTE c : source)
        sIndented += c == '\n' ? std::string("\n    ") : std::string(1, (char)c);
    sIndented.resize(sIndented.size() - 4);
    std::string sDoc(doc.begin(), doc.end());
    // Blank lines of a Markdown code block carry no indentation.
    for (size_t n = 0; (n = sIndented.find("\n    \n", n)) != std::string::npos;)
        sIndented.replace(n, 6, "\n\n");
    EXPECT_NE(sDoc.find(sIndented), std::string::npos)
        << "docs/api.md does not show examples/filehost.c as it is";

    TEMPDIR dir;
    PNGSPEC png;
    png.nWidth = 5;
    png.nHeight = 3;
    png.nColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    png.samples = [](int x, int y)
    {
        return std::vector<uint16_t>{(uint16_t)(x * 40), (uint16_t)(y * 60), 30,
                                     (uint16_t)(100 + x * 30)};
    };
    png.texts = {{"Comment", "kept", false}};
    WriteFile(dir / "in.png", MakePngFile(png));
    for (bool bAlpha : {true, false})
    {
        SCOPED_TRACE(bAlpha ? "-a" : "flattened");
        std::string sCommand = std::string(LUMOIO_FILEHOST_PATH) + (bAlpha ? " -a " : " ") +
                               (dir / "in.png") + " " + (dir / "out.png") + " 2>/dev/null";
        ASSERT_EQ(system(sCommand.c_str()), 0);
        LUMOIOOPTIONS options = {};
        options.fFlags = LUMOIO_KEEP_ALPHA | LUMOIO_KEEP_METADATA;
        LUMOIOIMAGE out;
        ASSERT_EQ(LumoIoReadFile((dir / "out.png").c_str(), &options, &out), 1);
        Bytes dib = BlockContents(out.hDib);
        EXPECT_EQ(GeometryOf(dib).w, 3);
        EXPECT_EQ(GeometryOf(dib).h, 5);
        EXPECT_EQ(RgbAt(dib, 2, 0), 0xFF0000u) << "the source's top-left pixel, painted red";
        EXPECT_EQ(out.bFileAlpha, bAlpha ? 1 : 0);
        if (bAlpha)
        {
            ASSERT_NE(out.hAlpha, nullptr);
            Bytes alpha = BlockContents(out.hAlpha);
            EXPECT_EQ(RgbAt(dib, 0, 0), 0x00781Eu) << "the source's pixel (0, 2)";
            EXPECT_EQ(RgbAt(alpha, 2, 0) & 0xFF, 100u) << "the alpha plane turned with the image";
            EXPECT_EQ(RgbAt(alpha, 0, 4) & 0xFF, 220u) << "the source's pixel (4, 2)";
        }
        bool bComment = false;
        for (int32_t i = 0; i < out.nTexts; i++)
            bComment = bComment || std::string(out.pTexts[i].pszKey) == "Comment";
        EXPECT_TRUE(bComment) << "the text entry travelled";
        LumoIoFreeImage(&out);
    }
    std::string sMissing = std::string(LUMOIO_FILEHOST_PATH) + " " + (dir / "none.png") + " " +
                           (dir / "x.png") + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(system(sMissing.c_str())), LUMO_ERR_ARGUMENT);
}

namespace
{
// Be32Bytes: n in big-endian bytes.
Bytes
Be32Bytes(uint32_t n)
{
    return {(BYTE)(n >> 24), (BYTE)(n >> 16), (BYTE)(n >> 8), (BYTE)n};
}

// IccWithDesc: a profile of data colour space psz4 whose one tag, 'desc', is tag (placed at
// nTagOffset when given, else right after the tag table).
Bytes
IccWithDesc(const char *psz4, const Bytes &tag, uint32_t nTagOffset = 0)
{
    Bytes p(128, 0);
    memcpy(p.data() + 16, psz4, 4);
    memcpy(p.data() + 36, "acsp", 4);
    Bytes count = Be32Bytes(1);
    p.insert(p.end(), count.begin(), count.end());
    p.insert(p.end(), {'d', 'e', 's', 'c'});
    Bytes offset = Be32Bytes(nTagOffset ? nTagOffset : 144), size = Be32Bytes((uint32_t)tag.size());
    p.insert(p.end(), offset.begin(), offset.end());
    p.insert(p.end(), size.begin(), size.end());
    p.insert(p.end(), tag.begin(), tag.end());
    Bytes total = Be32Bytes((uint32_t)p.size());
    std::copy(total.begin(), total.end(), p.begin());
    return p;
}

// MlucTag: a multiLocalizedUnicodeType of (language+country, UTF-16 text) records.
Bytes
MlucTag(const std::vector<std::pair<std::string, std::u16string>> &records)
{
    Bytes t = {'m', 'l', 'u', 'c', 0, 0, 0, 0};
    Bytes n = Be32Bytes((uint32_t)records.size()), size = Be32Bytes(12);
    t.insert(t.end(), n.begin(), n.end());
    t.insert(t.end(), size.begin(), size.end());
    uint32_t nAt = 16 + 12 * (uint32_t)records.size();
    Bytes strings;
    for (const auto &[sLang, sText] : records)
    {
        t.insert(t.end(), sLang.begin(), sLang.end());
        Bytes length = Be32Bytes((uint32_t)sText.size() * 2), offset = Be32Bytes(nAt);
        t.insert(t.end(), length.begin(), length.end());
        t.insert(t.end(), offset.begin(), offset.end());
        for (char16_t c : sText)
            strings.insert(strings.end(), {(BYTE)(c >> 8), (BYTE)c});
        nAt += (uint32_t)sText.size() * 2;
    }
    t.insert(t.end(), strings.begin(), strings.end());
    return t;
}

// ExifBlock: a TIFF-header EXIF block in the byte order asked for whose first directory holds
// the orientation (when nOrientation) and DateTime (when given), and points to an EXIF directory
// with DateTimeOriginal (when given; nExifAt overrides where the pointer leads).
Bytes
ExifBlock(bool bLittle, int nOrientation, const std::string &sDateTime,
          const std::string &sOriginal, uint32_t nExifAt = 0)
{
    Bytes b;
    auto U16 = [&](uint32_t v)
    {
        Bytes two = bLittle ? Bytes{(BYTE)v, (BYTE)(v >> 8)} : Bytes{(BYTE)(v >> 8), (BYTE)v};
        b.insert(b.end(), two.begin(), two.end());
    };
    auto U32 = [&](uint32_t v)
    {
        Bytes be = Be32Bytes(v);
        Bytes four = bLittle ? Bytes{be[3], be[2], be[1], be[0]} : be;
        b.insert(b.end(), four.begin(), four.end());
    };
    b = bLittle ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    U16(42);
    U32(8);
    uint32_t nEntries = (nOrientation ? 1 : 0) + (sDateTime.empty() ? 0 : 1) +
                        (sOriginal.empty() && !nExifAt ? 0 : 1);
    uint32_t nData = 8 + 2 + 12 * nEntries + 4; // the values after the first directory
    std::string sData = sDateTime + (sDateTime.empty() ? "" : std::string(1, '\0'));
    U16(nEntries);
    if (nOrientation)
    {
        U16(0x0112), U16(3), U32(1), U16((uint32_t)nOrientation), U16(0);
    }
    if (!sDateTime.empty())
    {
        U16(0x0132), U16(2), U32((uint32_t)sDateTime.size() + 1), U32(nData);
    }
    uint32_t nExif = nData + (uint32_t)sData.size();
    if (!sOriginal.empty() || nExifAt)
    {
        U16(0x8769), U16(4), U32(1), U32(nExifAt ? nExifAt : nExif);
    }
    U32(0);
    b.insert(b.end(), sData.begin(), sData.end());
    if (!sOriginal.empty())
    {
        U16(1);
        U16(0x9003), U16(2), U32((uint32_t)sOriginal.size() + 1), U32(nExif + 2 + 12 + 4);
        U32(0);
        b.insert(b.end(), sOriginal.begin(), sOriginal.end());
        b.push_back(0);
    }
    return b;
}
} // namespace

// LumoIoFacts reads the profile's description (version 2 and 4 tags) and colour space, the EXIF
// orientation and date (DateTimeOriginal before DateTime before the "Creation Time" text) and the
// density; damaged profiles and blocks give "" and 0, never a read past their bytes.
TEST(LumoIo, FactsOfProfilesExifAndDensity)
{
    Bytes v2Desc = {'d', 'e', 's', 'c', 0, 0, 0, 0, 0, 0, 0, 7, 'M', 'y', ' ', 'R', 'G', 'B', 0};
    Bytes mluc = MlucTag({{"frFR", u"Profil"}, {"enUS", u"Profile"}});
    Bytes mlucDe = MlucTag({{"deDE", u"Gr\u00fcn \U0001F600"}});
    Bytes cut = IccWithDesc("RGB ", v2Desc);
    cut.resize(cut.size() - 4); // the tag's last bytes cut off
    struct CASE
    {
        const char *pszName;
        Bytes icc, exif;
        const char *pszCreationTime;
        const char *pszDescription, *pszSpace, *pszDate;
        int32_t nOrientation;
    };
    const CASE aCases[] = {
        {"version 2 desc", IccWithDesc("RGB ", v2Desc), {}, nullptr, "My RGB", "RGB", "", 0},
        {"mluc: English chosen", IccWithDesc("GRAY", mluc), {}, nullptr, "Profile", "GRAY", "", 0},
        {"mluc: one record, UTF-16 to UTF-8",
         IccWithDesc("Lab ", mlucDe),
         {},
         nullptr,
         "Gr\xc3\xbcn \xf0\x9f\x98\x80",
         "Lab",
         "",
         0},
        {"desc past the profile",
         IccWithDesc("CMYK", v2Desc, 5000),
         {},
         nullptr,
         "",
         "CMYK",
         "",
         0},
        {"desc tag cut short", cut, {}, nullptr, "", "RGB", "", 0},
        {"profile shorter than its header", Bytes(100, 'x'), {}, nullptr, "", "", "", 0},
        {"big-endian EXIF, DateTime only",
         {},
         ExifBlock(false, 3, "2023:02:03 04:05:06", ""),
         "2001:01:01 00:00:00",
         "",
         "",
         "2023:02:03 04:05:06",
         3},
        {"DateTimeOriginal first",
         {},
         ExifBlock(true, 8, "2023:02:03 04:05:06", "2024:05:01 12:30:00"),
         nullptr,
         "",
         "",
         "2024:05:01 12:30:00",
         8},
        {"EXIF directory past the block",
         {},
         ExifBlock(true, 0, "", "", 90000),
         nullptr,
         "",
         "",
         "",
         0},
        {"Creation Time text", {}, {}, "2020:01:02 03:04:05", "", "", "2020:01:02 03:04:05", 0},
    };
    HGLOBAL hDib = BlockOf(DibOfBmpFile(MakeBmpFile(Colour24(2, 2))));
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)GlobalLock(hDib);
    pbi->biXPelsPerMeter = 2835;  // 72.009 dpi
    pbi->biYPelsPerMeter = 11811; // 299.9994 dpi
    GlobalUnlock(hDib);
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        LUMOIOIMAGE image = {};
        image.hDib = hDib;
        Bytes icc = c.icc, exif = c.exif;
        image.pIcc = icc.empty() ? nullptr : icc.data();
        image.nIccBytes = icc.size();
        image.pExif = exif.empty() ? nullptr : exif.data();
        image.nExifBytes = exif.size();
        char szKey[] = "Creation Time";
        LUMOIOTEXT text = {szKey, (uint8_t *)c.pszCreationTime,
                           c.pszCreationTime ? strlen(c.pszCreationTime) : 0, nullptr, nullptr};
        image.pTexts = c.pszCreationTime ? &text : nullptr;
        image.nTexts = c.pszCreationTime ? 1 : 0;
        LUMOIOFACTS facts;
        memset(&facts, 0x55, sizeof(facts));
        ASSERT_EQ(LumoIoFacts(&image, &facts), 1);
        EXPECT_STREQ(facts.szIccDescription, c.pszDescription);
        EXPECT_STREQ(facts.szIccColourSpace, c.pszSpace);
        EXPECT_STREQ(facts.szDate, c.pszDate);
        EXPECT_EQ(facts.nOrientation, c.nOrientation);
        EXPECT_EQ(facts.nXDpi100, 7201);
        EXPECT_EQ(facts.nYDpi100, 30000);
    }
    GlobalFree(hDib);
    LUMOIOFACTS facts;
    EXPECT_EQ(LumoIoFacts(nullptr, &facts), 0);
    EXPECT_EQ(LastError().first, LUMO_ERR_ARGUMENT);
}

// What the formats read and write, and the note of a GIF whose colours were reduced, name the
// library's own fields, flags and calls, never a front end's option; each front end's words from
// the one table take their place (the command shows them in --formats and its notes), and no
// library word is left over for either.
TEST(LumoIo, FormatTextsAndNotesNameTheLibrarysWordsThatEachFrontEndReplaces)
{
    const char *apszLibraryWords[] = {"LUMOIO_", "nQuality", "nPaletteBits", "LumoConvertColor"};
    auto CheckFrontEnds = [&](const std::string &sText)
    {
        for (LUMOFRONTEND nFront : {LUMO_FRONT_COMMAND, LUMO_FRONT_PYTHON})
        {
            std::string sFront = InFrontTerms("", sText, nFront);
            for (const char *psz : apszLibraryWords)
                EXPECT_EQ(sFront.find(psz), std::string::npos) << nFront << ": " << sFront;
        }
    };
    LUMOIOFORMAT format;
    for (int32_t i = 0; LumoIoFormat(i, &format); i++)
        for (const char *psz : {format.pszReads, format.pszWrites})
            if (psz)
            {
                SCOPED_TRACE(format.pszName);
                EXPECT_EQ(std::string(psz).find("--"), std::string::npos) << psz;
                CheckFrontEnds(psz);
            }

    HGLOBAL hDib = BlockFromBytes(DibOfBmpFile(MakeBmpFile(Colour24(16, 8))));
    struct CASE
    {
        uint8_t nPaletteBits;
        bool bDither;
        const char *pszLibrary, *pszCommand, *pszPython;
    };
    const CASE aCases[] = {
        {1, true, "(as LumoConvertColor(hDib, 1, 1, 1, 0, 0) reduces it)", "(as convert --bits 1)",
         "(as lumofx.convert(image, 1))"},
        {1, false, "(as LumoConvertColor(hDib, 1, 1, 0, 0, 0) reduces it)",
         "(as convert --bits 1 --no-dither)", "(as lumofx.convert(image, 1, dither=False))"},
        {4, true, "(as LumoConvertColor(hDib, 4, 0, 1, 0, 0) reduces it)",
         "(as convert --bits 4 --adaptive)", "(as lumofx.convert(image, 4, adaptive=True))"},
        {4, false, "(as LumoConvertColor(hDib, 4, 0, 0, 0, 0) reduces it)",
         "(as convert --bits 4 --adaptive --no-dither)",
         "(as lumofx.convert(image, 4, adaptive=True, dither=False))"},
        {8, true, "(as LumoConvertColor(hDib, 8, 0, 1, 0, 0) reduces it)",
         "(as convert --bits 8 --adaptive)", "(as lumofx.convert(image, 8, adaptive=True))"},
        {8, false, "(as LumoConvertColor(hDib, 8, 0, 0, 0, 0) reduces it)",
         "(as convert --bits 8 --adaptive --no-dither)",
         "(as lumofx.convert(image, 8, adaptive=True, dither=False))"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(std::to_string(c.nPaletteBits) + (c.bDither ? " dithered" : " not dithered"));
        std::vector<std::string> notes;
        LUMOIOOPTIONS options = {};
        options.nPaletteBits = c.nPaletteBits;
        options.fFlags = c.bDither ? 0 : LUMOIO_NO_DITHER;
        options.pfnNotice = [](void *p, const char *psz)
        { ((std::vector<std::string> *)p)->push_back(psz); };
        options.pContext = &notes;
        LUMOIOIMAGE image = {};
        image.hDib = hDib;
        void *pData = nullptr;
        size_t nBytes = 0;
        ASSERT_TRUE(LumoIoWriteMemory(&image, "gif", &options, &pData, &nBytes))
            << LastError().second;
        LumoIoFreeMemory(pData);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(c.pszLibrary), std::string::npos) << notes[0];
        EXPECT_NE(InFrontTerms("", notes[0], LUMO_FRONT_COMMAND).find(c.pszCommand),
                  std::string::npos);
        EXPECT_NE(InFrontTerms("", notes[0], LUMO_FRONT_PYTHON).find(c.pszPython),
                  std::string::npos);
        CheckFrontEnds(notes[0]);
    }
    GlobalFree(hDib);
}
