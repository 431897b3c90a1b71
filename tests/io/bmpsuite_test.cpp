// The BMP writer and the public BMP corpus: an alpha plane written as a 32-bit file with an
// alpha mask and read back, and the corpus (where it is present) read as its reference pictures,
// its questionable and bad files read or refused with a reason, never read outside the file.

#include "bmpread.h"
#include "iobytes.h"
#include "toolfixture.h"

#include <gtest/gtest.h>

#include <set>

using namespace bmpread;
using namespace toolfixture;

// An image written with an alpha plane becomes a 32-bit file with a 124-byte header and an
// alpha mask, whatever the image's depth; read back, it gives the colours and the plane.
TEST(BmpWrite, AnAlphaPlaneIsWrittenAs32BitsWithAnAlphaMask)
{
    const int32_t w = 5, h = 3;
    Bytes alpha = DibOfBmpFile(MakeBmpFile(
        GreyBmpSpec(w, h, [](int32_t x, int32_t y) { return (uint32_t)(x * 50 + y * 3); })));

    BMPFILESPEC colour;
    colour.nWidth = w;
    colour.nHeight = h;
    colour.pixel = [](int32_t x, int32_t y)
    { return (uint32_t)(x * 0x251F07 + y * 0x0B3D11) & 0xFFFFFF; };
    BMPFILESPEC palette;
    palette.nWidth = w;
    palette.nHeight = h;
    palette.nBits = 4;
    palette.palette = Palette(16);
    palette.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x + 3 * y) % 16); };

    for (const BMPFILESPEC *pSpec : {&colour, &palette})
    {
        SCOPED_TRACE(pSpec->nBits);
        Bytes dib = DibOfBmpFile(MakeBmpFile(*pSpec));
        IOWRITEJOB job = {};
        std::string sWhy;
        job.pDib = dib.data();
        ASSERT_TRUE(DescribeDibBytes(dib.data(), dib.size(), &job.shape, &sWhy)) << sWhy;
        job.pAlpha = alpha.data();
        ASSERT_TRUE(DescribeDibBytes(alpha.data(), alpha.size(), &job.alphaShape, &sWhy)) << sWhy;
        Bytes file;
        IOSINK sink;
        sink.pBytes = &file;
        ASSERT_TRUE(WriteBmp(&sink, job)) << sink.sError;

        ASSERT_EQ(file.size(), 14u + 124 + 4 * w * h);
        EXPECT_EQ(Get32(file, 2), file.size());
        EXPECT_EQ(Get32(file, 10), 138u);
        Bytes header = DibOfBmpFile(file);
        EXPECT_EQ(Get32(header, 0), 124u);
        EXPECT_EQ(GeometryOf(header).bits, 32);
        EXPECT_EQ(Get32(header, 16), 3u); // BI_BITFIELDS
        EXPECT_EQ(Get32(header, 40), 0xFF0000u);
        EXPECT_EQ(Get32(header, 44), 0xFF00u);
        EXPECT_EQ(Get32(header, 48), 0xFFu);
        EXPECT_EQ(Get32(header, 52), 0xFF000000u);
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                ASSERT_EQ(RgbAt(header, x, y), RgbAt(dib, x, y)) << x << "," << y;
                ASSERT_EQ(AlphaAt(header, x, y), IndexAt(alpha, x, y)) << x << "," << y;
            }

        LUMOIOOPTIONS keep = {};
        keep.fFlags = LUMOIO_KEEP_ALPHA;
        DECODEDDIB back;
        ASSERT_TRUE(DecodeWith(ReadBmp, file.data(), file.size(), keep, &back)) << back.sError;
        EXPECT_TRUE(back.notices.empty()) << back.notices[0];
        ASSERT_FALSE(back.alpha.empty());
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                ASSERT_EQ(RgbAt(back.dib, x, y), RgbAt(dib, x, y)) << x << "," << y;
                ASSERT_EQ(IndexAt(back.alpha, x, y), IndexAt(alpha, x, y)) << x << "," << y;
            }
    }
}

// ---- the public corpus --------------------------------------------------------------------

namespace
{

// KNOWNPIXEL: a pixel of a corpus picture and its colour, 0xRRGGBB.
struct KNOWNPIXEL
{
    int32_t x, y;
    uint32_t rgb;
};

// ExpectPixels: each known pixel of the DIB has its colour.
void
ExpectPixels(const Bytes &dib, std::initializer_list<KNOWNPIXEL> known)
{
    for (const KNOWNPIXEL &k : known)
        EXPECT_EQ(RgbAt(dib, k.x, k.y), k.rgb) << "pixel " << k.x << "," << k.y;
}

bool
DecodeSuite(const std::string &sPath, DECODEDDIB *pOut)
{
    return Decode(ReadFile(sPath), pOut);
}

} // namespace

// Every good file reads, and reads as the reference picture where the suite gives the same
// picture in several forms: palette, RLE, top-down, other headers, 24 and 32 bits.
TEST(BmpSuite, GoodFilesReadAsTheirReferencePicture)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    DECODEDDIB reference;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/rgb24.bmp", &reference)) << reference.sError;
    // Known pixels of the reference, read with an independent parser.
    ExpectPixels(reference.dib, {{0, 0, 0xFF0000u},
                                 {126, 0, 0x9F9FBDu},
                                 {126, 63, 0x60607Eu},
                                 {10, 10, 0xD75252u},
                                 {64, 32, 0xFFFFFFu}});

    DECODEDDIB pal8;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal8.bmp", &pal8)) << pal8.sError;
    ExpectPixels(
        pal8.dib,
        {{0, 0, 0xFF0000u}, {126, 0, 0x99AACCu}, {10, 10, 0xFF5566u}, {126, 63, 0x665566u}});

    // Files that hold the picture of rgb24.bmp, and those that hold the 8-bit one of pal8.bmp.
    const std::set<std::string> exact24 = {"rgb24pal.bmp", "rgb32.bmp", "rgb32bf.bmp",
                                           "rgb32bfdef.bmp"};
    const std::set<std::string> exact8 = {"pal8-0.bmp",      "pal8os2.bmp", "pal8rle.bmp",
                                          "pal8topdown.bmp", "pal8v4.bmp",  "pal8v5.bmp"};
    const std::set<std::string> sixteen = {"rgb16.bmp", "rgb16bfdef.bmp", "rgb16-565.bmp",
                                           "rgb16-565pal.bmp"};
    for (const std::string &sPath : SuiteFiles("g"))
    {
        std::string sName = std::filesystem::path(sPath).filename().string();
        SCOPED_TRACE(sName);
        DECODEDDIB decoded;
        ASSERT_TRUE(DecodeSuite(sPath, &decoded)) << decoded.sError;
        EXPECT_TRUE(decoded.notices.empty()) << decoded.notices[0];
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        if (exact24.count(sName) || exact8.count(sName))
        {
            const Bytes &expected = exact24.count(sName) ? reference.dib : pal8.dib;
            ExpectColours(decoded, 127, 64,
                          [&](int32_t x, int32_t y) { return RgbAt(expected, x, y); });
        }
        if (sixteen.count(sName))
        {
            // Each channel within one step of its 5- or 6-bit value.
            for (int32_t y = 0; y < 64; y++)
                for (int32_t x = 0; x < 127; x++)
                    ASSERT_LE(ChannelDistance(RgbAt(decoded.dib, x, y), RgbAt(reference.dib, x, y)),
                              8)
                        << x << "," << y;
        }
        if (sName.rfind("pal8w", 0) == 0)
        {
            EXPECT_EQ(g.w, std::stoi(sName.substr(5, 3)));
        }
        if (sName == "pal8nonsquare.bmp")
        {
            EXPECT_EQ(g.h, 32);
        }
        for (size_t i = 0; (sName == "pal8gs.bmp" || sName == "pal4gs.bmp") && i < g.nColors; i++)
        {
            const uint8_t *q = &decoded.dib[g.nTable + 4 * i];
            EXPECT_TRUE(q[0] == q[1] && q[1] == q[2]) << "entry " << i;
        }
    }

    // The 4-bit files show one picture; so do the 1-bit ones, whatever their palette order.
    DECODEDDIB pal4, pal4rle, pal1, pal1wb;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal4.bmp", &pal4));
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal4rle.bmp", &pal4rle));
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal1.bmp", &pal1));
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal1wb.bmp", &pal1wb));
    ExpectColours(pal4rle, 127, 64, [&](int32_t x, int32_t y) { return RgbAt(pal4.dib, x, y); });
    ExpectColours(pal1wb, 127, 64, [&](int32_t x, int32_t y) { return RgbAt(pal1.dib, x, y); });
    EXPECT_EQ(RgbAt(pal1.dib, 0, 32), 0xFFFFFFu);
    EXPECT_EQ(RgbAt(pal1.dib, 1, 32), 0u);
}

// Questionable files read (as the reference picture, where they show it) or are refused with a
// reason.
TEST(BmpSuite, QuestionableFilesReadOrAreRefusedWithAReason)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    DECODEDDIB reference;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/rgb24.bmp", &reference));
    DECODEDDIB pal8;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal8.bmp", &pal8));
    const std::set<std::string> same24 = {
        "rgb24largepal.bmp",  "rgb24lprof.bmp", "rgb24prof.bmp",   "rgb32-xbgr.bmp",
        "rgb32fakealpha.bmp", "rgb32h52.bmp",   "rgb32-111110.bmp"};
    const std::set<std::string> same8 = {
        "pal8offs.bmp",     "pal8os2-hs.bmp",     "pal8os2-sz.bmp",   "pal8os2v2.bmp",
        "pal8os2v2-16.bmp", "pal8os2v2-40sz.bmp", "pal8os2v2-sz.bmp", "pal8oversizepal.bmp"};
    const std::set<std::string> refused = {"pal1huffmsb.bmp", "rgb24jpeg.bmp", "rgb24png.bmp",
                                           "rgb24rle24.bmp", "rgba64.bmp"};
    for (const std::string &sPath : SuiteFiles("q"))
    {
        std::string sName = std::filesystem::path(sPath).filename().string();
        SCOPED_TRACE(sName);
        DECODEDDIB decoded;
        bool bRead = DecodeSuite(sPath, &decoded);
        EXPECT_EQ(bRead, !refused.count(sName)) << decoded.sError;
        if (!bRead)
        {
            EXPECT_FALSE(decoded.sError.empty());
            continue;
        }
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        EXPECT_EQ(g.w, 127);
        EXPECT_EQ(g.h, 64);
        if (same24.count(sName) || same8.count(sName))
        {
            // 10- and 11-bit channels scale to within 1 of the 8-bit picture.
            const Bytes &expected = same24.count(sName) ? reference.dib : pal8.dib;
            int nTolerance = sName == "rgb32-111110.bmp" ? 1 : 0;
            for (int32_t y = 0; y < 64; y++)
                for (int32_t x = 0; x < 127; x++)
                    ASSERT_LE(ChannelDistance(RgbAt(decoded.dib, x, y), RgbAt(expected, x, y)),
                              nTolerance)
                        << x << "," << y;
        }
    }
}

// The suite's 32-bit files with an alpha mask read as one picture with one alpha plane, whatever
// their header, masks and channel widths; the unused byte of the others gives no plane.
TEST(BmpSuite, AlphaFilesReadAsOnePictureAndOnePlane)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    LUMOIOOPTIONS keep = {};
    keep.fFlags = LUMOIO_KEEP_ALPHA;
    auto Read = [&](const std::string &sName, DECODEDDIB *pOut)
    {
        Bytes file = ReadFile(BmpSuite() + "/" + sName);
        return DecodeWith(ReadBmp, file.data(), file.size(), keep, pOut);
    };
    DECODEDDIB reference;
    ASSERT_TRUE(Read("q/rgba32-1.bmp", &reference)) << reference.sError;
    ASSERT_FALSE(reference.alpha.empty());
    // Some pixels transparent, some opaque, some between.
    std::set<uint32_t> levels;
    for (int32_t y = 0; y < 64; y++)
        for (int32_t x = 0; x < 127; x++)
            levels.insert(IndexAt(reference.alpha, x, y));
    EXPECT_TRUE(levels.count(0) && levels.count(255) && levels.size() > 2);

    struct CASE
    {
        const char *pszName;
        int nColourTolerance, nAlphaTolerance; // narrower channels scale to near the 8-bit values
    };
    const CASE aCases[] = {{"q/rgba32-2.bmp", 0, 0},     {"q/rgba32abf.bmp", 0, 0},
                           {"q/rgba32h56.bmp", 0, 0},    {"q/rgba32-61754.bmp", 4, 8},
                           {"q/rgba32-81284.bmp", 0, 8}, {"q/rgba32-1010102.bmp", 0, 85}};
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        ASSERT_TRUE(Read(c.pszName, &decoded)) << decoded.sError;
        ASSERT_FALSE(decoded.alpha.empty());
        for (int32_t y = 0; y < 64; y++)
            for (int32_t x = 0; x < 127; x++)
            {
                ASSERT_LE(ChannelDistance(RgbAt(decoded.dib, x, y), RgbAt(reference.dib, x, y)),
                          c.nColourTolerance)
                    << x << "," << y;
                ASSERT_LE(std::abs((int)IndexAt(decoded.alpha, x, y) -
                                   (int)IndexAt(reference.alpha, x, y)),
                          c.nAlphaTolerance)
                    << x << "," << y;
            }
    }
    for (const char *pszName : {"g/rgb32.bmp", "g/rgb32bf.bmp", "q/rgb32fakealpha.bmp",
                                "q/rgb32h52.bmp", "q/rgb32-xbgr.bmp"})
    {
        DECODEDDIB decoded;
        ASSERT_TRUE(Read(pszName, &decoded)) << decoded.sError;
        EXPECT_TRUE(decoded.alpha.empty()) << pszName;
        EXPECT_EQ(GeometryOf(decoded.dib).bits, 24) << pszName;
    }
}

// Bad files never crash the reader and never make it read outside the file: each is refused
// with a reason, or read with a notice that says what was wrong.
TEST(BmpSuite, BadFilesAreRefusedOrReadWithANotice)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    for (const std::string &sPath : SuiteFiles("b"))
    {
        SCOPED_TRACE(sPath);
        DECODEDDIB decoded;
        bool bRead = DecodeSuite(sPath, &decoded);
        EXPECT_TRUE(bRead ? !decoded.notices.empty() : !decoded.sError.empty());
        // Cut short at several points, none reads outside what is left.
        Bytes file = ReadFile(sPath);
        for (size_t n = 0; n < file.size(); n += 1 + file.size() / 37)
        {
            DECODEDDIB cut;
            bool bCut = Decode(Bytes(file.begin(), file.begin() + (long)n), &cut);
            EXPECT_TRUE(bCut || !cut.sError.empty());
        }
    }
}
