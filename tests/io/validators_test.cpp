// Files liblumoio writes, checked by other programs: the format's strict validator accepts them,
// and ImageMagick and OpenCV decode them to the pixels that were written.

#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.nBits = 8;
    for (uint32_t i = 0; i < 256; i++)
        s.palette.push_back(i * 0x010101u);
    s.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x * 11 + y * 29) % 256); };
    return DibOfBmpFile(MakeBmpFile(s));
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
    for (const DEPTHCASE &c : g_aDepths)
        for (bool bAlpha : {false, true})
            for (bool bMeta : {false, true})
            {
                std::string sName = std::string(c.pszName) + (bAlpha ? "-alpha" : "") +
                                    (bMeta ? "-meta" : "") + ".png";
                SCOPED_TRACE(sName);
                Bytes dib = ImageOfDepth(c);
                if (bMeta)
                    SetDensity(&dib, 3780, 2835);
                DIBGEOMETRY g = GeometryOf(dib);
                Bytes alpha = bAlpha ? AlphaPlane(g.w, g.h) : Bytes();
                METADATASET set;
                LUMOIOIMAGE with = {};
                if (bMeta)
                    set.Into(&with, !c.bGrey);
                std::string sWhy;
                ASSERT_TRUE(WriteWith(dib, alpha, &with, "png", dir / sName, &sWhy)) << sWhy;
                written.push_back({dir / sName, RgbaOf(dib, alpha)});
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
// data) is refused, as ImageMagick refuses it; the whole file is read.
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
}
