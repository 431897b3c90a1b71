// Reading with LUMOIO_TO_SRGB (LittleCMS) and with a reduced JPEG scale: pixels of an embedded RGB
// or grey profile turned into sRGB as LittleCMS's own whole-image transform turns them, the sRGB
// profile carried instead, the other metadata dropped unless kept, unusable profiles refused with
// their reason; scaled JPEG decoding as the JPEG library's own scaled decoder gives it.

#include "fixture.h"
#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <turbojpeg.h>
#include <webp/decode.h>

using namespace toolfixture;

namespace
{

// ProfileBytesOf: the bytes of a LittleCMS profile (closed here).
Bytes
ProfileBytesOf(cmsHPROFILE h)
{
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(h, nullptr, &n);
    Bytes b(n);
    cmsSaveProfileToMem(h, b.data(), &n);
    cmsCloseProfile(h);
    return b;
}

// WideProfile: an RGB profile of wide primaries and gamma 1.8, far from sRGB.
Bytes
WideProfile()
{
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {
        {0.7347, 0.2653, 1.0}, {0.1152, 0.8264, 1.0}, {0.1566, 0.0177, 1.0}};
    cmsToneCurve *pCurve = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve *apCurves[3] = {pCurve, pCurve, pCurve};
    Bytes b = ProfileBytesOf(cmsCreateRGBProfile(&white, &primaries, apCurves));
    cmsFreeToneCurve(pCurve);
    return b;
}

Bytes
GreyProfile(double dGamma)
{
    cmsToneCurve *pCurve = cmsBuildGamma(nullptr, dGamma);
    Bytes b = ProfileBytesOf(cmsCreateGrayProfile(cmsD50_xyY(), pCurve));
    cmsFreeToneCurve(pCurve);
    return b;
}

// ReadWith: the file read with the flags and reduction; the image (freed by the caller), or hDib 0.
LUMOIOIMAGE
ReadWith(const Bytes &file, int32_t fFlags, int32_t nReduceW = 0, int32_t nReduceH = 0)
{
    LUMOIOOPTIONS options = {};
    options.fFlags = fFlags;
    options.nReduceWidth = nReduceW;
    options.nReduceHeight = nReduceH;
    LUMOIOIMAGE image = {};
    if (!LumoIoReadMemory(file.data(), file.size(), &options, &image))
        image.hDib = nullptr;
    return image;
}

Bytes
WriteWith(const Bytes &dib, const char *pszFormat, const Bytes &icc, const Bytes &exif)
{
    LUMOIOIMAGE with = {};
    with.pIcc = icc.empty() ? nullptr : (uint8_t *)icc.data();
    with.nIccBytes = icc.size();
    with.pExif = exif.empty() ? nullptr : (uint8_t *)exif.data();
    with.nExifBytes = exif.size();
    return othertools::WriteMemory(dib, pszFormat, nullptr, &with);
}

BMPFILESPEC
Colours(int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [](int32_t x, int32_t y) {
        return (uint32_t)((x * 13) & 0xFF) << 16 | (uint32_t)((y * 29) & 0xFF) << 8 |
               ((x * y) & 0xFF);
    };
    return s;
}

TEST(LumoIoSrgb, RgbProfilePixelsBecomeSrgbAsLittleCmsTurnsThem)
{
    Bytes wide = WideProfile(), exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    Bytes dib = DibOfBmpFile(MakeBmpFile(Colours(37, 21)));
    Bytes png = WriteWith(dib, "png", wide, exif);
    ASSERT_FALSE(png.empty());
    // LittleCMS on its own: the whole picture, red first.
    cmsHPROFILE hIn = cmsOpenProfileFromMem(wide.data(), (cmsUInt32Number)wide.size());
    cmsHPROFILE hSrgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t =
        cmsCreateTransform(hIn, TYPE_RGB_8, hSrgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    for (int32_t fKeep : {0, LUMOIO_KEEP_METADATA})
    {
        LUMOIOIMAGE image = ReadWith(png, LUMOIO_TO_SRGB | fKeep);
        ASSERT_NE(image.hDib, nullptr);
        Bytes out = BlockContents(image.hDib);
        int32_t nChanged = 0;
        for (int32_t y = 0; y < 21; y++)
            for (int32_t x = 0; x < 37; x++)
            {
                uint32_t v = RgbAt(dib, x, y);
                BYTE aIn[3] = {(BYTE)(v >> 16), (BYTE)(v >> 8), (BYTE)v}, aOut[3];
                cmsDoTransform(t, aIn, aOut, 1);
                uint32_t want = (uint32_t)aOut[0] << 16 | aOut[1] << 8 | aOut[2];
                ASSERT_EQ(RgbAt(out, x, y), want) << x << "," << y;
                nChanged += want != v;
            }
        EXPECT_GT(nChanged, 37 * 21 / 2) << "the wide profile moves most colours";
        // The image carries the sRGB profile now; the EXIF block only when kept.
        cmsHPROFILE hCarried = cmsOpenProfileFromMem(image.pIcc, (cmsUInt32Number)image.nIccBytes);
        ASSERT_NE(hCarried, nullptr);
        EXPECT_EQ(cmsGetColorSpace(hCarried), cmsSigRgbData);
        char szName[256] = "";
        cmsGetProfileInfoASCII(hCarried, cmsInfoDescription, "en", "US", szName, sizeof szName);
        EXPECT_NE(std::string(szName).find("sRGB"), std::string::npos) << szName;
        cmsCloseProfile(hCarried);
        EXPECT_EQ(image.nExifBytes, fKeep ? exif.size() : 0u);
        LumoIoFreeImage(&image);
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(hIn);
    cmsCloseProfile(hSrgb);
    // Without a profile the pixels are taken as sRGB already: unchanged.
    LUMOIOIMAGE plain = ReadWith(WriteWith(dib, "png", {}, {}), LUMOIO_TO_SRGB);
    ASSERT_NE(plain.hDib, nullptr);
    EXPECT_EQ(BlockContents(plain.hDib), dib);
    EXPECT_EQ(plain.pIcc, nullptr);
    LumoIoFreeImage(&plain);
}

TEST(LumoIoSrgb, GreyProfileLevelsBecomeSrgbGreys)
{
    DIBSPEC spec; // an 8-bit grey ramp image
    spec.nBitCount = 8;
    spec.nWidth = 256;
    spec.nHeight = 2;
    spec.bGrayTable = true;
    spec.pixel = [](int32_t x, int32_t) { return (uint32_t)x; };
    Bytes dib = MakeDibBytes(spec);
    Bytes grey = GreyProfile(1.0);
    // A grey JPEG carries the profile (PNG's library takes only its own kinds of grey profile).
    Bytes jpeg = WriteWith(dib, "jpeg", grey, {});
    LUMOIOIMAGE base = ReadWith(jpeg, 0);
    ASSERT_NE(base.hDib, nullptr);
    Bytes levels = BlockContents(base.hDib);
    LumoIoFreeImage(&base);
    LUMOIOIMAGE image = ReadWith(jpeg, LUMOIO_TO_SRGB);
    char sz[256];
    LumoFxLastError(sz, sizeof sz);
    ASSERT_NE(image.hDib, nullptr) << sz;
    Bytes out = BlockContents(image.hDib);
    ASSERT_EQ(out[14], 8) << "still 8-bit grey";
    // LittleCMS's grey to sRGB colour transform gives the same level in red, green and blue.
    cmsHPROFILE hIn = cmsOpenProfileFromMem(grey.data(), (cmsUInt32Number)grey.size());
    cmsHPROFILE hSrgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t =
        cmsCreateTransform(hIn, TYPE_GRAY_8, hSrgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    int32_t nWorst = 0;
    for (int32_t x = 0; x < 256; x++)
    {
        BYTE v = (BYTE)IndexAt(levels, x, 0), aOut[3];
        cmsDoTransform(t, &v, aOut, 1);
        nWorst = std::max(nWorst, std::abs((int32_t)IndexAt(out, x, 0) - aOut[1]));
    }
    EXPECT_LE(nWorst, 1);
    EXPECT_GT(IndexAt(out, 64, 0), IndexAt(levels, 64, 0) + 30) << "linear levels brighten in sRGB";
    cmsDeleteTransform(t);
    cmsCloseProfile(hIn);
    cmsCloseProfile(hSrgb);
    cmsHPROFILE hCarried = cmsOpenProfileFromMem(image.pIcc, (cmsUInt32Number)image.nIccBytes);
    ASSERT_NE(hCarried, nullptr);
    EXPECT_EQ(cmsGetColorSpace(hCarried), cmsSigGrayData);
    cmsCloseProfile(hCarried);
    LumoIoFreeImage(&image);
}

TEST(LumoIoSrgb, UnusableProfilesAreRefusedWithTheirReason)
{
    Bytes dib = DibOfBmpFile(MakeBmpFile(Colours(9, 5)));
    // A header without the tags that a transform needs, and a grey profile on colour pixels.
    const struct
    {
        const char *pszWhat;
        Bytes icc;
        const char *pszReason;
    } cases[] = {{"no tags", IccProfile(64), "ICC profile"},
                 {"grey profile, colour pixels", GreyProfile(2.2), "grey"}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        // The writers leave out a profile that does not fit the pixels: the profile goes into a
        // colour JPEG by hand, as an APP2 ICC_PROFILE marker after the start of the image.
        Bytes bare = WriteWith(dib, "jpeg", {}, {});
        ASSERT_GE(bare.size(), 2u);
        std::string sMarker = std::string("\xFF\xE2\0\0ICC_PROFILE\0\x01\x01", 18) +
                              std::string(c.icc.begin(), c.icc.end());
        Bytes marker(sMarker.begin(), sMarker.end());
        size_t nLength = marker.size() - 2;
        marker[2] = (BYTE)(nLength >> 8);
        marker[3] = (BYTE)nLength;
        Bytes png(bare.begin(), bare.begin() + 2);
        png.insert(png.end(), marker.begin(), marker.end());
        png.insert(png.end(), bare.begin() + 2, bare.end());
        LUMOIOIMAGE image = ReadWith(png, LUMOIO_TO_SRGB);
        EXPECT_EQ(image.hDib, nullptr);
        char sz[256];
        EXPECT_EQ(LumoFxLastError(sz, sizeof sz), LUMO_ERR_IMAGE);
        EXPECT_NE(std::string(sz).find(c.pszReason), std::string::npos) << sz;
        // Read without the conversion, the file is fine.
        LUMOIOIMAGE plain = ReadWith(png, 0);
        EXPECT_NE(plain.hDib, nullptr);
        LumoIoFreeImage(&plain);
    }
}

// A reduction asks for the smallest scale M / 8 that still gives the size, and the pixels are
// the JPEG library's own scaled decode.
TEST(LumoIoJpegScale, ReducedReadsAreTheLibrarysScaledDecode)
{
    Bytes jpeg = WriteWith(DibOfBmpFile(MakeBmpFile(Colours(203, 150))), "jpeg", {}, {});
    ASSERT_FALSE(jpeg.empty());
    const struct
    {
        int32_t nReduceW, nReduceH, M;
    } cases[] = {{25, 0, 1},   {26, 0, 1},   {27, 0, 2},   {0, 19, 1},    {0, 20, 2},
                 {100, 10, 4}, {102, 10, 4}, {103, 10, 5}, {200, 150, 8}, {1000, 1000, 8}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.nReduceW) + "x" + std::to_string(c.nReduceH));
        LUMOIOIMAGE image = ReadWith(jpeg, 0, c.nReduceW, c.nReduceH);
        ASSERT_NE(image.hDib, nullptr);
        Bytes dib = BlockContents(image.hDib);
        LumoIoFreeImage(&image);
        int32_t w = (203 * c.M + 7) / 8, h = (150 * c.M + 7) / 8;
        int32_t nWidth, nHeight;
        memcpy(&nWidth, dib.data() + 4, 4);
        memcpy(&nHeight, dib.data() + 8, 4);
        ASSERT_EQ(nWidth, w);
        ASSERT_EQ(nHeight, h);
        tjhandle tj = tjInitDecompress();
        std::vector<unsigned char> rgb((size_t)w * h * 3);
        ASSERT_EQ(tjDecompress2(tj, jpeg.data(), (unsigned long)jpeg.size(), rgb.data(), w, 0, h,
                                TJPF_RGB, TJFLAG_ACCURATEDCT),
                  0);
        tjDestroy(tj);
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                const unsigned char *p = &rgb[((size_t)y * w + x) * 3];
                ASSERT_EQ(RgbAt(dib, x, y), (uint32_t)p[0] << 16 | p[1] << 8 | p[2])
                    << x << "," << y;
            }
    }
}

} // namespace

namespace
{

// A reduced WebP read is the size asked at M / 8 and libwebp's own scaled decode of it.
TEST(LumoIoWebpScale, ReducedReadsAreTheLibrarysScaledDecode)
{
    Bytes webp = WriteWith(DibOfBmpFile(MakeBmpFile(Colours(203, 150))), "webp", {}, {});
    ASSERT_FALSE(webp.empty());
    const struct
    {
        int32_t nReduceW, nReduceH, M;
    } cases[] = {{25, 0, 1}, {27, 0, 2}, {0, 20, 2}, {103, 10, 5}, {1000, 1000, 8}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.nReduceW) + "x" + std::to_string(c.nReduceH));
        LUMOIOIMAGE image = ReadWith(webp, 0, c.nReduceW, c.nReduceH);
        ASSERT_NE(image.hDib, nullptr);
        Bytes dib = BlockContents(image.hDib);
        LumoIoFreeImage(&image);
        int32_t w = (203 * c.M + 7) / 8, h = (150 * c.M + 7) / 8;
        ASSERT_EQ(GeometryOf(dib).w, w);
        ASSERT_EQ(GeometryOf(dib).h, h);
        WebPDecoderConfig config;
        ASSERT_TRUE(WebPInitDecoderConfig(&config));
        if (c.M < 8)
        {
            config.options.use_scaling = 1;
            config.options.scaled_width = w;
            config.options.scaled_height = h;
        }
        config.output.colorspace = MODE_RGB;
        ASSERT_EQ(WebPDecode(webp.data(), webp.size(), &config), VP8_STATUS_OK);
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                const uint8_t *p =
                    config.output.u.RGBA.rgba + (size_t)y * config.output.u.RGBA.stride + 3 * x;
                ASSERT_EQ(RgbAt(dib, x, y), (uint32_t)p[0] << 16 | p[1] << 8 | p[2])
                    << x << "," << y;
            }
        WebPFreeDecBuffer(&config.output);
    }
}

} // namespace
