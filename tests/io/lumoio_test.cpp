// liblumoio through its public functions: every refusal with its code and message, the same
// image from a file, a descriptor, a pipe and memory, writing by name and by format through a
// temporary file and in large pieces, the sides past a format's limit, LUMO_NORMALIZE_TO24 and
// 32-bit files. What travels with an image and what its hosts meet: lumoiohosts_test.cpp.

#include "fixture.h"
#include "iobytes.h"
#include "lumoiocalls.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using namespace lumoiocalls;
using namespace toolfixture;

namespace
{

// CancelAtOnce: a progress callback that cancels.
int32_t
CancelAtOnce(void *, int32_t)
{
    return 0;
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
    HGLOBAL hJunk = BlockFromBytes(Bytes(64, 0));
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
        ASSERT_TRUE(ReadFdFedByChild(file, nullptr, &image)) << LastError().second;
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
