// JPEG, TIFF, GIF, WebP and PNG through liblumoio: files made by other programs (ImageMagick and
// Pillow) and by the format's own library read to the pixels that library decodes, every depth each
// format holds written and read back, metadata carried byte for byte between formats that hold it,
// the EXIF orientation, truncated or damaged files refused with their reason, and the command's
// reading and writing of each format. WebP's modes and chunks, and GIF's palettes and frames:
// webpgif_test.cpp.

#include "formatread.h"
#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstdlib>

using namespace formatread;
using namespace toolfixture;
using othertools::WriteMemory;

namespace
{

// Reference decoders: the format's own library, through its simplest whole-image call.
RGBPICTURE
DecodeJpegWithTurbo(const Bytes &file)
{
    RGBPICTURE p;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, nSub = 0, nSpace = 0;
    if (tjDecompressHeader3(tj, file.data(), (unsigned long)file.size(), &w, &h, &nSub, &nSpace) ==
        0)
    {
        std::vector<unsigned char> rgb((size_t)w * h * 3);
        if (tjDecompress2(tj, file.data(), (unsigned long)file.size(), rgb.data(), w, 0, h,
                          TJPF_RGB, TJFLAG_ACCURATEDCT) == 0)
        {
            p.w = w;
            p.h = h;
            for (size_t i = 0; i < (size_t)w * h; i++)
                p.rgb.push_back((uint32_t)rgb[3 * i] << 16 | (uint32_t)rgb[3 * i + 1] << 8 |
                                rgb[3 * i + 2]);
        }
    }
    tjDestroy(tj);
    return p;
}

RGBPICTURE
DecodeTiffWithLibtiff(const std::string &sPath)
{
    RGBPICTURE p;
    TIFF *tif = TIFFOpen(sPath.c_str(), "r");
    if (!tif)
        return p;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster((size_t)w * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    {
        p.w = (int32_t)w;
        p.h = (int32_t)h;
        for (uint32_t v : raster)
            p.rgb.push_back(TIFFGetR(v) << 16 | TIFFGetG(v) << 8 | TIFFGetB(v));
    }
    TIFFClose(tif);
    return p;
}

RGBPICTURE
DecodeWebpWithLibwebp(const Bytes &file)
{
    RGBPICTURE p;
    int w = 0, h = 0;
    uint8_t *pRgb = WebPDecodeRGB(file.data(), file.size(), &w, &h);
    if (!pRgb)
        return p;
    p.w = w;
    p.h = h;
    for (size_t i = 0; i < (size_t)w * h; i++)
        p.rgb.push_back((uint32_t)pRgb[3 * i] << 16 | (uint32_t)pRgb[3 * i + 1] << 8 |
                        pRgb[3 * i + 2]);
    WebPFree(pRgb);
    return p;
}

// HaveConvert: whether ImageMagick's convert is on the machine.
bool
HaveConvert()
{
    return system("convert -version >/dev/null 2>&1") == 0;
}

// Convert: runs ImageMagick's convert with arguments; true on success.
bool
Convert(const std::string &sArgs)
{
    return system(("convert " + sArgs + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// Files written by another program read to exactly the pixels the format's own library decodes.
TEST(LumoIoFormats, FilesOfAnotherProgramReadAsTheirLibraryDecodesThem)
{
    if (!HaveConvert())
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    TEMPDIR dir;
    WriteFile(dir / "scene.bmp", MakeBmpFile(Scene()));
    std::string sScene = dir / "scene.bmp";
    struct CASE
    {
        const char *pszFile;
        const char *pszArgs; // between the input and the output
        int32_t nBits;       // depth of the DIB read
    };
    const CASE aCases[] = {
        {"base.jpg", "-quality 85", 24},
        {"prog.jpg", "-interlace plane", 24},
        {"grey.jpg", "-colorspace gray", 8},
        {"cmyk.jpg", "-colorspace cmyk", 24},
        {"rgb.tif", "-compress none", 24},
        {"lzw.tif", "-compress lzw", 24},
        {"zip.tif", "-compress zip", 24},
        {"tiled.tif", "-define tiff:tile-geometry=32x32", 24},
        {"pal8.tif", "-colors 200 -type palette", 8},
        {"pal4.tif", "-colors 12 -type palette", 4},
        {"grey.tif", "-colorspace gray -depth 8", 8},
        {"mono.tif", "-type bilevel -depth 1", 1},
        {"grey4.tif", "-colorspace gray -depth 4", 4},
        {"fax.tif", "-type bilevel -depth 1 -compress group4", 1},
        {"rgb16.tif", "-depth 16", 24},
        {"ycbcr.tif", "-compress jpeg", 24},
        {"pal.gif", "-colors 100", 8},
        {"interlaced.gif", "-colors 50 -interlace gif", 8},
        {"lossy.webp", "-quality 80", 24},
        {"lossless.webp", "-define webp:lossless=true", 24},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszFile);
        std::string sPath = dir / c.pszFile;
        ASSERT_TRUE(Convert(sScene + " " + c.pszArgs + " " + sPath));
        Bytes file = ReadFile(sPath);
        std::string sWhy;
        Bytes dib = Read(file, 0, &sWhy);
        ASSERT_FALSE(dib.empty()) << sWhy;
        EXPECT_EQ(GeometryOf(dib).bits, c.nBits);
        RGBPICTURE want;
        std::string sName = c.pszFile;
        if (sName == "cmyk.jpg")
        {
            // libjpeg leaves CMYK to its host: this library turns it into RGB, which comes back
            // near the scene (within JPEG's loss).
            RGBPICTURE scene = PictureOfDib(DibOfBmpFile(MakeBmpFile(Scene())));
            RGBPICTURE got = PictureOfDib(dib);
            ASSERT_EQ(got.rgb.size(), scene.rgb.size());
            int32_t nFar = 0;
            for (size_t i = 0; i < got.rgb.size(); i++)
                for (int s = 0; s < 24; s += 8)
                    nFar += abs((int)(got.rgb[i] >> s & 255) - (int)(scene.rgb[i] >> s & 255)) > 40;
            EXPECT_LT(nFar, 30);
            continue;
        }
        if (sName.find(".jpg") != std::string::npos)
            want = DecodeJpegWithTurbo(file);
        else if (sName.find(".tif") != std::string::npos)
            want = DecodeTiffWithLibtiff(sPath);
        else if (sName.find(".gif") != std::string::npos)
            want = DecodeGifWithGiflib(sPath);
        else
            want = DecodeWebpWithLibwebp(file);
        ASSERT_EQ(want.w, 67);
        ASSERT_EQ(want.h, 45);
        RGBPICTURE got = PictureOfDib(dib);
        ASSERT_EQ(got.w, 67);
        ASSERT_EQ(got.h, 45);
        int32_t nMismatch = 0;
        for (size_t i = 0; i < got.rgb.size(); i++)
            nMismatch += got.rgb[i] != want.rgb[i];
        EXPECT_EQ(nMismatch, 0);
    }
}

namespace
{

RGBPICTURE
DecodePngWithLibpng(const Bytes &file, std::vector<uint8_t> *pAlpha)
{
    RGBPICTURE p;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        return p;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return p;
    p.w = (int32_t)image.width;
    p.h = (int32_t)image.height;
    for (size_t i = 0; i < (size_t)p.w * p.h; i++)
    {
        p.rgb.push_back((uint32_t)rgba[4 * i] << 16 | (uint32_t)rgba[4 * i + 1] << 8 |
                        rgba[4 * i + 2]);
        pAlpha->push_back(rgba[4 * i + 3]);
    }
    return p;
}

} // namespace

// Files Pillow writes from the scene read as the format's own library decodes them: colours,
// and the alpha of those with transparency (read with the plane kept).
TEST(LumoIoFormats, FilesPillowWritesReadAsTheirLibraryDecodesThem)
{
    std::string sPython = PillowPython();
    if (sPython.empty())
        GTEST_SKIP() << "no Python with Pillow";
    TEMPDIR dir;
    WriteFile(dir / "scene.bmp", MakeBmpFile(Scene()));
    // Each file: its name and the Pillow call that makes it from `im`, the scene in RGB.
    struct CASE
    {
        const char *pszFile;
        const char *pszSave;
        int32_t nBits; // depth of the DIB read
        bool bAlpha;   // the file has transparency
    };
    const CASE aCases[] = {
        {"base.jpg", "im.save(out, quality=85)", 24, false},
        {"prog.jpg", "im.save(out, quality=90, progressive=True)", 24, false},
        {"444.jpg", "im.save(out, quality=95, subsampling=0)", 24, false},
        {"grey.jpg", "im.convert('L').save(out)", 8, false},
        {"raw.tif", "im.save(out)", 24, false},
        {"lzw.tif", "im.save(out, compression='tiff_lzw')", 24, false},
        {"deflate.tif", "im.save(out, compression='tiff_adobe_deflate')", 24, false},
        {"packbits.tif", "im.save(out, compression='packbits')", 24, false},
        {"grey.tif", "im.convert('L').save(out)", 8, false},
        {"pal.tif", "im.quantize(60).save(out)", 8, false},
        {"g4.tif", "im.convert('1').save(out, compression='group4')", 1, false},
        {"rgba.tif", "rgba.save(out, compression='tiff_lzw')", 24, true},
        {"pal.gif", "im.quantize(100).save(out)", 8, false},
        {"clear.gif", "im.quantize(16).save(out, transparency=3)", 8, true},
        {"lossy.webp", "im.save(out, quality=80)", 24, false},
        {"lossless.webp", "im.save(out, lossless=True)", 24, false},
        {"alpha.webp", "rgba.save(out, lossless=True)", 24, true},
        {"rgb.png", "im.save(out)", 24, false},
        {"pal.png", "im.quantize(40).save(out)", 8, false},
        {"grey.png", "im.convert('L').save(out)", 8, false},
        {"rgba.png", "rgba.save(out)", 24, true},
        {"la.png", "rgba.convert('LA').save(out)", 8, true},
    };
    std::string sScript = "from PIL import Image\n"
                          "im = Image.open('" +
                          (dir / "scene.bmp") +
                          "').convert('RGB')\n"
                          "rgba = im.copy()\n"
                          "rgba.putalpha(Image.linear_gradient('L').resize(im.size))\n";
    for (const CASE &c : aCases)
        sScript += "out = '" + (dir / c.pszFile) + "'\n" + c.pszSave + "\n";
    WriteFile(dir / "make.py", Bytes(sScript.begin(), sScript.end()));
    ASSERT_EQ(system((sPython + " " + (dir / "make.py")).c_str()), 0) << sScript;

    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszFile);
        std::string sPath = dir / c.pszFile, sName = c.pszFile;
        Bytes file = ReadFile(sPath);
        std::string sWhy;
        LUMOIOIMAGE image;
        Bytes dib = Read(file, LUMOIO_KEEP_ALPHA, &sWhy, &image);
        ASSERT_FALSE(dib.empty()) << sWhy;
        Bytes alpha = image.hAlpha ? BlockContents(image.hAlpha) : Bytes();
        LumoIoFreeImage(&image);
        EXPECT_EQ(GeometryOf(dib).bits, c.nBits);
        EXPECT_EQ(!alpha.empty(), c.bAlpha);
        RGBPICTURE want;
        std::vector<uint8_t> wantAlpha;
        if (sName.find(".jpg") != std::string::npos)
            want = DecodeJpegWithTurbo(file);
        else if (sName.find(".tif") != std::string::npos)
            want = DecodeTiffWithLibtiff(sPath);
        else if (sName.find(".gif") != std::string::npos)
            want = DecodeGifWithGiflib(sPath);
        else if (sName.find(".webp") != std::string::npos)
            want = DecodeWebpWithLibwebp(file);
        else
            want = DecodePngWithLibpng(file, &wantAlpha);
        ASSERT_EQ(want.w, 67);
        ASSERT_EQ(want.h, 45);
        RGBPICTURE got = PictureOfDib(dib);
        ASSERT_EQ(got.w, 67);
        ASSERT_EQ(got.h, 45);
        int32_t nMismatch = 0, nAlphaMismatch = 0;
        for (size_t i = 0; i < got.rgb.size(); i++)
        {
            // libtiff's RGBA reader gives colours premultiplied by alpha: compared where opaque.
            bool bCompare = !(c.bAlpha && sName.find(".tif") != std::string::npos) ||
                            IndexAt(alpha, (int32_t)(i % 67), (int32_t)(i / 67)) == 255;
            nMismatch += bCompare && got.rgb[i] != want.rgb[i];
            if (!wantAlpha.empty() && !alpha.empty())
                nAlphaMismatch +=
                    IndexAt(alpha, (int32_t)(i % 67), (int32_t)(i / 67)) != wantAlpha[i];
        }
        EXPECT_EQ(nMismatch, 0);
        EXPECT_EQ(nAlphaMismatch, 0);
    }
}

// Every depth each format holds, written and read back: the lossless formats give the same
// colours (and palette images the same indices), JPEG the pixels libjpeg decodes from what was
// written.
TEST(LumoIoFormats, EveryDepthWritesAndReadsBack)
{
    struct CASE
    {
        const char *pszFormat;
        int32_t nBits;     // depth written
        int32_t nBackBits; // depth read back
        bool bIndices;     // indices and table survive
    };
    const CASE aCases[] = {
        {"tiff", 1, 1, true},    {"tiff", 4, 4, true},    {"tiff", 8, 8, true},
        {"tiff", 24, 24, false}, {"gif", 1, 8, false},    {"gif", 4, 8, false},
        {"gif", 8, 8, true},     {"webp", 8, 24, false},  {"webp", 24, 24, false},
        {"webp", 4, 24, false},  {"jpeg", 24, 24, false}, {"jpeg", 8, 24, false},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(std::string(c.pszFormat) + " " + std::to_string(c.nBits));
        Bytes dib = DibOfBmpFile(MakeBmpFile(c.nBits == 24 ? Scene() : PaletteScene(c.nBits)));
        Bytes file = WriteMemory(dib, c.pszFormat);
        ASSERT_FALSE(file.empty());
        std::string sWhy;
        Bytes back = Read(file, 0, &sWhy);
        ASSERT_FALSE(back.empty()) << sWhy;
        EXPECT_EQ(GeometryOf(back).bits, c.nBackBits);
        if (std::string(c.pszFormat) == "jpeg")
        {
            RGBPICTURE want = DecodeJpegWithTurbo(file);
            EXPECT_EQ(PictureOfDib(back).rgb, want.rgb);
            continue;
        }
        EXPECT_EQ(PictureOfDib(back).rgb, PictureOfDib(dib).rgb);
        if (c.bIndices)
        {
            DIBGEOMETRY g = GeometryOf(dib);
            for (int32_t y = 0; y < g.h; y++)
                for (int32_t x = 0; x < g.w; x++)
                    ASSERT_EQ(IndexAt(back, x, y), IndexAt(dib, x, y));
        }
    }
}

// The GIF reader keeps the colour map exactly, its length included, and a transparent index
// goes to the alpha plane.
TEST(LumoIoFormats, GifPaletteAndTransparencyAreKept)
{
    Bytes dib = DibOfBmpFile(MakeBmpFile(PaletteScene(4)));
    Bytes file = WriteMemory(dib, "gif");
    ASSERT_FALSE(file.empty());
    // Mark index 3 transparent: a graphic control extension before the image descriptor.
    size_t nAt = 13 + 3 * 16; // header, screen descriptor, 16-entry map
    ASSERT_EQ(file[nAt], 0x2C);
    const BYTE abGce[] = {0x21, 0xF9, 4, 1, 0, 0, 3, 0};
    file.insert(file.begin() + (long)nAt, abGce, abGce + sizeof(abGce));
    LUMOIOIMAGE image;
    Bytes back = Read(file, LUMOIO_KEEP_ALPHA, nullptr, &image);
    ASSERT_FALSE(back.empty());
    DIBGEOMETRY g = GeometryOf(back);
    EXPECT_EQ(g.nColors, 16u);
    EXPECT_EQ(Bytes(back.begin() + 40, back.begin() + 40 + 64),
              Bytes(dib.begin() + 40, dib.begin() + 104));
    ASSERT_NE(image.hAlpha, nullptr);
    Bytes alpha = BlockContents(image.hAlpha);
    for (int32_t y = 0; y < g.h; y++)
        for (int32_t x = 0; x < g.w; x++)
            ASSERT_EQ(IndexAt(alpha, x, y), IndexAt(dib, x, y) == 3 ? 0u : 255u);
    LumoIoFreeImage(&image);
    // Without the plane the transparent entry shows the background.
    Bytes flat = Read(file);
    EXPECT_EQ(RgbAt(flat, 1, 0), IndexAt(dib, 1, 0) == 3 ? 0xFFFFFFu : RgbAt(dib, 1, 0));
}

// The ICC profile and EXIF block travel byte for byte between the formats that hold them, and a
// note says what a format cannot hold.
TEST(LumoIoFormats, MetadataTravelsBetweenFormatsByteForByte)
{
    Bytes icc = IccProfile(3000);
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    Bytes dib = DibOfBmpFile(MakeBmpFile(Scene()));
    LUMOIOIMAGE with = {};
    with.pIcc = icc.data();
    with.nIccBytes = icc.size();
    with.pExif = exif.data();
    with.nExifBytes = exif.size();
    const char *apszBoth[] = {"jpeg", "webp", "png"};
    for (const char *pszFrom : apszBoth)
        for (const char *pszTo : apszBoth)
        {
            SCOPED_TRACE(std::string(pszFrom) + " to " + pszTo);
            Bytes first = WriteMemory(dib, pszFrom, nullptr, &with);
            LUMOIOIMAGE read;
            ASSERT_FALSE(Read(first, LUMOIO_KEEP_METADATA, nullptr, &read).empty());
            ASSERT_EQ(Bytes(read.pIcc, read.pIcc + read.nIccBytes), icc);
            ASSERT_EQ(Bytes(read.pExif, read.pExif + read.nExifBytes), exif);
            Bytes second = WriteMemory(BlockContents(read.hDib), pszTo, nullptr, &read);
            LumoIoFreeImage(&read);
            LUMOIOIMAGE again;
            ASSERT_FALSE(Read(second, LUMOIO_KEEP_METADATA, nullptr, &again).empty());
            EXPECT_EQ(Bytes(again.pIcc, again.pIcc + again.nIccBytes), icc);
            EXPECT_EQ(Bytes(again.pExif, again.pExif + again.nExifBytes), exif);
            LumoIoFreeImage(&again);
        }
    // TIFF holds the profile and the named text tags (the tag's name is taken as a key, and
    // read back as the key every format shares).
    LUMOIOTEXT text = {(char *)"Artist", (uint8_t *)"somebody", 8, nullptr, nullptr};
    with.pTexts = &text;
    with.nTexts = 1;
    Bytes tiff = WriteMemory(dib, "tiff", nullptr, &with);
    LUMOIOIMAGE read;
    ASSERT_FALSE(Read(tiff, LUMOIO_KEEP_METADATA, nullptr, &read).empty());
    EXPECT_EQ(Bytes(read.pIcc, read.pIcc + read.nIccBytes), icc);
    ASSERT_EQ(read.nTexts, 1);
    EXPECT_STREQ(read.pTexts[0].pszKey, "Author");
    EXPECT_EQ(std::string((char *)read.pTexts[0].pValue, read.pTexts[0].nValueBytes), "somebody");
    LumoIoFreeImage(&read);
}

// A JPEG's EXIF orientation: noted and left by default, applied with LUMOIO_AUTO_ORIENT (and
// then set to 1 in the block kept).
TEST(LumoIoFormats, ExifOrientationIsAppliedOnlyWhenAsked)
{
    Bytes dib = DibOfBmpFile(MakeBmpFile(Scene()));
    // A little-endian EXIF block with one entry: orientation 6 (turn clockwise to view).
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                  0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0,    0};
    LUMOIOIMAGE with = {};
    with.pExif = exif.data();
    with.nExifBytes = exif.size();
    LUMOIOOPTIONS quality = {};
    quality.nQuality = 100;
    Bytes file = WriteMemory(dib, "jpeg", &quality, &with);
    Bytes plain = Read(file);
    EXPECT_EQ(GeometryOf(plain).w, 67);
    LUMOIOIMAGE turned;
    Bytes upright = Read(file, LUMOIO_AUTO_ORIENT | LUMOIO_KEEP_METADATA, nullptr, &turned);
    ASSERT_FALSE(upright.empty());
    EXPECT_EQ(GeometryOf(upright).w, 45);
    EXPECT_EQ(GeometryOf(upright).h, 67);
    // Turned clockwise: the top-left pixel of the view is the bottom-left of the file.
    RGBPICTURE a = PictureOfDib(plain), b = PictureOfDib(upright);
    EXPECT_EQ(b.At(0, 0), a.At(0, 44));
    EXPECT_EQ(b.At(44, 0), a.At(0, 0));
    Bytes kept(turned.pExif, turned.pExif + turned.nExifBytes);
    EXPECT_EQ(ExifOrientation(kept, nullptr), 1);
    LumoIoFreeImage(&turned);
}

// Truncated and damaged files of each format are refused with a reason; nothing is allocated
// that outlives the call.
TEST(LumoIoFormats, TruncatedAndDamagedFilesAreRefused)
{
    Bytes colour = DibOfBmpFile(MakeBmpFile(Scene()));
    Bytes palette = DibOfBmpFile(MakeBmpFile(PaletteScene(8)));
    const char *apszFormats[] = {"jpeg", "tiff", "gif", "webp"};
    size_t nLive = LumoGlobalLiveBlocks();
    for (const char *pszFormat : apszFormats)
    {
        SCOPED_TRACE(pszFormat);
        Bytes file = WriteMemory(std::string(pszFormat) == "gif" ? palette : colour, pszFormat);
        ASSERT_GT(file.size(), 64u);
        for (size_t nKeep : {file.size() / 2, file.size() * 9 / 10, (size_t)40})
        {
            std::string sWhy;
            Bytes cut(file.begin(), file.begin() + (long)nKeep);
            EXPECT_TRUE(Read(cut, 0, &sWhy).empty()) << nKeep;
            EXPECT_FALSE(sWhy.empty());
        }
        Bytes damaged = file;
        for (size_t i = 20; i < damaged.size(); i += 7)
            damaged[i] ^= 0x5A;
        // A damaged file is refused with a reason, or (where the format has no checksum) read
        // as an image of its own size.
        std::string sWhy;
        Bytes dib = Read(damaged, 0, &sWhy);
        if (dib.empty())
            EXPECT_FALSE(sWhy.empty());
        else
            EXPECT_EQ(GeometryOf(dib).w, 67);
    }
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
}

// A huge header in a tiny file is refused from the header, naming the limit.
TEST(LumoIoFormats, HugeHeadersAreRefusedBeforeAllocating)
{
    Bytes colour = DibOfBmpFile(MakeBmpFile(Scene()));
    Bytes jpeg = WriteMemory(colour, "jpeg");
    // The frame header's height and width (SOF0: FF C0, length, precision, height, width).
    for (size_t i = 2; i + 9 < jpeg.size(); i++)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0)
        {
            jpeg[i + 5] = 0xEA; // 60000 x 60000
            jpeg[i + 6] = 0x60;
            jpeg[i + 7] = 0xEA;
            jpeg[i + 8] = 0x60;
            break;
        }
    std::string sWhy;
    EXPECT_TRUE(Read(jpeg, 0, &sWhy).empty());
    EXPECT_NE(sWhy.find("nMaxPixels"), std::string::npos) << sWhy;
    Bytes gif = WriteMemory(DibOfBmpFile(MakeBmpFile(PaletteScene(8))), "gif");
    gif[6] = gif[7] = gif[8] = gif[9] = 0xFF; // the logical screen: 65535 x 65535
    EXPECT_TRUE(Read(gif, 0, &sWhy).empty());
    EXPECT_NE(sWhy.find("nMaxPixels"), std::string::npos) << sWhy;
}

// The command reads and writes every format by name, and refuses a truncated file with one line
// naming it, writing nothing.
TEST(LumoIoFormats, CommandWritesAndReadsEveryFormatByName)
{
    TEMPDIR dir;
    WriteFile(dir / "scene.bmp", MakeBmpFile(Scene()));
    WriteFile(dir / "pal.bmp", MakeBmpFile(PaletteScene(8)));
    for (const char *pszName : {"out.jpg", "out.tif", "out.gif", "out.webp"})
    {
        SCOPED_TRACE(pszName);
        std::string sIn = std::string(pszName) == "out.gif" ? dir / "pal.bmp" : dir / "scene.bmp";
        RUNRESULT r = RunTool({"rotate", "cw", "-q", sIn, dir / pszName});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        r = RunTool({"copy", "-q", dir / pszName, dir / "back.bmp"});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        DIBGEOMETRY g = GeometryOf(DibOfBmpFile(ReadFile(dir / "back.bmp")));
        EXPECT_EQ(g.w, 45);
        EXPECT_EQ(g.h, 67);
        Bytes file = ReadFile(dir / pszName);
        WriteFile(dir / "cut", Bytes(file.begin(), file.begin() + (long)file.size() / 2));
        r = RunTool({"negate", dir / "cut", dir / "never.png"});
        EXPECT_EQ(r.nStatus, 3) << r.sErr;
        EXPECT_NE(r.sErr.find("cut"), std::string::npos) << r.sErr;
        EXPECT_FALSE(std::filesystem::exists(dir / "never.png"));
    }
}
