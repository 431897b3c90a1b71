// The clipboard exports through the real Windows clipboard: a round trip at every depth, data that
// another window put there, a DIB that the clipboard makes from a bitmap, an empty clipboard, and
// the call frame of both exports (every allocation and lock failing in turn).

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// A window of this program to own the clipboard, as a host's main window would.
HWND
ClipboardOwner()
{
    // Being static, the window is made on the first call and shared by all later ones. A real
    // window is needed because EmptyClipboard hands ownership to the window that opened the
    // clipboard, and with a null owner SetClipboardData fails.
    static HWND hWnd = CreateWindowExA(0, "STATIC", "clipboard owner", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       NULL, GetModuleHandleA(NULL), NULL);
    return hWnd;
}

// Returns void because ASSERT_TRUE leaves its function with a bare return. A failure here ends
// only this helper; the calling test runs on.
void
EmptyTheClipboard()
{
    ASSERT_TRUE(OpenClipboard(ClipboardOwner()));
    EmptyClipboard();
    CloseClipboard();
}

// The one block comes in a vector so that the contract test can return it directly as its inputs.
// The caller frees it. The mask choice knows two layouts, 5-6-5 for 16 bits and 8-8-8 otherwise,
// so bBitfields suits only 16 and 32 bits.
std::vector<HGLOBAL>
Image(int32_t nBits, bool bBitfields)
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = 11;
    spec.nHeight = 5;
    // A width of 11 leaves unused bits at the end of most rows: at 24 bits a row is 33 bytes
    // padded to 36. Random values there let a byte comparison notice padding that was dropped or
    // zeroed.
    spec.bRandomPadding = true;
    if (bBitfields)
    {
        spec.nCompression = BI_BITFIELDS;
        spec.masks = nBits == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                 : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
    }
    return {MakeDib(spec)};
}

TEST(Win32Clipboard, RoundTripAtEveryDepth)
{
    struct
    {
        int32_t nBits;
        bool bBitfields;
    } cases[] = {{1, false}, {4, false},  {8, false},  {16, false},
                 {16, true}, {24, false}, {32, false}, {32, true}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.nBits) + (c.bBitfields ? " bits, bit fields" : " bits"));
        HGLOBAL h = Image(c.nBits, c.bBitfields)[0];
        std::vector<uint8_t> bytes = BlockBytes(h);
        // Counted after the image is made, so h is included and only blocks made by the two
        // exports can change the number.
        size_t nLive = LumoGlobalLiveBlocks();
        ASSERT_EQ(LumoSetToClipBrd(ClipboardOwner(), h), 1);
        EXPECT_EQ(BlockBytes(h), bytes) << "the caller's image stays as it was";
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive) << "the copy is the clipboard's, not ours";
        EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));

        HGLOBAL hBack = LumoGetFromClipBrd(ClipboardOwner());
        ASSERT_NE(hBack, (HGLOBAL)NULL);
        EXPECT_NE(hBack, h);
        EXPECT_EQ(BlockBytes(hBack), bytes) << "byte for byte, padding included";
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive + 1);
        EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
        GlobalFree(hBack);
        GlobalFree(h);
    }
}

TEST(Win32Clipboard, DataThatAnotherWindowPut)
{
    HWND hOther = CreateWindowExA(0, "STATIC", "other", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                  GetModuleHandleA(NULL), NULL);
    ASSERT_NE(hOther, (HWND)NULL);
    DIBSPEC spec;
    spec.nBitCount = 8;
    // A short colour table: the pixels start at 40 + 20 * 4 = 120 instead of 40 + 256 * 4 = 1064,
    // so a reader that assumed a full table would get the wrong size.
    spec.nClrUsed = 20;
    spec.nWidth = 6;
    spec.nHeight = 4;
    std::vector<uint8_t> bytes = MakeDibBytes(spec);
    HGLOBAL hData = BlockFromBytes(bytes);
    ASSERT_TRUE(OpenClipboard(hOther));
    EmptyClipboard();
    // Once this succeeds the system owns hData, so the test must not free it.
    EXPECT_NE(SetClipboardData(CF_DIB, hData), (HANDLE)NULL);
    CloseClipboard();

    HGLOBAL hBack = LumoGetFromClipBrd(ClipboardOwner());
    ASSERT_NE(hBack, (HGLOBAL)NULL);
    EXPECT_EQ(BlockBytes(hBack), bytes);
    GlobalFree(hBack);
    DestroyWindow(hOther);
}

TEST(Win32Clipboard, DibMadeFromABitmap)
{
    // A device bitmap on the clipboard: Windows offers it as CF_DIB too.
    HDC hdcScreen = GetDC(NULL);
    // Made from the screen's context, since a new memory context holds a monochrome bitmap and a
    // bitmap compatible with that would have no colours.
    HBITMAP hbm = CreateCompatibleBitmap(hdcScreen, 7, 3);
    HDC hdc = CreateCompatibleDC(hdcScreen);
    HGDIOBJ hOld = SelectObject(hdc, hbm);
    RECT rc = {0, 0, 7, 3};
    HBRUSH hBrush = CreateSolidBrush(RGB(200, 100, 50));
    FillRect(hdc, &rc, hBrush);
    // The bitmap has to be out of the context before the clipboard takes it over. After
    // SetClipboardData succeeds it is the system's, which is why no DeleteObject follows for hbm.
    SelectObject(hdc, hOld);
    DeleteObject(hBrush);
    DeleteDC(hdc);
    ReleaseDC(NULL, hdcScreen);
    ASSERT_TRUE(OpenClipboard(ClipboardOwner()));
    EmptyClipboard();
    EXPECT_NE(SetClipboardData(CF_BITMAP, hbm), (HANDLE)NULL);
    CloseClipboard();

    HGLOBAL hBack = LumoGetFromClipBrd(ClipboardOwner());
    ASSERT_NE(hBack, (HGLOBAL)NULL);
    LumoImageInfoRec info = {};
    ASSERT_EQ(LumoImageInfo(hBack, &info), 1) << "a whole image of the data model";
    EXPECT_EQ(info.nWidth, 7);
    EXPECT_EQ(info.nHeight, 3);
    std::vector<uint8_t> dib = BlockBytes(hBack);
    DIBLAYOUT l = LayoutOf(dib);
    // The depth of the DIB is Windows' choice, and the exact colour can be expected only where a
    // channel has 8 bits.
    if (l.nBitCount == 24 || l.nBitCount == 32)
    {
        // Pixels are stored blue, green, red, so RGB(200, 100, 50) reads back as 50, 100, 200. The
        // bitmap is one colour throughout, so it does not matter which row comes first.
        const uint8_t *p = dib.data() + l.nBitsOffset;
        EXPECT_EQ(p[0], 50);
        EXPECT_EQ(p[1], 100);
        EXPECT_EQ(p[2], 200);
    }
    GlobalFree(hBack);
}

TEST(Win32Clipboard, EmptyClipboardGivesNothing)
{
    EmptyTheClipboard();
    size_t nLive = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoGetFromClipBrd(ClipboardOwner()), (HGLOBAL)NULL);
    EXPECT_EQ(LumoSetToClipBrd(ClipboardOwner(), NULL), 0);
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB)) << "setting a handle of 0 leaves it alone";
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
}

TEST(Win32Clipboard, ContractOfSetToClipBrd)
{
    // One depth with a colour table, one with bit-field masks and one with neither.
    for (int32_t nBits : {1, 16, 24})
    {
        CONTRACTOP op;
        op.sName = "LumoSetToClipBrd " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::Query;
        op.bOpensDialog = false;
        op.makeInputs = [nBits]()
        {
            // Starting empty means that an image found after the call was put there by that call
            // and is not left from an earlier one.
            EmptyTheClipboard();
            return Image(nBits, nBits == 16);
        };
        op.bChecksLastError = false; // the call is two exports
        op.call = [](const std::vector<HGLOBAL> &in)
        {
            int32_t nResult = LumoSetToClipBrd(ClipboardOwner(), in[0]);
            // Both faults are switched off only after the export has returned, and before the
            // read-back, whose own allocations and locks must not fail or use up the count.
            LumoFaultAllocAfter(0);
            LumoFaultLockAfter(0);
            // What the clipboard holds: the image after a success, nothing after a failure.
            HGLOBAL hBack = LumoGetFromClipBrd(ClipboardOwner());
            if (nResult == 1)
            {
                EXPECT_EQ(BlockBytes(hBack), BlockBytes(in[0]));
            }
            else
            {
                EXPECT_EQ(hBack, (HGLOBAL)NULL);
            }
            if (hBack)
                GlobalFree(hBack);
            return (intptr_t)nResult;
        };
        RunContract(op);
    }
    EmptyTheClipboard();
}

TEST(Win32Clipboard, ContractOfGetFromClipBrd)
{
    HWND hOther = CreateWindowExA(0, "STATIC", "other", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                  GetModuleHandleA(NULL), NULL);
    ASSERT_NE(hOther, (HWND)NULL);
    for (int32_t nBits : {4, 32})
    {
        DIBSPEC spec;
        spec.nBitCount = nBits;
        spec.nWidth = 9;
        spec.nHeight = 4;
        std::vector<uint8_t> bytes = MakeDibBytes(spec);
        CONTRACTOP op;
        op.sName = "LumoGetFromClipBrd " + std::to_string(nBits) + " bits";
        op.kind = RESULTKIND::Creating;
        op.bOpensDialog = false;
        op.bGenericRefusals = false;
        // Another window puts the image there.
        op.makeInputs = [bytes, hOther]()
        {
            // EXPECT and not ASSERT, because this lambda returns a value and ASSERT's bare return
            // would not compile in it.
            EXPECT_TRUE(OpenClipboard(hOther));
            EmptyClipboard();
            // A new block for each run, since the clipboard keeps the one it is given.
            EXPECT_NE(SetClipboardData(CF_DIB, BlockFromBytes(bytes)), (HANDLE)NULL);
            CloseClipboard();
            return std::vector<HGLOBAL>{};
        };
        op.bChecksLastError = false; // the call is two exports
        op.call = [bytes](const std::vector<HGLOBAL> &)
        {
            HGLOBAL h = LumoGetFromClipBrd(ClipboardOwner());
            // Switched off before BlockBytes has to read the result.
            LumoFaultAllocAfter(0);
            LumoFaultLockAfter(0);
            if (h)
            {
                EXPECT_EQ(BlockBytes(h), bytes);
            }
            return (intptr_t)h;
        };
        // This refusal brings its own inputs: the clipboard is emptied, so there is no image to
        // fetch.
        op.refusals.push_back({"empty clipboard", []()
                               {
                                   EmptyTheClipboard();
                                   return std::vector<HGLOBAL>{};
                               }});
        RunContract(op);
    }
    // Destroyed only after the loop, because makeInputs opens the clipboard with this window at
    // every depth.
    DestroyWindow(hOther);
}

} // namespace
