// LumoBase: colour-table count, grey test, row reversal and the progress dialog.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace
{

TEST(Base, DibNumColorsAndGrayTest)
{
    // The count is the full table of the depth unless nClrUsed gives a smaller one, and 0 without
    // a table. A 1-bit image isn't grey even with a grey table, while an 8-bit one with 16 grey
    // entries is.
    struct
    {
        int32_t nBits;
        uint32_t nClrUsed;
        bool bGray;
        int32_t nColors, nIsGray;
    } cases[] = {
        {1, 0, true, 2, 0},   {4, 0, true, 16, 1},   {4, 0, false, 16, 0}, {8, 0, true, 256, 1},
        {8, 16, true, 16, 1}, {8, 16, false, 16, 0}, {24, 0, false, 0, 0}, {16, 0, false, 0, 0},
    };
    for (const auto &c : cases)
    {
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        spec.nClrUsed = c.nClrUsed;
        spec.bGrayTable = c.bGray;
        std::vector<uint8_t> dib = MakeDibBytes(spec);
        EXPECT_EQ(DibNumColors(dib.data()), c.nColors) << c.nBits;
        EXPECT_EQ(IsGrayImage(dib.data()) != 0, c.nIsGray != 0) << c.nBits << " bits";
    }
}

TEST(Base, InvertLineAtEveryDepth)
{
    // 11 pixels, each depth; the target starts zeroed as the callers guarantee.
    BYTE src24[33], dst24[33] = {};
    for (int i = 0; i < 33; i++)
        src24[i] = (BYTE)i;
    InvertLine0(src24, dst24, 11);
    for (int x = 0; x < 11; x++)
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(dst24[3 * x + b], src24[3 * (10 - x) + b]);

    BYTE src8[11], dst8[11] = {};
    for (int i = 0; i < 11; i++)
        src8[i] = (BYTE)(100 + i);
    InvertLine8(src8, dst8, 11);
    for (int x = 0; x < 11; x++)
        EXPECT_EQ(dst8[x], src8[10 - x]);

    // Eleven pixels with the values 1 to 11, one per nibble, and an unused low nibble at the end.
    // Reversed, the row must start with 11 in the high nibble of byte 0, so every pixel moves to
    // the other half of its byte.
    BYTE src4[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xB0}, dst4[6] = {};
    InvertLine4(src4, dst4, 11);
    const BYTE expect4[6] = {0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(memcmp(dst4, expect4, 6), 0);

    BYTE src1[2] = {0xB4, 0xE0}, dst1[2] = {}; // 1011 0100 111
    InvertLine1(src1, dst1, 11);
    EXPECT_EQ(dst1[0], 0xE5); // 111 00101 101
    EXPECT_EQ(dst1[1], 0xA0);
}

TEST(Base, SilentDialogWithoutHooks)
{
    // With no hooks installed a dialog still opens and every report answers nonzero, which means
    // carry on.
    LumoBaseSetProgressHooks(nullptr);
    EXPECT_NE(PercentDlgOpen(1, 2), 0);
    EXPECT_NE(PercentDlgProcess(50), 0);
    PercentDlgClose();
}

TEST(Base, HooksSeeOpenReportsAndClose)
{
    ProgressRecorder rec;
    rec.nCancelAt = 2;
    // This report never reaches the recorder, so it doesn't count towards nCancelAt: 10 is the
    // first report and 20 the second, which cancels.
    EXPECT_EQ(PercentDlgProcess(7), 1) << "a report outside a dialog goes nowhere";
    PercentDlgClose();
    EXPECT_EQ(rec.nCloses, 0);
    ASSERT_NE(PercentDlgOpen(-3, 123456), 0);
    EXPECT_EQ(PercentDlgOpen(0, 0), 0) << "one dialog at a time";
    EXPECT_EQ(PercentDlgProcess(10), 1);
    EXPECT_EQ(PercentDlgProcess(20), 0);
    PercentDlgClose();
    EXPECT_EQ(rec.nOpens, 1);
    EXPECT_EQ(rec.nCloses, 1);
    EXPECT_EQ(rec.nArg1, -3);
    EXPECT_EQ(rec.nArg2, 123456);
    EXPECT_EQ(rec.reports, (std::vector<int32_t>{10, 20}));
    rec.Reset();
    // An open that the hook turns down must return 0 to the caller.
    rec.bFailOpen = true;
    EXPECT_EQ(PercentDlgOpen(0, 0), 0);
}

TEST(Base, DialogStateIsPerThread)
{
    ProgressRecorder rec;
    // This dialog stays open until after the join, so the other thread opens its own while this
    // one is in use.
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    int32_t nOther = -1;
    std::thread th(
        [&nOther]()
        {
            nOther = PercentDlgOpen(0, 0);
            // The dialog belongs to the thread that opened it, so it has to be closed here and not
            // by the main thread.
            if (nOther)
                PercentDlgClose();
        });
    th.join();
    EXPECT_NE(nOther, 0) << "another thread may open its own dialog";
    PercentDlgClose();
}

} // namespace
