// The BMP reader on its own: every header kind and pixel format read to the colours written,
// RLE decoded, malformed and truncated files refused with a reason (never read outside the file),
// harmless faults read with a notice, and the alpha channel of 32-bit files where the header
// declares one. The writer and the public corpus: bmpsuite_test.cpp.

#include "bmpread.h"
#include "iobytes.h"
#include "toolfixture.h"

#include <gtest/gtest.h>

using namespace bmpread;
using namespace toolfixture;

namespace
{

// Builds small BMP files in memory, runs the reader on them and compares the result with what went
// in. A BMPFILESPEC describes a file, MakeBmpFile turns it into bytes, and the tables of cases
// vary the spec or patch the finished bytes at fixed offsets. The bytes then go through Decode, or
// DecodeWith where alpha options matter, into a DECODEDDIB whose pixels, notices and error text
// are checked. The pixel functions serve twice, to fill the file and to give the expected colours,
// so they must depend on x and y alone.
struct VARIANT
{
    const char *pszName;
    int32_t nHeaderBytes;
    int32_t nBits;
    uint32_t nCompression;
    // Masks in the order red, green, blue, then alpha where there is a fourth; empty means that
    // the format's default layout applies.
    std::vector<uint32_t> masks;
    bool bTopDown;
    // Depth expected of the decoded image. It differs from nBits in two situations: 2-bit files
    // come out with 4 bits, and 32-bit files with 24.
    int32_t nOutBits;
};

} // namespace

// Every uncompressed variant: the colours read are the colours written, rows in picture order.
TEST(BmpRead, EveryHeaderAndDepthReadsTheColoursWritten)
{
    const VARIANT aVariants[] = {
        {"core 1 bit", 12, 1, 0, {}, false, 1},
        {"core 4 bits", 12, 4, 0, {}, false, 4},
        {"core 8 bits", 12, 8, 0, {}, false, 8},
        {"core 24 bits", 12, 24, 0, {}, false, 24},
        {"os2v2 16-byte 8 bits", 16, 8, 0, {}, false, 8},
        {"os2v2 64-byte 4 bits", 64, 4, 0, {}, false, 4},
        {"info 1 bit", 40, 1, 0, {}, false, 1},
        {"info 2 bits widened", 40, 2, 0, {}, false, 4},
        {"info 4 bits", 40, 4, 0, {}, false, 4},
        {"info 8 bits top-down", 40, 8, 0, {}, true, 8},
        {"info 16 bits 555", 40, 16, 0, {}, false, 16},
        {"info 24 bits", 40, 24, 0, {}, false, 24},
        {"info 24 bits top-down", 40, 24, 0, {}, true, 24},
        {"info 32 bits", 40, 32, 0, {}, false, 24},
        {"info bitfields 565", 40, 16, 3, {0xF800, 0x07E0, 0x001F}, false, 16},
        {"info bitfields 32 xbgr", 40, 32, 3, {0xFF000000, 0xFF0000, 0xFF00}, true, 24},
        {"info alpha bitfields", 40, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false, 24},
        {"v2 52-byte bitfields", 52, 16, 3, {0x7C00, 0x03E0, 0x001F}, false, 16},
        {"v3 56-byte bitfields", 56, 32, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, false, 24},
        {"v4 8 bits", 108, 8, 0, {}, false, 8},
        {"v4 bitfields 4444", 108, 16, 3, {0xF00, 0xF0, 0xF, 0xF000}, false, 16},
        {"v5 24 bits top-down", 124, 24, 0, {}, true, 24},
        {"v5 bitfields 32", 124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0}, false, 24},
    };
    for (const VARIANT &v : aVariants)
    {
        SCOPED_TRACE(v.pszName);
        BMPFILESPEC spec;
        spec.nHeaderBytes = v.nHeaderBytes;
        spec.nWidth = 7;
        // A negative height marks a file stored top row first. The decoded height is still
        // expected to be 5, so both directions must end in the same picture.
        spec.nHeight = v.bTopDown ? -5 : 5;
        spec.nBits = v.nBits;
        spec.nCompression = v.nCompression;
        spec.masks = v.masks;
        // The table has one colour for every index the depth can hold, 16 for 4 bits, so no pixel
        // here can point past it.
        if (v.nBits <= 8)
            spec.palette = Palette(1 << v.nBits);
        // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case. For 4 bits
        // the result is 15.
        uint32_t nMax = v.nBits >= 32 ? 0xFFFFFFFFu : (1u << v.nBits) - 1;
        // The unsigned factors make the sum wrap instead of overflowing, and the mask cuts it to
        // the pixel's depth. At (0, 0) with 8 bits this gives 12345 & 255 = 57.
        spec.pixel = [&](int32_t x, int32_t y)
        { return (uint32_t)((x * 2654435761u + y * 40503u + 12345u) & nMax); };
        Bytes file = MakeBmpFile(spec);
        DECODEDDIB decoded;
        // The alpha plane is kept, so that the colours are the file's, unflattened.
        LUMOIOOPTIONS keep = {};
        keep.fFlags = LUMOIO_KEEP_ALPHA;
        ASSERT_TRUE(DecodeWith(ReadBmp, file.data(), file.size(), keep, &decoded))
            << decoded.sError;
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        EXPECT_EQ(g.bits, v.nOutBits);
        // Masks stay with 16-bit images; 32-bit ones become plain 24-bit colour.
        uint32_t nCompression = Get32(decoded.dib, 16);
        EXPECT_EQ(nCompression, v.nCompression == 0 || v.nBits == 32 ? 0u : 3u);
        // A 32-bit image with an alpha mask gives its channel as the plane; others none.
        uint32_t nAlphaMask = v.nBits == 32 && v.masks.size() > 3 ? v.masks[3] : 0;
        ASSERT_EQ(decoded.alpha.empty(), nAlphaMask == 0);
        if (nAlphaMask)
        {
            DIBGEOMETRY ga = GeometryOf(decoded.alpha);
            ASSERT_EQ(ga.bits, 8);
            ASSERT_EQ(ga.w, 7);
            ASSERT_EQ(ga.h, 5);
            for (int32_t y = 0; y < 5; y++)
                for (int32_t x = 0; x < 7; x++)
                    ASSERT_EQ(IndexAt(decoded.alpha, x, y), Expand(spec.pixel(x, y), nAlphaMask))
                        << "alpha " << x << "," << y;
        }
        std::vector<uint32_t> palette = spec.palette;
        std::vector<uint32_t> masks = v.masks;
        // These defaults matter for 16 and 32 bits without masks: five bits a channel for 16,
        // eight for 32. Palette and 24-bit pixels return before the masks are used.
        if (masks.empty())
            masks = v.nBits == 16 ? std::vector<uint32_t>{0x7C00, 0x3E0, 0x1F}
                                  : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
        ExpectColours(decoded, 7, 5,
                      [&](int32_t x, int32_t y)
                      {
                          uint32_t p = spec.pixel(x, y);
                          if (v.nBits <= 8)
                              return palette[p];
                          if (v.nBits == 24)
                              return p;
                          return Expand(p, masks[0]) << 16 | Expand(p, masks[1]) << 8 |
                                 Expand(p, masks[2]);
                      });
    }
}

// RLE8 and RLE4 with encoded runs, odd literal runs (padded), a move, ends of line and the end
// of the bitmap; the pixels the data skips are index 0.
TEST(BmpRead, RleEscapesDecodeToTheirPixels)
{
    struct CASE
    {
        const char *pszName;
        int32_t nBits;
        Bytes rle;
        // Index 0 stands both for a stored 0 and for a pixel that the data never reached.
        std::vector<std::string> rows; // picture rows from the top, one hex digit per index
    };
    // File rows run bottom-up, so the first codes fill the last string. In the first case 3,1
    // gives 111, then 0,3 announces the literals 2,3,4 with one padding byte: 111234. In rle4 a
    // run alternates the two halves of its byte, so 5,0x12 gives 12121, and the three literals
    // 0x34,0x50 already fill an even number of bytes and need no padding.
    const CASE aCases[] = {
        {"rle8",
         8,
         {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, /* bottom row */ 6, 5, 0, 0, /* next */
          0, 2, 5, 0, 1, 7, 0, 1 /* move to x 5, one pixel, end */},
         {"000000", "000007", "555555", "111234"}},
        {"rle4",
         4,
         {5,    0x12, 0,    0, /* bottom row */ 0,
          3,    0x34, 0x50, 3, 0x67,
          0,    0, /* next */
          0,    2,    3,    1, 2,
          0xAB, 0,    1 /* move up and right, two pixels, end */},
         {"000AB0", "000000", "345676", "121210"}},
        // Whole stored rows encoded, as other writers do: runs reach into the row's padding
        // (6 pixels stored in 8), whose pixels are dropped.
        {"rle8 into the padding",
         8,
         {6, 1, 2, 2, 0, 0, /* next */ 0, 3, 3, 4, 5, 0, 5, 6, 0, 0, /* next */ 8, 7, 0, 1},
         {"000000", "777777", "345666", "111111"}},
        {"rle4 into the padding",
         4,
         {8, 0x12, 0, 0, /* next */ 0, 8, 0x34, 0x56, 0x78, 0x9A, 0, 1},
         {"000000", "000000", "345678", "121212"}},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        BMPFILESPEC spec;
        spec.nWidth = 6;
        spec.nHeight = 4;
        spec.nBits = c.nBits;
        // Compression 1 is RLE8 and 2 is RLE4; each is valid only with its own depth.
        spec.nCompression = c.nBits == 8 ? 1 : 2;
        spec.palette = Palette(16);
        spec.rle = c.rle;
        DECODEDDIB decoded;
        ASSERT_TRUE(Decode(MakeBmpFile(spec), &decoded)) << decoded.sError;
        ASSERT_EQ(GeometryOf(decoded.dib).bits, c.nBits);
        // The run lengths are gone after decoding: the image must declare itself uncompressed,
        // with its depth kept.
        EXPECT_EQ(Get32(decoded.dib, 16), 0u);
        for (int32_t y = 0; y < 4; y++)
            for (int32_t x = 0; x < 6; x++)
                EXPECT_EQ(IndexAt(decoded.dib, x, y),
                          (uint32_t)std::stoul(std::string(1, c.rows[y][x]), nullptr, 16))
                    << x << "," << y;
        // Rows are padded to 4 bytes, so 6 pixels occupy 8 places at both depths: 8 bytes at 8
        // bits, 4 bytes at 4 bits. Columns 6 and 7 are therefore still inside the row's storage.
        for (int32_t y = 0; y < 4; y++) // the row padding stays clear
            for (int32_t x = 6; x < 8; x++)
                EXPECT_EQ(IndexAt(decoded.dib, x, y), 0u) << x << "," << y;
        EXPECT_FALSE(decoded.notices.empty()); // skipped pixels are reported
    }
}

// Malformed files are refused with a reason; none is read past its end.
TEST(BmpRead, MalformedFilesAreRefusedWithAReason)
{
    BMPFILESPEC base;
    base.nBits = 8;
    base.palette = Palette(4);
    base.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x + y) % 4); };
    Bytes good = MakeBmpFile(base);
    struct CASE
    {
        const char *pszName;
        // A function rather than ready bytes, so each file is built when its case runs, under that
        // case's trace.
        std::function<Bytes()> make;
        // A piece of the expected error text. Matching it shows that the file was refused for the
        // intended fault and not for some other one.
        const char *pszReason;
    };
    // Changes one field in a copy of the valid file. Offsets count from the start of the file, so
    // the 14-byte file header comes first: 18 is the width, 22 the height, 28 the bits per pixel,
    // 30 the compression. Planes and bits per pixel take 2 bytes, the others 4; writing 4 bytes at
    // 26 would also overwrite the depth.
    auto Patched = [&](size_t nAt, uint32_t v, int nBytes)
    {
        Bytes b = good;
        if (nBytes == 2)
            Put16(b, nAt, v);
        else
            Put32(b, nAt, v);
        return b;
    };
    // Wraps hand-written codes in a file 4 pixels wide. At 8 bits such a row has no padding, so a
    // fifth pixel lies outside the stored row as well and cannot be dropped as padding.
    auto Rle = [&](int32_t nBits, Bytes rle, int32_t nHeight)
    {
        BMPFILESPEC s = base;
        s.nWidth = 4;
        s.nHeight = nHeight;
        s.nBits = nBits;
        s.nCompression = nBits == 8 ? 1 : 2;
        s.rle = rle;
        return MakeBmpFile(s);
    };
    // Makes a 16-bit file with the given masks. The palette is cleared because these pixels hold
    // colours, not indices.
    auto Masks = [&](std::vector<uint32_t> masks)
    {
        BMPFILESPEC s = base;
        s.nBits = 16;
        s.palette.clear();
        s.nCompression = 3;
        s.masks = masks;
        return MakeBmpFile(s);
    };
    const CASE aCases[] = {
        {"not a bmp",
         [&] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
         "not a BMP"},
        {"cut in the file header", [&] { return Bytes(good.begin(), good.begin() + 10); },
         "truncated"},
        {"cut in the info header", [&] { return Bytes(good.begin(), good.begin() + 30); },
         "truncated"},
        {"unknown header size", [&] { return Patched(14, 66, 4); }, "header"},
        {"two planes", [&] { return Patched(26, 2, 2); }, "plane"},
        {"3 bits", [&] { return Patched(28, 3, 2); }, "bits per pixel"},
        {"width 0", [&] { return Patched(18, 0, 4); }, "width"},
        {"negative width", [&] { return Patched(18, (uint32_t)-5, 4); }, "width"},
        {"height 0", [&] { return Patched(22, 0, 4); }, "height"},
        {"absurd size", [&] { return Patched(18, 5000000, 4); }, "too large"},
        {"too many bytes",
         [&]
         {
             // A row takes 3,000,000 bytes and there are 1,000,000 rows, so the image needs
             // 3,000,000,000,000 bytes, far more than 32 bits can count. The product has to be
             // checked without wrapping.
             Bytes b = Patched(18, 1000000, 4);
             Put32(b, 22, 1000000);
             Put16(b, 28, 24);
             return b;
         },
         "more than"},
        {"rows missing", [&] { return Bytes(good.begin(), good.end() - 9); }, "truncated"},
        {"jpeg inside", [&] { return Patched(30, 4, 4); }, "JPEG"},
        {"png inside", [&] { return Patched(30, 5, 4); }, "PNG"},
        {"unknown compression", [&] { return Patched(30, 9, 4); }, "compressed"},
        {"rle8 at 4 bits",
         [&]
         {
             // Both fields must change: RLE8 with the original 8 bits would be a matching pair.
             Bytes b = Patched(30, 1, 4);
             Put16(b, 28, 4);
             return b;
         },
         "RLE8"},
        {"huge colour table", [&] { return Patched(46, 0x12345678, 4); }, "colour table"},
        {"rle run past the row",
         [&] {
             return Rle(8, {5, 1, 0, 1}, 2);
         },
         "past"},
        {"rle literal past the row",
         [&] {
             return Rle(8, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}, 2);
         },
         "past"},
        {"rle move past the image",
         [&] {
             // The move goes 9 to the right, beyond the 8 pixels that a 4-pixel row occupies at 4
             // bits, so padding cannot absorb it.
             return Rle(4, {0, 2, 9, 0, 0, 1}, 2);
         },
         "past"},
        {"rle rows past the image",
         [&] {
             // Three ends of line in an image of two rows, followed by a run that has no row to go
             // to.
             return Rle(8, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1}, 2);
         },
         "rows"},
        {"rle without end",
         [&] {
             // The run and the end of line are valid, but the data stops without the closing 0,1.
             return Rle(8, {2, 1, 0, 0}, 2);
         },
         "ends"},
        {"rle literal cut",
         [&] {
             // The literal announces 4 pixels and only 2 bytes follow.
             return Rle(8, {0, 4, 1, 2}, 2);
         },
         "ends"},
        {"rle top-down",
         [&] {
             // The data is just the end code, so the negative height is what the refusal is about.
             return Rle(8, {0, 1}, -2);
         },
         "top-down"},
        {"empty mask",
         [&] {
             return Masks({0xF800, 0x07E0, 0});
         },
         "mask is empty"},
        {"split mask",
         [&] {
             // 0xF801 has bits 11 to 15 and also bit 0. Blue is 0x1E here to leave bit 0 free;
             // otherwise the masks would overlap as well.
             return Masks({0xF801, 0x07E0, 0x1E});
         },
         "one run"},
        {"overlapping masks",
         [&] {
             // Red and green both claim bit 11, the value 0x0800, though each mask is a single
             // run.
             return Masks({0xF800, 0x0FE0, 0x1F});
         },
         "overlap"},
        {"mask past 16 bits",
         [&] {
             // 0x1F0000 is one run by itself, but bits 16 to 20 do not exist in a 16-bit pixel.
             return Masks({0x1F0000, 0x07E0, 0x1F});
         },
         "one run"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        EXPECT_FALSE(Decode(c.make(), &decoded));
        EXPECT_NE(decoded.sError.find(c.pszReason), std::string::npos) << decoded.sError;
        // A refused file must leave no partly decoded image behind for the caller.
        EXPECT_TRUE(decoded.dib.empty());
    }
}

// Faults that hurt nothing are read, with a notice that says what was off.
TEST(BmpRead, HarmlessFaultsAreReadWithANotice)
{
    BMPFILESPEC base;
    base.nBits = 8;
    base.palette = Palette(4);
    base.nClrUsed = 4;
    base.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x * y) % 4); };
    struct CASE
    {
        const char *pszName;
        std::function<Bytes()> make;
        const char *pszNotice;
    };
    const CASE aCases[] = {
        {"wrong file size",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             Put32(b, 2, 99999);
             return b;
         },
         "size"},
        {"wrong image size",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             // The pixels take 3 rows of 8 bytes, 24 in all, and the field claims 7.
             Put32(b, 34, 7);
             return b;
         },
         "image size"},
        {"absurd density",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             Put32(b, 38, 30000000);
             return b;
         },
         "density"},
        {"index past the table",
         [&]
         {
             BMPFILESPEC s = base;
             // The pixels still use indices up to 3, for example 3 * 1 at (3, 1), while the table
             // now ends after index 1.
             s.nClrUsed = 2;
             s.palette.resize(2);
             return MakeBmpFile(s);
         },
         "past"},
        {"table longer than the depth",
         [&]
         {
             BMPFILESPEC s = base;
             s.nBits = 1;
             s.nClrUsed = 4;
             return MakeBmpFile(s);
         },
         "first 2"},
        {"short table before the pixels",
         [&]
         {
             BMPFILESPEC s = base;
             // A count of 0 stands for the full table, 256 colours at 8 bits, but only 4 are
             // stored before the pixels begin.
             s.nClrUsed = 0;
             return MakeBmpFile(s);
         },
         "cut short"},
        {"pixel offset inside the header",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             // Offset 10 holds where the pixels start; 3 would put them inside the file header
             // itself.
             Put32(b, 10, 3);
             return b;
         },
         "pixel offset"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        ASSERT_TRUE(Decode(c.make(), &decoded)) << decoded.sError;
        bool bFound = false;
        // Other notices may come along, since one changed field can be reported in more than one
        // way; one match is enough.
        for (const std::string &s : decoded.notices)
            bFound = bFound || s.find(c.pszNotice) != std::string::npos;
        EXPECT_TRUE(bFound) << (decoded.notices.empty() ? "no notice" : decoded.notices[0]);
    }
    // The colours of a short table, and black past it.
    BMPFILESPEC s = base;
    s.nClrUsed = 2;
    s.palette.resize(2);
    DECODEDDIB decoded;
    ASSERT_TRUE(Decode(MakeBmpFile(s), &decoded));
    ExpectColours(decoded, 5, 3,
                  [&](int32_t x, int32_t y)
                  {
                      // At (1, 1) the index is 1 and the colour 0x3C68E5 from the table; at (2, 1)
                      // it is 2, past the table, so black is expected.
                      uint32_t i = base.pixel(x, y);
                      return i < 2 ? base.palette[i] : 0u;
                  });
}

// Every prefix of valid files of each kind is refused or read, never read past its end.
TEST(BmpRead, EveryTruncationIsRefusedCleanly)
{
    std::vector<Bytes> files;
    BMPFILESPEC s;
    s.nWidth = 9;
    s.nHeight = 4;
    s.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 31 + y * 7) & 0xFFFFFF; };
    files.push_back(MakeBmpFile(s));
    // The same spec is changed after its first file was made, so width, height and pixels carry
    // over. The second file has 16-bit pixels with masks in a 124-byte header.
    s.nHeaderBytes = 124;
    s.nBits = 16;
    s.nCompression = 3;
    s.masks = {0xF800, 0x7E0, 0x1F, 0};
    files.push_back(MakeBmpFile(s));
    BMPFILESPEC rle;
    rle.nWidth = 6;
    rle.nHeight = 4;
    rle.nBits = 4;
    rle.nCompression = 2;
    rle.palette = Palette(16);
    rle.rle = {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 3, 0x67, 0, 0, 0, 2, 3, 1, 2, 0xAB, 0, 1};
    files.push_back(MakeBmpFile(rle));
    BMPFILESPEC core;
    core.nHeaderBytes = 12;
    core.nBits = 8;
    // The 12-byte header has no field for the number of colours, so an 8-bit file carries all 256.
    core.palette = Palette(256);
    core.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x + 16 * y); };
    files.push_back(MakeBmpFile(core));
    for (const Bytes &file : files)
    {
        // Starts at 0, so the empty file is tried as well, and stops one byte before the whole
        // file.
        for (size_t n = 0; n < file.size(); n++)
        {
            DECODEDDIB decoded;
            bool bRead = Decode(Bytes(file.begin(), file.begin() + (long)n), &decoded);
            EXPECT_TRUE(bRead || !decoded.sError.empty()) << "prefix " << n;
            // Only the padding of the last row may be missing.
            if (n + 3 < file.size())
            {
                // Rows are padded to 4 bytes, so at most 3 bytes at the end can be padding. A file
                // that lacks 4 or more has lost real data and must be refused; for 1 to 3 missing
                // bytes either outcome passes.
                EXPECT_FALSE(bRead) << "prefix " << n;
            }
        }
        // The uncut file has to read, or the refusals above would prove nothing about truncation.
        DECODEDDIB whole;
        EXPECT_TRUE(Decode(file, &whole)) << whole.sError;
    }
}

// Which 32-bit files have an alpha channel: only those whose header declares an alpha mask (the
// fourth mask of BI_ALPHABITFIELDS or of a 56-byte or longer header); the unused byte of BI_RGB
// and of three masks is ignored, as other programs ignore it. A declared alpha of 0 everywhere
// reads as opaque with a notice. Kept as a plane on request, else flattened with a notice.
TEST(BmpRead, ThirtyTwoBitAlphaIsTheChannelTheHeaderDeclares)
{
    struct CASE
    {
        const char *pszName;
        int32_t nHeaderBytes;
        uint32_t nCompression;
        std::vector<uint32_t> masks;
        uint32_t nTopByte; // what the pixels hold in their top byte: 0xFF x-dependent
        // Whether a plane is expected when alpha is kept. When it is not kept, the same flag says
        // that the colours must be mixed with the background.
        bool bPlane;
        const char *pszNotice; // part of the notice expected, or NULL for none
    };
    // A marker outside the range of a byte, so it cannot be confused with a real top byte such as
    // 0.
    const uint32_t VARIES = 0xFFFFFFFFu;
    // The cases separate the mask from the rule that makes it count. With compression 0 a fourth
    // mask in the 124-byte header is ignored, with 3 it gives a plane. In the last case the alpha
    // mask 0xFFFF0000 shares bits 16 to 23 with the red mask, so the alpha is dropped and the
    // colours are still read.
    const CASE aCases[] = {
        {"BI_RGB, top byte set", 40, 0, {}, VARIES, false, nullptr},
        {"BI_RGB, 124-byte header with an alpha mask",
         124,
         0,
         {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         VARIES,
         false,
         nullptr},
        {"three masks after a 40-byte header",
         40,
         3,
         {0xFF0000, 0xFF00, 0xFF},
         VARIES,
         false,
         nullptr},
        {"52-byte header", 52, 3, {0xFF0000, 0xFF00, 0xFF}, VARIES, false, nullptr},
        {"BI_ALPHABITFIELDS", 40, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, VARIES, true, nullptr},
        {"108-byte header", 108, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, VARIES, true, nullptr},
        {"124-byte header, masks moved",
         124,
         3,
         {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
         VARIES,
         true,
         nullptr},
        {"124-byte header, alpha mask 0",
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0},
         VARIES,
         false,
         nullptr},
        {"alpha 0 everywhere",
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         0,
         false,
         "0 everywhere"},
        {"alpha mask over green",
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0xFFFF0000},
         VARIES,
         false,
         "alpha channel is ignored"},
    };
    const int32_t w = 5, h = 3;
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        BMPFILESPEC spec;
        spec.nHeaderBytes = c.nHeaderBytes;
        spec.nWidth = w;
        spec.nHeight = h;
        spec.nBits = 32;
        spec.nCompression = c.nCompression;
        spec.masks = c.masks;
        // One value for each of the 5 columns, so w may not grow without more entries. The ends 0
        // and 255 test fully transparent and fully opaque pixels.
        uint32_t aTop[] = {0, 40, 128, 200, 255};
        std::vector<uint32_t> masks =
            c.masks.empty() ? std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF} : c.masks;
        // Colour channels from (x, y); the top byte from x.
        auto Colour = [](int32_t x, int32_t y)
        {
            return (uint32_t)((x * 61 + y * 17) & 255) << 16 | (uint32_t)((x * 7 + 90) & 255) << 8 |
                   (uint32_t)((y * 101 + 3) & 255);
        };
        spec.pixel = [&](int32_t x, int32_t y)
        {
            uint32_t rgb = Colour(x, y);
            uint32_t v = c.nTopByte == VARIES ? aTop[x] << 24 : 0;
            for (int i = 0; i < 3; i++)
            {
                uint32_t nMask = masks[i];
                // Moves each 8-bit channel to the lowest bit of its mask. With red at 0xFF the
                // shift is 0 and red lands in the low byte; with red at 0xFF0000 it is 16. No
                // scaling is done, so the colour masks must be 8 bits wide.
                v |= (rgb >> (16 - 8 * i) & 255) << std::countr_zero(nMask) & nMask;
            }
            return v;
        };
        Bytes file = MakeBmpFile(spec);
        // The same bytes are read twice, so any difference between the results comes from the
        // options alone.
        for (bool bKeep : {true, false})
        {
            SCOPED_TRACE(bKeep ? "kept" : "flattened onto 10,20,30");
            LUMOIOOPTIONS options = {};
            options.fFlags = bKeep ? LUMOIO_KEEP_ALPHA : 0;
            options.bBackground = 1;
            options.nRed = 10;
            options.nGreen = 20;
            options.nBlue = 30;
            DECODEDDIB decoded;
            ASSERT_TRUE(DecodeWith(ReadBmp, file.data(), file.size(), options, &decoded))
                << decoded.sError;
            DIBGEOMETRY g = GeometryOf(decoded.dib);
            ASSERT_EQ(g.bits, 24);
            EXPECT_EQ(!decoded.alpha.empty(), c.bPlane && bKeep);
            // All notices are joined so that one search finds a text wherever it was reported, and
            // an empty string means silence.
            std::string sNotices;
            for (const std::string &sNotice : decoded.notices)
                sNotices += sNotice + "\n";
            if (c.pszNotice)
            {
                EXPECT_NE(sNotices.find(c.pszNotice), std::string::npos) << sNotices;
            }
            bool bFlattened = c.bPlane && !bKeep;
            EXPECT_EQ(sNotices.find("flattened onto 10,20,30") != std::string::npos, bFlattened)
                << sNotices;
            // A top byte that is merely unused must pass without a word, and so must a plane that
            // is kept.
            if (!c.pszNotice && !bFlattened)
            {
                EXPECT_TRUE(sNotices.empty()) << sNotices;
            }
            for (int32_t y = 0; y < h; y++)
                for (int32_t x = 0; x < w; x++)
                {
                    uint32_t rgb = Colour(x, y), a = aTop[x];
                    if (bFlattened)
                    {
                        uint32_t aBack[3] = {10, 20, 30};
                        uint32_t nMixed = 0;
                        for (int i = 0; i < 3; i++)
                        {
                            uint32_t v = rgb >> (16 - 8 * i) & 255;
                            // Mixes by alpha; adding 127 before dividing by 255 rounds to the
                            // nearest value. At (1, 0) blue is 3 and alpha 40: 3 * 40 + 30 * 215 =
                            // 6570, which is 25.76 after division and becomes 26. Alpha 0 gives
                            // exactly the background and 255 exactly the pixel's colour.
                            nMixed = nMixed << 8 | (v * a + aBack[i] * (255 - a) + 127) / 255;
                        }
                        rgb = nMixed;
                    }
                    // Without flattening, the stored colour must come back unchanged whatever the
                    // top byte holds, even where alpha is 0.
                    ASSERT_EQ(RgbAt(decoded.dib, x, y), rgb) << x << "," << y;
                    if (!decoded.alpha.empty())
                    {
                        ASSERT_EQ(IndexAt(decoded.alpha, x, y), a) << x << "," << y;
                    }
                }
        }
    }
}
