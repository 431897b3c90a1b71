// WebP and GIF through liblumoio: WebP lossy at a quality and lossless without one, its XMP, ICC
// and EXIF chunks, and its reading to the size its header states; images of more than 8 bits
// quantized for GIF, and a GIF frame smaller than its screen placed on its background.

#include "formatread.h"
#include "iobytes.h"
#include "othertools.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>

using namespace formatread;
using namespace toolfixture;
using othertools::WriteMemory;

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
