// TIFF through liblumoio against other programs: layouts ImageMagick and tiffcp write (8 and
// 16 bits, floating point, associated and unassociated alpha, contiguous and separate planes,
// strips and tiles) read to the samples ImageMagick decodes, 16-bit samples reduced by the rule
// the PNG reader follows, files whose data lies past their end refused in plain words through
// every source, and what the writer makes (every depth, alpha, metadata) accepted by
// `tiffinfo -D`, decoded by ImageMagick to the same pixels and its metadata listed by exiftool.

#include "iobytes.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace toolfixture;

namespace
{

const int32_t W = 37, H = 23;

// Shell: a shell command's standard output (and its exit status in *pnStatus).
std::string
Shell(const std::string &sCommand, int *pnStatus = nullptr)
{
    std::string sOut;
    FILE *f = popen(sCommand.c_str(), "r");
    if (!f)
        return sOut;
    char ab[65536];
    for (size_t n; (n = fread(ab, 1, sizeof(ab), f)) > 0;)
        sOut.append(ab, n);
    int nStatus = pclose(f);
    if (pnStatus)
        *pnStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return sOut;
}

bool
HaveTools()
{
    return system("/usr/bin/convert -version >/dev/null 2>&1") == 0 &&
           system("tiffcp >/dev/null 2>&1; tiffinfo >/dev/null 2>&1; test $? -ne 127") == 0;
}

// Samples16: W x H pixels of four 16-bit samples (little-endian), pseudo-random, with the alpha
// of the first row running through the values where unweighing is hardest.
Bytes
Samples16()
{
    Bytes b((size_t)W * H * 8);
    uint32_t nSeed = 12345;
    for (size_t i = 0; i < b.size(); i++)
    {
        nSeed = nSeed * 1103515245u + 12345u;
        b[i] = (uint8_t)(nSeed >> 16);
    }
    const uint16_t anAlpha[] = {0, 1, 2, 257, 300, 1000, 32768, 65534, 65535};
    for (size_t x = 0; x < sizeof(anAlpha) / sizeof(anAlpha[0]); x++)
    {
        b[x * 8 + 6] = (uint8_t)anAlpha[x];
        b[x * 8 + 7] = (uint8_t)(anAlpha[x] >> 8);
    }
    return b;
}

// ImageMagickSamples: the file decoded by ImageMagick to 16-bit samples ("rgba" or "gray").
std::vector<uint16_t>
ImageMagickSamples(const std::string &sPath, const char *pszMap)
{
    std::string s =
        Shell("/usr/bin/convert '" + sPath + "' -depth 16 -endian LSB " + pszMap + ":-");
    std::vector<uint16_t> v(s.size() / 2);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint16_t)((uint8_t)s[2 * i] | (uint8_t)s[2 * i + 1] << 8);
    return v;
}

// Near: an 8-bit value read against a 16-bit reference: equal to its reduction, or to either
// side where the reference lies on a rounding tie (ImageMagick unweighs in floating point).
bool
Near(uint32_t nGot, uint32_t nReference16)
{
    uint32_t nWant = Sample16To8(nReference16);
    uint32_t nRest = nReference16 % 257;
    return nGot == nWant || ((nRest == 128 || nRest == 129) && nGot + 1 == nWant) ||
           ((nRest == 128 || nRest == 129) && nGot == nWant + 1);
}

// ReadPath: a file through LumoIoReadFile with the flags; the image (hDib 0 on refusal, *psWhy
// set).
LUMOIOIMAGE
ReadPath(const std::string &sPath, int32_t fFlags, std::string *psWhy = nullptr)
{
    LUMOIOOPTIONS options = {};
    options.fFlags = fFlags;
    LUMOIOIMAGE image = {};
    if (!LumoIoReadFile(sPath.c_str(), &options, &image))
    {
        char sz[512];
        LumoFxLastError(sz, sizeof(sz));
        if (psWhy)
            *psWhy = sz;
    }
    return image;
}

} // namespace

// Layouts other programs write read to the samples ImageMagick decodes from them, 16-bit and
// floating-point samples reduced by v / 257 rounded, associated alpha unweighed, grey kept grey.
TEST(TiffCodec, LayoutsOtherProgramsWriteReadAsImageMagickDecodesThem)
{
    if (!HaveTools())
        GTEST_SKIP() << "ImageMagick or the libtiff tools are not installed";
    TEMPDIR dir;
    WriteFile(dir / "rgba16.raw", Samples16());
    std::string sIm16 = "/usr/bin/convert -size " + std::to_string(W) + "x" + std::to_string(H) +
                        " -depth 16 -endian LSB rgba:" + (dir / "rgba16.raw");
    std::string sIm8 = sIm16 + " -depth 8";
    struct CASE
    {
        const char *pszFile;
        std::string sMake; // the command, given the output path after it
        bool bGrey;        // read as 8-bit grey without alpha
        int nPillow = -1;  // compared with Pillow: 0 exactly, 1 one more at most (Pillow
                           // truncates where it unweighs), -1 not (Pillow reduces 16 bits
                           // otherwise, or does not read the layout)
    };
    const CASE aCases[] = {
        {"c8.tif", sIm8 + " -compress lzw", false, 0},
        {"c8assoc.tif", sIm8 + " -define tiff:alpha=associated", false, 1},
        {"p8assoc.tif", sIm8 + " -interlace plane -define tiff:alpha=associated", false},
        {"p8lzw.tif", "tiffcp -p separate -c lzw " + (dir / "c8.tif"), false, 0},
        {"c16.tif", sIm16 + " -compress zip", false},
        {"c16assoc.tif", sIm16 + " -define tiff:alpha=associated", false},
        {"p16assoc.tif", sIm16 + " -interlace plane -define tiff:alpha=associated", false},
        // Each plane in one strip.
        {"p16one.tif",
         sIm16 + " -interlace plane -define tiff:alpha=associated -define tiff:rows-per-strip=" +
             std::to_string(H),
         false},
        {"p8one.tif", sIm8 + " -interlace plane -define tiff:rows-per-strip=" + std::to_string(H),
         false, 0},
        {"t16.tif", sIm16 + " -define tiff:tile-geometry=16x16 -compress zip", false},
        // Rows as stored, whatever the orientation tag says (ImageMagick keeps them too; Pillow
        // turns them).
        {"o16.tif", sIm16 + " -orient bottom-right -compress zip", false},
        {"o8.tif", sIm8 + " -orient left-bottom", false},
        {"tp16assoc.tif",
         sIm16 + " -interlace plane -define tiff:tile-geometry=16x16 -define tiff:alpha=associated",
         false},
        {"tp8.tif", "tiffcp -t -w 16 -l 16 -p separate -c zip " + (dir / "c8.tif"), false, 0},
        {"s16.tif", "tiffcp -r 100000 -c zip " + (dir / "c16.tif"), false},
        {"f32.tif", sIm16 + " -define quantum:format=floating-point -depth 32", false},
        {"g16.tif", sIm16 + " -alpha off -colorspace gray", true},
        // One strip of exactly 800 bytes: 10 x 10 samples of 64 bits.
        {"f64.tif",
         sIm16 + " -crop 10x10+0+0 -alpha off -colorspace gray -define "
                 "quantum:format=floating-point -depth 64",
         true},
    };
    std::string sPython = PillowPython();
    std::string sPillow = "from PIL import Image\n";
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszFile);
        std::string sPath = dir / c.pszFile;
        // ImageMagick warns of the predictor tag it sets for floats, and exits 1 with the file
        // made.
        EXPECT_GE(system((c.sMake + " " + sPath + " 2>/dev/null").c_str()), 0);
        ASSERT_GT(ReadFile(sPath).size(), 100u) << c.sMake;
        if (c.nPillow >= 0)
            sPillow += "open('" + sPath + ".pil', 'wb').write(Image.open('" + sPath +
                       "').convert('RGBA').tobytes())\n";
    }
    if (!sPython.empty())
    {
        WriteFile(dir / "pillow.py", Bytes(sPillow.begin(), sPillow.end()));
        ASSERT_EQ(system((sPython + " " + (dir / "pillow.py")).c_str()), 0);
    }
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszFile);
        std::string sPath = dir / c.pszFile;
        std::string sWhy;
        LUMOIOIMAGE image = ReadPath(sPath, LUMOIO_KEEP_ALPHA, &sWhy);
        ASSERT_NE(image.hDib, nullptr) << sWhy;
        Bytes dib = BlockContents(image.hDib);
        Bytes alpha = image.hAlpha ? BlockContents(image.hAlpha) : Bytes();
        LumoIoFreeImage(&image);
        DIBGEOMETRY g = GeometryOf(dib);
        std::vector<uint16_t> want = ImageMagickSamples(sPath, c.bGrey ? "gray" : "rgba");
        int32_t nSpp = c.bGrey ? 1 : 4;
        ASSERT_EQ(want.size(), (size_t)g.w * g.h * nSpp);
        EXPECT_EQ(g.bits, c.bGrey ? 8u : 24u);
        EXPECT_EQ(alpha.empty(), c.bGrey);
        int32_t nFar = 0;
        for (int32_t y = 0; y < g.h; y++)
            for (int32_t x = 0; x < g.w; x++)
            {
                const uint16_t *s = want.data() + ((size_t)y * g.w + x) * nSpp;
                uint32_t rgb = RgbAt(dib, x, y);
                if (c.bGrey)
                {
                    nFar += !Near(rgb & 255, s[0]);
                    continue;
                }
                uint32_t a = IndexAt(alpha, x, y);
                nFar += !Near(a, s[3]);
                if (s[3] == 0)
                    continue; // a transparent pixel's colour is no one's
                nFar +=
                    !Near(rgb >> 16, s[0]) + !Near(rgb >> 8 & 255, s[1]) + !Near(rgb & 255, s[2]);
            }
        EXPECT_EQ(nFar, 0);
        // Pillow, where it reads the layout to 8 bits.
        Bytes pillow = ReadFile(sPath + ".pil");
        if (c.nPillow >= 0 && !sPython.empty())
        {
            ASSERT_EQ(pillow.size(), (size_t)g.w * g.h * 4);
            int32_t nOff = 0;
            for (int32_t y = 0; y < g.h; y++)
                for (int32_t x = 0; x < g.w; x++)
                {
                    const uint8_t *q = pillow.data() + ((size_t)y * g.w + x) * 4;
                    uint32_t rgb = RgbAt(dib, x, y);
                    uint32_t aGot[4] = {rgb >> 16, rgb >> 8 & 255, rgb & 255, IndexAt(alpha, x, y)};
                    for (int k = 0; k < 4; k++)
                    {
                        int32_t d = (int32_t)aGot[k] - q[k];
                        nOff += q[3] != 0 && (d < 0 || d > (k < 3 ? c.nPillow : 0));
                    }
                }
            EXPECT_EQ(nOff, 0);
        }
        // Without the plane each colour is flattened onto white from what was kept.
        image = ReadPath(sPath, 0, &sWhy);
        ASSERT_NE(image.hDib, nullptr) << sWhy;
        Bytes flat = BlockContents(image.hDib);
        LumoIoFreeImage(&image);
        int32_t nOff = 0;
        for (int32_t y = 0; y < g.h && !c.bGrey; y++)
            for (int32_t x = 0; x < g.w; x++)
            {
                uint32_t a = IndexAt(alpha, x, y), rgb = RgbAt(dib, x, y), got = RgbAt(flat, x, y);
                for (int s = 0; s < 24; s += 8)
                    nOff += (got >> s & 255) != Blend(rgb >> s & 255, a, 255);
            }
        EXPECT_EQ(nOff, 0);
        if (c.bGrey)
        {
            EXPECT_EQ(flat, dib);
        }
    }
}

// The same 16-bit grey values (every one of 0 ... 65535) as PNG and as TIFF read to the same
// 8-bit grey image, each value v / 257 rounded.
TEST(TiffCodec, SixteenBitSamplesReduceAsInPng)
{
    if (!HaveTools())
        GTEST_SKIP() << "ImageMagick or the libtiff tools are not installed";
    TEMPDIR dir;
    Bytes ramp(2 * 65536);
    for (size_t v = 0; v < 65536; v++)
    {
        ramp[2 * v] = (uint8_t)v;
        ramp[2 * v + 1] = (uint8_t)(v >> 8);
    }
    WriteFile(dir / "ramp.raw", ramp);
    std::string sMake =
        "/usr/bin/convert -size 256x256 -depth 16 -endian LSB gray:" + (dir / "ramp.raw") + " ";
    ASSERT_EQ(system((sMake + (dir / "ramp.png")).c_str()), 0);
    ASSERT_EQ(system((sMake + (dir / "ramp.tif")).c_str()), 0);
    std::string sWhy;
    LUMOIOIMAGE png = ReadPath(dir / "ramp.png", 0, &sWhy);
    ASSERT_NE(png.hDib, nullptr) << sWhy;
    LUMOIOIMAGE tiff = ReadPath(dir / "ramp.tif", 0, &sWhy);
    ASSERT_NE(tiff.hDib, nullptr) << sWhy;
    Bytes a = BlockContents(png.hDib), b = BlockContents(tiff.hDib);
    LumoIoFreeImage(&png);
    LumoIoFreeImage(&tiff);
    EXPECT_EQ(GeometryOf(b).bits, 8u);
    EXPECT_EQ(a, b);
    std::vector<uint16_t> want = ImageMagickSamples(dir / "ramp.tif", "gray");
    ASSERT_EQ(want.size(), 65536u);
    int32_t nOff = 0;
    for (int32_t v = 0; v < 65536; v++)
        nOff += IndexAt(b, v % 256, v / 256) != Sample16To8(want[(size_t)v]);
    EXPECT_EQ(nOff, 0);
}

namespace
{

// A directory entry of a hand-made TIFF: one SHORT (type 3) or LONG (type 4) value.
struct TIFFENTRY
{
    uint16_t nTag, nType;
    uint32_t nValue;
};

// TinyTiff: a little-endian TIFF of a header and one directory of the entries, no data.
Bytes
TinyTiff(const std::vector<TIFFENTRY> &entries)
{
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    b.resize(8 + 2 + 12 * entries.size() + 4, 0);
    Put16(b, 8, (uint32_t)entries.size());
    for (size_t i = 0; i < entries.size(); i++)
    {
        Put16(b, 10 + 12 * i, entries[i].nTag);
        Put16(b, 12 + 12 * i, entries[i].nType);
        Put32(b, 14 + 12 * i, 1);
        Put32(b, 18 + 12 * i, entries[i].nValue);
    }
    return b;
}

// PastTheEnd: a 32 x 32 grey TIFF whose one strip lies past the end of the file.
Bytes
PastTheEnd(uint16_t nCompression)
{
    return TinyTiff({{256, 3, 32},
                     {257, 3, 32},
                     {258, 3, 8},
                     {259, 3, nCompression},
                     {262, 3, 1},
                     {273, 4, 100000},
                     {277, 3, 1},
                     {278, 3, 32},
                     {279, 4, 32 * 32}});
}

} // namespace

// A strip that lies past the end is refused through a file, a pipe and memory alike, in plain
// words (the file source once gave libtiff -1 there, and libtiff wrote before its buffer).
TEST(TiffCodec, DataPastTheEndIsRefusedThroughEverySource)
{
    TEMPDIR dir;
    for (uint16_t nCompression : {1, 8})
    {
        SCOPED_TRACE(nCompression);
        Bytes file = PastTheEnd(nCompression);
        WriteFile(dir / "past.tif", file);
        std::string sWhy;
        LUMOIOIMAGE image = ReadPath(dir / "past.tif", 0, &sWhy);
        EXPECT_EQ(image.hDib, nullptr);
        std::vector<std::string> reasons = {sWhy};
        LUMOIOOPTIONS options = {};
        EXPECT_FALSE(LumoIoReadMemory(file.data(), file.size(), &options, &image));
        char sz[512];
        LumoFxLastError(sz, sizeof(sz));
        reasons.push_back(sz);
        RUNRESULT r =
            RunTool({"copy", "-", dir / "out.bmp"}, std::string(file.begin(), file.end()));
        EXPECT_EQ(r.nStatus, 3);
        reasons.push_back(r.sErr);
        for (const std::string &s : reasons)
        {
            EXPECT_NE(s.find("the file ends before its pixel data does"), std::string::npos) << s;
            EXPECT_EQ(s.find("4294967295"), std::string::npos) << s;
            EXPECT_EQ(s.find("-1 bytes"), std::string::npos) << s;
        }
    }
}

// A directory that claims more than the limits (a tile larger than the image, an image past the
// pixel limit) is refused from the directory, before libtiff allocates or decodes anything.
TEST(TiffCodec, BombsAreRefusedFromTheirDirectory)
{
    struct CASE
    {
        const char *pszWhat;
        std::vector<TIFFENTRY> entries;
        const char *pszReason;
    };
    const CASE aCases[] = {
        {"a 16 x 16 image in tiles of 65536 x 65536",
         {{256, 3, 16},
          {257, 3, 16},
          {258, 3, 8},
          {259, 3, 8},
          {262, 3, 1},
          {277, 3, 1},
          {322, 4, 65536},
          {323, 4, 65536},
          {324, 4, 8},
          {325, 4, 256}},
         "its tiles claim 4294967296 bytes each, more than the whole image's 256"},
        {"100000 x 100000 pixels in a strip of 10 bytes",
         {{256, 4, 100000},
          {257, 4, 100000},
          {258, 3, 8},
          {259, 3, 8},
          {262, 3, 1},
          {273, 4, 8},
          {277, 3, 1},
          {278, 4, 100000},
          {279, 4, 10}},
         "more than the limit of"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszWhat);
        Bytes file = TinyTiff(c.entries);
        LUMOIOOPTIONS options = {};
        LUMOIOIMAGE image = {};
        EXPECT_FALSE(LumoIoReadMemory(file.data(), file.size(), &options, &image));
        char sz[512];
        LumoFxLastError(sz, sizeof(sz));
        EXPECT_NE(std::string(sz).find(c.pszReason), std::string::npos) << sz;
    }
}

// A TIFF header from a pipe whose first directory cannot hold an image is refused from the
// header, before the rest of the stream is read.
TEST(TiffCodec, StreamHeadersAreJudgedBeforeTheStreamIsRead)
{
    struct CASE
    {
        Bytes head;
        const char *pszMaxPixels;
        const char *pszReason;
    };
    const CASE aCases[] = {
        {{'I', 'I', 42, 0, 0, 0, 0, 0}, "1000000", "its first directory is at byte 0"},
        {{'M', 'M', 0, 42, 0x7F, 0xFF, 0xFF, 0xF0},
         "1000000",
         "past what an image within the limit"},
        {TinyTiff({{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8}, {273, 4, 8}, {279, 4, 10}}),
         "1000000", "more than the limit of 1000000 pixels"},
    };
    for (const CASE &c : aCases)
    {
        std::string sIn(c.head.begin(), c.head.end());
        sIn.append(1 << 20, '\0');
        RUNRESULT r = RunTool(
            {"copy", "--max-pixels", c.pszMaxPixels, "-", "/dev/null", "--format", "bmp"}, sIn);
        EXPECT_EQ(r.nStatus, 3);
        EXPECT_NE(r.sErr.find(c.pszReason), std::string::npos) << r.sErr;
    }
}

namespace
{

// READOUTCOME: one read's result: whether it gave an image, the image's block, the reason.
struct READOUTCOME
{
    bool bOk = false;
    Bytes dib;
    std::string sWhy;
};

// ReadTiffFrom: the file read from memory or through a pipe fed by a child, with a pixel limit.
READOUTCOME
ReadTiffFrom(const Bytes &file, bool bPipe, int64_t nMaxPixels)
{
    LUMOIOOPTIONS options = {};
    options.nMaxPixels = nMaxPixels;
    LUMOIOIMAGE image = {};
    READOUTCOME out;
    if (!bPipe)
        out.bOk = LumoIoReadMemory(file.data(), file.size(), &options, &image) == 1;
    else
        out.bOk = ReadFdFedByChild(file, &options, &image) == 1;
    if (out.bOk)
        out.dib = BlockContents(image.hDib);
    else
    {
        char sz[512];
        LumoFxLastError(sz, sizeof(sz));
        out.sWhy = sz;
    }
    LumoIoFreeImage(&image);
    return out;
}

// WithStrip: an 8 x 8 grey TIFF of the entries (which give its width and height), with its one
// strip of 64 bytes after the directory.
Bytes
WithStrip(std::vector<TIFFENTRY> entries)
{
    uint32_t nData = (uint32_t)(8 + 2 + 12 * (entries.size() + 2) + 4);
    entries.push_back({273, 4, nData});
    entries.push_back({279, 4, 64});
    Bytes b = TinyTiff(entries);
    for (uint32_t i = 0; i < 64; i++)
        b.push_back((uint8_t)(i * 4));
    return b;
}

} // namespace

// What a pipe reads first to judge the file (its header, the size in its first directory) is
// read as libtiff reads it from memory: a size of type BYTE, SSHORT or given twice, and a
// directory that overlaps the header, give the same image or the same refusal from a pipe as
// from memory, under a limit that the other reading of the size would cross.
TEST(TiffCodec, StreamsJudgeTheFirstDirectoryAsMemoryReadsIt)
{
    // Little-endian: ImageWidth and ImageLength, then a 1-bit strip of 8 x 8 at byte 58, in a
    // directory at byte 4 whose first entry overlaps the header (its tag is 0).
    Bytes overlapping = {'I', 'I', 42, 0, 4, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    overlapping.resize(58 + 8, 0x5A);
    for (size_t i = 0; i < 3; i++)
    {
        const uint32_t aTag[] = {256, 257, 273}, aValue[] = {8, 8, 58};
        Put16(overlapping, 18 + 12 * i, aTag[i]);
        Put16(overlapping, 20 + 12 * i, i == 2 ? 4 : 3);
        Put32(overlapping, 22 + 12 * i, 1);
        Put32(overlapping, 26 + 12 * i, aValue[i]);
    }
    Put32(overlapping, 54, 0);
    struct CASE
    {
        const char *pszWhat;
        Bytes file;
        bool bRead;
    };
    const CASE aCases[] = {
        {"a width of type BYTE, then again as SHORT past the limit",
         WithStrip({{256, 1, 8}, {256, 3, 30000}, {257, 3, 8}, {258, 3, 8}, {262, 3, 1}}), true},
        {"a height of type SSHORT", WithStrip({{256, 3, 8}, {257, 8, 8}, {258, 3, 8}, {262, 3, 1}}),
         true},
        {"a width past the limit, then again as 8",
         WithStrip({{256, 4, 30000}, {256, 3, 8}, {257, 3, 8}, {258, 3, 8}, {262, 3, 1}}), false},
        {"a directory at byte 4, overlapping the header", overlapping, true},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszWhat);
        READOUTCOME memory = ReadTiffFrom(c.file, false, 4096);
        READOUTCOME piped = ReadTiffFrom(c.file, true, 4096);
        EXPECT_EQ(memory.bOk, c.bRead) << memory.sWhy;
        EXPECT_EQ(piped.bOk, memory.bOk) << piped.sWhy;
        EXPECT_EQ(piped.dib, memory.dib);
        if (c.bRead)
        {
            ASSERT_GE(memory.dib.size(), (size_t)12);
            EXPECT_EQ(Get32(memory.dib, 4), 8u);
            EXPECT_EQ(Get32(memory.dib, 8), 8u);
        }
        else
            EXPECT_NE(piped.sWhy.find("more than the limit of 4096 pixels"), std::string::npos)
                << piped.sWhy;
    }
}

namespace
{

// ExifBlock: a little-endian EXIF block: Make "Canon" in the first directory and, in the EXIF
// directory, DateTimeOriginal and an ExposureTime of 1/100.
Bytes
ExifBlock()
{
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto Entry = [&](uint16_t nTag, uint16_t nType, uint32_t nCount, uint32_t nValue)
    {
        size_t n = b.size();
        b.resize(n + 12);
        Put16(b, n, nTag);
        Put16(b, n + 2, nType);
        Put32(b, n + 4, nCount);
        Put32(b, n + 8, nValue);
    };
    // First directory at 8: 2 entries, then its values at 38.
    b.resize(10);
    Put16(b, 8, 2);
    Entry(271, 2, 6, 38);
    Entry(34665, 4, 1, 44);
    b.resize(34, 0);
    const char szMake[] = "Canon";
    b.resize(38);
    b.insert(b.end(), szMake, szMake + 6);
    // The EXIF directory at 44: 2 entries, values at 74 and 94.
    b.resize(46);
    Put16(b, 44, 2);
    Entry(33434, 5, 1, 74);
    Entry(36867, 2, 20, 82);
    b.resize(74, 0);
    b.resize(82);
    Put32(b, 74, 1);
    Put32(b, 78, 100);
    const char szDate[] = "2021:02:03 04:05:06";
    b.insert(b.end(), szDate, szDate + 20);
    return b;
}

const char g_szXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
    "xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt>"
    "<rdf:li xml:lang='x-default'>Harbour</rdf:li></rdf:Alt></dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

void
CollectNotice(void *pContext, const char *pszNotice)
{
    ((std::vector<std::string> *)pContext)->push_back(pszNotice);
}

} // namespace

// What the writer makes, at every depth it takes, with and without alpha, with a profile, an
// EXIF block, an XMP packet, text and a density: `tiffinfo -D` reads it without a word,
// ImageMagick decodes the same pixels and alpha, exiftool finds every item, and no note says
// anything was left out.
TEST(TiffCodec, WrittenFilesPassTiffinfoAndDecodeAlikeElsewhere)
{
    if (!HaveTools() || system("exiftool -ver >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick, the libtiff tools or exiftool are not installed";
    TEMPDIR dir;
    Bytes icc = IccProfile(500), greyIcc = icc, exif = ExifBlock();
    memcpy(&greyIcc[16], "GRAY", 4); // the same profile for grey pixels
    struct CASE
    {
        int32_t nBits;
        bool bGreyRamp; // an 8-bit image with the grey ramp (written as grey)
        bool bAlpha;
    };
    const CASE aCases[] = {{1, false, false},  {4, false, false}, {8, false, false},
                           {8, true, false},   {8, true, true},   {16, false, false},
                           {24, false, false}, {24, false, true}, {32, false, false}};
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(std::to_string(c.nBits) + (c.bGreyRamp ? " grey" : "") +
                     (c.bAlpha ? " with alpha" : ""));
        BMPFILESPEC spec;
        spec.nWidth = W;
        spec.nHeight = H;
        spec.nBits = c.nBits;
        if (c.nBits <= 8)
            for (int32_t i = 0; i < (1 << c.nBits); i++)
                spec.palette.push_back(c.bGreyRamp ? (uint32_t)i * 0x010101u
                                                   : (uint32_t)(i * 37 % 256) << 16 |
                                                         (uint32_t)(i * 91 % 256) << 8 |
                                                         (uint32_t)(255 - i));
        int32_t nBits = c.nBits;
        spec.pixel = [nBits](int32_t x, int32_t y) -> uint32_t
        {
            uint32_t v = (uint32_t)(x * 7 + y * 13) * 2654435761u;
            return nBits <= 8 ? (v >> 24) % (1u << nBits) : nBits == 16 ? v >> 17 : v >> 8;
        };
        Bytes dib = DibOfBmpFile(MakeBmpFile(spec));
        Put32(dib, 24, 3780); // 96 dots per inch
        Put32(dib, 28, 3780);
        BMPFILESPEC alphaSpec = spec;
        alphaSpec.nBits = 8;
        alphaSpec.palette.clear();
        for (uint32_t i = 0; i < 256; i++)
            alphaSpec.palette.push_back(i * 0x010101u);
        alphaSpec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 5 + y * 11) % 256; };
        Bytes alpha = DibOfBmpFile(MakeBmpFile(alphaSpec));

        LUMOIOIMAGE image = {};
        image.hDib = GlobalAlloc(GMEM_MOVEABLE, dib.size());
        memcpy(GlobalLock(image.hDib), dib.data(), dib.size());
        GlobalUnlock(image.hDib);
        if (c.bAlpha)
        {
            image.hAlpha = GlobalAlloc(GMEM_MOVEABLE, alpha.size());
            memcpy(GlobalLock(image.hAlpha), alpha.data(), alpha.size());
            GlobalUnlock(image.hAlpha);
        }
        bool bColourOut = !c.bGreyRamp || c.bAlpha; // grey with alpha is written as RGBA
        const Bytes &profile = bColourOut ? icc : greyIcc;
        image.pIcc = (uint8_t *)profile.data();
        image.nIccBytes = profile.size();
        image.pExif = exif.data();
        image.nExifBytes = exif.size();
        image.pXmp = (uint8_t *)g_szXmp;
        image.nXmpBytes = sizeof(g_szXmp) - 1;
        LUMOIOTEXT aTexts[] = {{(char *)"Author", (uint8_t *)"Jo Bloggs", 9, nullptr, nullptr},
                               {(char *)"Copyright", (uint8_t *)"(c) 2021", 8, nullptr, nullptr},
                               {(char *)"Description", (uint8_t *)"a quay", 6, nullptr, nullptr}};
        image.pTexts = aTexts;
        image.nTexts = 3;
        std::vector<std::string> notices;
        LUMOIOOPTIONS options = {};
        options.pfnNotice = CollectNotice;
        options.pContext = &notices;
        std::string sPath = dir / ("out" + std::to_string(&c - aCases) + ".tif");
        ASSERT_TRUE(LumoIoWriteFile(&image, sPath.c_str(), "tiff", &options));
        GlobalFree(image.hDib);
        if (image.hAlpha)
            GlobalFree(image.hAlpha);
        EXPECT_TRUE(notices.empty()) << notices[0];

        int nStatus = -1;
        std::string sComplaints = Shell("tiffinfo -D '" + sPath + "' 2>&1 >/dev/null", &nStatus);
        EXPECT_EQ(nStatus, 0);
        EXPECT_EQ(sComplaints, "");
        std::vector<uint16_t> got = ImageMagickSamples(sPath, "rgba");
        ASSERT_EQ(got.size(), (size_t)W * H * 4);
        int32_t nOff = 0;
        for (int32_t y = 0; y < H; y++)
            for (int32_t x = 0; x < W; x++)
            {
                const uint16_t *s = got.data() + ((size_t)y * W + x) * 4;
                uint32_t rgb = RgbAt(dib, x, y);
                uint32_t a = c.bAlpha ? IndexAt(alpha, x, y) : 255;
                nOff += s[0] != (rgb >> 16) * 257 || s[1] != (rgb >> 8 & 255) * 257 ||
                        s[2] != (rgb & 255) * 257 || s[3] != a * 257;
            }
        EXPECT_EQ(nOff, 0);
    }
    // exiftool once over every file written: the tags, and the packet and profile as files.
    std::string sFiles;
    for (size_t i = 0; i < sizeof(aCases) / sizeof(aCases[0]); i++)
        sFiles += " " + (dir / ("out" + std::to_string(i) + ".tif"));
    std::string sTags = Shell("exiftool -s -s -IFD0:Make -IFD0:Artist -IFD0:Copyright "
                              "-IFD0:ImageDescription -IFD0:XResolution -IFD0:ResolutionUnit "
                              "-ExifIFD:DateTimeOriginal -ExifIFD:ExposureTime -XMP-dc:Title" +
                              sFiles);
    ASSERT_EQ(system(("exiftool -q -q -b -XMP -w %d%f.xmp" + sFiles).c_str()), 0);
    ASSERT_EQ(system(("exiftool -q -q -b -ICC_Profile -w %d%f.icc" + sFiles).c_str()), 0);
    const char *pszWant = "Make: Canon\nArtist: Jo Bloggs\nCopyright: (c) 2021\n"
                          "ImageDescription: a quay\nXResolution: 96\nResolutionUnit: inches\n"
                          "DateTimeOriginal: 2021:02:03 04:05:06\nExposureTime: 1/100\n"
                          "Title: Harbour\n";
    for (size_t i = 0; i < sizeof(aCases) / sizeof(aCases[0]); i++)
    {
        SCOPED_TRACE(i);
        std::string sName = "out" + std::to_string(i);
        size_t nAt = sTags.find(sName + ".tif\n");
        ASSERT_NE(nAt, std::string::npos) << sTags;
        std::string sOne = sTags.substr(nAt + sName.size() + 5);
        sOne = sOne.substr(0, std::min(sOne.find("========"), sOne.find("    "))); // the summary
        EXPECT_EQ(sOne, pszWant);
        Bytes xmp = ReadFile(dir / (sName + ".xmp"));
        EXPECT_EQ(std::string(xmp.begin(), xmp.end()), g_szXmp);
        EXPECT_EQ(ReadFile(dir / (sName + ".icc")),
                  aCases[i].bGreyRamp && !aCases[i].bAlpha ? greyIcc : icc);
    }
}

// What a TIFF that other programs tagged carries is read, and written again, as exiftool reads
// it from the first: the descriptive tags under the shared keys, the density, the XMP packet,
// the EXIF and GPS directories (as an EXIF block another format can carry).
TEST(TiffCodec, MetadataOfOtherProgramsIsReadAndWrittenAgain)
{
    if (!HaveTools() || system("exiftool -ver >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick, the libtiff tools or exiftool are not installed";
    TEMPDIR dir;
    std::string sIn = dir / "in.tif", sOut = dir / "out.tif", sBlock = dir / "block.exif";
    ASSERT_EQ(system(("/usr/bin/convert -size 20x10 gradient:red-blue " + sIn).c_str()), 0);
    WriteFile(dir / "xmp.xmp", Bytes(g_szXmp, g_szXmp + sizeof(g_szXmp) - 1));
    std::string sTag = "exiftool -q -overwrite_original -Make=Nikon -Model=D1 -Artist=Jo "
                       "-Copyright=Me -Software=Paint -ImageDescription=Pier "
                       "'-ModifyDate=2020:01:02 03:04:05' -XResolution=300 -YResolution=150 "
                       "-ResolutionUnit=inches -ExposureTime=0.004 -FNumber=5.6 "
                       "'-UserComment=on the pier' -GPSLatitude=51.5 -GPSLatitudeRef=N "
                       "'-XMP<=" +
                       (dir / "xmp.xmp") + "' '" + sIn + "'";
    ASSERT_EQ(system(sTag.c_str()), 0);

    std::string sWhy;
    LUMOIOIMAGE image = ReadPath(sIn, LUMOIO_KEEP_METADATA, &sWhy);
    ASSERT_NE(image.hDib, nullptr) << sWhy;
    Bytes dib = BlockContents(image.hDib);
    EXPECT_EQ(Get32(dib, 24), 11811u); // 300 and 150 dots per inch
    EXPECT_EQ(Get32(dib, 28), 5906u);
    EXPECT_EQ(std::string((char *)image.pXmp, image.nXmpBytes), Shell("exiftool -b -XMP " + sIn));
    const char *aapszKeys[][2] = {{"Make", "Nikon"},
                                  {"Model", "D1"},
                                  {"Author", "Jo"},
                                  {"Copyright", "Me"},
                                  {"Software", "Paint"},
                                  {"Description", "Pier"},
                                  {"Creation Time", "2020:01:02 03:04:05"}};
    for (const auto &key : aapszKeys)
    {
        bool bFound = false;
        for (int32_t i = 0; i < image.nTexts; i++)
            bFound = bFound || (std::string(image.pTexts[i].pszKey) == key[0] &&
                                std::string((char *)image.pTexts[i].pValue,
                                            image.pTexts[i].nValueBytes) == key[1]);
        EXPECT_TRUE(bFound) << key[0];
    }
    ASSERT_GT(image.nExifBytes, 8u);
    WriteFile(sBlock, Bytes(image.pExif, image.pExif + image.nExifBytes));
    std::vector<std::string> notices;
    LUMOIOOPTIONS options = {};
    options.pfnNotice = CollectNotice;
    options.pContext = &notices;
    ASSERT_TRUE(LumoIoWriteFile(&image, sOut.c_str(), "tiff", &options));
    LumoIoFreeImage(&image);
    EXPECT_TRUE(notices.empty()) << notices[0];

    // The EXIF block alone, and the file written from what was read, list what the first did.
    std::string sExif = "exiftool -s -ExifIFD:all -GPS:all ";
    std::string sWant = Shell(sExif + sIn);
    EXPECT_NE(sWant.find("UserComment"), std::string::npos) << sWant;
    EXPECT_NE(sWant.find("GPSLatitude"), std::string::npos) << sWant;
    EXPECT_EQ(Shell(sExif + sBlock), sWant);
    EXPECT_EQ(Shell(sExif + sOut), sWant);
    // The layout of the pixels (strips, compression) is the writer's own.
    std::string sRest = "exiftool -s -IFD0:all -XMP:all -x StripOffsets -x StripByteCounts "
                        "-x RowsPerStrip -x Compression -x Predictor -x PlanarConfiguration "
                        "-x PhotometricInterpretation -x SamplesPerPixel -x BitsPerSample "
                        "-x Orientation -x FillOrder -x PageNumber ";
    EXPECT_EQ(Shell(sRest + sOut), Shell(sRest + sIn));
}

// What TIFF has no place for is named in a note, once, and the rest is written.
TEST(TiffCodec, WhatTiffCannotHoldIsNoted)
{
    BMPFILESPEC spec;
    spec.nWidth = 4;
    spec.nHeight = 3;
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 40 + y * 70) * 0x010203u; };
    Bytes dib = DibOfBmpFile(MakeBmpFile(spec));
    Bytes thumbed = ExifBlock();
    Put32(thumbed, 10 + 2 * 12, 74); // the first directory links a second (at the rational)
    LUMOIOTEXT date = {(char *)"Creation Time", (uint8_t *)"Sun, 1 Jan 2020", 15, nullptr, nullptr};
    LUMOIOTEXT title = {(char *)"Title", (uint8_t *)"a title", 7, nullptr, nullptr};
    struct CASE
    {
        const char *pszWhat;
        LUMOIOTEXT *pText;
        const Bytes *pExif;
        int32_t bSrgb;
        const char *pszNote; // "" when none is due
    };
    Bytes exif = ExifBlock();
    const CASE aCases[] = {
        {"a date of another form", &date, nullptr, 0, "is not a date of the form"},
        {"a key without a tag", &title, nullptr, 0, "\"Title\" has no TIFF tag"},
        {"an EXIF thumbnail", nullptr, &thumbed, 0, "the EXIF block's thumbnail is not written"},
        {"an sRGB statement", nullptr, nullptr, 1, "no sRGB or gamma statement"},
        {"EXIF without a thumbnail", nullptr, &exif, 0, ""},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszWhat);
        LUMOIOIMAGE image = {};
        image.hDib = GlobalAlloc(GMEM_MOVEABLE, dib.size());
        memcpy(GlobalLock(image.hDib), dib.data(), dib.size());
        GlobalUnlock(image.hDib);
        image.pTexts = c.pText;
        image.nTexts = c.pText ? 1 : 0;
        image.pExif = c.pExif ? (uint8_t *)c.pExif->data() : nullptr;
        image.nExifBytes = c.pExif ? c.pExif->size() : 0;
        image.colour.bSrgb = c.bSrgb;
        std::vector<std::string> notices;
        LUMOIOOPTIONS options = {};
        options.pfnNotice = CollectNotice;
        options.pContext = &notices;
        void *pData = nullptr;
        size_t nBytes = 0;
        ASSERT_TRUE(LumoIoWriteMemory(&image, "tiff", &options, &pData, &nBytes));
        GlobalFree(image.hDib);
        LUMOIOOPTIONS keep = {};
        keep.fFlags = LUMOIO_KEEP_METADATA;
        LUMOIOIMAGE back = {};
        ASSERT_TRUE(LumoIoReadMemory(pData, nBytes, &keep, &back));
        LumoIoFreeMemory(pData);
        if (*c.pszNote)
        {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find(c.pszNote), std::string::npos) << notices[0];
        }
        else
            EXPECT_TRUE(notices.empty()) << notices[0];
        for (int32_t i = 0; c.pText && i < back.nTexts; i++)
            EXPECT_STRNE(back.pTexts[i].pszKey, c.pText->pszKey); // it had no place
        // The EXIF directory is there whatever became of the thumbnail.
        EXPECT_EQ(back.nExifBytes > 0, c.pExif != nullptr);
        LumoIoFreeImage(&back);
    }
}
