// What a file carries besides its pixels, through liblumoio and checked with other programs:
// exiftool sees the same items in what the library writes as in what it read, byte for byte; a
// profile goes only onto pixels of its colour space; libpng's benign complaints are notes.

#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <sstream>

using namespace toolfixture;
using namespace othertools;

namespace
{

// The folder of scikit-image's sample images (python3-skimage), or "".
std::string
SampleImages()
{
    std::string s = "/usr/lib/python3/dist-packages/skimage/data";
    return std::filesystem::exists(s + "/astronaut.png") ? s : "";
}

// GreyProfile: IccProfile's header made that of a grey display profile.
Bytes
GreyProfile()
{
    Bytes p = IccProfile(200);
    memcpy(&p[16], "GRAY", 4);
    return p;
}

// GreyImage: a 29 x 17 8-bit DIB of the grey ramp.
Bytes
GreyImage()
{
    return DibOfBmpFile(MakeBmpFile(GreyBmpSpec(
        29, 17, [](int32_t x, int32_t y) { return (uint32_t)((x * 9 + y * 13) % 256); })));
}

// ColourImage: a 29 x 17 24-bit DIB.
Bytes
ColourImage()
{
    BMPFILESPEC s;
    s.nWidth = 29;
    s.nHeight = 17;
    s.pixel = [](int32_t x, int32_t y)
    { return (uint32_t)(x * 8) << 16 | (uint32_t)(y * 15) << 8 | (uint32_t)((x + y) * 5); };
    return DibOfBmpFile(MakeBmpFile(s));
}

// ExifTool: exiftool's output for the arguments and a file.
std::string
ExifTool(const std::string &sArgs, const std::string &sPath)
{
    return Text(Capture("exiftool " + sArgs + " '" + sPath + "'").out);
}

// ExifToolBytes: the bytes of one tag (-b), empty when the file has none.
Bytes
ExifToolBytes(const std::string &sTag, const std::string &sPath)
{
    return Capture("exiftool -b -" + sTag + " '" + sPath + "'").out;
}

// RICHPNG: what MakeRichPng puts in its file.
struct RICHPNG
{
    Bytes icc;
    bool bSrgb = true;
    std::string sXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                       "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
    Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
};

// MakeRichPng: a 24-bit PNG written by libpng with sRGB (or an ICC profile), gAMA, cHRM, pHYs,
// eXIf, a tEXt chunk and the XMP packet before the image data, and after it a tEXt chunk and an
// iTXt chunk with a language tag and translated keyword.
Bytes
MakeRichPng(const RICHPNG &r)
{
    return WritePng(
        [&](png_structp png, png_infop info)
        {
            const int w = 7, h = 5;
            png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            if (!r.icc.empty())
                png_set_iCCP(png, info, "test profile", 0, r.icc.data(), (png_uint_32)r.icc.size());
            else if (r.bSrgb)
                png_set_sRGB(png, info, PNG_sRGB_INTENT_RELATIVE);
            png_set_gAMA_fixed(png, info, 45455);
            png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
            png_set_pHYs(png, info, 5905, 5905, PNG_RESOLUTION_METER);
            png_set_eXIf_1(png, info, (png_uint_32)r.exif.size(), (png_bytep)r.exif.data());
            png_text before[2] = {};
            before[0].compression = PNG_TEXT_COMPRESSION_NONE;
            before[0].key = (png_charp) "Author";
            before[0].text = (png_charp) "somebody";
            before[1].compression = PNG_ITXT_COMPRESSION_NONE;
            before[1].key = (png_charp) "XML:com.adobe.xmp";
            before[1].text = (png_charp)r.sXmp.c_str();
            before[1].lang = (png_charp) "";
            before[1].lang_key = (png_charp) "";
            png_set_text(png, info, before, 2);
            png_write_info(png, info);
            std::vector<png_byte> row(3 * w);
            for (int y = 0; y < h; y++)
            {
                for (int i = 0; i < 3 * w; i++)
                    row[i] = (png_byte)(i * 11 + y * 40);
                png_write_row(png, row.data());
            }
            png_text after[2] = {};
            after[0].compression = PNG_TEXT_COMPRESSION_NONE;
            after[0].key = (png_charp) "Comment";
            after[0].text = (png_charp) "written after the image data";
            after[1].compression = PNG_ITXT_COMPRESSION_NONE;
            after[1].key = (png_charp) "Title";
            after[1].text = (png_charp) "Stra\xC3\x9F"
                                        "e";
            after[1].lang = (png_charp) "de-DE";
            after[1].lang_key = (png_charp) "Titel";
            png_set_text(png, info, after, 2);
            png_write_end(png, info);
        });
}

// ExifToolView: exiftool's lines for a file's metadata (tags by group, sorted), leaving out
// exiftool's own lines and warnings and the name of a PNG's profile chunk (a label of the chunk,
// not part of the profile).
std::vector<std::string>
ExifToolView(const std::string &sPath)
{
    std::istringstream in(ExifTool("-a -G1 -s -PNG:all -PNG-pHYs:all -XMP:all -EXIF:all "
                                   "-ICC_Profile:all -JFIF:all -File:Comment -JPEG:all",
                                   sPath));
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);)
        if (s.find("Warning") == std::string::npos && s.find("ExifTool") == std::string::npos &&
            s.find("ProfileName") == std::string::npos)
            lines.push_back(s);
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// A PNG of libpng's with colour chunks, density, EXIF, XMP and text before and after the image
// data comes back from the library's reader and writer with every item exiftool sees, the
// byte blocks byte for byte.
TEST(Metadata, PngItemsComeBackAsExifToolSeesThem)
{
    if (!HaveProgram("exiftool") || !HaveProgram("pngcheck"))
        GTEST_SKIP() << "exiftool and pngcheck are needed (scripts/install-deps.sh)";
    TEMPDIR dir;
    for (bool bIcc : {false, true})
    {
        SCOPED_TRACE(bIcc ? "with a profile" : "with sRGB");
        RICHPNG r;
        if (bIcc)
            r.icc = IccProfile(500);
        std::string sIn = dir / "in.png", sOut = dir / "out.png";
        WriteFile(sIn, MakeRichPng(r));
        LUMOIOOPTIONS options = {};
        options.fFlags = LUMOIO_KEEP_METADATA;
        LUMOIOIMAGE image;
        ASSERT_EQ(LumoIoReadFile(sIn.c_str(), &options, &image), 1);
        EXPECT_EQ(image.colour.bSrgb, bIcc ? 0 : 1);
        EXPECT_EQ(image.colour.nGamma, 45455u);
        EXPECT_EQ(image.colour.bChromaticities, 1);
        EXPECT_EQ(std::string((char *)image.pXmp, image.nXmpBytes), r.sXmp);
        std::vector<std::string> keys;
        for (int32_t i = 0; i < image.nTexts; i++)
            keys.push_back(
                std::string(image.pTexts[i].pszKey) + "/" +
                (image.pTexts[i].pszLanguage ? image.pTexts[i].pszLanguage : "-") + "/" +
                (image.pTexts[i].pszTranslatedKey ? image.pTexts[i].pszTranslatedKey : "-"));
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"Author/-/-", "Comment/-/-", "Title/de-DE/Titel"}));
        std::vector<std::string> notices;
        options.pfnNotice = [](void *p, const char *psz)
        { ((std::vector<std::string> *)p)->push_back(psz); };
        options.pContext = &notices;
        ASSERT_EQ(LumoIoWriteFile(&image, sOut.c_str(), "png", &options), 1);
        LumoIoFreeImage(&image);
        EXPECT_EQ(notices, std::vector<std::string>());
        CAPTURED check = Capture("pngcheck '" + sOut + "'", true);
        EXPECT_EQ(check.nStatus, 0) << Text(check.out);
        EXPECT_EQ(ExifToolView(sOut), ExifToolView(sIn));
        for (const char *pszTag : {"ICC_Profile", "EXIF", "XMP"})
            EXPECT_EQ(ExifToolBytes(pszTag, sOut), ExifToolBytes(pszTag, sIn)) << pszTag;
        EXPECT_EQ(DecodeWithImageMagick(sOut), DecodeWithImageMagick(sIn));
    }
}

// A profile goes only onto pixels of its colour space: grey onto grey, RGB onto colour; any
// other is left out with a note, in every format.
TEST(Metadata, ProfileIsWrittenOnlyOntoPixelsOfItsColourSpace)
{
    if (!HaveProgram("exiftool"))
        GTEST_SKIP() << "exiftool is needed (scripts/install-deps.sh)";
    Bytes grey = GreyProfile(), rgb = IccProfile(300);
    struct CASE
    {
        const char *pszName;
        bool bGreyPixels, bAlpha, bGreyProfile;
        const char *pszFormat;
        bool bWritten;
    };
    const CASE aCases[] = {
        {"grey on grey png", true, false, true, "png", true},
        {"grey on grey+alpha png", true, true, true, "png", true},
        {"grey on grey jpeg", true, false, true, "jpeg", true},
        {"grey on grey tiff", true, false, true, "tiff", true},
        {"rgb on colour png", false, false, false, "png", true},
        {"rgb on colour jpeg", false, false, false, "jpeg", true},
        {"rgb on colour webp", false, true, false, "webp", true},
        {"grey on the rgba webp of grey+alpha", true, true, true, "webp", false},
        {"grey on colour png", false, false, true, "png", false},
        {"grey on colour tiff", false, false, true, "tiff", false},
        {"rgb on grey jpeg", true, false, false, "jpeg", false},
        {"rgb on grey png", true, false, false, "png", false},
        {"rgb on grey tiff", true, false, false, "tiff", false},
    };
    TEMPDIR dir;
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        Bytes dib = c.bGreyPixels ? GreyImage() : ColourImage();
        DIBGEOMETRY g = GeometryOf(dib);
        Bytes alpha;
        if (c.bAlpha)
            alpha = GreyImage();
        ASSERT_TRUE(!c.bAlpha || GeometryOf(alpha).w == g.w);
        const Bytes &icc = c.bGreyProfile ? grey : rgb;
        LUMOIOIMAGE with = {};
        with.pIcc = (uint8_t *)icc.data();
        with.nIccBytes = icc.size();
        std::string sPath = dir / (std::string("out.") + c.pszFormat);
        std::string sWhy;
        std::vector<std::string> notices;
        ASSERT_TRUE(WriteWith(dib, alpha, &with, c.pszFormat, sPath, &sWhy, &notices)) << sWhy;
        EXPECT_EQ(ExifToolBytes("ICC_Profile", sPath), c.bWritten ? icc : Bytes());
        bool bNoted = Joined(notices).find("the ICC profile is not written") != std::string::npos;
        EXPECT_EQ(bNoted, !c.bWritten) << Joined(notices);
    }
}

// Files of scikit-image's sample data convert to PNG (libpng's complaints about their profiles
// are notes), pass pngcheck, and hold the pixels that ImageMagick decodes from the PNG sources
// and that djpeg decodes from the JPEG ones.
TEST(Metadata, SampleImagesOfAnotherProjectConvertToPng)
{
    std::string sData = SampleImages();
    if (sData.empty() || !HaveProgram("pngcheck") || !HaveProgram("djpeg"))
        GTEST_SKIP() << "python3-skimage, pngcheck and djpeg are needed (scripts/install-deps.sh)";
    TEMPDIR dir;
    for (const char *pszName : {"astronaut.png", "chelsea.png", "camera.png", "coffee.png",
                                "hubble_deep_field.jpg", "rocket.jpg", "retina.jpg"})
    {
        SCOPED_TRACE(pszName);
        std::string sIn = sData + "/" + pszName, sOut = dir / (std::string(pszName) + ".png");
        RUNRESULT r = RunTool({"copy", sIn, sOut});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        CAPTURED check = Capture("pngcheck '" + sOut + "'", true);
        EXPECT_EQ(check.nStatus, 0) << Text(check.out);
        bool bJpeg = std::string(pszName).find(".jpg") != std::string::npos;
        Bytes want = bJpeg ? Capture("djpeg '" + sIn + "' | /usr/bin/convert - -depth 8 rgba:-").out
                           : DecodeWithImageMagick(sIn);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(DecodeWithImageMagick(sOut) == want);
        // The profile is carried as it was.
        EXPECT_EQ(ExifToolBytes("ICC_Profile", sOut), ExifToolBytes("ICC_Profile", sIn));
    }
}

// A JPEG that exiftool gave an ICC profile, EXIF, XMP, a comment and a JFIF density (in inches,
// then in centimetres; a density both units give exactly, such as 762 per inch and 300 per
// centimetre, comes back in inches) comes back from the library's reader and writer with every item
// exiftool sees, the blocks byte for byte; written as PNG it keeps them too, the comment as a text
// entry.
TEST(Metadata, JpegItemsComeBackAsExifToolSeesThem)
{
    if (!HaveProgram("exiftool"))
        GTEST_SKIP() << "exiftool is needed (scripts/install-deps.sh)";
    TEMPDIR dir;
    WriteFile(dir / "profile.icc", IccProfile(70000)); // two APP2 markers
    std::string sPlain = dir / "plain.jpg", sWhy;
    ASSERT_TRUE(WriteWith(ColourImage(), Bytes(), nullptr, "jpeg", sPlain, &sWhy)) << sWhy;
    for (const char *pszUnit : {"inches", "cm"})
    {
        SCOPED_TRACE(pszUnit);
        std::string sIn = dir / "in.jpg", sOut = dir / "out.jpg", sPng = dir / "out.png";
        std::filesystem::copy_file(sPlain, sIn, std::filesystem::copy_options::overwrite_existing);
        std::string sArgs =
            "-q -overwrite_original '-ICC_Profile<=" + dir / "profile.icc" +
            "' -EXIF:Make=Maker -EXIF:Model=M1 -EXIF:Artist=somebody "
            "'-XMP-dc:Title=A title' '-Comment=made by exiftool' " +
            (std::string(pszUnit) == "cm" ? "-JFIF:XResolution=118 -JFIF:YResolution=59"
                                          : "-JFIF:XResolution=300 -JFIF:YResolution=150") +
            " -JFIF:ResolutionUnit=" + pszUnit;
        ASSERT_EQ(Capture("exiftool " + sArgs + " '" + sIn + "'").nStatus, 0);
        LUMOIOOPTIONS options = {};
        options.fFlags = LUMOIO_KEEP_METADATA;
        std::vector<std::string> notices;
        options.pfnNotice = [](void *p, const char *psz)
        { ((std::vector<std::string> *)p)->push_back(psz); };
        options.pContext = &notices;
        LUMOIOIMAGE image;
        ASSERT_EQ(LumoIoReadFile(sIn.c_str(), &options, &image), 1);
        ASSERT_EQ(LumoIoWriteFile(&image, sOut.c_str(), "jpeg", &options), 1);
        ASSERT_EQ(LumoIoWriteFile(&image, sPng.c_str(), "png", &options), 1);
        LumoIoFreeImage(&image);
        EXPECT_EQ(notices, std::vector<std::string>());
        EXPECT_EQ(ExifToolView(sOut), ExifToolView(sIn));
        for (const char *pszTag : {"ICC_Profile", "EXIF", "XMP"})
        {
            Bytes want = ExifToolBytes(pszTag, sIn);
            EXPECT_FALSE(want.empty()) << pszTag;
            EXPECT_TRUE(ExifToolBytes(pszTag, sOut) == want) << pszTag;
            EXPECT_TRUE(ExifToolBytes(pszTag, sPng) == want) << pszTag;
        }
        EXPECT_EQ(ExifTool("-s3 -PNG:Comment", sPng), "made by exiftool\n");
        // The density: per metre in the PNG, as the JPEG's unit gives it.
        std::string sPerMetre = std::string(pszUnit) == "cm" ? "11800 5900" : "11811 5905";
        EXPECT_EQ(ExifTool("-s3 -PNG-pHYs:PixelsPerUnitX -PNG-pHYs:PixelsPerUnitY", sPng),
                  sPerMetre.substr(0, sPerMetre.find(' ')) + "\n" +
                      sPerMetre.substr(sPerMetre.find(' ') + 1) + "\n");
    }
}

// Each item a format cannot hold is named in a note, and only those: an 8-bit palette image with
// an RGB profile, EXIF, XMP, two text entries, the colour statement and a density, written to
// each format; what is carried exiftool finds byte for byte.
TEST(Metadata, NotesNameEachItemTheFormatCannotHold)
{
    if (!HaveProgram("exiftool"))
        GTEST_SKIP() << "exiftool is needed (scripts/install-deps.sh)";
    BMPFILESPEC spec;
    spec.nWidth = 21;
    spec.nHeight = 13;
    spec.nBits = 8;
    for (uint32_t i = 0; i < 256; i++)
        spec.palette.push_back((i * 37 % 256) << 16 | (i * 91 % 256) << 8 | (255 - i));
    spec.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x * 7 + y * 3) % 256); };
    Bytes dib = DibOfBmpFile(MakeBmpFile(spec));
    Put32(dib, 24, 3780);
    Put32(dib, 28, 3780);
    Bytes icc = IccProfile(400);
    // One directory of one entry (orientation 1) after the TIFF header.
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3,
                  0,   1,   0,  0, 0, 1, 0, 0, 0, 0, 0,    0, 0};
    std::string sXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    LUMOIOTEXT aTexts[2] = {
        {(char *)"Comment", (uint8_t *)"a comment", 9, nullptr, nullptr},
        {(char *)"Title", (uint8_t *)"a title", 7, nullptr, nullptr},
    };
    LUMOIOIMAGE with = {};
    with.pIcc = icc.data();
    with.nIccBytes = icc.size();
    with.pExif = exif.data();
    with.nExifBytes = exif.size();
    with.pXmp = (uint8_t *)sXmp.data();
    with.nXmpBytes = sXmp.size();
    with.pTexts = aTexts;
    with.nTexts = 2;
    with.colour.nGamma = 45455;
    struct CASE
    {
        const char *pszFormat;
        std::vector<std::string> noted, carried; // note fragments; exiftool tags found as given
    } aCases[] = {
        {"bmp",
         {"the ICC profile cannot", "the EXIF block cannot", "the XMP packet cannot",
          "the gamma statement cannot", "the text entries \"Comment\", \"Title\" cannot"},
         {}},
        {"png", {}, {"ICC_Profile", "EXIF", "XMP"}},
        {"jpeg",
         {"the gamma statement cannot", "the text entry \"Title\" cannot"},
         {"ICC_Profile", "EXIF", "XMP"}},
        {"webp",
         {"the gamma statement cannot", "the pixel density cannot",
          "the text entries \"Comment\", \"Title\" cannot"},
         {"ICC_Profile", "EXIF", "XMP"}},
    };
    TEMPDIR dir;
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszFormat);
        std::string sPath = dir / (std::string("out.") + c.pszFormat), sWhy;
        std::vector<std::string> notices;
        ASSERT_TRUE(WriteWith(dib, Bytes(), &with, c.pszFormat, sPath, &sWhy, &notices)) << sWhy;
        std::string sNotes = Joined(notices);
        for (const std::string &s : c.noted)
            EXPECT_NE(sNotes.find(s), std::string::npos) << s << " in\n" << sNotes;
        EXPECT_EQ(notices.size(), c.noted.size()) << sNotes;
        for (const std::string &sTag : c.carried)
        {
            Bytes want = sTag == "ICC_Profile" ? icc
                         : sTag == "EXIF"      ? exif
                                               : Bytes(sXmp.begin(), sXmp.end());
            EXPECT_TRUE(ExifToolBytes(sTag, sPath) == want) << sTag;
        }
    }
}
