// liblumoio as its hosts meet it: the alpha plane and metadata carried through PNG, interlaced
// images decoded in place, the corpus read exactly as the command reads it, the host of a dozen
// lines and the complete host of the API reference, the facts of profiles, EXIF and density, and
// the texts of the formats that each front end words its own way.

#include "fixture.h"
#include "iobytes.h"
#include "lumoiocalls.h"
#include "toolfixture.h"

#include "api/frontwords.h"
#include "lumoio.h"

#include <gtest/gtest.h>

using namespace lumoiocalls;
using namespace toolfixture;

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
    HGLOBAL hDib = BlockFromBytes(DibOfBmpFile(MakeBmpFile(Colour24(2, 2))));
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
