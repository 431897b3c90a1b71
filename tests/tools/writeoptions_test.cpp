// The command's write path: options a format does not use are refused, naming the formats that
// take them; --quiet silences every note; a step with nothing to do succeeds with a note; depth
// steps keep the pixel density; deeper images become GIF through the library's own palette; and a
// batch over a folder of mixed photos converts to every format without a failure (the outputs
// read by ImageMagick).

#include "toolfixture.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace toolfixture;

namespace
{

// HaveImageMagick: whether ImageMagick's own convert and identify are installed.
bool
HaveImageMagick()
{
    return system("/usr/bin/convert -version >/dev/null 2>&1") == 0 &&
           system("/usr/bin/identify -version >/dev/null 2>&1") == 0;
}

// Shell: runs a command line; its exit status.
int
Shell(const std::string &s)
{
    int n = system((s + " >/dev/null 2>&1").c_str());
    return WIFEXITED(n) ? WEXITSTATUS(n) : -1;
}

// Photo: a 60 x 40 24-bit BMP of smooth colours and edges, with a density of 3780 x 2835 pixels
// per metre (96 x 72 dpi).
Bytes
Photo()
{
    BMPFILESPEC s;
    s.nWidth = 60;
    s.nHeight = 40;
    s.pixel = [](int32_t x, int32_t y)
    {
        return (uint32_t)(x * 255 / 59) << 16 | (uint32_t)(y * 255 / 39) << 8 |
               (((x / 6 + y / 6) % 2) ? 200u : 40u);
    };
    Bytes file = MakeBmpFile(s);
    Put32(file, 14 + 24, 3780);
    Put32(file, 14 + 28, 2835);
    return file;
}

// Palette: a 60 x 40 BMP of nBits bits whose table has 2^nBits colours (bGrey: greys).
Bytes
Palette(int32_t nBits, bool bGrey)
{
    BMPFILESPEC s;
    s.nWidth = 60;
    s.nHeight = 40;
    s.nBits = nBits;
    int32_t nColors = 1 << nBits;
    for (int32_t i = 0; i < nColors; i++)
    {
        uint32_t v = (uint32_t)(i * 255 / (nColors - 1));
        s.palette.push_back(bGrey ? v * 0x010101u
                                  : v << 16 | (255 - v) << 8 | (uint32_t)(i * 40 % 256));
    }
    s.pixel = [nColors](int32_t x, int32_t y) { return (uint32_t)((x + 3 * y) % nColors); };
    return MakeBmpFile(s);
}

// GifMapSize: the size of a GIF's global colour map as giflib reads it (0: unreadable).
int
GifMapSize(const std::string &sPath)
{
    int nError = 0;
    GifFileType *gif = DGifOpenFileName(sPath.c_str(), &nError);
    if (!gif)
        return 0;
    int n = DGifSlurp(gif) == GIF_OK && gif->SColorMap ? gif->SColorMap->ColorCount : 0;
    DGifCloseFile(gif, &nError);
    return n;
}

} // namespace

// An option that the output format does not use is refused before anything is read or written,
// naming the formats that take it.
TEST(LumofxWrite, OptionsTheOutputFormatDoesNotUseAreRefused)
{
    TEMPDIR dir;
    WriteFile(dir / "in.bmp", Photo());
    struct CASE
    {
        std::vector<std::string> args; // before the input and output
        const char *pszOutput;
        const char *pszMessage; // nullptr: the format takes the option and the file is written
    };
    const CASE aCases[] = {
        {{"copy", "--quality", "80"}, "out.png", "--quality is used by JPEG and WebP output only"},
        {{"copy", "--quality", "80"}, "out.bmp", "not by BMP"},
        {{"copy", "--quality", "80"}, "out.gif", "not by GIF"},
        {{"copy", "--quality", "80"}, "out.tif", "not by TIFF"},
        {{"copy", "--compression", "3"}, "out.jpg", "--compression is used by PNG output only"},
        {{"copy", "--compression", "3"}, "out.webp", "not by WebP"},
        {{"copy", "--lossless"}, "out.jpg", "--lossless is used by WebP output only"},
        {{"rotate", "cw", "--bits", "4"}, "out.png", "--bits is used by GIF output only"},
        {{"copy", "--no-dither"}, "out.tif", "--no-dither is used by GIF output only"},
        {{"copy", "--bits", "24"}, "out.gif", "--bits for a GIF output takes 1, 4 or 8"},
        // Where the format takes them they are taken.
        {{"copy", "--quality", "80"}, "out.jpg", nullptr},
        {{"copy", "--quality", "80"}, "out.webp", nullptr},
        {{"copy", "--lossless"}, "out.webp", nullptr},
        {{"copy", "--compression", "9"}, "out.png", nullptr},
        {{"copy", "--bits", "4", "--no-dither"}, "out.gif", nullptr},
    };
    for (const CASE &c : aCases)
    {
        std::vector<std::string> args = c.args;
        args.push_back(dir / "in.bmp");
        args.push_back(dir / c.pszOutput);
        SCOPED_TRACE(args[1] + " to " + c.pszOutput);
        RUNRESULT r = RunTool(args);
        EXPECT_EQ(r.nStatus, c.pszMessage ? 2 : 0) << r.sErr;
        if (c.pszMessage)
        {
            EXPECT_NE(r.sErr.find(c.pszMessage), std::string::npos) << r.sErr;
        }
        EXPECT_EQ(std::filesystem::exists(dir / c.pszOutput), !c.pszMessage);
    }
    // A batch to one format refuses before any file is read; nothing is written.
    RUNRESULT batch = RunTool({"copy", "--quality", "80", "--format", "png", "--output-dir",
                               dir / "batch", dir / "in.bmp"});
    EXPECT_EQ(batch.nStatus, 2) << batch.sErr;
    EXPECT_NE(batch.sErr.find("--quality is used by JPEG and WebP output only, not by PNG"),
              std::string::npos)
        << batch.sErr;
    EXPECT_FALSE(std::filesystem::exists(dir / "batch"));
    // Standard output takes the input's format: the check waits for it.
    RUNRESULT r = RunTool({"copy", "--quality", "80", dir / "in.bmp", "-"});
    EXPECT_EQ(r.nStatus, 2) << r.sErr;
    EXPECT_NE(r.sErr.find("not by BMP"), std::string::npos) << r.sErr;
    EXPECT_TRUE(r.sOut.empty());
}

// --quiet silences the notes of reading, of the steps and of writing alike.
TEST(LumofxWrite, QuietSilencesEveryNote)
{
    TEMPDIR dir;
    WriteFile(dir / "in.bmp", Photo());
    WriteFile(dir / "grey.bmp", Palette(8, true));
    struct CASE
    {
        std::vector<std::string> args;
        const char *pszNote; // what the note says without --quiet
    };
    const CASE aCases[] = {
        {{"copy", dir / "in.bmp", dir / "out.gif"}, "GIF holds up to 256 colours"},
        {{"to8", dir / "grey.bmp", dir / "out.bmp"}, "already 8-bit grey"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.args[0]);
        RUNRESULT loud = RunTool(c.args);
        EXPECT_EQ(loud.nStatus, 0) << loud.sErr;
        EXPECT_NE(loud.sErr.find(c.pszNote), std::string::npos) << loud.sErr;
        std::vector<std::string> quiet = c.args;
        quiet.insert(quiet.begin() + 1, "-q");
        RUNRESULT hushed = RunTool(quiet);
        EXPECT_EQ(hushed.nStatus, 0) << hushed.sErr;
        EXPECT_EQ(hushed.sErr, "");
    }
}

// A depth conversion to the depth the image already has succeeds with a note and writes the
// image as it was; the depth and colour steps keep the pixel density.
TEST(LumofxWrite, DepthStepsWithNothingToDoSucceedAndDensityIsKept)
{
    TEMPDIR dir;
    WriteFile(dir / "photo.bmp", Photo());
    WriteFile(dir / "grey.bmp", Palette(8, true));
    WriteFile(dir / "pal4.bmp", Palette(4, false));
    WriteFile(dir / "pal8.bmp", Palette(8, false));
    struct SAME
    {
        std::vector<std::string> step;
        const char *pszInput;
    };
    const SAME aSame[] = {
        {{"convert", "--bits", "8"}, "grey.bmp"},
        {{"convert", "--bits", "8", "--adaptive"}, "pal8.bmp"},
        {{"convert", "--bits", "24"}, "photo.bmp"},
        {{"to8"}, "pal8.bmp"},
        {{"to4"}, "pal4.bmp"},
    };
    for (const SAME &c : aSame)
    {
        std::vector<std::string> args = c.step;
        args.push_back(dir / c.pszInput);
        args.push_back(dir / "same.bmp");
        SCOPED_TRACE(args[0] + " " + c.pszInput);
        RUNRESULT r = RunTool(args);
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_NE(r.sErr.find("written unchanged"), std::string::npos) << r.sErr;
        EXPECT_EQ(ReadFile(dir / "same.bmp"), ReadFile(dir / c.pszInput));
    }
    // A grey JPEG of another program, as a mixed folder holds it.
    if (HaveImageMagick())
    {
        ASSERT_EQ(Shell("/usr/bin/convert '" + dir / "photo.bmp" + "' -colorspace gray '" +
                        dir / "grey.jpg" + "'"),
                  0);
        RUNRESULT r = RunTool({"convert", "--bits", "8", dir / "grey.jpg", dir / "grey-8.bmp"});
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_NE(r.sErr.find("already 8-bit grey"), std::string::npos) << r.sErr;
    }
    // The density of the header survives every step that makes a new one.
    for (const char *pszStep : {"gray", "to8", "to4", "convert --bits 1",
                                "convert --bits 8 --adaptive", "convert --bits 4 --no-dither"})
    {
        SCOPED_TRACE(pszStep);
        RUNRESULT r = RunTool({"run", "-q", dir / "photo.bmp", pszStep, dir / "out.bmp"});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        Bytes out = ReadFile(dir / "out.bmp");
        ASSERT_GT(out.size(), 54u);
        EXPECT_EQ(Get32(out, 14 + 24), 3780u);
        EXPECT_EQ(Get32(out, 14 + 28), 2835u);
    }
}

// A photo becomes a GIF as it is: the library's adaptive palette with error diffusion, steered by
// --bits and --no-dither, which stay convert's own in a convert step; the note names the convert
// step that reduces an image alike. giflib reads the result.
TEST(LumofxWrite, PhotosBecomeGifThroughTheAdaptivePalette)
{
    TEMPDIR dir;
    WriteFile(dir / "photo.bmp", Photo());
    std::string sJpeg = dir / "photo.jpg";
    ASSERT_EQ(RunTool({"copy", "-q", dir / "photo.bmp", sJpeg}).nStatus, 0);
    struct CASE
    {
        std::vector<std::string> args; // the input and output follow
        int nMapSize;
        const char *pszNote;
    };
    const CASE aCases[] = {
        {{"copy"},
         256,
         "adaptive palette of 256 colours, with error diffusion (as convert --bits 8 --adaptive)"},
        {{"copy", "--bits", "4"},
         16,
         "16 colours, with error diffusion (as convert --bits 4 --adaptive)"},
        {{"rotate", "cw", "--bits", "1", "--no-dither"},
         2,
         "black and white, without dithering (as convert --bits 1 --no-dither)"},
        // convert's own --bits makes the 4-bit image that GIF then takes as it is.
        {{"convert", "--bits", "4", "--adaptive"}, 16, ""},
    };
    for (const CASE &c : aCases)
    {
        std::vector<std::string> args = c.args;
        args.push_back(sJpeg);
        args.push_back(dir / "photo.gif");
        SCOPED_TRACE(args[0] + " " + std::to_string(c.nMapSize));
        RUNRESULT r = RunTool(args);
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        if (*c.pszNote)
            EXPECT_NE(r.sErr.find(c.pszNote), std::string::npos) << r.sErr;
        else
            EXPECT_EQ(r.sErr.find("GIF holds"), std::string::npos) << r.sErr;
        EXPECT_EQ(GifMapSize(dir / "photo.gif"), c.nMapSize);
    }
    // A palette image deeper than the palette asked is reduced too; one within it is kept.
    WriteFile(dir / "pal8.bmp", Palette(8, false));
    RUNRESULT r = RunTool({"copy", "--bits", "4", dir / "pal8.bmp", dir / "pal.gif"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("its 8-bit colour is reduced to an adaptive palette of 16"),
              std::string::npos)
        << r.sErr;
    EXPECT_EQ(GifMapSize(dir / "pal.gif"), 16);
    r = RunTool({"copy", dir / "pal8.bmp", dir / "pal.gif"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(r.sErr, "");
    EXPECT_EQ(GifMapSize(dir / "pal.gif"), 256);
    // In a chain the options outside the steps are the GIF output's.
    r = RunTool({"run", "--bits", "4", sJpeg, "rotate cw", dir / "chain.gif"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(GifMapSize(dir / "chain.gif"), 16);
}

// A folder of mixed photos, as other programs write them (colour, grey and CMYK JPEG, PNG with
// alpha and at 16 bits, palette GIF, TIFF, lossy WebP, 1-, 4- and 8-bit BMP), converts to GIF,
// PNG, lossy WebP, TIFF and JPEG with no failure, and ImageMagick reads every output at its size.
TEST(LumofxWrite, MixedFolderConvertsToEveryFormat)
{
    if (!HaveImageMagick())
        GTEST_SKIP() << "ImageMagick is needed (scripts/install-deps.sh)";
    TEMPDIR dir;
    std::filesystem::create_directory(dir / "in");
    WriteFile(dir / "photo.bmp", Photo());
    std::string sPhoto = dir / "photo.bmp";
    const struct
    {
        const char *pszName;
        const char *pszArgs;
    } aInputs[] = {
        {"photo.jpg", "-density 72"},
        {"grey.jpg", "-colorspace gray"},
        {"cmyk.jpg", "-colorspace cmyk"},
        {"alpha.png", "-alpha set -channel A -fx i/w +channel"},
        {"grey16.png", "-colorspace gray -depth 16"},
        {"pal.gif", "-colors 64"},
        {"rgb.tif", ""},
        {"lossy.webp", "-quality 70"},
        {"mono.bmp", "-type bilevel"},
        {"pal4.bmp", "-colors 12 -type palette -depth 4"},
        {"pal8.bmp", "-colors 200 -type palette"},
    };
    std::vector<std::string> files;
    for (const auto &in : aInputs)
    {
        files.push_back(dir / (std::string("in/") + in.pszName));
        ASSERT_EQ(
            Shell("/usr/bin/convert '" + sPhoto + "' " + in.pszArgs + " '" + files.back() + "'"), 0)
            << in.pszName;
    }
    const struct
    {
        const char *pszFormat;
        const char *pszExtension;
        std::vector<std::string> options;
    } aOutputs[] = {
        {"gif", ".gif", {}},  {"png", ".png", {}},  {"webp", ".webp", {"--quality", "80"}},
        {"tiff", ".tif", {}}, {"jpeg", ".jpg", {}},
    };
    for (const auto &out : aOutputs)
    {
        SCOPED_TRACE(out.pszFormat);
        std::string sDir = dir / (std::string("out-") + out.pszFormat);
        std::vector<std::string> args = {"copy", "-q",       "--output-dir",
                                         sDir,   "--format", out.pszFormat};
        args.insert(args.end(), out.options.begin(), out.options.end());
        args.insert(args.end(), files.begin(), files.end());
        RUNRESULT r = RunTool(args);
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        for (const auto &in : aInputs)
        {
            std::string sName = in.pszName;
            std::string sOut = sDir + "/" + sName.substr(0, sName.find('.')) + out.pszExtension;
            SCOPED_TRACE(sOut);
            FILE *p = popen(("/usr/bin/identify -format '%w %h' '" + sOut + "' 2>&1").c_str(), "r");
            ASSERT_NE(p, nullptr);
            char sz[256] = "";
            size_t n = fread(sz, 1, sizeof(sz) - 1, p);
            sz[n] = '\0';
            EXPECT_EQ(pclose(p), 0) << sz;
            EXPECT_STREQ(sz, "60 40");
        }
    }
}
