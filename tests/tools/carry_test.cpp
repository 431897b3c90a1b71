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

// DepthColour: the colour of the fixture at (x, y), y from the top: (50x, 100y, 7x + y).
uint32_t
DepthColour(int32_t x, int32_t y)
{
    return (uint32_t)(50 * x) << 16 | (uint32_t)(100 * y) << 8 | (uint32_t)(7 * x + y);
}

// Alpha32Bmp: the fixture's picture as a 32-bit BMP with an alpha mask (a 124-byte header).
BMPFILESPEC
Alpha32Bmp()
{
    BMPFILESPEC spec;
    spec.nHeaderBytes = 124;
    spec.nWidth = CARRY_W;
    spec.nHeight = CARRY_H;
    spec.nBits = 32;
    spec.nCompression = 3;
    spec.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    spec.pixel = [](int32_t x, int32_t y)
    { return (uint32_t)CarryAlpha(x, y) << 24 | DepthColour(x, y); };
    return spec;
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
    PNGSPEC spec;
    spec.nWidth = CARRY_W;
    spec.nHeight = CARRY_H;
    spec.nColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    spec.samples = [](int x, int y) -> std::vector<uint16_t> {
        return {(uint8_t)(x * 50), (uint8_t)(y * 100), (uint8_t)(x * 7 + y), CarryAlpha(x, y)};
    };
    spec.icc = icc;
    spec.exif = exif;
    spec.texts = {{"Title", "a small picture", false}};
    return MakePngFile(spec);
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

    // WebP holds no text: the note names the entry it leaves out.
    RUNRESULT r = RunTool({"negate", f.sPng, f.dir.sPath + "/again.webp"});
    EXPECT_NE(r.sErr.find("the text entry \"Title\" cannot be carried in WebP"), std::string::npos)
        << r.sErr;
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
    std::string sIn = dir.sPath + "/in.bmp";
    WriteFile(sIn, MakeBmpFile(Alpha32Bmp()));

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
                EXPECT_EQ(RgbAt(cw.dib, x, y), DepthColour(y, CARRY_H - 1 - x)) << x << "," << y;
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
            EXPECT_EQ(RgbAt(neg.dib, x, y), DepthColour(x, y) ^ 0xFFFFFFu);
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

namespace
{

// A file of the depth tables below: the fixture's picture (colour (50x, 100y, 7x + y), alpha
// CarryAlpha where the file has alpha) in one of the layouts that read as 24-bit colour.
struct DEPTHFILE
{
    const char *pszName;
    Bytes bytes;
    int32_t nFileBits;   // bits per pixel in the file
    int32_t nSampleBits; // bits per sample in the file
    bool bAlpha;         // the file has transparency
    const char *pszInfo; // what info prints between the kind and the row bytes
};

// DepthFiles: 32-bit BMPs with and without alpha, RGBA PNGs at 8 and 16 bits, a 16-bit RGB PNG
// and a plain 24-bit BMP.
std::vector<DEPTHFILE>
DepthFiles()
{
    BMPFILESPEC alpha32 = Alpha32Bmp();
    BMPFILESPEC plain32 = alpha32;
    plain32.nHeaderBytes = 40;
    plain32.nCompression = 0;
    plain32.masks.clear();
    // The top byte of a BI_RGB pixel is unused: whatever is there, the file is opaque.
    plain32.pixel = [](int32_t x, int32_t y) { return 0x5A000000u | DepthColour(x, y); };
    BMPFILESPEC rgb24 = plain32;
    rgb24.nBits = 24;
    rgb24.pixel = DepthColour;
    auto Png = [](int nType, int nDepth)
    {
        PNGSPEC png;
        png.nWidth = CARRY_W;
        png.nHeight = CARRY_H;
        png.nColorType = nType;
        png.nDepth = nDepth;
        // 16-bit samples v * 257 scale back to v exactly.
        uint16_t nScale = nDepth == 16 ? 257 : 1;
        png.samples = [nScale](int x, int y)
        {
            uint32_t c = DepthColour(x, y);
            return std::vector<uint16_t>{
                (uint16_t)((c >> 16) * nScale), (uint16_t)((c >> 8 & 0xFF) * nScale),
                (uint16_t)((c & 0xFF) * nScale), (uint16_t)(CarryAlpha(x, y) * nScale)};
        };
        return MakePngFile(png);
    };
    return {
        {"alpha32.bmp", MakeBmpFile(alpha32), 32, 8, true,
         "fullcolor), 32 bits per pixel in the file, with an alpha channel, 12 bytes"},
        {"plain32.bmp", MakeBmpFile(plain32), 32, 8, false,
         "fullcolor), 32 bits per pixel in the file, 12 bytes"},
        {"rgba.png", Png(PNG_COLOR_TYPE_RGB_ALPHA, 8), 32, 8, true,
         "fullcolor), 32 bits per pixel in the file, with an alpha channel, 12 bytes"},
        {"rgba16.png", Png(PNG_COLOR_TYPE_RGB_ALPHA, 16), 64, 16, true,
         "fullcolor), 16 bits per sample in the file (64 bits per pixel), with an alpha channel, "
         "12 bytes"},
        {"rgb16.png", Png(PNG_COLOR_TYPE_RGB, 16), 48, 16, false,
         "fullcolor), 16 bits per sample in the file (48 bits per pixel), 12 bytes"},
        {"rgb24.bmp", MakeBmpFile(rgb24), 24, 8, false, "fullcolor), 12 bytes"},
    };
}

// ExpectFlattened: dib is 24-bit colour holding the fixture's picture, flattened onto 10,20,30
// where the file has alpha.
void
ExpectFlattened(const Bytes &dib, bool bAlpha)
{
    ASSERT_EQ(GeometryOf(dib).bits, 24);
    ASSERT_EQ(GeometryOf(dib).w, CARRY_W);
    ASSERT_EQ(GeometryOf(dib).h, CARRY_H);
    const uint32_t aBack[3] = {10, 20, 30};
    for (int32_t y = 0; y < CARRY_H; y++)
        for (int32_t x = 0; x < CARRY_W; x++)
        {
            uint32_t c = DepthColour(x, y), a = bAlpha ? CarryAlpha(x, y) : 255, nWant = 0;
            for (int i = 0; i < 3; i++)
            {
                uint32_t v = c >> (16 - 8 * i) & 0xFF;
                nWant = nWant << 8 | (v * a + aBack[i] * (255 - a) + 127) / 255;
            }
            EXPECT_EQ(RgbAt(dib, x, y), nWant) << x << "," << y;
        }
}

} // namespace

// convert --bits 24 writes a file whose pixels are not plain 24-bit colour (read as a 24-bit
// image) as a 24-bit file: alpha flattened onto --background with the reader's note, and a note
// naming the file's depth; alone, in a chain and in a batch. A plain 24-bit file has nothing to
// convert: it is written unchanged, with a note.
TEST(LumofxCarry, ConvertTo24WritesTheFilesOwnDepthAs24Bits)
{
    TEMPDIR dir;
    std::vector<DEPTHFILE> files = DepthFiles();
    std::vector<std::string> batch = {
        "convert", "--bits", "24", "--background", "10,20,30", "--output-dir", dir.sPath + "/out"};
    for (const DEPTHFILE &f : files)
    {
        SCOPED_TRACE(f.pszName);
        std::string sIn = dir.sPath + "/" + f.pszName, sOut = sIn + ".24.bmp";
        WriteFile(sIn, f.bytes);
        batch.push_back(sIn);
        RUNRESULT r = RunTool({"convert", "--bits", "24", "--background", "10,20,30", sIn, sOut});
        std::string sNote = "the file's " + std::to_string(f.nFileBits) +
                            "-bit pixels were written as 24-bit colour";
        if (f.nFileBits == 24)
        {
            EXPECT_EQ(r.nStatus, 0) << r.sErr;
            EXPECT_NE(r.sErr.find("the image is already 24-bit colour; it is written unchanged"),
                      std::string::npos)
                << r.sErr;
            ExpectFlattened(DibOfBmpFile(ReadFile(sOut)), false);
            continue;
        }
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_NE(r.sErr.find(sNote), std::string::npos) << r.sErr;
        EXPECT_EQ(r.sErr.find("its transparency is flattened onto 10,20,30") != std::string::npos,
                  f.bAlpha)
            << r.sErr;
        Bytes file = ReadFile(sOut);
        ExpectFlattened(DibOfBmpFile(file), f.bAlpha);

        // In a chain: the same file; a second conversion finds nothing left to convert.
        std::string sChain = sIn + ".chain.bmp";
        r = RunTool({"run", "--background", "10,20,30", sIn, "convert --bits 24", sChain});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_NE(r.sErr.find(sNote), std::string::npos) << r.sErr;
        EXPECT_EQ(ReadFile(sChain), file);
        r = RunTool({"run", "--background", "10,20,30", sIn, "convert --bits 24",
                     "convert --bits 24", sChain});
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_NE(r.sErr.find("already 24-bit colour"), std::string::npos) << r.sErr;
        EXPECT_EQ(ReadFile(sChain), file);
    }

    // A batch: each deeper file written in its own format as 24-bit colour without alpha; the
    // plain 24-bit file as it was.
    RUNRESULT r = RunTool(batch);
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("6 written, 0 failed"), std::string::npos) << r.sErr;
    for (const DEPTHFILE &f : files)
    {
        SCOPED_TRACE(f.pszName);
        READBACK back = ReadBack(dir.sPath + "/out/" + f.pszName);
        ASSERT_TRUE(back.bRead);
        if (f.nFileBits == 24)
            continue;
        EXPECT_TRUE(back.alpha.empty());
        ExpectFlattened(back.dib, f.bAlpha);
        EXPECT_NE(r.sErr.find(std::string(f.pszName) + ": note: the file's " +
                              std::to_string(f.nFileBits) + "-bit pixels"),
                  std::string::npos)
            << r.sErr;
    }
}

// info says what each file holds, its bits per pixel and its alpha, in text and JSON, and
// flattens nothing.
TEST(LumofxCarry, InfoSaysWhatTheFileHolds)
{
    TEMPDIR dir;
    std::vector<DEPTHFILE> files = DepthFiles();
    std::vector<std::string> text = {"info"}, json = {"info", "--json"};
    for (const DEPTHFILE &f : files)
    {
        std::string sPath = dir.sPath + "/" + f.pszName;
        WriteFile(sPath, f.bytes);
        text.push_back(sPath);
        json.push_back(sPath);
    }
    RUNRESULT t = RunTool(text), j = RunTool(json);
    ASSERT_EQ(t.nStatus, 0) << t.sErr;
    ASSERT_EQ(j.nStatus, 0) << j.sErr;
    EXPECT_EQ(t.sErr.find("flattened"), std::string::npos) << t.sErr;
    EXPECT_EQ(j.sErr.find("flattened"), std::string::npos) << j.sErr;
    for (const DEPTHFILE &f : files)
    {
        SCOPED_TRACE(f.pszName);
        std::string sName = dir.sPath + "/" + f.pszName;
        size_t nAt = t.sOut.find(sName + ": ");
        ASSERT_NE(nAt, std::string::npos) << t.sOut;
        std::string sLine = t.sOut.substr(nAt, t.sOut.find('\n', nAt) - nAt);
        EXPECT_NE(sLine.find(std::string("3 x 2, 24-bit colour (type 5, ") + f.pszInfo),
                  std::string::npos)
            << sLine;
        nAt = j.sOut.find("\"" + sName + "\"");
        ASSERT_NE(nAt, std::string::npos) << j.sOut;
        std::string sObject = j.sOut.substr(nAt, j.sOut.find('}', nAt) - nAt);
        std::string sWant = "\"bits\": 24, \"type\": 5";
        EXPECT_NE(sObject.find(sWant), std::string::npos) << sObject;
        sWant = "\"image_size\": 24, \"file_bits\": " + std::to_string(f.nFileBits) +
                ", \"file_bits_per_sample\": " + std::to_string(f.nSampleBits) +
                ", \"alpha\": " + (f.bAlpha ? "true" : "false");
        EXPECT_NE(sObject.find(sWant), std::string::npos) << sObject;
    }
}
