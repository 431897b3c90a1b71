// LumoSetToClipBrd, LumoGetFromClipBrd: byte-exact copies of every depth in both directions and
// between processes, an empty or held clipboard, data that is not an image, and the call frame.

#include "clipboard_dir.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#ifdef __linux__
#include <signal.h>
#include <sys/ptrace.h>
#endif

namespace
{

// One image format for the clipboard tests. nClrUsed 0 asks for no explicit table length, and
// BI_BITFIELDS makes SpecOf add three masks behind the header.
struct KIND
{
    const char *pszName;
    int32_t nBits;
    uint32_t nCompression;
    uint32_t nClrUsed;
};

// Tests pick entries by position, for example 2 for 8 bits, 4 for 16 bits with masks and 5 for 24
// bits, and some then patch or compare fixed byte offsets. New kinds belong at the end, or those
// tests would run on another format.
const KIND KINDS[] = {
    {"1 bit", 1, BI_RGB, 0},
    {"4 bits, 5 colours", 4, BI_RGB, 5},
    {"8 bits", 8, BI_RGB, 0},
    {"16 bits", 16, BI_RGB, 0},
    {"16 bits with masks", 16, BI_BITFIELDS, 0},
    {"24 bits", 24, BI_RGB, 0},
    {"32 bits", 32, BI_RGB, 0},
    {"32 bits with masks and 3 colours", 32, BI_BITFIELDS, 3},
};

DIBSPEC
SpecOf(const KIND &k, int32_t nWidth = 5, int32_t nHeight = 3)
{
    DIBSPEC spec;
    spec.nBitCount = k.nBits;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    spec.nClrUsed = k.nClrUsed;
    spec.nCompression = k.nCompression;
    // The masks are 5-6-5 for 16 bits and 8-8-8 for 32 bits.
    if (k.nCompression == BI_BITFIELDS)
        spec.masks = k.nBits == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                   : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
    // Random padding and indices past the table make a copy that tidies either one differ from the
    // source, so equality really means byte for byte.
    spec.bRandomPadding = true;
    spec.bAnyIndex = true;
    return spec;
}

// EmptyIt: the clipboard holds nothing (and this process no block of it).
void
EmptyIt()
{
    // EmptyClipboard needs the clipboard open. If another process holds it, nothing is emptied and
    // no error is reported.
    if (OpenClipboard(nullptr))
    {
        EmptyClipboard();
        CloseClipboard();
    }
}

TEST(ClipboardTransfer, EveryDepthComesBackByteForByte)
{
    TempClipboardDir dir;
    for (const KIND &k : KINDS)
        for (int32_t nWidth : {1, 5, 33})
        {
            SCOPED_TRACE(std::string(k.pszName) + ", width " + std::to_string(nWidth));
            std::vector<uint8_t> bytes = MakeDibBytes(SpecOf(k, nWidth));
            HGLOBAL h = BlockFromBytes(bytes);
            ASSERT_EQ(LumoSetToClipBrd(nullptr, h), 1);
            EXPECT_EQ(BlockBytes(h), bytes) << "the caller's image is unchanged";
            HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
            ASSERT_NE(hBack, nullptr);
            // The image that comes back must be a block of its own, because the caller frees it as
            // well as the one that was set.
            EXPECT_NE(hBack, h);
            EXPECT_EQ(BlockBytes(hBack), bytes);
            EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
            FreeBlocks({h, hBack});
        }
}

// The block check takes any plane count, so the clipboard gives back an image whose biPlanes is
// not 1 as it was set, and says it has one, here and in another process.
TEST(ClipboardTransfer, AnyPlaneCountComesBackAsSet)
{
    TempClipboardDir dir;
    for (uint16_t nPlanes : {0, 3})
    {
        SCOPED_TRACE("biPlanes " + std::to_string(nPlanes));
        std::vector<uint8_t> bytes = MakeDibBytes(SpecOf(KINDS[3], 13, 7));
        // biPlanes is the 16-bit field at byte 12 of the header, after the size, width and height
        // of 4 bytes each.
        memcpy(bytes.data() + 12, &nPlanes, 2);
        HGLOBAL h = BlockFromBytes(bytes);
        ASSERT_EQ(LumoSetToClipBrd(nullptr, h), 1);
        EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
        HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
        ASSERT_NE(hBack, nullptr);
        EXPECT_EQ(BlockBytes(hBack), bytes);
        // The child repeats the read because this process set the image itself, and could be
        // answered from its own block.
        int nChild = RunInChild(
            [&]()
            {
                HGLOBAL hGot = LumoGetFromClipBrd(nullptr);
                return hGot && BlockBytes(hGot) == bytes ? 0 : 1;
            });
        EXPECT_EQ(nChild, 0) << "another process reads the same image";
        FreeBlocks({h, hBack});
    }
}

TEST(ClipboardTransfer, MasksTravelWithTheImage)
{
    TempClipboardDir dir;
    std::vector<uint8_t> bytes = MakeDibBytes(SpecOf(KINDS[4]));
    HGLOBAL h = BlockFromBytes(bytes);
    ASSERT_EQ(LumoSetToClipBrd(nullptr, h), 1);
    HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
    std::vector<uint8_t> back = BlockBytes(hBack);
    // 40 bytes of header, 12 of masks and 3 rows. A row of 5 pixels takes 10 bytes, padded to 12,
    // which makes 88 in all.
    ASSERT_EQ(back.size(), 52u + 3 * 12);
    const uint32_t aMasks[3] = {0xF800, 0x07E0, 0x001F};
    EXPECT_EQ(memcmp(back.data() + 40, aMasks, 12), 0);
    EXPECT_EQ(memcmp(back.data() + 52, bytes.data() + 52, 36), 0) << "rows from byte 52";
    FreeBlocks({h, hBack});
}

TEST(ClipboardTransfer, RoundTripBetweenTwoProcesses)
{
    TempClipboardDir dir;
    std::vector<uint8_t> mine = MakeDibBytes(SpecOf(KINDS[7], 6, 4));
    std::vector<uint8_t> theirs = MakeDibBytes(SpecOf(KINDS[1], 9, 2));
    HGLOBAL h = BlockFromBytes(mine);
    ASSERT_EQ(LumoSetToClipBrd(nullptr, h), 1);
    // The caller's block goes before anyone reads, so the clipboard must hold a copy of its own.
    GlobalFree(h);
    // The exit code tells the failed half apart: 1 when the first image did not arrive, 2 when the
    // reply could not be set.
    int nChild = RunInChild(
        [&]()
        {
            HGLOBAL hGot = LumoGetFromClipBrd(nullptr);
            if (!hGot || BlockBytes(hGot) != mine)
                return 1;
            HGLOBAL hPut = BlockFromBytes(theirs);
            return LumoSetToClipBrd(nullptr, hPut) == 1 ? 0 : 2;
        });
    ASSERT_EQ(nChild, 0);
    HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
    ASSERT_NE(hBack, nullptr);
    // The child has ended by now, so its image must outlive the process that set it.
    EXPECT_EQ(BlockBytes(hBack), theirs);
    GlobalFree(hBack);
}

TEST(ClipboardTransfer, EmptyClipboardOrHandleZeroGivesZero)
{
    TempClipboardDir dir;
    EXPECT_EQ(LumoGetFromClipBrd(nullptr), nullptr) << "nothing there yet";
    std::vector<uint8_t> bytes = MakeDibBytes(SpecOf(KINDS[5]));
    HGLOBAL h = BlockFromBytes(bytes);
    ASSERT_EQ(LumoSetToClipBrd(nullptr, h), 1);
    // Handle 0 is refused without emptying the clipboard first, which the read below confirms.
    EXPECT_EQ(LumoSetToClipBrd(nullptr, nullptr), 0);
    HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
    EXPECT_EQ(BlockBytes(hBack), bytes) << "setting 0 left the clipboard as it was";
    FreeBlocks({h, hBack});
    EmptyIt();
    EXPECT_EQ(LumoGetFromClipBrd(nullptr), nullptr) << "emptied";
}

TEST(ClipboardTransfer, DataTheLibraryDoesNotAcceptGivesZero)
{
    TempClipboardDir dir;
    std::vector<uint8_t> topDown = MakeDibBytes(SpecOf(KINDS[5]));
    int32_t nHeight = -3;
    // Byte 8 is biHeight. A negative height marks rows stored from the top down.
    memcpy(topDown.data() + 8, &nHeight, 4);
    std::vector<uint8_t> cut = MakeDibBytes(SpecOf(KINDS[2]));
    // One byte less than the last row needs.
    cut.resize(cut.size() - 1);
    for (const std::vector<uint8_t> *p : {&topDown, &cut})
    {
        // The image goes on through the clipboard calls themselves, as LumoSetToClipBrd is not the
        // subject here and another program would not use it.
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        HGLOBAL h = BlockFromBytes(*p);
        // From here the block belongs to the clipboard, so the test does not free it.
        ASSERT_EQ(SetClipboardData(CF_DIB, h), h);
        CloseClipboard();
        // Counted after the set, so the clipboard's own block is included and a copy left over
        // from the refused read would show.
        size_t nBlocks = LumoGlobalLiveBlocks();
        EXPECT_EQ(LumoGetFromClipBrd(nullptr), nullptr);
        EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
        EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    }
}

// Whatever another program leaves on the clipboard, IsClipboardFormatAvailable(CF_DIB) says yes
// exactly when LumoGetFromClipBrd then gives an image.
TEST(ClipboardTransfer, AvailabilityAgreesWithWhatGetAccepts)
{
    TempClipboardDir dir;
    // Overwrites one 4-byte header field and leaves the rest alone: offset 4 is the width, offset
    // 8 the height.
    auto withHeader = [](const KIND &k, int32_t nAt, int32_t nValue)
    {
        std::vector<uint8_t> bytes = MakeDibBytes(SpecOf(k));
        memcpy(bytes.data() + nAt, &nValue, 4);
        return bytes;
    };
    std::vector<uint8_t> colours24 = MakeDibBytes(SpecOf(KINDS[5]));
    uint32_t nTwo = 2;
    // Byte 32 is biClrUsed. Its 2 entries take 8 bytes, which are inserted at byte 40 so that the
    // rows still start where the header says.
    memcpy(colours24.data() + 32, &nTwo, 4);
    colours24.insert(colours24.begin() + 40, 8, 0); // a 2-entry table in front of the rows
    std::vector<uint8_t> v4 = MakeDibBytes(SpecOf(KINDS[5]));
    uint32_t nV4 = 108;
    memcpy(v4.data(), &nV4, 4);
    // The 40 bytes present and 68 zero bytes make up the 108 the size field now claims, ahead of
    // the rows.
    v4.insert(v4.begin() + 40, 68, 0);
    struct CASE
    {
        const char *pszName;
        std::vector<uint8_t> bytes;
    };
    const CASE aCases[] = {
        {"24 bits", MakeDibBytes(SpecOf(KINDS[5]))},
        {"32 bits with masks and 3 colours", MakeDibBytes(SpecOf(KINDS[7]))},
        {"top-down 24 bits", withHeader(KINDS[5], 8, -3)},
        {"top-down 8 bits", withHeader(KINDS[2], 8, -3)},
        {"24 bits with a colour table", colours24},
        {"108-byte header", v4},
        {"width 0", withHeader(KINDS[5], 4, 0)},
    };
    // The test does not fix which of these images are accepted, only that the two answers agree,
    // so a change to one check alone fails here.
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        // A child sets the image, so neither answer can come from a block this process put there.
        ASSERT_EQ(RunInChild(
                      [&]()
                      {
                          HGLOBAL h = BlockFromBytes(c.bytes);
                          bool bOk = OpenClipboard(nullptr) && EmptyClipboard() &&
                                     SetClipboardData(CF_DIB, h) == h;
                          CloseClipboard();
                          return bOk ? 0 : 1;
                      }),
                  0);
        bool bAvailable = IsClipboardFormatAvailable(CF_DIB);
        HGLOBAL hGot = LumoGetFromClipBrd(nullptr);
        EXPECT_EQ(bAvailable, hGot != nullptr);
        if (hGot)
        {
            EXPECT_EQ(BlockBytes(hGot), c.bytes);
        }
        GlobalFree(hGot);
    }
}

TEST(ClipboardTransfer, HeldClipboardGivesZeroAndKeepsNoCopy)
{
    TempClipboardDir dir;
    std::vector<uint8_t> before = MakeDibBytes(SpecOf(KINDS[2]));
    HGLOBAL hBefore = BlockFromBytes(before);
    ASSERT_EQ(LumoSetToClipBrd(nullptr, hBefore), 1);
    // The image set here must still be there after the failed set below.
    GlobalFree(hBefore);

    // Another process keeps the clipboard open from here until Release, so both calls in between
    // are refused.
    CHILDHOLDER holder;
    ASSERT_TRUE(holder.bOpened);
    HGLOBAL h = MakeDib(SpecOf(KINDS[5]));
    // Counted with h alive, so the number serves for the set and for the read that follows it.
    size_t nBlocks = LumoGlobalLiveBlocks();
    EXPECT_EQ(LumoSetToClipBrd(nullptr, h), 0) << "the clipboard is held by another process";
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks) << "the copy that was not taken is freed";
    EXPECT_TRUE(IsLive(h));
    EXPECT_EQ(LumoGetFromClipBrd(nullptr), nullptr);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
    // The clipboard must be let go before the next read, which would otherwise give 0 again.
    holder.Release();

    HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
    EXPECT_EQ(BlockBytes(hBack), before) << "the failed set left the clipboard as it was";
    FreeBlocks({h, hBack});
}

TEST(Contract, SetToClipBrd)
{
    TempClipboardDir dir;
    for (const KIND &k : {KINDS[0], KINDS[4], KINDS[5]})
    {
        CONTRACTOP op;
        op.sName = std::string("LumoSetToClipBrd ") + k.pszName;
        op.kind = RESULTKIND::Query;
        op.bOpensDialog = false;
        op.makeInputs = [k]()
        {
            // Each set of inputs starts from an empty clipboard. Without this, an image from an
            // earlier success would still be there when the call below expects nothing after a
            // failure.
            EmptyIt();
            return std::vector<HGLOBAL>{MakeDib(SpecOf(k))};
        };
        op.bChecksLastError = false; // the call is two exports
        op.call = [](const std::vector<HGLOBAL> &in)
        {
            int32_t nResult = LumoSetToClipBrd(nullptr, in[0]);
            // The result is in hand, so the fault counters are reset before the read that checks
            // it; a failure meant for the set must not strike that read.
            LumoFaultAllocAfter(0);
            LumoFaultLockAfter(0);
            // What the clipboard holds: the image after a success, nothing after a failure.
            HGLOBAL hBack = LumoGetFromClipBrd(nullptr);
            if (nResult == 1)
            {
                EXPECT_EQ(BlockBytes(hBack), BlockBytes(in[0]));
            }
            else
            {
                EXPECT_EQ(hBack, nullptr);
            }
            GlobalFree(hBack);
            return (intptr_t)nResult;
        };
        RunContract(op);
    }
    // The last successful set leaves a block of this process on the clipboard, and this releases
    // it.
    EmptyIt();
}

TEST(Contract, GetFromClipBrd)
{
    TempClipboardDir dir;
    for (const KIND &k : {KINDS[2], KINDS[7]})
    {
        std::vector<uint8_t> bytes = MakeDibBytes(SpecOf(k));
        CONTRACTOP op;
        op.sName = std::string("LumoGetFromClipBrd ") + k.pszName;
        op.kind = RESULTKIND::Creating;
        op.bOpensDialog = false;
        // The call takes no image handle, so refusals built on bad inputs do not apply. The empty
        // clipboard added below is the one given instead.
        op.bGenericRefusals = false;
        // Another process puts the image there, so this one reads it from the clipboard's file.
        op.makeInputs = [bytes]()
        {
            int nChild = RunInChild(
                [&]()
                {
                    HGLOBAL h = BlockFromBytes(bytes);
                    return LumoSetToClipBrd(nullptr, h) == 1 ? 0 : 1;
                });
            EXPECT_EQ(nChild, 0);
            // No handles to pass: the input is the state of the clipboard.
            return std::vector<HGLOBAL>{};
        };
        op.bChecksLastError = false; // the call is two exports
        op.call = [bytes](const std::vector<HGLOBAL> &)
        {
            HGLOBAL h = LumoGetFromClipBrd(nullptr);
            // The fault counters are reset before BlockBytes reads the image, so the check itself
            // cannot be made to fail.
            LumoFaultAllocAfter(0);
            LumoFaultLockAfter(0);
            if (h)
            {
                EXPECT_EQ(BlockBytes(h), bytes);
            }
            return (intptr_t)h;
        };
        op.refusals.push_back({"empty clipboard", []()
                               {
                                   EmptyIt();
                                   return std::vector<HGLOBAL>{};
                               }});
        RunContract(op);
    }
}

#ifdef __linux__
// TracedPut: puts the image bytes on the clipboard from a child process that runs traced and is
// killed on entering its nKillAt-th system call of the put (before that call runs). Returns 1
// when the child was killed, 0 when it finished the put before that call, -1 when the child
// cannot be traced.
int
TracedPut(const std::vector<uint8_t> &bytes, int32_t nKillAt)
{
    // The block is made before the fork, so the child already has it and its creation is not among
    // the calls counted.
    HGLOBAL hNew = BlockFromBytes(bytes);
    pid_t nPid = fork();
    if (nPid == 0)
    {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(3);
        // The child stops itself so that the parent can set its options and start counting before
        // the put begins.
        raise(SIGSTOP);
        _exit(LumoSetToClipBrd(nullptr, hNew) == 1 ? 0 : 1);
    }
    // After the fork this is the parent's own copy; the child keeps its block.
    GlobalFree(hNew);
    int nStatus = 0;
    if (nPid < 0 || waitpid(nPid, &nStatus, 0) != nPid || !WIFSTOPPED(nStatus))
        return -1;
    // With this option a system call stop reports SIGTRAP with bit 0x80 set, which tells it from a
    // real signal.
    ptrace(PTRACE_SETOPTIONS, nPid, nullptr, (void *)(intptr_t)(PTRACE_O_TRACESYSGOOD));
    int32_t nStops = 0; // entry and exit stops alternate
    // The signal to hand on when the child resumes. It starts at 0, so the SIGSTOP above is
    // swallowed and not delivered.
    int nDeliver = 0;
    for (;;)
    {
        ptrace(PTRACE_SYSCALL, nPid, nullptr, (void *)(intptr_t)nDeliver);
        nDeliver = 0;
        if (waitpid(nPid, &nStatus, 0) != nPid)
            return -1;
        // The put ended before its nKillAt-th call. A put that returned anything but 1 counts as
        // an error, not as finished.
        if (WIFEXITED(nStatus))
            return WEXITSTATUS(nStatus) == 0 ? 0 : -1;
        if (WIFSIGNALED(nStatus))
            return -1;
        // An ordinary signal is passed on and does not count, since it would upset the alternation
        // of entry and exit stops.
        if (WSTOPSIG(nStatus) != (SIGTRAP | 0x80))
        {
            nDeliver = WSTOPSIG(nStatus);
            continue;
        }
        // Odd stops are entries: call 1 enters at stop 1, call 2 at stop 3, call 3 at stop 5.
        if (++nStops == 2 * nKillAt - 1)
        {
            kill(nPid, SIGKILL);
            // Waits until the child is gone, so the caller reads the clipboard with no writer left
            // and no zombie stays.
            waitpid(nPid, &nStatus, 0);
            return 1;
        }
    }
}

// A put that dies at any point leaves the clipboard with the image it held before or the new one,
// never none: a traced writer is killed at its first system call, then at its second, and so on
// until one put completes.
TEST(ClipboardTransfer, WriterKilledAtAnySystemCallLeavesTheOldOrTheNewImage)
{
    TempClipboardDir dir;
    // The images differ in depth and size, 3640 bytes against 61064, so a mixture of them equals
    // neither.
    std::vector<uint8_t> oldImage = MakeDibBytes(SpecOf(KINDS[5], 40, 30));
    std::vector<uint8_t> newImage = MakeDibBytes(SpecOf(KINDS[2], 300, 200));
    int32_t nOld = 0, nNew = 0, nKills = 0;
    // The bound only keeps a put that never completes from looping without end.
    for (int32_t nKillAt = 1; nKillAt < 10000; nKillAt++)
    {
        SCOPED_TRACE(testing::Message() << "killed at system call " << nKillAt);
        HGLOBAL h = BlockFromBytes(oldImage);
        // The old image is set again each round, as the round before may have left the new one.
        // This also requires that a set still works after a writer died halfway.
        ASSERT_EQ(LumoSetToClipBrd(nullptr, h), 1);
        GlobalFree(h);
        int nKilled = TracedPut(newImage, nKillAt);
        if (nKilled < 0)
            GTEST_SKIP() << "the writer cannot be traced here";
        HGLOBAL hGot = LumoGetFromClipBrd(nullptr);
        ASSERT_NE(hGot, nullptr) << "the clipboard was left empty";
        std::vector<uint8_t> got = BlockBytes(hGot);
        GlobalFree(hGot);
        nOld += got == oldImage ? 1 : 0;
        nNew += got == newImage ? 1 : 0;
        ASSERT_TRUE(got == oldImage || got == newImage) << "a torn image";
        // The finished put is checked like the killed ones before the loop ends.
        if (nKilled == 0)
            break;
        nKills++;
    }
    EXPECT_GT(nKills, 3) << "the put ran to its end at once";
    EXPECT_GT(nOld, 0);
    EXPECT_GT(nNew, 0) << "no kill came after the new image was in place";
}
#endif

} // namespace
