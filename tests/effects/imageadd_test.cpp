// LumoImageAdd: the canvas against a plain model for inputs of every depth, the 12 x 12 example,
// background bytes, the same image twice, refused positions and canvases, progress and cancel.

#include "effectsmodel.h"

#include <gtest/gtest.h>

namespace
{

// ModelColor: the 0xRRGGBB of pixel (x, y) of a packed DIB of any depth the canvas shows, or -1
// for a depth whose pixels are not copied.
int64_t
ModelColor(const std::vector<uint8_t> &dib, int32_t x, int32_t y)
{
    DIBLAYOUT l = LayoutOf(dib);
    if (l.nBitCount == 24)
        return PixelAt(dib, x, y);
    // Depths 16 and 32 end here with -1, so ModelCanvas keeps what already lies under the pixel:
    // the first image's colour or the background.
    if (l.nBitCount != 1 && l.nBitCount != 4 && l.nBitCount != 8)
        return -1;
    uint32_t nIndex = PixelAt(dib, x, y);
    // An index past the table is black, not an error. With 16 entries, index 16 and above give 0
    // and ColorAt is not asked for an entry that does not exist.
    if ((int32_t)nIndex >= l.nColors)
        return 0;
    RGBQUAD q = ColorAt(dib, (int32_t)nIndex);
    // The bytes widen to int, so the largest result is 0xFFFFFF and no colour can be taken for the
    // -1 of an uncopied depth.
    return (q.rgbRed << 16) | (q.rgbGreen << 8) | q.rgbBlue;
}

// ModelCanvas: the canvas bytes, picture rows t counted from the top.
std::vector<uint8_t>
ModelCanvas(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t x, int32_t y,
            uint32_t nBackground)
{
    DIBLAYOUT la = LayoutOf(a), lb = LayoutOf(b);
    // The canvas reaches from the first image's top-left corner to the farther edge in each
    // direction. A 9 x 7 first and a 5 x 6 second at (6, 3) give max(9, 11) x max(7, 9) = 11 x 9.
    // The sums are plain 32-bit ones, so positions near INT32_MAX must not be passed here.
    int32_t W = std::max(la.nWidth, x + lb.nWidth), H = std::max(la.nHeight, y + lb.nHeight);
    DIBSPEC spec;
    spec.nBitCount = 24;
    spec.nWidth = W;
    spec.nHeight = H;
    spec.nXPelsPerMeter = 0;
    spec.nYPelsPerMeter = 0;
    // The callback captures the locals by reference, so spec may only be used before this function
    // returns.
    spec.pixel = [&](int32_t cx, int32_t cy)
    {
        // cy counts from the bottom as DIB rows do, while y and the pictures are laid out from the
        // top. With H = 9, cy = 0 is picture row 8.
        int32_t t = H - 1 - cy;
        int64_t c = nBackground;
        if (t < la.nHeight && cx < la.nWidth)
        {
            // Both images hang from their own top row, so t is turned back into a bottom-up row by
            // the image's own height and not by H. For a height of 7, t = 0 reads row 6.
            int64_t v = ModelColor(a, cx, la.nHeight - 1 - t);
            c = v >= 0 ? v : c;
        }
        // The second image is looked at last and so wins where the two overlap.
        if (t >= y && t < y + lb.nHeight && cx >= x && cx < x + lb.nWidth)
        {
            int64_t v = ModelColor(b, cx - x, lb.nHeight - 1 - (t - y));
            c = v >= 0 ? v : c;
        }
        return (uint32_t)c;
    };
    return MakeDibBytes(spec);
}

// One call with its handles. After a composed canvas hFirst and hSecond are dead and serve for
// comparison only; after a refusal hResult equals hFirst and both inputs are still live.
struct ADDRUN
{
    HGLOBAL hFirst, hSecond, hResult;
    std::vector<uint8_t> result;
};

ADDRUN
RunAdd(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int32_t x, int32_t y,
       int32_t r, int32_t g, int32_t bl)
{
    ADDRUN run;
    run.hFirst = BlockFromBytes(a);
    run.hSecond = BlockFromBytes(b);
    run.hResult = LumoImageAdd(run.hFirst, run.hSecond, x, y, r, g, bl, 0, 0);
    // The bytes are copied out at once, so tests can go on reading result whatever happens to the
    // blocks later.
    run.result = BlockBytes(run.hResult);
    return run;
}

// A composed canvas has already consumed both inputs, which leaves only the result to free. After
// a refusal the result is hFirst itself, so freeing the two inputs covers it and a third free
// would hit a dead block.
void
FreeRun(const ADDRUN &run)
{
    if (run.hResult != run.hFirst)
        GlobalFree(run.hResult);
    else
        FreeBlocks({run.hFirst, run.hSecond});
}

std::vector<uint8_t>
Image(int32_t nBitCount, int32_t nWidth, int32_t nHeight, uint32_t nSeed, uint32_t nClrUsed = 0)
{
    DIBSPEC spec = RandomSpec(nBitCount, nWidth, nHeight, nSeed);
    // This replaces whatever RandomSpec put there, also when the caller leaves nClrUsed at 0.
    spec.nClrUsed = nClrUsed;
    return MakeDibBytes(spec);
}

TEST(ImageAdd, InputsOfEveryDepthMatchThePlainModel)
{
    // All 36 ordered pairs are run, so the uncopied depths 16 and 32 each appear as first, as
    // second and as both.
    const int32_t aDepths[] = {1, 4, 8, 24, 16, 32};
    uint32_t nSeed = 20;
    for (int32_t nFirst : aDepths)
        for (int32_t nSecond : aDepths)
        {
            std::vector<uint8_t> a = Image(nFirst, 9, 7, nSeed++);
            std::vector<uint8_t> b = Image(nSecond, 5, 6, nSeed++);
            // On the 11 x 9 canvas the images share columns 6 to 8 of rows 3 to 6, and two corners
            // stay background. The three background bytes differ, so swapped channels would show.
            ADDRUN run = RunAdd(a, b, 6, 3, 0x12, 0x34, 0x56);
            ASSERT_NE(run.hResult, run.hFirst) << nFirst << " + " << nSecond;
            EXPECT_EQ(run.result, ModelCanvas(a, b, 6, 3, 0x123456)) << nFirst << " + " << nSecond;
            EXPECT_FALSE(IsLive(run.hFirst));
            EXPECT_FALSE(IsLive(run.hSecond));
            FreeRun(run);
        }
}

TEST(ImageAdd, ShortColourTablesAndIndicesPastThem)
{
    // An 8-bit image with 16 entries has its pixels 64 bytes after the table's start; indices
    // past the table show black.
    DIBSPEC spec;
    spec.nBitCount = 8;
    spec.nWidth = 6;
    spec.nHeight = 3;
    spec.nClrUsed = 16;
    spec.bAnyIndex = true;
    std::vector<uint8_t> a = MakeDibBytes(spec);
    // The second image lies inside the first: it ends at column 1 + 3 = 4 of 6 and row 1 + 2 = 3
    // of 3. The canvas stays 6 x 3 and no background shows.
    std::vector<uint8_t> b = Image(4, 3, 2, 8, 5);
    ADDRUN run = RunAdd(a, b, 1, 1, 0, 0, 0);
    EXPECT_EQ(run.result, ModelCanvas(a, b, 1, 1, 0));
    FreeRun(run);
}

TEST(ImageAdd, TwelveByTwelveCanvas)
{
    // First 10 x 10 (0x111111), second 4 x 4 (0x222222) at (8, 8), background 0x333333.
    DIBSPEC s1;
    s1.nWidth = 10;
    s1.nHeight = 10;
    s1.pixel = [](int32_t, int32_t) { return 0x111111u; };
    DIBSPEC s2;
    s2.nWidth = 4;
    s2.nHeight = 4;
    s2.pixel = [](int32_t, int32_t) { return 0x222222u; };
    ADDRUN run = RunAdd(MakeDibBytes(s1), MakeDibBytes(s2), 8, 8, 0x33, 0x33, 0x33);
    ASSERT_NE(run.hResult, run.hFirst);
    DIBLAYOUT l = LayoutOf(run.result);
    ASSERT_EQ(l.nWidth, 12);
    ASSERT_EQ(l.nHeight, 12);
    for (int32_t t = 0; t < 12; t++)
        for (int32_t x = 0; x < 12; x++)
        {
            uint32_t nWant = 0x111111;
            // The second image is tested first because columns 8 and 9 of rows 8 and 9 belong to
            // both. Background remains in two corners: 2 columns by 8 rows at the top right, and 8
            // columns by 2 rows at the bottom left.
            if (x >= 8 && t >= 8)
                nWant = 0x222222;
            else if ((x >= 10 && t < 8) || (x < 8 && t >= 10))
                nWant = 0x333333;
            EXPECT_EQ(PixelAt(run.result, x, 11 - t), nWant) << "column " << x << " row " << t;
        }
    FreeRun(run);
}

TEST(ImageAdd, CanvasHeader)
{
    // The canvas is max(3, 2 + 2) = 4 wide and max(2, 1 + 2) = 3 high, and has 24 bits although
    // both inputs have 1.
    ADDRUN run = RunAdd(Image(1, 3, 2, 1), Image(1, 2, 2, 2), 2, 1, 0, 0, 0);
    BITMAPINFOHEADER bi;
    memcpy(&bi, run.result.data(), sizeof(bi));
    EXPECT_EQ(bi.biSize, 40u);
    EXPECT_EQ(bi.biWidth, 4);
    EXPECT_EQ(bi.biHeight, 3);
    EXPECT_EQ(bi.biPlanes, 1);
    EXPECT_EQ(bi.biBitCount, 24);
    EXPECT_EQ(bi.biCompression, (uint32_t)BI_RGB);
    // A row of 4 pixels takes 12 bytes, already a multiple of 4, so no padding is added.
    EXPECT_EQ(bi.biSizeImage, 3u * 12u);
    EXPECT_EQ(bi.biXPelsPerMeter, 0);
    EXPECT_EQ(bi.biYPelsPerMeter, 0);
    EXPECT_EQ(bi.biClrUsed, 0u);
    EXPECT_EQ(bi.biClrImportant, 0u);
    // The rows follow the 40-byte header directly, as a 24-bit canvas has no colour table.
    EXPECT_EQ(run.result.size(), 40u + 36u);
    FreeRun(run);
}

TEST(ImageAdd, BackgroundTakesTheLowByteOfEachArgument)
{
    struct CASE
    {
        int32_t r, g, b;
        uint32_t nWant;
    } aCases[] = {
        {0x1FF, 0x100, 0x80, 0xFF0080},
        {-1, 0x7FFFFF01, 0x12345678, 0xFF0178},
        {0, 0, 0, 0},
    };
    for (const CASE &c : aCases)
    {
        // Two single pixels at (0, 0) and (1, 1) fill one diagonal of a 2 x 2 canvas and leave the
        // other to the background. For 0x1FF, 0x100, 0x80 the low bytes are FF, 00 and 80.
        ADDRUN run = RunAdd(Image(24, 1, 1, 1), Image(24, 1, 1, 2), 1, 1, c.r, c.g, c.b);
        EXPECT_EQ(PixelAt(run.result, 0, 0), c.nWant); // bottom-left: neither image
        EXPECT_EQ(PixelAt(run.result, 1, 1), c.nWant); // top-right
        FreeRun(run);
    }
}

TEST(ImageAdd, SecondOverAFlatFirstLeavesBackgroundBelow)
{
    // Second 4 x 4 at (2, 0) over a first 10 x 3: the bottom picture row has background outside
    // columns 2 to 5.
    std::vector<uint8_t> a = Image(24, 10, 3, 4), b = Image(8, 4, 4, 5);
    ADDRUN run = RunAdd(a, b, 2, 0, 9, 9, 9);
    EXPECT_EQ(run.result, ModelCanvas(a, b, 2, 0, 0x090909));
    // Row 0 of the DIB is picture row 3, the one the 3-row first image does not reach. The loop
    // states its colour without help from the model.
    for (int32_t x = 0; x < 10; x++)
    {
        if (x < 2 || x > 5)
        {
            EXPECT_EQ(PixelAt(run.result, x, 0), 0x090909u) << x;
        }
    }
    FreeRun(run);
}

TEST(ImageAdd, TheSameImageTwiceIsComposedWithItselfAndFreedOnce)
{
    std::vector<uint8_t> a = Image(4, 5, 4, 6);
    HGLOBAL h = BlockFromBytes(a);
    // Counted with h alive: h goes and the canvas comes, so the number must be the same
    // afterwards.
    size_t nLive = LumoGlobalLiveBlocks();
    HGLOBAL hResult = LumoImageAdd(h, h, 3, 2, 1, 2, 3, 0, 0);
    ASSERT_NE(hResult, h);
    EXPECT_FALSE(IsLive(h));
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    EXPECT_EQ(BlockBytes(hResult), ModelCanvas(a, a, 3, 2, 0x010203));
    GlobalFree(hResult);
}

TEST(ImageAdd, RefusedPositionsAndCanvasesReturnTheFirstHandle)
{
    struct CASE
    {
        const char *pszWhat;
        int32_t x, y;
        int32_t nWidth2, nHeight2;
    } aCases[] = {
        {"negative x", -1, 0, 3, 3},
        {"negative y", 0, -5, 3, 3},
        {"width past 32 bits", INT32_MAX - 1, 0, 3, 3},
        {"height past 32 bits", 0, INT32_MAX, 3, 3},
        {"block past 2^31 bytes", 1 << 20, 1 << 10, 3, 3},
        // The canvas's size would overflow 64 bits if formed before its stride is checked (the
        // undefined-behaviour sanitizer stops there).
        {"1 x 1 at x = y = 0x7FFFFFFE", 0x7FFFFFFE, 0x7FFFFFFE, 1, 1},
        {"widest canvas, tallest", 0x7FFFFFFE, INT32_MAX - 1, 1, 1},
        {"2^30 x 2^30 canvas", (1 << 30) - 1, (1 << 30) - 1, 1, 1},
    };
    // The 2^20, 2^10 case gives a canvas of 1048579 x 1027. Its stride is 3145740 bytes, and 1027
    // rows make 3230674980 bytes, past 2^31 = 2147483648 though each side fits easily.
    for (const CASE &c : aCases)
    {
        std::vector<uint8_t> a = Image(24, 4, 4, 1), b = Image(8, c.nWidth2, c.nHeight2, 2);
        ProgressRecorder rec;
        size_t nLive = LumoGlobalLiveBlocks();
        ADDRUN run = RunAdd(a, b, c.x, c.y, 0, 0, 0);
        EXPECT_EQ(run.hResult, run.hFirst) << c.pszWhat;
        EXPECT_EQ(BlockBytes(run.hFirst), a) << c.pszWhat;
        EXPECT_EQ(BlockBytes(run.hSecond), b) << c.pszWhat;
        // The two inputs and nothing else were added, so no half-built canvas stays behind.
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive + 2) << c.pszWhat;
        EXPECT_EQ(rec.nOpens, 0) << c.pszWhat;
        FreeRun(run);
    }
    // With no images the first handle is null, and that is what comes back.
    EXPECT_EQ(LumoImageAdd(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0), nullptr);
}

TEST(ImageAdd, ProgressPerCanvasRowThen100)
{
    ProgressRecorder rec;
    ADDRUN run = RunAdd(Image(24, 2, 3, 1), Image(1, 2, 2, 2), 0, 2, 0, 0, 0);
    // The canvas is max(3, 2 + 2) = 4 rows high, so each row is worth 25 percent. The 100 comes
    // after the last row's 75.
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{0, 25, 50, 75, 100}));
    EXPECT_EQ(rec.nArg1, 0);
    FreeRun(run);
}

} // namespace
