// JPEG, TIFF, GIF, WebP and PNG through liblumoio: files made by other programs (ImageMagick and
// Pillow) and by the format's own library read to the pixels that library decodes, every depth each
// format holds written and read back, metadata carried byte for byte between formats that hold it,
// the EXIF orientation, and truncated or damaged files refused with their reason.

#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdlib>

using namespace toolfixture;
using othertools::WriteMemory;

namespace
{

// A picture in plain RGB rows, top row first.
struct RGBPICTURE
{
    int32_t w = 0, h = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB
    uint32_t At(int32_t x, int32_t y) const
    {
        return rgb[(size_t)y * w + x];
    }
};

// PictureOfDib: the colours of a DIB in bytes.
RGBPICTURE
PictureOfDib(const Bytes &dib)
{
    RGBPICTURE p;
    DIBGEOMETRY g = GeometryOf(dib);
    p.w = g.w;
    p.h = g.h;
    for (int32_t y = 0; y < g.h; y++)
        for (int32_t x = 0; x < g.w; x++)
            p.rgb.push_back(RgbAt(dib, x, y));
    return p;
}

// Read: the bytes of a file through LumoIoReadMemory with fFlags; the DIB's bytes (empty on
// refusal, with *psWhy set).
Bytes
Read(const Bytes &file, int32_t fFlags = 0, std::string *psWhy = nullptr,
     LUMOIOIMAGE *pKeep = nullptr)
{
    LUMOIOOPTIONS options = {};
    options.fFlags = fFlags;
    LUMOIOIMAGE image;
    if (!LumoIoReadMemory(file.data(), file.size(), &options, &image))
    {
        char sz[256];
        LumoFxLastError(sz, sizeof(sz));
        if (psWhy)
            *psWhy = sz;
        return Bytes();
    }
    Bytes dib = BlockContents(image.hDib);
    if (pKeep)
        *pKeep = image;
    else
        LumoIoFreeImage(&image);
    return dib;
}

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
DecodeGifWithGiflib(const std::string &sPath)
{
    RGBPICTURE p;
    int nError = 0;
    GifFileType *gif = DGifOpenFileName(sPath.c_str(), &nError);
    if (!gif)
        return p;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0)
    {
        const SavedImage &frame = gif->SavedImages[0];
        const ColorMapObject *pMap =
            frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
        p.w = frame.ImageDesc.Width;
        p.h = frame.ImageDesc.Height;
        for (int i = 0; i < p.w * p.h; i++)
        {
            const GifColorType &c = pMap->Colors[frame.RasterBits[i]];
            p.rgb.push_back((uint32_t)c.Red << 16 | (uint32_t)c.Green << 8 | c.Blue);
        }
    }
    DGifCloseFile(gif, &nError);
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

// Scene: a 67 x 45 24-bit BMP of smooth gradients and hard edges (odd sizes: every row padded,
// chroma subsampling meets a ragged edge).
BMPFILESPEC
Scene()
{
    BMPFILESPEC s;
    s.nWidth = 67;
    s.nHeight = 45;
    s.pixel = [](int32_t x, int32_t y)
    {
        uint32_t r = (uint32_t)(x * 255 / 66), g = (uint32_t)(y * 255 / 44);
        uint32_t b = ((x / 8 + y / 8) % 2) ? 220u : 30u;
        return r << 16 | g << 8 | b;
    };
    return s;
}

// PaletteScene: the same size at nBits bits with a table of 2^nBits colours.
BMPFILESPEC
PaletteScene(int32_t nBits)
{
    BMPFILESPEC s;
    s.nWidth = 67;
    s.nHeight = 45;
    s.nBits = nBits;
    for (int32_t i = 0; i < (1 << nBits); i++)
        s.palette.push_back((uint32_t)(i * 37 % 256) << 16 | (uint32_t)(i * 91 % 256) << 8 |
                            (uint32_t)(255 - i));
    s.pixel = [nBits](int32_t x, int32_t y) { return (uint32_t)((x * 3 + y * 5) % (1 << nBits)); };
    return s;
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

namespace
{

// Notices: a notice callback that keeps what it hears.
void
KeepNotice(void *pContext, const char *pszNotice)
{
    ((std::vector<std::string> *)pContext)->push_back(pszNotice);
}

// WebpKind: 1 lossy, 2 lossless (libwebp's own reading of the first frame), 0 unreadable;
// *pbAlpha whether it has alpha.
int
WebpKind(const Bytes &file, bool *pbAlpha)
{
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
        return 0;
    *pbAlpha = features.has_alpha != 0;
    return features.format;
}

// Ramp: a w x h 24-bit grey ramp, black at the left edge, white at the right.
BMPFILESPEC
Ramp(int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [w](int32_t x, int32_t)
    {
        uint32_t v = (uint32_t)(x * 255 / (w - 1));
        return v << 16 | v << 8 | v;
    };
    return s;
}

// GreyBlock: an 8-bit grey DIB of the alpha values a(x, y), for the alpha plane.
Bytes
GreyBlock(int32_t w, int32_t h, const std::function<uint32_t(int32_t, int32_t)> &a)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.nBits = 8;
    for (uint32_t i = 0; i < 256; i++)
        s.palette.push_back(i << 16 | i << 8 | i);
    s.pixel = a;
    return DibOfBmpFile(MakeBmpFile(s));
}

} // namespace

// WebP is lossy at a quality, lossless without one (or when asked), with the alpha plane kept in
// both: libwebp reads back what was asked.
TEST(LumoIoFormats, WebpIsLossyAtAQualityAndLosslessWithout)
{
    Bytes dib = DibOfBmpFile(MakeBmpFile(Scene()));
    auto fnAlpha = [](int32_t x, int32_t y) { return (uint32_t)((x * 7 + y * 3) % 256); };
    Bytes alpha = GreyBlock(67, 45, fnAlpha);
    HGLOBAL hAlpha = GlobalAlloc(GMEM_MOVEABLE, alpha.size());
    memcpy(GlobalLock(hAlpha), alpha.data(), alpha.size());
    GlobalUnlock(hAlpha);
    struct CASE
    {
        int32_t nQuality;
        int32_t fFlags;
        int nKind; // libwebp's format: 1 lossy, 2 lossless
    };
    const CASE aCases[] = {{0, 0, 2}, {80, 0, 1}, {80, LUMOIO_LOSSLESS, 2}, {5, 0, 1}};
    size_t nLossy80 = 0, nLossy5 = 0;
    for (const CASE &c : aCases)
        for (bool bAlpha : {false, true})
        {
            SCOPED_TRACE(std::to_string(c.nQuality) + (c.fFlags ? " lossless" : "") +
                         (bAlpha ? " with alpha" : ""));
            LUMOIOOPTIONS options = {};
            options.nQuality = c.nQuality;
            options.fFlags = c.fFlags;
            LUMOIOIMAGE with = {};
            with.hAlpha = bAlpha ? hAlpha : nullptr;
            Bytes file = WriteMemory(dib, "webp", &options, &with);
            ASSERT_FALSE(file.empty());
            bool bHasAlpha = false;
            EXPECT_EQ(WebpKind(file, &bHasAlpha), c.nKind);
            EXPECT_EQ(bHasAlpha, bAlpha);
            int w = 0, h = 0;
            uint8_t *pRgba = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
            ASSERT_NE(pRgba, nullptr);
            ASSERT_EQ(w, 67);
            ASSERT_EQ(h, 45);
            RGBPICTURE want = PictureOfDib(dib);
            int64_t nColourError = 0;
            int32_t nAlphaMismatch = 0;
            for (int32_t i = 0; i < w * h; i++)
            {
                for (int s = 0; s < 3; s++)
                    nColourError +=
                        abs((int)pRgba[4 * i + s] - (int)(want.rgb[i] >> (16 - 8 * s) & 255));
                uint32_t a = bAlpha ? fnAlpha(i % w, i / w) : 255;
                nAlphaMismatch += pRgba[4 * i + 3] != a;
            }
            WebPFree(pRgba);
            EXPECT_EQ(nAlphaMismatch, 0);
            if (c.nKind == 2)
                EXPECT_EQ(nColourError, 0);
            else // the scene's hard 8-pixel checks cost a lossy coder most
                EXPECT_LT(nColourError, (int64_t)w * h * 3 * (c.nQuality >= 80 ? 14 : 32));
            if (c.nKind == 1 && !bAlpha)
                (c.nQuality == 80 ? nLossy80 : nLossy5) = file.size();
        }
    GlobalFree(hAlpha);
    EXPECT_LT(nLossy5, nLossy80); // the quality reaches the encoder
    LUMOIOOPTIONS bad = {};
    bad.nQuality = 101;
    EXPECT_TRUE(WriteMemory(dib, "webp", &bad).empty());
}

// The XMP packet, ICC profile and EXIF block go into their WebP chunks (as libwebp's demuxer
// finds them) and come back byte for byte.
TEST(LumoIoFormats, WebpCarriesXmpIccAndExif)
{
    Bytes icc = IccProfile(500);
    Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    std::string sXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/"
                       "1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
    Bytes xmp(sXmp.begin(), sXmp.end());
    LUMOIOIMAGE with = {};
    with.pIcc = icc.data();
    with.nIccBytes = icc.size();
    with.pExif = exif.data();
    with.nExifBytes = exif.size();
    with.pXmp = xmp.data();
    with.nXmpBytes = xmp.size();
    for (int32_t nQuality : {0, 75})
    {
        SCOPED_TRACE(nQuality);
        LUMOIOOPTIONS options = {};
        options.nQuality = nQuality;
        Bytes file = WriteMemory(DibOfBmpFile(MakeBmpFile(Scene())), "webp", &options, &with);
        ASSERT_FALSE(file.empty());
        WebPData data = {file.data(), file.size()};
        WebPDemuxer *pDemux = WebPDemux(&data);
        ASSERT_NE(pDemux, nullptr);
        const struct
        {
            const char *pszFourCC;
            const Bytes &want;
        } aChunks[] = {{"ICCP", icc}, {"EXIF", exif}, {"XMP ", xmp}};
        for (const auto &c : aChunks)
        {
            WebPChunkIterator it;
            ASSERT_TRUE(WebPDemuxGetChunk(pDemux, c.pszFourCC, 1, &it)) << c.pszFourCC;
            EXPECT_EQ(Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size), c.want);
            WebPDemuxReleaseChunkIterator(&it);
        }
        WebPDemuxDelete(pDemux);
        LUMOIOIMAGE read;
        ASSERT_FALSE(Read(file, LUMOIO_KEEP_METADATA, nullptr, &read).empty());
        EXPECT_EQ(Bytes(read.pXmp, read.pXmp + read.nXmpBytes), xmp);
        EXPECT_EQ(Bytes(read.pIcc, read.pIcc + read.nIccBytes), icc);
        EXPECT_EQ(Bytes(read.pExif, read.pExif + read.nExifBytes), exif);
        LumoIoFreeImage(&read);
    }
}

// The WebP reader reads the bytes its RIFF header states and no more: what follows them (in a
// file or in memory) is never looked at, and a header stating fewer bytes than a chunk holds is
// refused.
TEST(LumoIoFormats, WebpIsReadToTheSizeItsHeaderStates)
{
    Bytes file = WriteMemory(DibOfBmpFile(MakeBmpFile(Scene())), "webp");
    ASSERT_FALSE(file.empty());
    TEMPDIR dir;
    Bytes trailed = file;
    trailed.insert(trailed.end(), 100000, 0xEE);
    WriteFile(dir / "trailed.webp", trailed);
    std::string sWhy;
    Bytes fromMemory = Read(trailed, 0, &sWhy);
    ASSERT_FALSE(fromMemory.empty()) << sWhy;
    EXPECT_EQ(PictureOfDib(fromMemory).rgb, PictureOfDib(DibOfBmpFile(MakeBmpFile(Scene()))).rgb);
    LUMOIOIMAGE image;
    ASSERT_TRUE(LumoIoReadFile((dir / "trailed.webp").c_str(), nullptr, &image));
    EXPECT_EQ(BlockContents(image.hDib), fromMemory);
    LumoIoFreeImage(&image);
    Bytes tiny = file;
    tiny[4] = 8; // states 16 bytes in all
    tiny[5] = tiny[6] = tiny[7] = 0;
    EXPECT_TRUE(Read(tiny, 0, &sWhy).empty());
    EXPECT_NE(sWhy.find("RIFF header states 16 bytes"), std::string::npos) << sWhy;
}

// An image of more than 8 bits becomes a GIF through the library's adaptive palette with error
// diffusion, with a note; the palette's depth and the dithering can be chosen. giflib reads
// the file back.
TEST(LumoIoFormats, DeepImagesAreQuantizedForGif)
{
    TEMPDIR dir;
    Bytes scene = DibOfBmpFile(MakeBmpFile(Scene()));
    Bytes ramp = DibOfBmpFile(MakeBmpFile(Ramp(256, 8)));
    BMPFILESPEC deep = Scene();
    deep.nBits = 32;
    Bytes dib32 = DibOfBmpFile(MakeBmpFile(deep));
    Bytes palette8 = DibOfBmpFile(MakeBmpFile(PaletteScene(8)));
    struct CASE
    {
        const char *pszName;
        const Bytes &dib;
        uint8_t nPaletteBits;
        int32_t fFlags;
        int nMapSize;        // giflib's colour map
        const char *pszNote; // in the notice
        int nMeanError;      // bound of the mean error a channel; -1: not compared
    };
    const CASE aCases[] = {
        {"24 bits", scene, 0, 0, 256, "adaptive palette of 256 colours, with error diffusion", 6},
        {"32 bits", dib32, 0, 0, 256, "its 32-bit colour", 6},
        {"24 bits at 4", scene, 4, 0, 16, "16 colours", 24},
        // (the scene's table is 256 unrelated colours: no 16 of them come near it)
        {"8 bits at 4", palette8, 4, 0, 16,
         "its 8-bit colour is reduced to an adaptive palette of 16", -1},
        {"8 bits at 8", palette8, 8, 0, 256, "", 0},
        {"ramp at 1, dithered", ramp, 1, 0, 2, "black and white, with error diffusion", -1},
        {"ramp at 1, not dithered", ramp, 1, LUMOIO_NO_DITHER, 2, "without dithering", -1},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> notices;
        LUMOIOOPTIONS options = {};
        options.nPaletteBits = c.nPaletteBits;
        options.fFlags = c.fFlags;
        options.pfnNotice = KeepNotice;
        options.pContext = &notices;
        Bytes file = WriteMemory(c.dib, "gif", &options);
        ASSERT_FALSE(file.empty());
        // An image of the palette's depth or less is written as it is, without a note.
        ASSERT_EQ(notices.size(), *c.pszNote ? 1u : 0u);
        if (*c.pszNote)
            EXPECT_NE(notices[0].find(c.pszNote), std::string::npos) << notices[0];
        WriteFile(dir / "out.gif", file);
        int nError = 0;
        GifFileType *gif = DGifOpenFileName((dir / "out.gif").c_str(), &nError);
        ASSERT_NE(gif, nullptr);
        ASSERT_EQ(DGifSlurp(gif), GIF_OK);
        EXPECT_EQ(gif->SColorMap->ColorCount, c.nMapSize);
        DGifCloseFile(gif, &nError);
        RGBPICTURE got = DecodeGifWithGiflib(dir / "out.gif");
        RGBPICTURE want = PictureOfDib(c.dib);
        ASSERT_EQ(got.rgb.size(), want.rgb.size());
        if (&c.dib == &ramp)
        {
            // Without dithering every row of the ramp turns from black to white once; with it,
            // the middle of the row mixes the two.
            int32_t nTurns = 0;
            for (int32_t y = 0; y < got.h; y++)
                for (int32_t x = 1; x < got.w; x++)
                    nTurns += got.At(x, y) != got.At(x - 1, y);
            if (c.fFlags & LUMOIO_NO_DITHER)
                EXPECT_EQ(nTurns, got.h);
            else
                EXPECT_GT(nTurns, 10 * got.h);
            continue;
        }
        int64_t nError8 = 0;
        for (size_t i = 0; i < got.rgb.size(); i++)
            for (int s = 0; s < 24; s += 8)
                nError8 += abs((int)(got.rgb[i] >> s & 255) - (int)(want.rgb[i] >> s & 255));
        if (c.nMeanError == 0)
            EXPECT_EQ(nError8, 0);
        else if (c.nMeanError > 0)
            EXPECT_LT(nError8, (int64_t)got.rgb.size() * 3 * c.nMeanError);
    }
    LUMOIOOPTIONS bad = {};
    bad.nPaletteBits = 2;
    EXPECT_TRUE(WriteMemory(scene, "gif", &bad).empty());
    EXPECT_TRUE(WriteMemory(DibOfBmpFile(MakeBmpFile(PaletteScene(1))), "gif", &bad).empty());
}

// A GIF frame smaller than its screen: the pixels it does not cover take the background index,
// interlaced or not, as giflib's own reading places the frame.
TEST(LumoIoFormats, GifFrameOnALargerScreenTakesTheBackground)
{
    TEMPDIR dir;
    for (bool bInterlaced : {false, true})
    {
        SCOPED_TRACE(bInterlaced ? "interlaced" : "plain");
        std::string sPath = dir / "frame.gif";
        int nError = 0;
        GifFileType *gif = EGifOpenFileName(sPath.c_str(), false, &nError);
        ASSERT_NE(gif, nullptr);
        ColorMapObject *pMap = GifMakeMapObject(4, nullptr);
        for (int i = 0; i < 4; i++)
            pMap->Colors[i] = GifColorType{(GifByteType)(60 * i), (GifByteType)(10 + i), 200};
        const int W = 13, H = 19, FX = 3, FY = 5, FW = 6, FH = 11;
        ASSERT_EQ(EGifPutScreenDesc(gif, W, H, 2, 2, pMap), GIF_OK);
        ASSERT_EQ(EGifPutImageDesc(gif, FX, FY, FW, FH, bInterlaced, nullptr), GIF_OK);
        // An interlaced frame is written in its passes' order: rows 0, 8, ..., 4, ..., 2, ...
        std::vector<int> order;
        const int aStart[4] = {0, 4, 2, 1}, aStep[4] = {8, 8, 4, 2};
        for (int p = 0; p < (bInterlaced ? 4 : 1); p++)
            for (int r = bInterlaced ? aStart[p] : 0; r < FH; r += bInterlaced ? aStep[p] : 1)
                order.push_back(r);
        for (int r : order)
        {
            GifPixelType row[FW];
            for (int x = 0; x < FW; x++)
                row[x] = (GifPixelType)((x + r) % 2 == 0 ? 0 : 3);
            ASSERT_EQ(EGifPutLine(gif, row, FW), GIF_OK);
        }
        ASSERT_EQ(EGifCloseFile(gif, &nError), GIF_OK);
        GifFreeMapObject(pMap);
        std::string sWhy;
        Bytes dib = Read(ReadFile(sPath), 0, &sWhy);
        ASSERT_FALSE(dib.empty()) << sWhy;
        DIBGEOMETRY g = GeometryOf(dib);
        ASSERT_EQ(g.w, W);
        ASSERT_EQ(g.h, H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
            {
                bool bIn = x >= FX && x < FX + FW && y >= FY && y < FY + FH;
                uint32_t nWant = !bIn ? 2 : ((x - FX) + (y - FY)) % 2 == 0 ? 0 : 3;
                ASSERT_EQ(IndexAt(dib, x, y), nWant) << x << "," << y;
            }
    }
}
