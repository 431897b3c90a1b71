// The command's resampling and further operations: each step's output is the library's own
// export (or exports) on the input, refusals say why, thumbnails read a JPEG reduced, turned by
// its EXIF orientation and in sRGB with only the profile kept; and the resampling against
// Pillow's resize of a real photo (a Debian package's file).

#include "fixture.h"
#include "iobytes.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace toolfixture;

namespace
{

// LibraryOn: the DIB that call makes of a copy of dib (exports of either convention; call
// returns the image it leaves), or nothing when the last export failed.
Bytes
LibraryOn(const Bytes &dib, const std::function<HGLOBAL(HGLOBAL)> &call)
{
    HGLOBAL h = BlockFromBytes(dib);
    HGLOBAL hOut = call(h);
    bool bDone = hOut && LumoFxLastError(nullptr, 0) == LUMO_ERR_NONE;
    Bytes out = bDone ? BlockContents(hOut) : Bytes();
    GlobalFree(hOut ? hOut : h);
    return out;
}

// Picture: a 24-bit BMP file of 61 x 43 smooth colours and sharp edges.
Bytes
Picture()
{
    BMPFILESPEC s;
    s.nWidth = 61;
    s.nHeight = 43;
    s.pixel = [](int32_t x, int32_t y)
    {
        uint32_t r = (uint32_t)(x * 4), g = (uint32_t)(y * 5), b = (x / 7 + y / 5) % 2 ? 230u : 20u;
        return r << 16 | g << 8 | b;
    };
    return MakeBmpFile(s);
}

// The DIB bytes of the BMP file the command wrote.
Bytes
OutputDib(const std::string &sPath)
{
    return DibOfBmpFile(ReadFile(sPath));
}

TEST(LumofxResample, EachStepIsTheLibrarysExport)
{
    TEMPDIR dir;
    std::string sIn = dir / "in.bmp", sOut = dir / "out.bmp";
    WriteFile(sIn, Picture());
    Bytes src = DibOfBmpFile(Picture());
    const struct
    {
        std::vector<std::string> args;
        std::function<HGLOBAL(HGLOBAL)> call;
    } cases[] = {
        {{"resize", "30x20", "--filter", "lanczos3"},
         [](HGLOBAL h) { return LumoResample(h, 0, 0, 30, 20, LUMO_RESAMPLE_LANCZOS3); }},
        {{"resize", "50%", "--filter", "mitchell"},
         [](HGLOBAL h) { return LumoResample(h, 0, 0, 31, 22, LUMO_RESAMPLE_MITCHELL); }},
        {{"resize", "200x", "--filter", "box"},
         [](HGLOBAL h) { return LumoResample(h, 0, 0, 200, 141, LUMO_RESAMPLE_BOX); }},
        // inside: the width binds (61 x 43 into 40 x 40 is 40 x 28).
        {{"resize", "40x40", "--fit", "inside", "--filter", "triangle"},
         [](HGLOBAL h) { return LumoResample(h, 0, 0, 40, 28, LUMO_RESAMPLE_TRIANGLE); }},
        // cover: 57 x 40 covers 40 x 40, cropped centred.
        {{"resize", "40x40", "--fit", "cover", "--filter", "catmull-rom"},
         [](HGLOBAL h)
         {
             HGLOBAL hScaled = LumoResample(h, 0, 0, 57, 40, LUMO_RESAMPLE_CATMULLROM);
             return LumoCrop(hScaled, 8, 0, 40, 40);
         }},
        // The nearest neighbour stays the default.
        {{"resize", "30x20"}, [](HGLOBAL h) { return LumoImageSize(h, 0, 0, 30, 20); }},
        {{"crop", "20x10+3+4"}, [](HGLOBAL h) { return LumoCrop(h, 3, 4, 20, 10); }},
        {{"crop", "21x11", "--gravity", "center"},
         [](HGLOBAL h) { return LumoCrop(h, 20, 16, 21, 11); }},
        // Clockwise in the command, anticlockwise in the export.
        {{"rotate", "12.5"},
         [](HGLOBAL h)
         { return LumoRotateAngle(h, 0, 0, -1250, RGB(255, 255, 255), LUMO_RESAMPLE_TRIANGLE); }},
        {{"rotate", "-30", "--background", "0,10,200", "--filter", "catmull-rom"},
         [](HGLOBAL h)
         { return LumoRotateAngle(h, 0, 0, 3000, RGB(0, 10, 200), LUMO_RESAMPLE_CATMULLROM); }},
        {{"rotate", "90"}, [](HGLOBAL h) { return LumoRotation(h, 0, 0, ROTATE_90_CW); }},
        {{"blur", "--sigma", "2.5"},
         [](HGLOBAL h) { return LumoGaussianBlur(h, 0, 0, 250) ? h : nullptr; }},
        {{"blur"}, [](HGLOBAL h) { return LumoGaussianBlur(h, 0, 0, 100) ? h : nullptr; }},
        {{"sharpen", "--sigma", "1.5", "--amount", "180", "--threshold", "4"},
         [](HGLOBAL h) { return LumoSharpen(h, 0, 0, 150, 180, 4) ? h : nullptr; }},
        {{"levels", "20", "220", "1.4"},
         [](HGLOBAL h) { return LumoLevels(h, 0, 0, 20, 220, 140) ? h : nullptr; }},
        {{"levels", "20", "220"},
         [](HGLOBAL h) { return LumoLevels(h, 0, 0, 20, 220, 100) ? h : nullptr; }},
    };
    for (const auto &c : cases)
    {
        std::string sWhat;
        for (const std::string &s : c.args)
            sWhat += s + " ";
        SCOPED_TRACE(sWhat);
        std::vector<std::string> args = c.args;
        args.push_back(sIn);
        args.push_back(sOut);
        RUNRESULT r = RunTool(args);
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        Bytes want = LibraryOn(src, c.call);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(OutputDib(sOut), want);
    }
}

TEST(LumofxResample, RefusalsSayWhy)
{
    TEMPDIR dir;
    std::string sIn = dir / "in.bmp", sOut = dir / "out.bmp";
    WriteFile(sIn, Picture());
    const struct
    {
        std::vector<std::string> args;
        int nStatus;
        const char *pszSays;
    } cases[] = {
        {{"crop", "20x10+50+4"}, 1, "not inside the 61 x 43 image"},
        {{"crop", "20x10"}, 2, "--gravity center"},
        {{"resize", "30x20", "--filter", "sinc"}, 2, "--filter takes"},
        {{"resize", "30x20", "--fit", "stretch"}, 2, "--fit takes"},
        {{"rotate", "10", "--filter", "lanczos3"}, 2, "triangle or catmull-rom"},
        {{"rotate", "sideways"}, 2, "DEGREES"},
        {{"levels", "200", "100"}, 2, "BLACK < WHITE"},
        {{"blur", "--sigma", "0"}, 2, "--sigma takes"},
        {{"sharpen", "--threshold", "300"}, 2, "--threshold takes"},
        {{"thumbnail", "0"}, 2, "thumbnail takes"},
        {{"negate", "--filter", "box"}, 2, "takes no --filter"},
    };
    for (const auto &c : cases)
    {
        std::vector<std::string> args = c.args;
        args.push_back(sIn);
        args.push_back(sOut);
        RUNRESULT r = RunTool(args);
        EXPECT_EQ(r.nStatus, c.nStatus) << c.args[0] << ": " << r.sErr;
        EXPECT_NE(r.sErr.find(c.pszSays), std::string::npos) << r.sErr;
    }
    // A palette image that blur does not take: the library's reason with the command's advice.
    DIBSPEC spec;
    spec.nBitCount = 4;
    spec.nWidth = 9;
    spec.nHeight = 5;
    Bytes dib = MakeDibBytes(spec);
    Bytes bmp(14, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    Put32(bmp, 2, (uint32_t)(14 + dib.size()));
    Put32(bmp, 10, 14 + 40 + 64);
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    WriteFile(dir / "pal.bmp", bmp);
    RUNRESULT r = RunTool({"blur", dir / "pal.bmp", sOut});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_NE(r.sErr.find("LumoGaussianBlur refused the image"), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find("lumofx convert --bits 24"), std::string::npos) << r.sErr;
}

// An EXIF block of one entry: the orientation.
Bytes
ExifOrientation(uint16_t nOrientation)
{
    Bytes e = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    e.push_back((uint8_t)nOrientation);
    e.push_back(0);
    e.insert(e.end(), {0, 0, 0, 0, 0, 0});
    return e;
}

// A thumbnail reads the JPEG reduced, turned upright and in sRGB, fits it inside the box by
// Lanczos3 and keeps only the profile (the sRGB one) unless --keep-metadata.
TEST(LumofxThumbnail, ReducedUprightSrgbAndOnlyTheProfile)
{
    TEMPDIR dir;
    BMPFILESPEC s;
    s.nWidth = 400;
    s.nHeight = 240;
    s.pixel = [](int32_t x, int32_t y) {
        return (uint32_t)((x / 3) & 0xFF) << 16 | (uint32_t)((y * 2) & 0xFF) << 8 |
               ((x ^ y) & 0xFF);
    };
    Bytes dib = DibOfBmpFile(MakeBmpFile(s));
    // A JPEG with EXIF orientation 6 (turn clockwise to view).
    LUMOIOIMAGE with = {};
    HGLOBAL h = BlockFromBytes(dib);
    Bytes exif = ExifOrientation(6);
    with.hDib = h;
    with.pExif = exif.data();
    with.nExifBytes = exif.size();
    void *pData = nullptr;
    size_t nBytes = 0;
    ASSERT_TRUE(LumoIoWriteMemory(&with, "jpeg", nullptr, &pData, &nBytes));
    Bytes jpeg((const BYTE *)pData, (const BYTE *)pData + nBytes);
    LumoIoFreeMemory(pData);
    GlobalFree(h);
    std::string sJpeg = dir / "photo.jpg";
    WriteFile(sJpeg, jpeg);
    for (bool bKeep : {false, true})
    {
        SCOPED_TRACE(bKeep ? "--keep-metadata" : "profile only");
        std::vector<std::string> args = {"thumbnail", "64", sJpeg, dir / "t.png"};
        if (bKeep)
            args.insert(args.begin() + 2, "--keep-metadata");
        RUNRESULT r = RunTool(args);
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        // The library's steps: the JPEG read at 3/8 (150 x 90: both sides cover 64, whichever way
        // the orientation turns it), turned upright (90 x 150), fitted inside 64 x 64 (38 x 64).
        LUMOIOOPTIONS io = {};
        io.fFlags = LUMOIO_AUTO_ORIENT | LUMOIO_TO_SRGB;
        io.nReduceWidth = io.nReduceHeight = 64;
        LUMOIOIMAGE read;
        ASSERT_TRUE(LumoIoReadMemory(jpeg.data(), jpeg.size(), &io, &read));
        Bytes reduced = BlockContents(read.hDib);
        LumoIoFreeImage(&read);
        EXPECT_EQ(GeometryOf(reduced).w, 90);
        EXPECT_EQ(GeometryOf(reduced).h, 150);
        Bytes want = LibraryOn(reduced, [](HGLOBAL hIn)
                               { return LumoResample(hIn, 0, 0, 38, 64, LUMO_RESAMPLE_LANCZOS3); });
        LUMOIOOPTIONS all = {};
        all.fFlags = LUMOIO_KEEP_METADATA;
        LUMOIOIMAGE out;
        ASSERT_TRUE(LumoIoReadFile((dir / "t.png").c_str(), &all, &out));
        EXPECT_EQ(BlockContents(out.hDib), want);
        EXPECT_EQ(out.nExifBytes != 0, bKeep) << "EXIF only with --keep-metadata";
        LumoIoFreeImage(&out);
    }
    // A picture already inside the box keeps its size.
    WriteFile(dir / "small.bmp", MakeBmpFile(s));
    RUNRESULT r = RunTool({"thumbnail", "1000x900", dir / "small.bmp", dir / "same.bmp"});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(OutputDib(dir / "same.bmp"), dib);
}

// Pillow's resize of a real photo, decoded by Pillow and handed to the library as the same
// pixels: away from the edges (where Pillow shortens the filter and the library replicates the
// edge pixels) within one level at every filter and size, shrinking and enlarging.
TEST(LumofxResample, PillowsResizeOfARealPhotoAgreesWithinOneLevel)
{
    const char *pszPhoto = "/usr/lib/python3/dist-packages/skimage/data/rocket.jpg";
    std::string sPython;
    for (const char *psz : {"/usr/bin/python3", "python3"})
        if (sPython.empty() &&
            system((std::string(psz) + " -c 'import PIL' >/dev/null 2>&1").c_str()) == 0)
            sPython = psz;
    if (sPython.empty() || access(pszPhoto, R_OK) != 0)
        GTEST_SKIP() << "Pillow or the photo of python3-skimage is missing";
    TEMPDIR dir;
    const struct
    {
        int32_t W, H;
    } sizes[] = {{160, 107}, {333, 200}, {997, 311}, {1280, 854}, {37, 500}};
    const struct
    {
        const char *pszPillow;
        int32_t nFilter;
        double dSupport;
    } filters[] = {{"LANCZOS", LUMO_RESAMPLE_LANCZOS3, 3},
                   {"BICUBIC", LUMO_RESAMPLE_CATMULLROM, 2},
                   {"BILINEAR", LUMO_RESAMPLE_TRIANGLE, 1}};
    std::string sScript =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
        "im.save(sys.argv[2] + '/src.bmp')\n"
        "for a in sys.argv[3:]:\n"
        "    w, h, f = a.split(',')\n"
        "    im.resize((int(w), int(h)), getattr(Image, f)).save(sys.argv[2] + "
        "'/%s-%s-%s.bmp' % (w, h, f))\n";
    WriteFile(dir / "pil.py", Bytes(sScript.begin(), sScript.end()));
    std::string sCommand = sPython + " " + (dir / "pil.py") + " " + pszPhoto + " " + dir.sPath;
    for (const auto &size : sizes)
        for (const auto &filter : filters)
            sCommand += " " + std::to_string(size.W) + "," + std::to_string(size.H) + "," +
                        filter.pszPillow;
    ASSERT_EQ(system(sCommand.c_str()), 0);
    Bytes src = DibOfBmpFile(ReadFile(dir / "src.bmp"));
    DIBGEOMETRY g = GeometryOf(src);
    for (const auto &size : sizes)
        for (const auto &filter : filters)
        {
            SCOPED_TRACE(std::to_string(size.W) + "x" + std::to_string(size.H) + " " +
                         filter.pszPillow);
            Bytes pillow =
                DibOfBmpFile(ReadFile(dir / (std::to_string(size.W) + "-" + std::to_string(size.H) +
                                             "-" + filter.pszPillow + ".bmp")));
            Bytes mine =
                LibraryOn(src, [&](HGLOBAL h)
                          { return LumoResample(h, 0, 0, size.W, size.H, filter.nFilter); });
            // The edge: the output pixels whose taps reach past the picture.
            int32_t bx =
                (int32_t)std::ceil(filter.dSupport * std::max(1.0, (double)size.W / g.w)) + 1;
            int32_t by =
                (int32_t)std::ceil(filter.dSupport * std::max(1.0, (double)size.H / g.h)) + 1;
            int32_t nWorst = 0;
            for (int32_t y = 0; y < size.H; y++)
                for (int32_t x = 0; x < size.W; x++)
                {
                    uint32_t a = RgbAt(pillow, x, y), b = RgbAt(mine, x, y);
                    bool bEdge = x < bx || y < by || x >= size.W - bx || y >= size.H - by;
                    for (int32_t c = 0; c < 3 && !bEdge; c++)
                        nWorst = std::max(nWorst, std::abs((int32_t)((a >> (8 * c)) & 0xFF) -
                                                           (int32_t)((b >> (8 * c)) & 0xFF)));
                }
            EXPECT_LE(nWorst, 1);
        }
}

} // namespace
