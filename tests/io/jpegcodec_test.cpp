// The JPEG reader against files made to order: the scans of a progressive file are limited,
// reported and cancellable; corrupt data is noted, too much of it refused; the markers carried
// (EXIF, XMP, ICC pieces, comments) are kept within their bounds and the others skipped; the
// coefficient buffer of a multi-scan file is bounded before it is allocated, from memory and from
// a pipe alike.

#include "iobytes.h"
#include "jpegmake.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gtest/gtest.h>

#include <set>

using namespace toolfixture;
using jpegmake::JPEGSPEC;
using jpegmake::MakeJpeg;
using jpegmake::Marker;
using jpegmake::WithFrameSize;
using jpegmake::WithMarkersAfterStart;

namespace
{

// What a read through LumoIoReadMemory gave: success, the error, the notices, the percentages.
struct JPEGREAD
{
    bool bOk = false;
    int32_t nError = LUMO_ERR_NONE;
    std::string sWhy;
    std::vector<std::string> notices;
    std::vector<int32_t> percents;
    int32_t nCancelAt = -1; // the progress callback answers 0 at this call (counted from 0)
    LUMOIOIMAGE image = {};
};

// ReadJpegBytes: the bytes read with fFlags, from memory or (bPipe) through a pipe that a child
// writes them to; the image is kept in *pRead (free it).
void
ReadJpegBytes(const Bytes &file, int32_t fFlags, JPEGREAD *pRead, bool bPipe = false)
{
    LUMOIOOPTIONS options = {};
    options.fFlags = fFlags;
    options.pContext = pRead;
    options.pfnNotice = [](void *p, const char *psz) { ((JPEGREAD *)p)->notices.push_back(psz); };
    options.pfnProgress = [](void *p, int32_t nPercent) -> int32_t
    {
        JPEGREAD *pRead = (JPEGREAD *)p;
        pRead->percents.push_back(nPercent);
        return (int32_t)pRead->percents.size() - 1 == pRead->nCancelAt ? 0 : 1;
    };
    if (!bPipe)
        pRead->bOk = LumoIoReadMemory(file.data(), file.size(), &options, &pRead->image) == 1;
    else
        pRead->bOk = ReadFdFedByChild(file, &options, &pRead->image) == 1;
    char sz[512] = "";
    pRead->nError = LumoFxLastError(sz, sizeof(sz));
    pRead->sWhy = sz;
}

} // namespace

// A file of more scans than the limit is refused; one under it is read, its scans reported
// as the first half of the read (before any row) and a cancel during them honoured.
TEST(JpegRead, ScansAreLimitedReportedAndCancellable)
{
    JPEGSPEC spec;
    spec.nWidth = 64;
    spec.nHeight = 8; // one row of blocks: the rows alone give few percentages
    spec.bManyScans = true;
    spec.nComponents = 3;
    JPEGREAD many;
    ReadJpegBytes(MakeJpeg(spec), 0, &many);
    EXPECT_FALSE(many.bOk);
    EXPECT_EQ(many.nError, LUMO_ERR_IMAGE);
    EXPECT_NE(many.sWhy.find("more than 1000 scans"), std::string::npos) << many.sWhy;

    spec.nComponents = 1; // 704 scans
    Bytes grey = MakeJpeg(spec);
    JPEGREAD read;
    ReadJpegBytes(grey, 0, &read);
    ASSERT_TRUE(read.bOk) << read.sWhy;
    LumoIoFreeImage(&read.image);
    std::set<int32_t> during;
    for (int32_t n : read.percents)
        if (n > 0 && n < 50)
            during.insert(n);
    EXPECT_GE(during.size(), 20u) << "percentages reported while the scans are read";
    EXPECT_TRUE(std::is_sorted(read.percents.begin(), read.percents.end()));
    EXPECT_EQ(read.percents.back(), 100);

    // Cancelled at the third report: during the scans, before any row.
    JPEGREAD cancelled;
    cancelled.nCancelAt = 2;
    ReadJpegBytes(grey, 0, &cancelled);
    EXPECT_FALSE(cancelled.bOk);
    EXPECT_EQ(cancelled.nError, LUMO_ERR_CANCELLED);
    EXPECT_EQ(cancelled.percents.size(), 3u);
    EXPECT_LT(cancelled.percents.back(), 50);
}

// Data libjpeg decodes around is noted; a file with more than 100 such places is refused.
TEST(JpegRead, CorruptDataIsNotedAndTooMuchOfItRefused)
{
    JPEGSPEC spec;
    spec.nComponents = 1;
    spec.bManyScans = true;
    Bytes file = MakeJpeg(spec);
    // Stray bytes before a marker: each is a warning of libjpeg ("extraneous bytes").
    auto WithStrayBytes = [&](size_t nMarkers)
    {
        Bytes b;
        size_t nDone = 0;
        for (size_t i = 0; i < file.size(); i++)
        {
            if (i > 2 && nDone < nMarkers && file[i] == 0xFF && i + 1 < file.size() &&
                file[i + 1] == 0xDA)
            {
                b.push_back(0x00);
                nDone++;
            }
            b.push_back(file[i]);
        }
        return b;
    };
    JPEGREAD few;
    ReadJpegBytes(WithStrayBytes(3), 0, &few);
    ASSERT_TRUE(few.bOk) << few.sWhy;
    LumoIoFreeImage(&few.image);
    EXPECT_NE(Joined(few.notices).find("libjpeg: Corrupt JPEG data"), std::string::npos)
        << Joined(few.notices);
    JPEGREAD lots;
    ReadJpegBytes(WithStrayBytes(300), 0, &lots);
    EXPECT_FALSE(lots.bOk);
    EXPECT_EQ(lots.nError, LUMO_ERR_IMAGE);
    EXPECT_NE(lots.sWhy.find("more than 100 places of corrupt data"), std::string::npos)
        << lots.sWhy;
}

// The first EXIF block and XMP packet, the ICC profile over several markers and every comment
// are kept; other APP markers are skipped; a profile or comments past the bound are dropped with
// a note while the image is read.
TEST(JpegRead, CarriedMarkersAreKeptWithinTheirBounds)
{
    Bytes base = MakeJpeg(JPEGSPEC{});
    auto Signed = [](const char *pszSignature, size_t nSignature, const Bytes &data)
    {
        Bytes b((const uint8_t *)pszSignature, (const uint8_t *)pszSignature + nSignature);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0}, otherExif = exif;
    otherExif[8] = 1;
    std::string sXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    Bytes xmp(sXmp.begin(), sXmp.end());
    Bytes icc = IccProfile(100000); // three pieces
    std::vector<Bytes> markers;
    markers.push_back(Marker(0xE1, Signed("Exif\0", 6, exif)));
    markers.push_back(Marker(0xE1, Signed("Exif\0", 6, otherExif)));
    markers.push_back(Marker(0xE1, Signed("http://ns.adobe.com/xap/1.0/", 29, xmp)));
    markers.push_back(Marker(0xE1, Bytes(60000, 'u'))); // an APP1 of no known kind
    markers.push_back(Marker(0xE5, Bytes(60000, 'v')));
    markers.push_back(Marker(0xFE, Bytes{'o', 'n', 'e'}));
    size_t nPieces = (icc.size() + 65518) / 65519;
    for (size_t k = nPieces; k >= 1; k--) // out of order: the sequence numbers order them
    {
        size_t nAt = (k - 1) * 65519, nEnd = std::min(icc.size(), nAt + 65519);
        Bytes piece = {(uint8_t)k, (uint8_t)nPieces};
        piece.insert(piece.end(), icc.begin() + (long)nAt, icc.begin() + (long)nEnd);
        markers.push_back(Marker(0xE2, Signed("ICC_PROFILE", 12, piece)));
    }
    markers.push_back(Marker(0xFE, Bytes{'t', 'w', 'o'}));
    Bytes file = WithMarkersAfterStart(base, markers);
    JPEGREAD read;
    ReadJpegBytes(file, LUMOIO_KEEP_METADATA, &read);
    ASSERT_TRUE(read.bOk) << read.sWhy;
    const LUMOIOIMAGE &im = read.image;
    EXPECT_EQ(Bytes(im.pExif, im.pExif + im.nExifBytes), exif);
    EXPECT_EQ(Bytes(im.pXmp, im.pXmp + im.nXmpBytes), xmp);
    EXPECT_TRUE(Bytes(im.pIcc, im.pIcc + im.nIccBytes) == icc);
    ASSERT_EQ(im.nTexts, 2);
    EXPECT_STREQ(im.pTexts[0].pszKey, "Comment");
    EXPECT_EQ(std::string((char *)im.pTexts[0].pValue, im.pTexts[0].nValueBytes), "one");
    EXPECT_EQ(std::string((char *)im.pTexts[1].pValue, im.pTexts[1].nValueBytes), "two");
    LumoIoFreeImage(&read.image);

    // Comments of 17 MB: those past the bound are skipped, with a note; the image is read.
    std::vector<Bytes> comments(270, Marker(0xFE, Bytes(65000, 'c')));
    JPEGREAD bounded;
    ReadJpegBytes(WithMarkersAfterStart(base, comments), LUMOIO_KEEP_METADATA, &bounded);
    ASSERT_TRUE(bounded.bOk) << bounded.sWhy;
    size_t nKept = 0;
    for (int32_t i = 0; i < bounded.image.nTexts; i++)
        nKept += bounded.image.pTexts[i].nValueBytes;
    EXPECT_LE(nKept, (size_t)LUMOIO_MAX_METADATA_BYTES);
    EXPECT_GT(nKept, (size_t)LUMOIO_MAX_METADATA_BYTES - 65536);
    EXPECT_NE(Joined(bounded.notices).find("its comments pass the"), std::string::npos)
        << Joined(bounded.notices);
    LumoIoFreeImage(&bounded.image);
}

// The coefficient buffer of a multi-scan file is refused before it is allocated when it would
// pass the image's own size (or the pixel limit in bytes), and so is a file too short for the
// blocks its scans code, whether its size is known (memory) or not (a pipe).
TEST(JpegRead, CoefficientBufferIsBoundedBeforeItIsAllocated)
{
    struct CASE
    {
        const char *pszName;
        int nComponents;
        bool bSubsample;
        const char *pszReason;
    } aCases[] = {
        {"colour 4:4:4", 3, false, "its scans need a buffer of"},
        {"grey", 1, false, "its scans need a buffer of"},
        {"colour 4:2:0", 3, true, "too short for its scans"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        JPEGSPEC spec;
        spec.nWidth = 16;
        spec.nHeight = 16;
        spec.nComponents = c.nComponents;
        spec.bSubsample = c.bSubsample;
        spec.bProgressive = true;
        Bytes file = WithFrameSize(MakeJpeg(spec), 16000, 16000);
        for (bool bPipe : {false, true})
        {
            SCOPED_TRACE(bPipe ? "from a pipe" : "from memory");
            JPEGREAD read;
            ReadJpegBytes(file, 0, &read, bPipe);
            EXPECT_FALSE(read.bOk);
            EXPECT_EQ(read.nError, LUMO_ERR_IMAGE);
            EXPECT_NE(read.sWhy.find(c.pszReason), std::string::npos) << read.sWhy;
            // No row was decoded.
            for (int32_t n : read.percents)
                EXPECT_EQ(n, 0);
            if (read.bOk)
                LumoIoFreeImage(&read.image);
        }
    }
}

namespace
{

// HeaderEnd: the offset just past the first start-of-scan segment of a JPEG file (0 if none).
size_t
HeaderEnd(const Bytes &file)
{
    for (size_t i = 2; i + 3 < file.size();)
    {
        size_t nLength = (size_t)file[i + 2] << 8 | file[i + 3];
        if (file[i + 1] == 0xDA)
            return i + 2 + nLength;
        i += 2 + nLength;
    }
    return 0;
}

} // namespace

// A multi-scan file from a pipe reads as from memory: the same image, or the same refusal when
// it is cut short. The padded files end libjpeg's first 64 KiB of input a few bytes after the
// header, so that what the scans need is read on from the pipe.
TEST(JpegRead, APipeReadsAsMemoryDoes)
{
    JPEGSPEC progressive;
    progressive.bProgressive = true;
    JPEGSPEC grey = progressive;
    grey.nComponents = 1;
    grey.nWidth = grey.nHeight = 512; // 4096 blocks: at least 512 bytes of scans
    JPEGSPEC many;
    many.nWidth = 64;
    many.nHeight = 16;
    many.nComponents = 1;
    many.bManyScans = true;
    const size_t nBuffer = 65536, nLeft = 8;
    Bytes padded = MakeJpeg(grey);
    size_t nHeader = HeaderEnd(padded);
    ASSERT_GT(nHeader, 0u);
    padded =
        WithMarkersAfterStart(padded, {Marker(0xFE, Bytes(nBuffer - nLeft - nHeader - 4, 'c'))});
    nHeader = HeaderEnd(padded);
    ASSERT_EQ(nHeader, nBuffer - nLeft);
    const size_t nScans = padded.size() - nHeader;
    ASSERT_GT(nScans / 2, 512u);
    struct CASE
    {
        const char *pszName;
        Bytes file;
        const char *pszReason; // of the refusal; NULL: read
    } aCases[] = {
        {"progressive colour 4:2:0", MakeJpeg(progressive), nullptr},
        {"baseline colour", MakeJpeg(JPEGSPEC{}), nullptr},
        {"704 scans", MakeJpeg(many), nullptr},
        {"progressive grey, padded", padded, nullptr},
        {"padded, cut within what its scans need",
         Bytes(padded.begin(), padded.begin() + nHeader + 256), "too short for its scans"},
        {"padded, cut halfway through its scans",
         Bytes(padded.begin(), padded.begin() + nHeader + nScans / 2), "the file is truncated"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        for (int32_t fFlags : {0, LUMOIO_KEEP_METADATA})
        {
            JPEGREAD memory, piped;
            ReadJpegBytes(c.file, fFlags, &memory);
            ReadJpegBytes(c.file, fFlags, &piped, true);
            EXPECT_EQ(memory.bOk, !c.pszReason) << memory.sWhy;
            if (c.pszReason)
            {
                EXPECT_NE(memory.sWhy.find(c.pszReason), std::string::npos) << memory.sWhy;
            }
            EXPECT_EQ(piped.bOk, memory.bOk) << piped.sWhy;
            EXPECT_EQ(piped.sWhy, memory.sWhy);
            EXPECT_EQ(piped.notices, memory.notices);
            if (memory.bOk && piped.bOk)
            {
                EXPECT_TRUE(BlockContents(piped.image.hDib) == BlockContents(memory.image.hDib))
                    << "the image read from the pipe differs";
            }
            if (memory.bOk)
                LumoIoFreeImage(&memory.image);
            if (piped.bOk)
                LumoIoFreeImage(&piped.image);
        }
    }
}
