// What the lumofx command carries from its input to its output beside the pixels: the ICC
// profile, EXIF and text byte for byte, and the alpha plane moved by geometry operations, kept by
// tone operations and flattened by the others.

#include "iobytes.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>

using namespace toolfixture;

namespace
{

const int32_t CARRY_W = 3, CARRY_H = 2;

// CarryAlpha: the alpha of the fixture at (x, y), y from the top: every pixel its own value.
uint8_t
CarryAlpha(int32_t x, int32_t y)
{
    return (uint8_t)(10 + 40 * x + 120 * y);
}

// EXIF bytes: a little-endian TIFF header and an empty directory, then filler.
Bytes
ExifBlock()
{
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 20; i++)
        exif.push_back((uint8_t)(i * 13));
    return exif;
}

// PngToCarry: a 3 x 2 RGBA PNG (libpng) with an ICC profile, EXIF and a text entry; the colour
// of (x, y) is (50x, 100y, 7x + y).
Bytes
PngToCarry(const Bytes &icc, const Bytes &exif)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng failed to write a fixture";
        return Bytes();
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, png_size_t n)
        {
            Bytes *pOut = (Bytes *)png_get_io_ptr(p);
            pOut->insert(pOut->end(), d, d + n);
        },
        nullptr);
    png_set_IHDR(png, info, CARRY_W, CARRY_H, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "test profile", 0, icc.data(), (png_uint_32)icc.size());
    png_set_eXIf_1(png, info, (png_uint_32)exif.size(), (png_bytep)exif.data());
    png_text text = {};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = (png_charp) "Title";
    text.text = (png_charp) "a small picture";
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    std::vector<Bytes> rows(CARRY_H, Bytes(4 * CARRY_W));
    std::vector<png_bytep> pointers;
    for (int32_t y = 0; y < CARRY_H; y++)
    {
        for (int32_t x = 0; x < CARRY_W; x++)
        {
            rows[y][4 * x] = (uint8_t)(x * 50);
            rows[y][4 * x + 1] = (uint8_t)(y * 100);
            rows[y][4 * x + 2] = (uint8_t)(x * 7 + y);
            rows[y][4 * x + 3] = CarryAlpha(x, y);
        }
        pointers.push_back(rows[y].data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What a file read back with everything kept holds.
struct READBACK
{
    bool bRead = false;
    Bytes dib, alpha, icc, exif;
    std::vector<std::pair<std::string, std::string>> texts;
};

// ReadBack: the file at sPath through liblumoio, with its alpha and metadata.
READBACK
ReadBack(const std::string &sPath)
{
    READBACK back;
    LUMOIOOPTIONS io = {};
    io.fFlags = LUMOIO_KEEP_ALPHA | LUMOIO_KEEP_METADATA;
    LUMOIOIMAGE image;
    if (!LumoIoReadFile(sPath.c_str(), &io, &image))
        return back;
    back.bRead = true;
    back.dib = BlockContents(image.hDib);
    if (image.hAlpha)
        back.alpha = BlockContents(image.hAlpha);
    back.icc.assign(image.pIcc, image.pIcc + image.nIccBytes);
    back.exif.assign(image.pExif, image.pExif + image.nExifBytes);
    for (int32_t i = 0; i < image.nTexts; i++)
        back.texts.emplace_back(
            image.pTexts[i].pszKey,
            std::string((const char *)image.pTexts[i].pValue, image.pTexts[i].nValueBytes));
    LumoIoFreeImage(&image);
    return back;
}

struct CARRYFIXTURE
{
    TEMPDIR dir;
    Bytes icc = IccProfile(40);
    Bytes exif = ExifBlock();
    std::string sPng = dir.sPath + "/in.png";
    CARRYFIXTURE()
    {
        WriteFile(sPng, PngToCarry(icc, exif));
    }
};

} // namespace

// The ICC profile, EXIF and text go through an operation byte for byte wherever the output
// format holds them; a JPEG input made by the command itself carries them on again.
TEST(LumofxCarry, MetadataGoesThroughOperationsByteForByte)
{
    CARRYFIXTURE f;
    std::string sJpeg = f.dir.sPath + "/in.jpg";
    RUNRESULT made = RunTool({"copy", f.sPng, sJpeg});
    ASSERT_EQ(made.nStatus, 0) << made.sErr;
    struct CASE
    {
        std::vector<std::string> args;
        const char *pszOut;
        bool bText;
    } aCases[] = {
        {{"negate", f.sPng}, "png.png", true},
        {{"rotate", "cw", f.sPng}, "rot.png", true},
        {{"negate", sJpeg}, "jpeg.jpg", false},
        {{"negate", f.sPng}, "webp.webp", false},
        {{"run", f.sPng, "rotate cw", "bright 10"}, "run.png", true},
    };
    for (const CASE &c : aCases)
    {
        std::string sOut = f.dir.sPath + "/" + c.pszOut;
        std::vector<std::string> args = c.args;
        args.push_back(sOut);
        RUNRESULT r = RunTool(args);
        ASSERT_EQ(r.nStatus, 0) << c.pszOut << ": " << r.sErr;
        READBACK back = ReadBack(sOut);
        ASSERT_TRUE(back.bRead) << c.pszOut;
        EXPECT_EQ(back.icc, f.icc) << c.pszOut;
        EXPECT_EQ(back.exif, f.exif) << c.pszOut;
        if (c.bText)
        {
            ASSERT_EQ(back.texts.size(), 1u) << c.pszOut;
            EXPECT_EQ(back.texts[0].first, "Title");
            EXPECT_EQ(back.texts[0].second, "a small picture");
        }
    }
    // A batch runs the same steps per file: what it writes carries the same.
    RUNRESULT batch = RunTool({"rotate", "cw", "--output-dir", f.dir.sPath + "/out", f.sPng});
    ASSERT_EQ(batch.nStatus, 0) << batch.sErr;
    READBACK turned = ReadBack(f.dir.sPath + "/out/in.png");
    ASSERT_TRUE(turned.bRead);
    EXPECT_EQ(turned.icc, f.icc);
    EXPECT_EQ(turned.exif, f.exif);
    ASSERT_FALSE(turned.alpha.empty());
    EXPECT_EQ(IndexAt(turned.alpha, 0, 0), CarryAlpha(0, CARRY_H - 1));

    // WebP holds no text: the note says so.
    RUNRESULT r = RunTool({"negate", f.sPng, f.dir.sPath + "/again.webp"});
    EXPECT_NE(r.sErr.find("text entries cannot be carried in WebP"), std::string::npos) << r.sErr;
}

// Rotating turns the alpha with the colour; copy keeps it; a tone operation leaves it as it was;
// mosaic flattens onto the background with a note and writes no alpha.
TEST(LumofxCarry, AlphaMovesStaysOrIsFlattened)
{
    CARRYFIXTURE f;
    auto AlphaOf = [](const Bytes &alpha, int32_t x, int32_t y) { return IndexAt(alpha, x, y); };

    RUNRESULT r = RunTool({"rotate", "cw", f.sPng, f.dir.sPath + "/cw.png"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    READBACK cw = ReadBack(f.dir.sPath + "/cw.png");
    ASSERT_FALSE(cw.alpha.empty());
    ASSERT_EQ(GeometryOf(cw.alpha).w, CARRY_H);
    ASSERT_EQ(GeometryOf(cw.alpha).h, CARRY_W);
    // Clockwise: the new (x, y) shows the old (y, H - 1 - x).
    for (int32_t y = 0; y < CARRY_W; y++)
        for (int32_t x = 0; x < CARRY_H; x++)
        {
            EXPECT_EQ(AlphaOf(cw.alpha, x, y), CarryAlpha(y, CARRY_H - 1 - x)) << x << "," << y;
            EXPECT_EQ(RgbAt(cw.dib, x, y) >> 16, (uint32_t)(y * 50)) << x << "," << y;
        }

    // Resize makes the plane of the new size through the same export.
    r = RunTool({"resize", "6x4", f.sPng, f.dir.sPath + "/big.png"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    READBACK big = ReadBack(f.dir.sPath + "/big.png");
    ASSERT_FALSE(big.alpha.empty());
    EXPECT_EQ(GeometryOf(big.alpha).w, 6);
    EXPECT_EQ(GeometryOf(big.alpha).h, 4);

    for (const char *pszOp : {"copy", "negate"})
    {
        std::string sOut = f.dir.sPath + "/" + pszOp + ".png";
        r = RunTool({pszOp, f.sPng, sOut});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        READBACK back = ReadBack(sOut);
        ASSERT_FALSE(back.alpha.empty()) << pszOp;
        for (int32_t y = 0; y < CARRY_H; y++)
            for (int32_t x = 0; x < CARRY_W; x++)
                EXPECT_EQ(AlphaOf(back.alpha, x, y), CarryAlpha(x, y)) << pszOp;
        // The colour under the alpha is the file's own, not flattened.
        uint32_t nRed = RgbAt(back.dib, 2, 0) >> 16;
        EXPECT_EQ(nRed, std::string(pszOp) == "negate" ? 255u - 100 : 100u) << pszOp;
    }

    r = RunTool({"mosaic", "1", f.sPng, f.dir.sPath + "/mosaic.png", "--background", "0,0,0"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("its transparency is flattened onto 0,0,0"), std::string::npos) << r.sErr;
    EXPECT_TRUE(ReadBack(f.dir.sPath + "/mosaic.png").alpha.empty());
}

// info names the file's own depth where the image holds fewer bits a sample.
TEST(LumofxCarry, InfoReportsTheFilesDepth)
{
    TEMPDIR dir;
    std::string s16 = dir.sPath + "/deep.png", s8 = dir.sPath + "/plain.png";
    std::string sMake = "convert -size 4x3 xc:#336699 -depth 16 PNG48:" + s16 +
                        " && convert -size 4x3 xc:#336699 -depth 8 PNG24:" + s8;
    ASSERT_EQ(system(sMake.c_str()), 0);
    RUNRESULT r = RunTool({"info", s16, s8});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    size_t nSecond = r.sOut.find(s8);
    ASSERT_NE(nSecond, std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.substr(0, nSecond).find("16 bits per sample in the file"), std::string::npos)
        << r.sOut;
    EXPECT_EQ(r.sOut.substr(nSecond).find("bits per sample in the file"), std::string::npos)
        << r.sOut;
}

// A 32-bit BMP with an alpha mask is an RGBA image to every operation: rotate turns its alpha
// with the colour, negate leaves the alpha, an effect flattens it with a note; a 32-bit BMP
// written with alpha goes to PNG and back to the same bytes.
TEST(LumofxCarry, ThirtyTwoBitBmpAlphaIsHandledAsRgba)
{
    TEMPDIR dir;
    BMPFILESPEC spec;
    spec.nHeaderBytes = 124;
    spec.nWidth = CARRY_W;
    spec.nHeight = CARRY_H;
    spec.nBits = 32;
    spec.nCompression = 3;
    spec.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    // The colour of (x, y) is (50x, 100y, 7x + y) under the fixture's alpha.
    spec.pixel = [](int32_t x, int32_t y)
    {
        return (uint32_t)CarryAlpha(x, y) << 24 | (uint32_t)(50 * x) << 16 |
               (uint32_t)(100 * y) << 8 | (uint32_t)(7 * x + y);
    };
    std::string sIn = dir.sPath + "/in.bmp";
    WriteFile(sIn, MakeBmpFile(spec));
    auto Colour = [](int32_t x, int32_t y)
    { return (uint32_t)(50 * x) << 16 | (uint32_t)(100 * y) << 8 | (uint32_t)(7 * x + y); };

    // Rotate to BMP and to PNG: clockwise, the new (x, y) shows the old (y, H - 1 - x).
    for (const char *pszOut : {"/cw.bmp", "/cw.png"})
    {
        SCOPED_TRACE(pszOut);
        RUNRESULT r = RunTool({"rotate", "cw", sIn, dir.sPath + pszOut});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_TRUE(r.sErr.empty()) << r.sErr;
        READBACK cw = ReadBack(dir.sPath + pszOut);
        ASSERT_TRUE(cw.bRead);
        ASSERT_FALSE(cw.alpha.empty());
        ASSERT_EQ(GeometryOf(cw.dib).w, CARRY_H);
        ASSERT_EQ(GeometryOf(cw.dib).h, CARRY_W);
        for (int32_t y = 0; y < CARRY_W; y++)
            for (int32_t x = 0; x < CARRY_H; x++)
            {
                EXPECT_EQ(IndexAt(cw.alpha, x, y), CarryAlpha(y, CARRY_H - 1 - x)) << x << "," << y;
                EXPECT_EQ(RgbAt(cw.dib, x, y), Colour(y, CARRY_H - 1 - x)) << x << "," << y;
            }
    }

    // Negate: the colour inverted, not flattened; the alpha as it was.
    RUNRESULT r = RunTool({"negate", sIn, dir.sPath + "/neg.bmp"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    READBACK neg = ReadBack(dir.sPath + "/neg.bmp");
    ASSERT_FALSE(neg.alpha.empty());
    for (int32_t y = 0; y < CARRY_H; y++)
        for (int32_t x = 0; x < CARRY_W; x++)
        {
            EXPECT_EQ(IndexAt(neg.alpha, x, y), CarryAlpha(x, y));
            EXPECT_EQ(RgbAt(neg.dib, x, y), Colour(x, y) ^ 0xFFFFFFu);
        }

    // An effect flattens onto the background, with the note, and writes 24 bits.
    r = RunTool({"mosaic", "1", sIn, dir.sPath + "/flat.bmp", "--background", "0,0,0"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("its transparency is flattened onto 0,0,0"), std::string::npos) << r.sErr;
    Bytes flat = DibOfBmpFile(ReadFile(dir.sPath + "/flat.bmp"));
    ASSERT_EQ(GeometryOf(flat).bits, 24);
    uint32_t a = CarryAlpha(2, 1);
    EXPECT_EQ(RgbAt(flat, 2, 1), ((100 * a + 127) / 255) << 16 | ((100 * a + 127) / 255) << 8 |
                                     ((15 * a + 127) / 255));

    // BMP with alpha -> PNG RGBA -> BMP: the same bytes.
    std::string sFirst = dir.sPath + "/first.bmp", sPng = dir.sPath + "/mid.png",
                sLast = dir.sPath + "/last.bmp";
    for (const auto &step :
         {std::make_pair(sIn, sFirst), std::make_pair(sFirst, sPng), std::make_pair(sPng, sLast)})
    {
        r = RunTool({"copy", step.first, step.second});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
    }
    READBACK mid = ReadBack(sPng);
    ASSERT_FALSE(mid.alpha.empty());
    EXPECT_EQ(IndexAt(mid.alpha, 1, 1), CarryAlpha(1, 1));
    Bytes first = ReadFile(sFirst);
    EXPECT_EQ(GeometryOf(DibOfBmpFile(first)).bits, 32);
    EXPECT_EQ(first, ReadFile(sLast));
}
