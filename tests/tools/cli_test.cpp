// The lumofx command end to end: the built program run on small files, every subcommand once
// with its result checked against a plain model, chains, standard input and output, bad files,
// usage errors and refusals with their explanation (the clipboard, every file kind, the progress
// bar, Ctrl-C and the public corpus: cli_io_test.cpp).

#include "clifixture.h"
#include "clipboard_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace toolfixture;

// ---- help, usage and files ------------------------------------------------------------------

TEST_F(Lumofx, HelpDescribesEveryOperationWithAnExample)
{
    RUNRESULT r = Run({"--help"});
    EXPECT_EQ(r.nStatus, 0);
    // Each name must appear in the main help. The commands run and info are checked there only;
    // the others must also answer their own --help with a usage line and an example.
    const char *apszOps[] = {"convert", "to8", "to4",  "rotate",    "resize", "negate",
                             "bright",  "rgb", "gray", "overlay",   "mosaic", "emboss",
                             "filter",  "add", "copy", "clipboard", "run",    "info"};
    for (const char *pszOp : apszOps)
    {
        EXPECT_TRUE(Contains(r.sOut, std::string("lumofx ") + pszOp)) << pszOp;
        if (std::string(pszOp) == "run" || std::string(pszOp) == "info")
            continue;
        RUNRESULT op = Run({pszOp, "--help"});
        EXPECT_EQ(op.nStatus, 0) << pszOp;
        EXPECT_TRUE(Contains(op.sOut, "Usage: lumofx")) << pszOp;
        EXPECT_TRUE(Contains(op.sOut, "Example: lumofx")) << pszOp;
    }
    // A call without arguments counts as a usage error, whereas asking for the version succeeds.
    EXPECT_EQ(Run({}).nStatus, 2);
    EXPECT_EQ(Run({"--version"}).nStatus, 0);
}

// The input is a valid image, so status 2 can only come from the arguments. Each case pairs a
// command line with a fragment its message must contain, and none may leave an output file.
TEST_F(Lumofx, UsageErrorsExitWithStatus2AndSayWhy)
{
    std::string sIn = Write("in.bmp", HashedColour24(4, 3));
    std::string sOut = Path("out.bmp");
    struct CASE
    {
        std::vector<std::string> args;
        const char *pszWhy;
    };
    // Besides unknown words, the cases cover numbers out of range (mosaic 0, an offset of -1), a
    // size with a zero side (0x5), and options that do not fit the operation or the output format.
    // Arguments of a step inside a chain are checked in the same way, and standard input cannot
    // serve as both inputs of overlay.
    const CASE aCases[] = {
        {{"frobnicate", sIn, sOut}, "not an operation"},
        {{"negate", sIn}, "usage"},
        {{"rotate", "sideways", sIn, sOut}, "rotate takes"},
        {{"resize", "big", sIn, sOut}, "resize takes"},
        {{"resize", "0x5", sIn, sOut}, "resize takes"},
        {{"bright", "much", sIn, sOut}, "bright takes"},
        {{"rgb", "1", "2", sIn, sOut}, "usage"},
        {{"mosaic", "0", sIn, sOut}, "mosaic takes"},
        {{"filter", "sharpen", sIn, sOut}, "filter takes"},
        {{"convert", sIn, sOut}, "--bits"},
        {{"convert", "--bits", "3", sIn, sOut}, "--bits takes"},
        {{"negate", "--bits", "8", sIn, sOut}, "--bits is used by GIF output only"},
        {{"convert", "--bits", "8", "--lossless", sIn, sOut}, "--lossless is used by WebP"},
        {{"add", sIn, sIn, "-1", "0", sOut}, "add takes"},
        {{"add", sIn, sIn, "0", "0", "--background", "1,2", sOut}, "--background"},
        {{"negate", sIn, Path("out.xyz")}, "format"},
        {{"negate", "--format", "heic", sIn, sOut}, "--format"},
        {{"negate", "--nonsense", sIn, sOut}, "unknown option"},
        {{"run", sIn, "negate", "rotate", sOut}, "rotate takes"},
        {{"run", sIn, "convert --bits", sOut}, "needs a value"},
        {{"overlay", "-", "-", sOut}, "only once"},
        {{"clipboard", "fetch", sOut}, "usage"},
    };
    for (const CASE &c : aCases)
    {
        RUNRESULT r = Run(c.args);
        EXPECT_EQ(r.nStatus, 2) << c.pszWhy << ": " << r.sErr;
        EXPECT_TRUE(Contains(r.sErr, c.pszWhy)) << r.sErr;
        EXPECT_FALSE(std::filesystem::exists(sOut));
    }
}

TEST_F(Lumofx, FileProblemsExitWithStatus3NamingTheFile)
{
    Bytes good = MakeBmpFile(HashedColour24(4, 3));
    // The pixels take 36 bytes, three rows of 12, so cutting 20 off the end leaves the headers
    // whole and only the pixel data short.
    WriteFile(Path("short.bmp"), Bytes(good.begin(), good.end() - 20));
    WriteFile(Path("text.bmp"), Bytes{'h', 'e', 'l', 'l', 'o'});
    WriteFile(Path("good.bmp"), good);
    struct CASE
    {
        std::vector<std::string> args;
        std::string sWhy;
    };
    // Problems with the output path and with the second input of overlay count as file problems
    // too, just like an unreadable first input.
    const CASE aCases[] = {
        {{"negate", Path("missing.bmp"), Path("out.bmp")}, Path("missing.bmp")},
        {{"negate", Path("short.bmp"), Path("out.bmp")}, "truncated"},
        {{"negate", Path("text.bmp"), Path("out.bmp")},
         "not a BMP, PNG, JPEG, TIFF, GIF or WebP file"},
        {{"negate", dir.sPath, Path("out.bmp")}, "directory"},
        {{"negate", Path("good.bmp"), Path("nowhere/out.bmp")}, "nowhere/out.bmp"},
        {{"overlay", Path("good.bmp"), Path("missing.bmp"), Path("out.bmp")}, "missing.bmp"},
    };
    for (const CASE &c : aCases)
    {
        RUNRESULT r = Run(c.args);
        EXPECT_EQ(r.nStatus, 3) << r.sErr;
        EXPECT_TRUE(Contains(r.sErr, c.sWhy)) << r.sErr;
        // One line end means one message: a file problem is reported once, without usage text
        // after it.
        EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1) << r.sErr;
    }
    // Nothing but the inputs is left behind: no output, no temporary file.
    std::vector<std::string> entries = dir.Entries();
    // The order of directory entries is not something to rely on, so they are sorted before the
    // comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"good.bmp", "short.bmp", "text.bmp"}));
}

// A refused operation leaves an existing output file as it was.
TEST_F(Lumofx, ARefusalLeavesTheOutputFileAlone)
{
    std::string sIn = Write("in.bmp", HashedColour24(5, 4));
    WriteFile(Path("out.bmp"), Bytes{'o', 'l', 'd'});
    // Emboss is given a 24-bit image, which it refuses. That is status 1, as opposed to 2 for
    // usage and 3 for files, and the message must name the library call, the kind of image needed
    // and the command that makes one.
    RUNRESULT r = Run({"emboss", sIn, Path("out.bmp")});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_TRUE(Contains(r.sErr, "LumoEmboss")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "8-bit grey")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "lumofx gray")) << r.sErr;
    EXPECT_EQ(ReadFile(Path("out.bmp")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Entries().size(), 2u);
}

// An input the output format cannot hold is refused from its header, naming the format's limit,
// unless a step may change its size: standard input here holds only the first half of a
// 1 x 16384 image, so a read that went on would find it cut.
TEST_F(Lumofx, InputPastTheOutputFormatsSidesIsRefusedFromItsHeader)
{
    BMPFILESPEC spec;
    // The height is one more than the 16383 pixels WebP allows, the smallest image past the limit.
    spec.nWidth = 1;
    spec.nHeight = 16384;
    spec.nBits = 8;
    spec.palette = {0, 0xFFFFFF};
    spec.nClrUsed = 2;
    spec.pixel = [](int32_t, int32_t y) { return (uint32_t)y & 1; };
    Bytes file = MakeBmpFile(spec);
    // Each one-pixel row is padded to four bytes, so the pixels take 65536 bytes. Half of the file
    // therefore still holds the headers and the colour table, but only about half of the rows.
    std::string sHeader(file.begin(), file.begin() + file.size() / 2);
    // Every case ends with status 3, and bLimit tells the two reasons apart. When true, the header
    // alone settles it: a quarter turn only swaps the sides, so one of them stays 16384. When
    // false, PNG can hold the image or a resize may shrink it, so the reading goes on and fails on
    // the cut data instead.
    const struct
    {
        std::vector<std::string> args;
        bool bLimit;
    } cases[] = {
        {{"copy", "-", Path("out.webp")}, true},
        {{"run", "-", "rotate cw", "negate", Path("out.webp")}, true},
        {{"copy", "--format", "webp", "-", "-"}, true},
        {{"copy", "-", Path("out.png")}, false},
        {{"run", "-", "resize 1x10", Path("out.webp")}, false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
        RUNRESULT r = Run(c.args, sHeader);
        EXPECT_EQ(r.nStatus, 3) << r.sErr;
        // The comparison works in both directions: the limit message must appear where bLimit is
        // true and must be absent where it is false.
        EXPECT_EQ(Contains(r.sErr, "standard input: it cannot be written as WebP: WebP holds at "
                                   "most 16383 pixels a side; this image is 1 x 16384"),
                  c.bLimit)
            << r.sErr;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("out.webp")));
}

// Refusals name the export and what the image would need.
TEST_F(Lumofx, RefusalsExitWithStatus1AndExplain)
{
    BMPFILESPEC s16;
    s16.nBits = 16;
    s16.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 1000 + y); };
    std::string s16Path = Write("rgb16.bmp", s16);
    std::string s24 = Write("rgb24.bmp", HashedColour24(5, 4));
    std::string sPal4 = Write("pal4.bmp", Palette(4, 16, 5, 4));
    // This image has the 8-bit grey form that emboss wants, but every pixel is the same, so it
    // reaches the refusal for uniform images and not the one for a wrong depth.
    BMPFILESPEC uniform;
    uniform.nBits = 8;
    uniform.nWidth = 6;
    uniform.nHeight = 5;
    for (uint32_t i = 0; i < 256; i++)
        uniform.palette.push_back(i * 0x010101);
    uniform.pixel = [](int32_t, int32_t) { return 77u; };
    std::string sUniform = Write("uniform.bmp", uniform);
    struct CASE
    {
        std::vector<std::string> args;
        std::vector<std::string> parts;
    };
    // Every listed fragment has to appear in the message. The two overlay cases show that each
    // input is judged by its place: the first must be 24-bit colour and the second 8-bit grey. For
    // mosaic, a block of 5 is too large for a 5 x 4 image.
    const CASE aCases[] = {
        // The library's own reason (its last error), then the command's advice.
        {{"negate", s16Path, Path("o.bmp")},
         {"LumoColorReverse refused the image: the operation takes 1-, 4-, 8- and 24-bit images, "
          "not 16-bit ones",
          "--bits 24"}},
        {{"emboss", sUniform, Path("o.bmp")}, {"LumoEmboss refused the image", "uniform"}},
        {{"emboss", sPal4, Path("o.bmp")}, {"LumoEmboss", "4-bit colour", "lumofx gray"}},
        {{"filter", "blur", sPal4, Path("o.bmp")}, {"LumoFilter", "4-bit colour"}},
        {{"overlay", s24, s24, Path("o.bmp")}, {"LumoColor24And8", "8-bit grey", "lumofx gray"}},
        {{"overlay", sPal4, s24, Path("o.bmp")}, {"LumoColor24And8", "24-bit colour image"}},
        {{"mosaic", "5", s24, Path("o.bmp")}, {"LumoMosaic", "smaller"}},
        {{"convert", "--bits", "8", s16Path, Path("o.bmp")}, {"LumoConvertColor", "--bits 24"}},
        {{"gray", s16Path, Path("o.bmp")}, {"LumoSetGray", "--bits 24"}},
    };
    for (const CASE &c : aCases)
    {
        RUNRESULT r = Run(c.args);
        EXPECT_EQ(r.nStatus, 1) << c.args[0] << ": " << r.sErr;
        for (const std::string &sPart : c.parts)
            EXPECT_TRUE(Contains(r.sErr, sPart)) << r.sErr;
        EXPECT_FALSE(std::filesystem::exists(Path("o.bmp")));
    }
}

// The library's messages name its own fields and parameters; the command says its options and
// arguments instead, in its messages and in what --formats lists.
TEST_F(Lumofx, MessagesNameTheCommandsOptionsNotTheLibrarysFields)
{
    std::string s24 = Write("rgb24.bmp", HashedColour24(5, 4));
    struct CASE
    {
        std::vector<std::string> args;
        const char *pszSaid;    // the command's words
        const char *pszNotSaid; // the library's
    };
    // The image has 5 x 4 = 20 pixels, so a limit of 10 refuses it, and the block size of 5 is
    // refused by mosaic. Each message must contain the command's wording and must not contain the
    // library's name for the same thing.
    const CASE aCases[] = {
        {{"copy", "--max-pixels", "10", s24, Path("o.bmp")},
         "(--max-pixels raises it)",
         "nMaxPixels"},
        {{"mosaic", "5", s24, Path("o.bmp")}, "the block size N must be", "nBlock"},
    };
    for (const CASE &c : aCases)
    {
        RUNRESULT r = Run(c.args);
        EXPECT_NE(r.nStatus, 0) << c.args[0];
        EXPECT_TRUE(Contains(r.sErr, c.pszSaid)) << r.sErr;
        EXPECT_FALSE(Contains(r.sErr, c.pszNotSaid)) << r.sErr;
    }
    // What the formats read and write, with the options that steer them.
    RUNRESULT r = Run({"--formats"});
    EXPECT_EQ(r.nStatus, 0);
    for (const char *psz : {"with --auto-orient", "--quality 1-100 (default 90)",
                            "(--bits 1|4|8, --no-dither)", "(or with --lossless)"})
        EXPECT_TRUE(Contains(r.sOut, psz)) << psz << "\n" << r.sOut;
    // The names used inside the library must not show through in the list of formats either.
    for (const char *psz : {"LUMOIO_", "nQuality", "nPaletteBits"})
        EXPECT_FALSE(Contains(r.sOut, psz)) << psz << "\n" << r.sOut;
}

// ---- the operations -------------------------------------------------------------------------

TEST_F(Lumofx, NegateTwiceGivesBackTheFile)
{
    std::string sIn = Write("in.bmp", HashedColour24(7, 5));
    ASSERT_EQ(Run({"negate", sIn, Path("n1.bmp")}).nStatus, 0);
    Bytes once = Dib("n1.bmp");
    Bytes src = DibOfBmpFile(ReadFile(sIn));
    // Negating a channel gives 255 minus its value, which is the same as flipping its bits: 0x10
    // becomes 0xEF.
    for (int32_t y = 0; y < 5; y++)
        for (int32_t x = 0; x < 7; x++)
            EXPECT_EQ(RgbAt(once, x, y), RgbAt(src, x, y) ^ 0xFFFFFF);
    ASSERT_EQ(Run({"negate", Path("n1.bmp"), Path("n2.bmp")}).nStatus, 0);
    // The second negation is compared byte by byte with the first input, so the headers have to
    // match as well as the pixels.
    EXPECT_EQ(ReadFile(Path("n2.bmp")), ReadFile(sIn));
}

TEST_F(Lumofx, CopyKeepsEveryByteAndConvertsTheFormat)
{
    // The specifications cover 24, 4, 8 and 1 bits. The table of 40 colours is smaller than its
    // depth allows, and a 1-bit row of 33 pixels just spills past 32 bits, which tests the
    // padding.
    for (const BMPFILESPEC &spec :
         {HashedColour24(6, 3), Palette(4, 16, 7, 3), Palette(8, 40, 5, 2), Palette(1, 2, 33, 2)})
    {
        std::string sIn = Write("in.bmp", spec);
        ASSERT_EQ(Run({"copy", sIn, Path("copy.bmp")}).nStatus, 0);
        EXPECT_EQ(ReadFile(Path("copy.bmp")), ReadFile(sIn));
        ASSERT_EQ(Run({"copy", sIn, Path("copy.png")}).nStatus, 0);
        Bytes png = ReadFile(Path("copy.png"));
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(png[1], 'P');
        ASSERT_EQ(Run({"copy", Path("copy.png"), Path("back.bmp")}).nStatus, 0);
        Bytes src = DibOfBmpFile(ReadFile(sIn)), back = Dib("back.bmp");
        // After the trip through PNG the image is compared by its pixels, depth and number of
        // colours, so a palette that was padded or an image that was widened to 24 bits would
        // fail.
        EXPECT_EQ(Pixels(back), Pixels(src));
        EXPECT_EQ(GeometryOf(back).bits, GeometryOf(src).bits);
        EXPECT_EQ(GeometryOf(back).nColors, GeometryOf(src).nColors);
    }
}

TEST_F(Lumofx, StandardInputAndOutput)
{
    Bytes file = MakeBmpFile(HashedColour24(5, 4));
    // A dash as output has no extension to choose a format by, so the format of the input is used.
    RUNRESULT r = Run({"negate", "-", "-"}, std::string(file.begin(), file.end()));
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes out(r.sOut.begin(), r.sOut.end());
    ASSERT_GT(out.size(), 2u);
    EXPECT_EQ(out[0], 'B'); // the input's format
    Bytes dib = DibOfBmpFile(out), src = DibOfBmpFile(file);
    for (int32_t x = 0; x < 5; x++)
        EXPECT_EQ(RgbAt(dib, x, 1), RgbAt(src, x, 1) ^ 0xFFFFFF);
    RUNRESULT png =
        Run({"copy", "--format", "png", "-", "-"}, std::string(file.begin(), file.end()));
    ASSERT_EQ(png.nStatus, 0);
    // The first byte of the PNG signature is not a letter; the name follows in bytes 1 to 3.
    EXPECT_EQ(png.sOut.substr(1, 3), "PNG");
    // --format wins over the name; an output may replace its own input.
    WriteFile(Path("in.bmp"), file);
    // The name ends in .png, yet the file must be identical to the BMP input, since the option
    // decides the format.
    ASSERT_EQ(Run({"copy", "--format", "bmp", Path("in.bmp"), Path("named.png")}).nStatus, 0);
    EXPECT_EQ(ReadFile(Path("named.png")), file);
    // Input and output are the same path, so the image must be read completely before the file is
    // replaced.
    ASSERT_EQ(Run({"negate", Path("in.bmp"), Path("in.bmp")}).nStatus, 0);
    EXPECT_EQ(RgbAt(Dib("in.bmp"), 2, 2), RgbAt(src, 2, 2) ^ 0xFFFFFF);
    // Standard input into a file: a chain from standard input.
    RUNRESULT chain = Run({"run", "-", "negate", "negate", Path("out.bmp")},
                          std::string(file.begin(), file.end()));
    ASSERT_EQ(chain.nStatus, 0) << chain.sErr;
    EXPECT_EQ(ReadFile(Path("out.bmp")), file);
}

TEST_F(Lumofx, InfoPrintsTheLibrarysNumbers)
{
    Write("rgb.bmp", HashedColour24(5, 3));
    Write("mono.bmp", Palette(1, 2, 33, 2));
    BMPFILESPEC grey4 = Palette(4, 16, 3, 2);
    // The table is overwritten with an even grey ramp, entry 5 becoming 0x555555. This is what
    // makes the expected type gray16 and not a colour type.
    for (uint32_t i = 0; i < 16; i++)
        grey4.palette[i] = i * 0x111111;
    Write("grey4.bmp", grey4);
    Write("grey8.bmp", GreyBmpSpec(4, 4, [](int32_t x, int32_t) { return (uint32_t)x; }));
    Write("col8.bmp", Palette(8, 100, 6, 2));
    RUNRESULT r = Run({"info", "--json", Path("rgb.bmp"), Path("mono.bmp"), Path("grey4.bmp"),
                       Path("grey8.bmp"), Path("col8.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    struct EXPECT
    {
        const char *pszFile;
        std::string sFields;
    };
    // Rows are padded to multiples of four bytes: 5 pixels of 24 bits need 15 bytes and take 16,
    // times 3 rows is 48. In mono.bmp 33 bits need 5 bytes and take 8. That file is listed twice
    // because the two groups of fields are not adjacent in the output.
    const EXPECT aExpected[] = {
        {"rgb.bmp", "\"width\": 5, \"height\": 3, \"bits\": 24, \"type\": 5, \"type_name\": "
                    "\"fullcolor\", \"colors\": 0, \"bitfields\": false, \"line_bytes\": 16, "
                    "\"image_size\": 48"},
        {"mono.bmp", "\"width\": 33, \"height\": 2, \"bits\": 1, \"type\": 0"},
        {"mono.bmp", "\"line_bytes\": 8, \"image_size\": 16"},
        {"grey4.bmp", "\"bits\": 4, \"type\": 2, \"type_name\": \"gray16\", \"colors\": 16"},
        {"grey8.bmp", "\"type\": 4, \"type_name\": \"gray256\", \"colors\": 256"},
        {"col8.bmp", "\"type\": 3, \"type_name\": \"color256\", \"colors\": 100, \"bitfields\": "
                     "false, \"line_bytes\": 8, \"image_size\": 16"},
    };
    for (const EXPECT &e : aExpected)
    {
        // The search runs from the file's name to the next closing brace, so fields printed for
        // another file cannot satisfy the check.
        size_t nAt = r.sOut.find(e.pszFile);
        ASSERT_NE(nAt, std::string::npos) << e.pszFile;
        size_t nEnd = r.sOut.find('}', nAt);
        EXPECT_TRUE(Contains(r.sOut.substr(nAt, nEnd - nAt), e.sFields))
            << r.sOut.substr(nAt, nEnd - nAt);
    }
    EXPECT_EQ(r.sOut.front(), '[');
    EXPECT_EQ(std::count(r.sOut.begin(), r.sOut.end(), '{'), 5);

    // A missing file in the middle sets the status to 3 and is reported on standard error, but the
    // files before and after it must still be described.
    RUNRESULT text = Run({"info", Path("rgb.bmp"), Path("missing.bmp"), Path("grey8.bmp")});
    EXPECT_EQ(text.nStatus, 3);
    EXPECT_TRUE(Contains(text.sOut, "5 x 3, 24-bit colour (type 5, fullcolor), 16 bytes per row, "
                                    "48 bytes of pixels"))
        << text.sOut;
    EXPECT_TRUE(Contains(text.sOut, "grey8.bmp: BMP, 4 x 4, 8-bit grey")) << text.sOut;
    EXPECT_TRUE(Contains(text.sErr, "missing.bmp")) << text.sErr;
}

TEST_F(Lumofx, RotateTurnsAndMirrors)
{
    // The sides differ, so a quarter turn that failed to swap them would show in the size.
    const int32_t w = 5, h = 3;
    std::string sIn = Write("in.bmp", HashedColour24(w, h));
    Bytes src = DibOfBmpFile(ReadFile(sIn));
    struct CASE
    {
        const char *pszMode;
        int32_t nW, nH;
        std::function<uint32_t(int32_t, int32_t)> from; // the source pixel of result (x, y)
    };
    // Each function maps a result position back to its source. For cw, result (0, 0) comes from
    // (0, 2), the bottom left corner of the source; for ccw it comes from (4, 0), the top right.
    const CASE aCases[] = {
        {"cw", h, w, [&](int32_t x, int32_t y) { return RgbAt(src, y, h - 1 - x); }},
        {"ccw", h, w, [&](int32_t x, int32_t y) { return RgbAt(src, w - 1 - y, x); }},
        {"180", w, h, [&](int32_t x, int32_t y) { return RgbAt(src, w - 1 - x, h - 1 - y); }},
        {"flip-vertical", w, h, [&](int32_t x, int32_t y) { return RgbAt(src, x, h - 1 - y); }},
        {"flip-horizontal", w, h, [&](int32_t x, int32_t y) { return RgbAt(src, w - 1 - x, y); }},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszMode);
        RUNRESULT r = Run({"rotate", c.pszMode, sIn, Path("out.bmp")});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        Bytes out = Dib("out.bmp");
        // The size is asserted before the pixels are read, so the loops below stay within the
        // result.
        ASSERT_EQ(GeometryOf(out).w, c.nW);
        ASSERT_EQ(GeometryOf(out).h, c.nH);
        for (int32_t y = 0; y < c.nH; y++)
            for (int32_t x = 0; x < c.nW; x++)
                EXPECT_EQ(RgbAt(out, x, y), c.from(x, y)) << x << "," << y;
    }
    // A quarter turn each way gives back the image, as two commands.
    ASSERT_EQ(Run({"rotate", "cw", sIn, Path("cw.png")}).nStatus, 0);
    ASSERT_EQ(Run({"rotate", "ccw", Path("cw.png"), Path("back.bmp")}).nStatus, 0);
    // The image passes through a PNG file between the two commands, so pixels are compared and not
    // file bytes.
    EXPECT_EQ(Pixels(Dib("back.bmp")), Pixels(src));
}

TEST_F(Lumofx, ResizeBySizeAspectAndPercentage)
{
    std::string sIn = Write("in.bmp", Palette(8, 60, 6, 4));
    Bytes src = DibOfBmpFile(ReadFile(sIn));
    ASSERT_EQ(Run({"resize", "12x8", sIn, Path("big.bmp")}).nStatus, 0);
    Bytes big = Dib("big.bmp");
    ASSERT_EQ(GeometryOf(big).w, 12);
    ASSERT_EQ(GeometryOf(big).h, 8);
    // Doubling turns each source pixel into a 2 x 2 block: result (5, 3) takes the index at (2,
    // 1). Indices are compared, not colours, so an entry swapped for another of equal colour would
    // be noticed.
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 12; x++)
            EXPECT_EQ(IndexAt(big, x, y), IndexAt(src, x / 2, y / 2)) << x << "," << y;
    struct CASE
    {
        const char *pszSize;
        int32_t w, h;
    };
    // A side left out follows from the aspect of the 6 x 4 image: 3x gives a height of 3 * 4 / 6 =
    // 2, and x8 gives a width of 8 * 6 / 4 = 12. With both sides given, as in 5x1, the aspect is
    // not kept.
    const CASE aCases[] = {{"50%", 3, 2}, {"3x", 3, 2}, {"x8", 12, 8}, {"5x1", 5, 1}};
    for (const CASE &c : aCases)
    {
        ASSERT_EQ(Run({"resize", c.pszSize, sIn, Path("out.bmp")}).nStatus, 0) << c.pszSize;
        Bytes out = Dib("out.bmp");
        EXPECT_EQ(GeometryOf(out).w, c.w) << c.pszSize;
        EXPECT_EQ(GeometryOf(out).h, c.h) << c.pszSize;
        // The table keeps its 60 entries whatever the new size.
        EXPECT_EQ(GeometryOf(out).nColors, 60u);
    }
}

TEST_F(Lumofx, BrightMapsTheColourTableThroughItsCurve)
{
    BMPFILESPEC s = Palette(8, 2, 3, 2);
    s.palette = {0x000140, 0x80FF00}; // channels 0, 1, 64 and 128, 255, 0
    std::string sIn = Write("in.bmp", s);
    RUNRESULT r = Run({"bright", "1", sIn, Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes out = Dib("out.bmp");
    DIBGEOMETRY g = GeometryOf(out);
    // The expected values agree with the square root of 255 * v, cut to a whole number: for 64 it
    // is the root of 16320, 127.7, so 127, and for 1 it is 15. Both 0 and 255 stay put. The mask
    // drops the fourth byte of the table entry, which holds no colour.
    EXPECT_EQ(Get32(out, g.nTable) & 0xFFFFFF, 0x000F7Fu);     // 0, 15, 127
    EXPECT_EQ(Get32(out, g.nTable + 4) & 0xFFFFFF, 0xB4FF00u); // 180, 255, 0
    RUNRESULT dark = Run({"bright", "-1", sIn, Path("dark.bmp")});
    ASSERT_EQ(dark.nStatus, 0) << dark.sErr;
    // The darker value mirrors the curve: 255 minus the root of 255 * (255 - 128) is 75.04, so 75.
    // The table offset found for the first output is reused, as both outputs come from the same
    // input.
    EXPECT_EQ(Get32(Dib("dark.bmp"), g.nTable + 4) & 0xFFFFFF, 0x4BFF00u); // 75, 255, 0
}

TEST_F(Lumofx, RgbShiftsAndClampsEachChannel)
{
    std::string sIn = Write("in.bmp", Uniform24(3, 2, 0xFA640F)); // red 250, green 100, blue 15
    RUNRESULT r = Run({"rgb", "10", "0", "-20", sIn, Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    // Red is 250 + 10 = 260 and is held at 255, green is unchanged, and blue is 15 - 20 = -5 and
    // is held at 0. Wrapping round would give 4 and 251 instead.
    for (uint32_t c : Pixels(Dib("out.bmp")))
        EXPECT_EQ(c, 0xFF6400u);
}

TEST_F(Lumofx, GrayWeighsTheChannels)
{
    BMPFILESPEC s;
    s.nWidth = 5;
    s.nHeight = 1;
    const uint32_t aColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x1E140A};
    s.pixel = [&](int32_t x, int32_t) { return aColours[x]; };
    std::string sIn = Write("in.bmp", s);
    RUNRESULT r = Run({"gray", sIn, Path("out.png")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes out = Dib("out.png");
    EXPECT_EQ(GeometryOf(out).bits, 8);
    // The values fit the usual weights 0.299, 0.587 and 0.114, rounded to nearest. The last colour
    // is 30, 20, 10: 8.97 + 11.74 + 1.14 = 21.85, so 22, where cutting off would give 21.
    const uint32_t aGreys[] = {76, 150, 29, 255, 22};
    for (int32_t x = 0; x < 5; x++)
        EXPECT_EQ(RgbAt(out, x, 0), aGreys[x] * 0x010101) << x;
    // A grey image is written unchanged, with a note.
    std::string sGrey =
        Write("grey.bmp", GreyBmpSpec(3, 2, [](int32_t x, int32_t) { return x * 9u; }));
    // An image that is already grey is not an error here: the status stays 0 and the output is the
    // same file byte for byte.
    RUNRESULT again = Run({"gray", sGrey, Path("again.bmp")});
    EXPECT_EQ(again.nStatus, 0);
    EXPECT_TRUE(Contains(again.sErr, "already")) << again.sErr;
    EXPECT_EQ(ReadFile(Path("again.bmp")), ReadFile(sGrey));
}

TEST_F(Lumofx, OverlayLightensByTheGreyMap)
{
    std::string sColour = Write("colour.bmp", Uniform24(3, 2, 0xFAC864)); // 250, 200, 100
    std::string sMap = Write("map.bmp", GreyBmpSpec(3, 2, [](int32_t, int32_t) { return 255u; }));
    RUNRESULT r = Run({"overlay", sColour, sMap, Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    // A channel that would pass 255 keeps its old value and is not held at 255: 250 + 64 and 200 +
    // 64 are too large, so only blue changes, from 100 to 164 (0xA4).
    for (uint32_t c : Pixels(Dib("out.bmp")))
        EXPECT_EQ(c, 0xFAC8A4u); // blue + 64; green and red would leave the range
}

TEST_F(Lumofx, MosaicPaintsBlocksWithTheirBottomLeftPixel)
{
    std::string sIn = Write("in.bmp", HashedColour24(5, 5));
    Bytes src = DibOfBmpFile(ReadFile(sIn));
    RUNRESULT r = Run({"mosaic", "2", sIn, Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes out = Dib("out.bmp");
    for (int32_t y = 0; y < 5; y++)
        for (int32_t x = 0; x < 5; x++)
        {
            // Blocks are counted from the bottom row, where BMP memory starts, while y counts from
            // the top. Pixel (3, 1) is in memory row 3, its block begins at memory row 2, and the
            // sample is therefore picture row 2, column 2. With 5 rows and blocks of 2, the top
            // row and the right column form partial blocks that sample within themselves.
            int32_t nMemory = 4 - y;
            int32_t nSampleRow = 4 - (nMemory / 2) * 2; // the block's first memory row
            EXPECT_EQ(RgbAt(out, x, y), RgbAt(src, (x / 2) * 2, nSampleRow)) << x << "," << y;
        }
}

TEST_F(Lumofx, EmbossStretchesTheRelief)
{
    // One pixel of 100 on black, at column 3, memory row 3 (picture row 4 of 8).
    std::string sIn =
        Write("in.bmp",
              GreyBmpSpec(8, 8, [](int32_t x, int32_t y) { return x == 3 && y == 4 ? 100u : 0u; }));
    RUNRESULT r = Run({"emboss", sIn, Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes out = Dib("out.bmp");
    // Results land one column left and one memory row up from their centre.
    EXPECT_EQ(IndexAt(out, 3, 2), 255u); // centre (4, 4): +200
    // From centre (2, 2) the result goes to column 1, memory row 3, which is picture row 7 - 3 =
    // 4.
    EXPECT_EQ(IndexAt(out, 1, 4), 0u);   // centre (2, 2): -200
    // The relief runs from -200 to 200 and is stretched over 0 to 255, so +100 becomes 300 * 255 /
    // 400 = 191.25, cut to 191. The flat background, 0, lands on 127 in the same way.
    EXPECT_EQ(IndexAt(out, 2, 2), 191u); // centre (3, 4): +100
    EXPECT_EQ(IndexAt(out, 5, 1), 127u); // background
}

TEST_F(Lumofx, FiltersOnUniformImages)
{
    std::string sIn = Write("in.bmp", Uniform24(6, 5, 0x4D4D4D));
    ASSERT_EQ(Run({"filter", "blur", sIn, Path("blur.bmp")}).nStatus, 0);
    // Averaging equal values must give the same value back everywhere, the borders included.
    // Weights that did not add up to one, or a loss in rounding, would show at once.
    for (uint32_t c : Pixels(Dib("blur.bmp")))
        EXPECT_EQ(c, 0x4D4D4Du);
    for (const char *pszKind : {"blur-horizontal", "blur-vertical"})
    {
        ASSERT_EQ(Run({"filter", pszKind, sIn, Path("b.bmp")}).nStatus, 0) << pszKind;
        EXPECT_EQ(Pixels(Dib("b.bmp")), Pixels(DibOfBmpFile(ReadFile(sIn)))) << pszKind;
    }
    ASSERT_EQ(Run({"filter", "edge", sIn, Path("edge.bmp")}).nStatus, 0);
    // A uniform image has no differences between neighbours, so the edge filter must give black
    // everywhere.
    for (uint32_t c : Pixels(Dib("edge.bmp")))
        EXPECT_EQ(c, 0u);
    ASSERT_EQ(Run({"filter", "laplacian", sIn, Path("lap.bmp")}).nStatus, 0);
    Bytes lap = Dib("lap.bmp");
    for (int32_t y = 0; y < 5; y++)
        for (int32_t x = 0; x < 6; x++)
        {
            // Inside the image a flat area gives no response, which this filter shows as mid grey,
            // 0x80, so that is not the same as black. The outermost row or column on each side is
            // expected to be black.
            bool bFrame = x == 0 || y == 0 || x == 5 || y == 4;
            EXPECT_EQ(RgbAt(lap, x, y), bFrame ? 0u : 0x808080u) << x << "," << y;
        }
}

TEST_F(Lumofx, ConvertChangesTheDepth)
{
    std::string sPal = Write("pal.bmp", Palette(8, 30, 6, 3));
    Bytes src = DibOfBmpFile(ReadFile(sPal));
    // This result is more than a check: rgb.bmp is the input of every case below, so the test
    // stops here if it cannot be made.
    ASSERT_EQ(Run({"convert", "--bits", "24", sPal, Path("rgb.bmp")}).nStatus, 0);
    Bytes rgb = Dib("rgb.bmp");
    EXPECT_EQ(GeometryOf(rgb).bits, 24);
    EXPECT_EQ(Pixels(rgb), Pixels(src)); // expansion keeps every colour
    struct CASE
    {
        std::vector<std::string> args;
        int32_t nBits;
        // This is an upper bound, since a conversion may write a table with fewer entries than its
        // depth allows.
        size_t nMaxColors;
    };
    const CASE aCases[] = {
        {{"convert", "--bits", "1", Path("rgb.bmp"), Path("o.bmp")}, 1, 2},
        {{"convert", "--bits", "8", "--adaptive", Path("rgb.bmp"), Path("o.bmp")}, 8, 256},
        {{"convert", "--bits", "4", "--no-dither", Path("rgb.bmp"), Path("o.bmp")}, 4, 16},
        {{"to8", Path("rgb.bmp"), Path("o.bmp")}, 8, 216},
        {{"to4", Path("rgb.bmp"), Path("o.bmp")}, 4, 16},
        {{"run", Path("rgb.bmp"), "convert --bits 4 --adaptive", Path("o.bmp")}, 4, 16},
    };
    for (const CASE &c : aCases)
    {
        RUNRESULT r = Run(c.args);
        ASSERT_EQ(r.nStatus, 0) << c.args[0] << " " << c.args[1] << ": " << r.sErr;
        Bytes out = Dib("o.bmp");
        EXPECT_EQ(GeometryOf(out).bits, c.nBits);
        EXPECT_LE(GeometryOf(out).nColors, c.nMaxColors);
        EXPECT_EQ(GeometryOf(out).w, 6);
    }
}

// 16-bit images reach 24 bits through the graphics device, with their mask colours; 32-bit
// files are read as 24-bit colour (and alpha) and copied with their colours.
TEST_F(Lumofx, ConvertTakesMaskImagesTo24Bits)
{
    struct CASE
    {
        int32_t nBits;
        std::vector<uint32_t> masks;
        int nTolerance; // 5- and 6-bit channels may be widened by shifting or by scaling
    };
    // Without masks the compression is 0 and the standard layout applies, which at 16 bits means
    // five bits per channel. With masks it is 3, and the masks are part of the file. None of the
    // 32-bit cases has an alpha mask, so their copies are expected at 24 bits.
    const CASE aCases[] = {{16, {0xF800, 0x07E0, 0x001F}, 8},
                           {16, {}, 8},
                           {32, {0xFF000000, 0xFF0000, 0xFF00}, 0},
                           {32, {}, 0}};
    for (const CASE &c : aCases)
    {
        BMPFILESPEC s;
        s.nWidth = 7;
        s.nHeight = 3;
        s.nBits = c.nBits;
        s.nCompression = c.masks.empty() ? 0 : 3;
        s.masks = c.masks;
        // The factor is unsigned, so the product may pass 32 bits and wrap in a defined way; it
        // does so at x = 6. The large step spreads the values over all the channels.
        s.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 0x2F1B3D07u + y * 0x1F3u); };
        std::string sIn = Write("in.bmp", s);
        RUNRESULT r = c.nBits == 16 ? Run({"convert", "--bits", "24", sIn, Path("out.bmp")})
                                    : Run({"copy", sIn, Path("out.bmp")});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        Bytes in = DibOfBmpFile(ReadFile(sIn)), out = Dib("out.bmp");
        ASSERT_EQ(GeometryOf(out).bits, 24);
        for (int32_t y = 0; y < 3; y++)
            for (int32_t x = 0; x < 7; x++)
            {
                uint32_t a = RgbAt(out, x, y), b = RgbAt(in, x, y);
                for (int nShift = 0; nShift < 24; nShift += 8)
                    EXPECT_LE(std::abs((int)((a >> nShift) & 255) - (int)((b >> nShift) & 255)),
                              c.nTolerance)
                        << c.nBits << " bits, " << x << "," << y;
            }
    }
}

TEST_F(Lumofx, AddPlacesTheSecondImageOnACanvas)
{
    std::string sFirst = Write("first.bmp", Uniform24(10, 10, 0x112233));
    std::string sSecond = Write("second.bmp", Palette(4, 3, 4, 4));
    RUNRESULT r = Run({"add", sFirst, sSecond, "8", "8", "--background", "1,2,3", Path("o.png")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes out = Dib("o.png");
    Bytes second = DibOfBmpFile(ReadFile(sSecond));
    // The canvas grows to hold both images: the second starts at 8 and is 4 wide, so each side is
    // 8 + 4 = 12, more than the 10 of the first.
    ASSERT_EQ(GeometryOf(out).w, 12);
    ASSERT_EQ(GeometryOf(out).h, 12);
    EXPECT_EQ(GeometryOf(out).bits, 24);
    for (int32_t y = 0; y < 12; y++)
        for (int32_t x = 0; x < 12; x++)
        {
            // The second image is tested first because it lies on top where the two overlap, in
            // columns and rows 8 and 9. The corners that neither covers, such as (11, 0), show the
            // background.
            uint32_t nExpected = x >= 8 && y >= 8   ? RgbAt(second, x - 8, y - 8)
                                 : x < 10 && y < 10 ? 0x112233u
                                                    : 0x010203u;
            EXPECT_EQ(RgbAt(out, x, y), nExpected) << x << "," << y;
        }
}

TEST_F(Lumofx, ChainsRunInMemoryInOrder)
{
    std::string sIn = Write("in.bmp", HashedColour24(8, 6));
    Bytes src = DibOfBmpFile(ReadFile(sIn));
    RUNRESULT r = Run({"run", sIn, "rotate cw", "rotate ccw", Path("same.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(Pixels(Dib("same.bmp")), Pixels(src));
    r = Run({"run", sIn, "rotate cw", "gray", "resize 50%", Path("small.png")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    Bytes small = Dib("small.png");
    // The 8 x 6 image becomes 6 x 8 after the turn and 3 x 4 after halving, and its depth of 8
    // bits comes from the gray step in between.
    EXPECT_EQ(GeometryOf(small).w, 3);
    EXPECT_EQ(GeometryOf(small).h, 4);
    EXPECT_EQ(GeometryOf(small).bits, 8);
    // A failing step names itself, and nothing is written.
    r = Run({"run", sIn, "negate", "emboss", Path("none.bmp")});
    EXPECT_EQ(r.nStatus, 1);
    // Steps are counted from 1 after the input, so emboss is step 2. It fails because negate hands
    // it a 24-bit image.
    EXPECT_TRUE(Contains(r.sErr, "step 2 (emboss)")) << r.sErr;
    EXPECT_FALSE(std::filesystem::exists(Path("none.bmp")));
    // Steps are split at white space and never reach a shell.
    r = Run({"run", sIn, "negate; touch " + Path("pwned"), Path("x.bmp")});
    // The first word of the step is "negate;" with its semicolon, which is no operation, so the
    // chain is refused as a usage error and the second file is never created.
    EXPECT_EQ(r.nStatus, 2);
    EXPECT_FALSE(std::filesystem::exists(Path("pwned")));
}
