// Files liblumoio writes, checked by other programs: the format's strict validator accepts them,
// and ImageMagick and OpenCV decode them to the pixels that were written.

#include "formatread.h"
#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace toolfixture;
using namespace othertools;

namespace
{

// RgbaOf: the pixels of a DIB with its alpha plane (empty: opaque), four bytes a pixel, top row
// first, as the library's model has them.
Bytes
RgbaOf(const Bytes &dib, const Bytes &alpha)
{
    DIBGEOMETRY g = GeometryOf(dib);
    Bytes out;
    for (int32_t y = 0; y < g.h; y++)
        for (int32_t x = 0; x < g.w; x++)
        {
            uint32_t c = RgbAt(dib, x, y);
            out.push_back((uint8_t)(c >> 16));
            out.push_back((uint8_t)(c >> 8));
            out.push_back((uint8_t)c);
            out.push_back(alpha.empty() ? 255 : (uint8_t)IndexAt(alpha, x, y));
        }
    return out;
}

// One image the writers are given: a depth of the model (8 with bGrey: the grey ramp).
struct DEPTHCASE
{
    int32_t nBits;
    bool bGrey;
    const char *pszName;
};

const DEPTHCASE g_aDepths[] = {
    {1, false, "1-bit"},   {4, false, "4-bit"},   {8, false, "8-bit"},   {8, true, "grey"},
    {16, false, "16-bit"}, {24, false, "24-bit"}, {32, false, "32-bit"},
};

// ImageOfDepth: a 37 x 23 DIB (odd sizes: padded rows) of that depth with gradients and edges.
Bytes
ImageOfDepth(const DEPTHCASE &c)
{
    BMPFILESPEC s;
    s.nWidth = 37;
    s.nHeight = 23;
    s.nBits = c.nBits;
    if (c.nBits <= 8)
    {
        for (int32_t i = 0; i < (1 << c.nBits); i++)
            s.palette.push_back(c.bGrey ? (uint32_t)i * 0x010101u
                                        : (uint32_t)(i * 37 % 256) << 16 |
                                              (uint32_t)(i * 91 % 256) << 8 | (uint32_t)(255 - i));
        int32_t nBits = c.nBits;
        s.pixel = [nBits](int32_t x, int32_t y)
        { return (uint32_t)((x * 7 + y * 5) % (1 << nBits)); };
    }
    else if (c.nBits == 16)
        s.pixel = [](int32_t x, int32_t y)
        { return (uint32_t)((x % 32) << 10 | (y % 32) << 5 | ((x + y) % 32)); };
    else
        s.pixel = [](int32_t x, int32_t y)
        {
            return (uint32_t)(x * 255 / 36) << 16 | (uint32_t)(y * 255 / 22) << 8 |
                   (((x / 4 + y / 4) % 2) ? 220u : 30u);
        };
    return DibOfBmpFile(MakeBmpFile(s));
}

// AlphaPlane: an 8-bit grey DIB of that size whose alpha runs over every value.
Bytes
AlphaPlane(int32_t w, int32_t h)
{
    return DibOfBmpFile(MakeBmpFile(GreyBmpSpec(
        w, h, [](int32_t x, int32_t y) { return (uint32_t)((x * 11 + y * 29) % 256); })));
}

// The metadata every writer is given in the checks: what a format holds goes in, the rest is
// noted.
struct METADATASET
{
    Bytes icc = IccProfile(3000);
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    std::string sXmp = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
                       "xmlns:x='adobe:ns:meta/'></x:xmpmeta><?xpacket end='w'?>";
    LUMOIOTEXT aTexts[2] = {
        {(char *)"Comment", (uint8_t *)"made by a test", 14, nullptr, nullptr},
        {(char *)"Title", (uint8_t *)"caf\xC3\xA9", 5, nullptr, nullptr},
    };
    // Into the record; the ICC profile only where the pixels are colour (bColour).
    void Into(LUMOIOIMAGE *pImage, bool bColour)
    {
        if (bColour)
        {
            pImage->pIcc = icc.data();
            pImage->nIccBytes = icc.size();
        }
        pImage->pExif = exif.data();
        pImage->nExifBytes = exif.size();
        pImage->pXmp = (uint8_t *)sXmp.data();
        pImage->nXmpBytes = sXmp.size();
        pImage->pTexts = aTexts;
        pImage->nTexts = 2;
    }
};

// SetDensity: pixels per metre into a DIB's header.
void
SetDensity(Bytes *pDib, int32_t nX, int32_t nY)
{
    Put32(*pDib, 24, (uint32_t)nX);
    Put32(*pDib, 28, (uint32_t)nY);
}

// VARIANTCASE: a depth, with or without an alpha plane and metadata, and its file's name.
struct VARIANTCASE
{
    const DEPTHCASE *pDepth;
    bool bAlpha, bMeta;
    std::string sName;
};

// EveryVariant: every depth without and with an alpha plane, each without and with metadata, in
// that order, named "<depth>[-alpha][-meta]<extension>".
std::vector<VARIANTCASE>
EveryVariant(const char *pszExtension)
{
    std::vector<VARIANTCASE> cases;
    for (const DEPTHCASE &c : g_aDepths)
        for (bool bAlpha : {false, true})
            for (bool bMeta : {false, true})
                cases.push_back({&c, bAlpha, bMeta,
                                 std::string(c.pszName) + (bAlpha ? "-alpha" : "") +
                                     (bMeta ? "-meta" : "") + pszExtension});
    return cases;
}

// VARIANT: the image of one depth that a check writes, its alpha plane (empty: none) and its
// geometry.
struct VARIANT
{
    Bytes dib;
    Bytes alpha;
    DIBGEOMETRY g;
};

// WriteVariant: ImageOfDepth(c) into *pOut, given a density and *pSet's metadata when bMeta and
// AlphaPlane when bAlpha, written in the format to sPath as WriteWith writes it (its result).
bool
WriteVariant(const DEPTHCASE &c, bool bMeta, bool bAlpha, METADATASET *pSet, const char *pszFormat,
             const std::string &sPath, VARIANT *pOut, std::string *psWhy,
             std::vector<std::string> *pNotices = nullptr, const LUMOIOOPTIONS *pOptions = nullptr)
{
    pOut->dib = ImageOfDepth(c);
    if (bMeta)
        SetDensity(&pOut->dib, 3780, 2835);
    pOut->g = GeometryOf(pOut->dib);
    pOut->alpha = bAlpha ? AlphaPlane(pOut->g.w, pOut->g.h) : Bytes();
    LUMOIOIMAGE with = {};
    if (bMeta)
        pSet->Into(&with, !c.bGrey);
    return WriteWith(pOut->dib, pOut->alpha, &with, pszFormat, sPath, psWhy, pNotices, pOptions);
}

} // namespace

// Every PNG the writer makes, of every depth it takes, with and without an alpha plane and
// metadata, passes pngcheck and decodes in ImageMagick and OpenCV to the pixels written.
TEST(Validators, EveryPngPassesPngcheckAndDecodesElsewhere)
{
    if (!HaveProgram("pngcheck") || !HaveProgram("/usr/bin/convert"))
        GTEST_SKIP() << "pngcheck and ImageMagick are needed (scripts/install-deps.sh)";
    std::string sPython = OpenCvPython();
    TEMPDIR dir;
    struct WRITTEN
    {
        std::string sPath;
        Bytes want;
    };
    std::vector<WRITTEN> written;
    METADATASET set;
    for (const VARIANTCASE &k : EveryVariant(".png"))
    {
        SCOPED_TRACE(k.sName);
        VARIANT v;
        std::string sWhy;
        ASSERT_TRUE(
            WriteVariant(*k.pDepth, k.bMeta, k.bAlpha, &set, "png", dir / k.sName, &v, &sWhy))
            << sWhy;
        written.push_back({dir / k.sName, RgbaOf(v.dib, v.alpha)});
    }
    std::vector<std::string> paths;
    for (const WRITTEN &w : written)
        paths.push_back(w.sPath);
    if (!sPython.empty())
        DecodeWithOpenCv(sPython, dir, paths);
    for (const WRITTEN &w : written)
    {
        SCOPED_TRACE(w.sPath);
        CAPTURED check = Capture("pngcheck -v '" + w.sPath + "'", true);
        EXPECT_EQ(check.nStatus, 0) << Text(check.out);
        EXPECT_EQ(DecodeWithImageMagick(w.sPath), w.want);
        if (!sPython.empty())
        {
            EXPECT_EQ(ReadFile(w.sPath + ".rgba"), w.want) << "OpenCV";
        }
    }
    if (sPython.empty())
        GTEST_SKIP() << "OpenCV for Python 3 is needed (python3-opencv) for the rest";
}

// A PNG cut short anywhere in its last chunks (IEND's CRC, IEND, a text chunk after the image
// data) is refused, as ImageMagick refuses it; the whole file is read. A file whose IEND has a
// wrong CRC (as earlier versions of the writer made it) reads with a note.
TEST(Validators, TruncatedPngIsRefusedAsImageMagickRefusesIt)
{
    Bytes dib = ImageOfDepth(g_aDepths[5]);
    TEMPDIR dir;
    std::string sWhy;
    METADATASET set;
    LUMOIOIMAGE with = {};
    set.Into(&with, true);
    ASSERT_TRUE(WriteWith(dib, Bytes(), &with, "png", dir / "whole.png", &sWhy)) << sWhy;
    Bytes whole = ReadFile(dir / "whole.png");
    LUMOIOIMAGE image;
    ASSERT_EQ(LumoIoReadMemory(whole.data(), whole.size(), nullptr, &image), 1);
    LumoIoFreeImage(&image);
    for (size_t nCut : {1, 4, 8, 12})
    {
        SCOPED_TRACE("cut " + std::to_string(nCut));
        Bytes cut(whole.begin(), whole.end() - (long)nCut);
        EXPECT_EQ(LumoIoReadMemory(cut.data(), cut.size(), nullptr, &image), 0);
        char sz[256];
        EXPECT_EQ(LumoFxLastError(sz, sizeof(sz)), LUMO_ERR_IMAGE);
        EXPECT_NE(std::string(sz).find("truncated"), std::string::npos) << sz;
        if (HaveProgram("/usr/bin/convert"))
        {
            WriteFile(dir / "cut.png", cut);
            EXPECT_NE(
                Capture("/usr/bin/convert '" + dir / "cut.png" + "' rgb:- >/dev/null").nStatus, 0);
        }
    }
    Bytes zeroCrc = whole;
    ASSERT_EQ(Bytes(zeroCrc.end() - 8, zeroCrc.end() - 4), (Bytes{'I', 'E', 'N', 'D'}));
    std::fill(zeroCrc.end() - 4, zeroCrc.end(), 0);
    std::vector<std::string> notices;
    LUMOIOOPTIONS options = {};
    options.pfnNotice = [](void *p, const char *psz)
    { ((std::vector<std::string> *)p)->push_back(psz); };
    options.pContext = &notices;
    ASSERT_EQ(LumoIoReadMemory(zeroCrc.data(), zeroCrc.size(), &options, &image), 1);
    EXPECT_TRUE(RgbaOf(BlockContents(image.hDib), Bytes()) == RgbaOf(dib, Bytes()));
    LumoIoFreeImage(&image);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("IEND chunk after the image data has a wrong CRC"), std::string::npos)
        << notices[0];
}

// Every JPEG the writer makes, of every depth it takes, with and without an alpha plane (not
// held) and metadata, passes djpeg without a warning; ImageMagick and OpenCV decode it to the
// pixels djpeg decodes, and so does the library's reader.
TEST(Validators, EveryJpegPassesDjpegAndDecodesElsewhere)
{
    if (!HaveProgram("djpeg") || !HaveProgram("/usr/bin/convert"))
        GTEST_SKIP() << "djpeg and ImageMagick are needed (scripts/install-deps.sh)";
    std::string sPython = OpenCvPython();
    TEMPDIR dir;
    std::vector<std::string> paths;
    std::vector<Bytes> wants;
    METADATASET set;
    for (const VARIANTCASE &k : EveryVariant(".jpg"))
    {
        SCOPED_TRACE(k.sName);
        VARIANT v;
        std::string sWhy, sPath = dir / k.sName;
        ASSERT_TRUE(WriteVariant(*k.pDepth, k.bMeta, k.bAlpha, &set, "jpeg", sPath, &v, &sWhy))
            << sWhy;
        // djpeg -strict stops at a warning; none is expected, nor any other word.
        CAPTURED check = Capture("djpeg -strict '" + sPath + "' 2>&1 >/dev/null");
        EXPECT_EQ(check.nStatus, 0);
        EXPECT_EQ(Text(check.out), "");
        Bytes want = Capture("djpeg '" + sPath + "' | /usr/bin/convert - -depth 8 rgba:-").out;
        ASSERT_EQ(want.size(), (size_t)v.g.w * v.g.h * 4);
        EXPECT_TRUE(DecodeWithImageMagick(sPath) == want);
        LUMOIOIMAGE image;
        ASSERT_EQ(LumoIoReadFile(sPath.c_str(), nullptr, &image), 1);
        EXPECT_TRUE(RgbaOf(BlockContents(image.hDib), Bytes()) == want);
        LumoIoFreeImage(&image);
        paths.push_back(sPath);
        wants.push_back(want);
    }
    if (sPython.empty())
        GTEST_SKIP() << "OpenCV for Python 3 is needed (python3-opencv) for the rest";
    DecodeWithOpenCv(sPython, dir, paths);
    for (size_t i = 0; i < paths.size(); i++)
        EXPECT_TRUE(ReadFile(paths[i] + ".rgba") == wants[i]) << "OpenCV: " << paths[i];
}

// JPEG files of other projects (scikit-image's and matplotlib's sample data) read to exactly
// the pixels djpeg decodes; a truncated one is refused.
TEST(Validators, JpegFilesOfOtherProjectsReadAsDjpegDecodesThem)
{
    const std::string sSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
    std::vector<std::string> files = {
        sSkimage + "hubble_deep_field.jpg", sSkimage + "rocket.jpg", sSkimage + "retina.jpg",
        "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"};
    if (!HaveProgram("djpeg") || !std::filesystem::exists(files[0]))
        GTEST_SKIP() << "djpeg and python3-skimage are needed (scripts/install-deps.sh)";
    for (const std::string &sPath : files)
    {
        SCOPED_TRACE(sPath);
        if (!std::filesystem::exists(sPath))
            continue;
        Bytes want = Capture("djpeg '" + sPath + "' | /usr/bin/convert - -depth 8 rgba:-").out;
        LUMOIOIMAGE image;
        ASSERT_EQ(LumoIoReadFile(sPath.c_str(), nullptr, &image), 1);
        Bytes got = RgbaOf(BlockContents(image.hDib), Bytes());
        LumoIoFreeImage(&image);
        ASSERT_EQ(got.size(), want.size());
        size_t nDiffer = 0;
        for (size_t i = 0; i < got.size(); i++)
            nDiffer += got[i] != want[i];
        EXPECT_EQ(nDiffer, 0u);
    }
    std::string sTruncated = sSkimage + "truncated.jpg";
    LUMOIOIMAGE image;
    EXPECT_EQ(LumoIoReadFile(sTruncated.c_str(), nullptr, &image), 0);
    char sz[256];
    LumoFxLastError(sz, sizeof(sz));
    EXPECT_NE(std::string(sz).find("truncated"), std::string::npos) << sz;
}

// ImageMagick encodes each stored row of an RLE8 BMP whole, its padding included, so its runs
// reach past the picture's width: such files read as Pillow decodes them (ImageMagick's own reader
// takes the 1-pixel-wide one's second row for its first).
TEST(Validators, RleBmpFilesOfImageMagickReadAsPillowDecodesThem)
{
    std::string sPython = toolfixture::PythonWith("PIL");
    if (!HaveProgram("/usr/bin/convert") || sPython.empty())
        GTEST_SKIP() << "ImageMagick and Pillow are needed (scripts/install-deps.sh)";
    TEMPDIR dir;
    for (const char *pszSize : {"37x5", "13x7", "1x3", "64x4"})
    {
        SCOPED_TRACE(pszSize);
        std::string sPath = dir / (std::string(pszSize) + ".bmp");
        ASSERT_EQ(system(("/usr/bin/convert -size " + std::string(pszSize) +
                          " gradient:red-blue -colors 200 -type Palette -compress rle bmp3:'" +
                          sPath + "'")
                             .c_str()),
                  0);
        Bytes want = Capture(sPython +
                             " -c 'import sys; from PIL import Image; sys.stdout.buffer.write("
                             "Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' '" +
                             sPath + "'")
                         .out;
        LUMOIOIMAGE image;
        ASSERT_EQ(LumoIoReadFile(sPath.c_str(), nullptr, &image), 1);
        Bytes got = RgbaOf(BlockContents(image.hDib), Bytes());
        LumoIoFreeImage(&image);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
}

namespace
{

// PnmToRgba: a binary PPM (P6) or PGM (P5) of 8-bit samples as four bytes a pixel; empty when it
// is neither.
Bytes
PnmToRgba(const Bytes &pnm)
{
    size_t nAt = 0;
    auto Token = [&]()
    {
        while (nAt < pnm.size() && isspace(pnm[nAt]))
            nAt++;
        std::string s;
        while (nAt < pnm.size() && !isspace(pnm[nAt]))
            s += (char)pnm[nAt++];
        return s;
    };
    std::string sMagic = Token();
    int w = atoi(Token().c_str()), h = atoi(Token().c_str()), nMax = atoi(Token().c_str());
    int nChannels = sMagic == "P6" ? 3 : sMagic == "P5" ? 1 : 0;
    nAt++; // the one white-space byte before the samples
    if (!nChannels || nMax != 255 || pnm.size() < nAt + (size_t)w * h * nChannels)
        return Bytes();
    Bytes out;
    for (size_t i = 0; i < (size_t)w * h; i++)
    {
        const BYTE *p = &pnm[nAt + i * nChannels];
        out.insert(out.end(), {p[0], p[nChannels - 1 > 0 ? 1 : 0], p[nChannels - 1], 255});
    }
    return out;
}

// DecodeGifWithGiflib: the first frame of a GIF file as giflib decodes it, four bytes a pixel.
Bytes
DecodeGifWithGiflib(const std::string &sPath)
{
    Bytes out;
    for (uint32_t c : formatread::DecodeGifWithGiflib(sPath).rgb)
        out.insert(out.end(), {(BYTE)(c >> 16), (BYTE)(c >> 8), (BYTE)c, 255});
    return out;
}

// DecodeWebpWithLibwebp: a WebP file as libwebp decodes it, four bytes a pixel.
Bytes
DecodeWebpWithLibwebp(const Bytes &file)
{
    int w = 0, h = 0;
    uint8_t *p = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    Bytes out;
    if (p)
        out.assign(p, p + (size_t)w * h * 4);
    WebPFree(p);
    return out;
}

// What the pixels of a written file are compared with.
enum REFERENCE
{
    REF_WRITTEN, // the pixels written (a lossless format)
    REF_DJPEG,   // libjpeg-turbo's own decoding (djpeg)
    REF_GIFLIB,  // giflib's decoding (a deeper image reduced to a palette)
    REF_LIBWEBP  // libwebp's decoding (lossy)
};

// One writer of the matrix.
struct WRITER
{
    const char *pszName;
    const char *pszFormat;
    const char *pszExtension;
    int32_t nQuality;
    const char *pszValidator; // a command the file's path follows; "": the format has none
    const char *pszClean;     // what the validator says of a clean file; "": nothing at all
    bool bAlpha;              // the format keeps the alpha plane
    bool bOpenCv;             // OpenCV reads the format
};

const WRITER g_aWriters[] = {
    {"bmp", "bmp", ".bmp", 0, "", "", true, true},
    {"jpeg", "jpeg", ".jpg", 0, "djpeg -outfile /dev/null", "", false, true},
    {"tiff", "tiff", ".tif", 0, "tiffinfo -D", nullptr, true, true},
    // OpenCV 4.6 (Debian 12) has no GIF reader.
    {"gif", "gif", ".gif", 0, "giftext", nullptr, false, false},
    {"webp", "webp", ".webp", 0, "webpinfo", "No error detected", true, true},
    {"webp-q80", "webp", ".webp", 80, "webpinfo", "No error detected", true, true},
};

// The metadata items exiftool reads back byte for byte: its tag and the notice that names the
// item when a format leaves it out.
struct EXIFTOOLITEM
{
    const char *pszTag;
    const char *pszNoted;
};

const EXIFTOOLITEM g_aItems[] = {
    {"ICC_Profile", "ICC profile"}, {"XMP", "XMP packet"}, {"EXIF", "EXIF block"}};

// DensityOfImageMagick: the pixels per metre ImageMagick reads in a file (x and y), or 0, 0 when
// it finds no unit (no density in the file).
void
DensityOfImageMagick(const std::string &sPath, double *pdX, double *pdY)
{
    std::string s = Text(Capture("/usr/bin/identify -format '%x %y %U' '" + sPath + "'").out);
    double dX = 0, dY = 0;
    char szUnit[64] = "";
    *pdX = *pdY = 0;
    if (sscanf(s.c_str(), "%lf %lf %63s", &dX, &dY, szUnit) != 3)
        return;
    double dScale = !strcmp(szUnit, "PixelsPerCentimeter") ? 100
                    : !strcmp(szUnit, "PixelsPerInch")     ? 1 / 0.0254
                                                           : 0;
    *pdX = dX * dScale;
    *pdY = dY * dScale;
}

// Base64: the bytes of exiftool's "base64:..." JSON value (empty on anything else).
Bytes
FromBase64(const std::string &s)
{
    static const std::string sDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t nBits = 0;
    int nHave = 0;
    for (char c : s)
    {
        size_t n = sDigits.find(c);
        if (n == std::string::npos)
            continue;
        nBits = nBits << 6 | (uint32_t)n;
        nHave += 6;
        if (nHave >= 8)
        {
            nHave -= 8;
            out.push_back((BYTE)(nBits >> nHave));
        }
    }
    return out;
}

// ExiftoolValue: the value of a tag in exiftool's JSON of one file (-j -b), binary values as
// "base64:..." decoded, text as its bytes; *pbFound says whether the tag is there.
Bytes
ExiftoolValue(const std::string &sJson, const std::string &sTag, bool *pbFound)
{
    size_t n = sJson.find("\"" + sTag + "\": \"");
    *pbFound = n != std::string::npos;
    if (!*pbFound)
        return Bytes();
    n += sTag.size() + 5;
    std::string sValue;
    for (; n < sJson.size() && sJson[n] != '"'; n++)
    {
        if (sJson[n] == '\\' && n + 1 < sJson.size())
        {
            char c = sJson[++n];
            sValue += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
        else
            sValue += sJson[n];
    }
    if (sValue.rfind("base64:", 0) == 0)
        return FromBase64(sValue.substr(7));
    return Bytes(sValue.begin(), sValue.end());
}

} // namespace

// Every writer of the library (BMP, JPEG, TIFF, GIF, WebP lossless and lossy; PNG has its own
// test above), at every depth of the model, plain, with ICC/EXIF/XMP/text/density, and with an
// alpha plane too: the output passes the format's strict validator, ImageMagick and OpenCV decode
// it to the same pixels (those written, or where the format is lossy or the writer reduces the
// colours, those of the format's own library), exiftool finds each metadata item byte for byte
// (and the "Comment" entry) and ImageMagick the pixel density, unless the writer's notices say
// they were left out.
TEST(Validators, EveryWriterPassesItsValidatorAndDecodesElsewhere)
{
    if (!HaveProgram("/usr/bin/convert") || !HaveProgram("djpeg") || !HaveProgram("tiffinfo") ||
        !HaveProgram("giftext") || !HaveProgram("webpinfo") || !HaveProgram("exiftool"))
        GTEST_SKIP() << "the validators, ImageMagick and exiftool are needed "
                        "(scripts/install-deps.sh)";
    std::string sPython = OpenCvPython();
    TEMPDIR dir;
    struct WRITTEN
    {
        const WRITER *pWriter;
        std::string sPath;
        Bytes want; // empty: the format's own library gives the reference
        bool bMeta;
        std::vector<std::string> notices;
        int32_t nBits; // the depth written
        bool bAlpha;
    };
    std::vector<WRITTEN> written;
    METADATASET set;
    // An EXIF block whose EXIF directory holds one entry, the EXIF version "0232" (exiftool gives
    // no block of an empty directory, and finds the entry in a TIFF, which holds it as a tag).
    set.exif = {'I', 'I', 42, 0,  8, 0, 0,   0,   1,   0,   0x69, 0x87, 4, 0, 1,
                0,   0,   0,  26, 0, 0, 0,   0,   0,   0,   0,    1,    0, 0, 0x90,
                7,   0,   4,  0,  0, 0, '0', '2', '3', '2', 0,    0,    0, 0};
    for (const WRITER &w : g_aWriters)
        for (const DEPTHCASE &c : g_aDepths)
            for (int nVariant = 0; nVariant < 3; nVariant++)
            {
                bool bMeta = nVariant >= 1, bAlpha = nVariant == 2;
                std::string sName = std::string(w.pszName) + "-" + c.pszName +
                                    (bMeta ? "-meta" : "") + (bAlpha ? "-alpha" : "") +
                                    w.pszExtension;
                SCOPED_TRACE(sName);
                LUMOIOOPTIONS options = {};
                options.nQuality = w.nQuality;
                VARIANT v;
                std::string sWhy;
                WRITTEN out = {&w, dir / sName, Bytes(), bMeta, {}, c.nBits, bAlpha};
                ASSERT_TRUE(WriteVariant(c, bMeta, bAlpha, &set, w.pszFormat, out.sPath, &v, &sWhy,
                                         &out.notices, &options))
                    << sWhy;
                bool bLossy = std::string(w.pszFormat) == "jpeg" || w.nQuality > 0 ||
                              (std::string(w.pszFormat) == "gif" && c.nBits > 8);
                if (!bLossy)
                    out.want = RgbaOf(v.dib, w.bAlpha ? v.alpha : Bytes());
                written.push_back(out);
            }
    std::vector<std::string> paths;
    std::string sExiftool = "exiftool -j -b -ICC_Profile -XMP -EXIF -ExifVersion -Comment";
    for (const WRITTEN &w : written)
        paths.push_back(w.sPath);
    for (const WRITTEN &w : written)
        if (w.bMeta)
            sExiftool += " '" + w.sPath + "'";
    if (!sPython.empty())
        DecodeWithOpenCv(sPython, dir, paths);
    std::string sMetadata = Text(Capture(sExiftool).out);
    for (const WRITTEN &w : written)
    {
        SCOPED_TRACE(w.sPath);
        if (*w.pWriter->pszValidator)
        {
            CAPTURED check =
                Capture(std::string(w.pWriter->pszValidator) + " '" + w.sPath + "'", true);
            std::string sSaid = Text(check.out);
            EXPECT_EQ(check.nStatus, 0) << sSaid;
            if (!w.pWriter->pszClean)
                EXPECT_EQ(sSaid.find("rror"), std::string::npos) << sSaid;
            else if (!*w.pWriter->pszClean)
                EXPECT_EQ(sSaid, "");
            else
                EXPECT_NE(sSaid.find(w.pWriter->pszClean), std::string::npos) << sSaid;
        }
        Bytes want = w.want;
        std::string sFormat = w.pWriter->pszFormat;
        if (want.empty() && sFormat == "jpeg")
            want = PnmToRgba(Capture("djpeg -pnm '" + w.sPath + "'").out);
        else if (want.empty() && sFormat == "gif")
            want = DecodeGifWithGiflib(w.sPath);
        else if (want.empty())
            want = DecodeWebpWithLibwebp(ReadFile(w.sPath));
        ASSERT_EQ(want.size(), (size_t)37 * 23 * 4);
        // A 16-bit BMP holds 5 bits a channel, which each program widens its own way (shifted,
        // bits repeated, rounded): the 5 bits are compared.
        bool bFiveBits = sFormat == "bmp" && w.nBits == 16;
        // OpenCV reads a TIFF's alpha through libtiff's RGBA reader, which weighs the colours by
        // it: its colours are compared where the pixel is opaque.
        bool bWeighed = sFormat == "tiff" && w.bAlpha;
        auto Same = [&](const Bytes &got, bool bOpenCv)
        {
            if (got.size() != want.size())
                return false;
            for (size_t i = 0; i < got.size(); i++)
            {
                bool bColour = i % 4 != 3;
                uint8_t nMask = bFiveBits && bColour ? 0xF8 : 0xFF;
                if (bOpenCv && bWeighed && bColour && want[i | 3] != 255)
                    continue;
                if ((got[i] & nMask) != (want[i] & nMask))
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(Same(DecodeWithImageMagick(w.sPath), false)) << "ImageMagick";
        // OpenCV 4.6 reads no GIF, no 4-bit TIFF, and a 1-bit palette TIFF as grey.
        bool bOpenCv = w.pWriter->bOpenCv && !(sFormat == "tiff" && (w.nBits == 1 || w.nBits == 4));
        if (!sPython.empty() && bOpenCv)
            EXPECT_TRUE(Same(ReadFile(w.sPath + ".rgba"), true)) << "OpenCV";
        if (!w.bMeta)
            continue;
        // The density (3780 x 2835 pixels per metre), unless a notice left it out; JPEG holds
        // whole dots per inch.
        bool bDensityNoted = false;
        for (const std::string &s : w.notices)
            bDensityNoted = bDensityNoted || s.find("pixel density") != std::string::npos;
        double dX = 0, dY = 0;
        DensityOfImageMagick(w.sPath, &dX, &dY);
        if (bDensityNoted)
            EXPECT_TRUE(dX == 0 && dY == 0) << "density " << dX << " x " << dY << ", though noted";
        else
        {
            EXPECT_NEAR(dX, 3780, 3780 * 0.002) << "density";
            EXPECT_NEAR(dY, 2835, 2835 * 0.002) << "density";
        }
        // exiftool's record of this file, and each item in it unless a notice left it out.
        size_t nAt = sMetadata.find("\"SourceFile\": \"" + w.sPath + "\"");
        ASSERT_NE(nAt, std::string::npos) << sMetadata;
        std::string sRecord = sMetadata.substr(nAt, sMetadata.find('}', nAt) - nAt);
        // The "Comment" entry (a JPEG COM marker, a GIF comment extension), unless noted.
        bool bCommentNoted = false;
        for (const std::string &s : w.notices)
            bCommentNoted = bCommentNoted || s.find("entry \"Comment\"") != std::string::npos ||
                            s.find("entries \"Comment\"") != std::string::npos;
        bool bComment = false;
        Bytes comment = ExiftoolValue(sRecord, "Comment", &bComment);
        if (sFormat == "jpeg" || sFormat == "gif")
            EXPECT_EQ(Text(comment), bCommentNoted ? "" : "made by a test") << "Comment";
        else if (bCommentNoted)
            EXPECT_FALSE(bComment) << "Comment is there, though noted";
        const Bytes aWant[] = {set.icc, Bytes(set.sXmp.begin(), set.sXmp.end()), set.exif};
        for (size_t i = 0; i < sizeof(g_aItems) / sizeof(g_aItems[0]); i++)
        {
            bool bNoted = false;
            for (const std::string &s : w.notices)
                bNoted = bNoted || s.find(g_aItems[i].pszNoted) != std::string::npos;
            bool bGiven = i != 0 || !strstr(w.sPath.c_str(), "-grey-");
            bool bFound = false;
            Bytes got = ExiftoolValue(sRecord, g_aItems[i].pszTag, &bFound);
            // A TIFF file holds the EXIF block's directories as its own: the block's one entry is
            // looked for there.
            if (sFormat == "tiff" && i == 2)
            {
                bFound = sRecord.find("\"ExifVersion\": \"0232\"") != std::string::npos;
                got = bFound ? aWant[i] : Bytes();
            }
            if (bGiven && !bNoted)
                EXPECT_TRUE(got == aWant[i])
                    << g_aItems[i].pszTag << (bFound ? " differs" : " is missing, unnoted");
            else
                EXPECT_FALSE(bFound) << g_aItems[i].pszTag << " is there, though noted";
        }
    }
    if (sPython.empty())
        GTEST_SKIP() << "OpenCV for Python 3 is needed (python3-opencv) for the rest";
}
