// LumoFxLastError and LumoFxSetLastError: the per-thread store of the last error.

#include "fixture.h"
#include "lumofx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#ifndef _WIN32
#include "clipboard_dir.h"
#endif

namespace
{

// LastMessage: the message LumoFxLastError gives with a buffer of nBytes; its code in *pCode.
std::string
LastMessage(int32_t *pCode, int32_t nBytes = 256)
{
    // The filler byte is not NUL, so a terminator found below must have been written by the call.
    std::string buffer((size_t)nBytes, '\x7F');
    *pCode = LumoFxLastError(buffer.data(), nBytes);
    // Without a terminator nEnd is npos and substr returns the whole buffer; the caller's
    // comparison then fails as well, with no read past the end.
    size_t nEnd = buffer.find('\0');
    EXPECT_NE(nEnd, std::string::npos) << "not NUL-terminated within " << nBytes << " bytes";
    return buffer.substr(0, nEnd);
}

TEST(LastError, EveryCodeKeepsItsOwnOrGivenMessage)
{
    struct
    {
        // The code and the text are stored independently: a null text selects the code's standard
        // message, a given text replaces it, and a code outside the known set, such as 42, is kept
        // and reads "unknown error".
        int32_t nCode;
        const char *pszGiven;
        const char *pszExpected;
    } cases[] = {
        {LUMO_ERR_NONE, nullptr, "no error"},
        {LUMO_ERR_HANDLE, nullptr, "the handle is 0, freed or not a memory block"},
        {LUMO_ERR_IMAGE, nullptr, "the block does not hold a whole image of the data model"},
        {LUMO_ERR_DEPTH, nullptr, "the operation does not take the image's depth"},
        {LUMO_ERR_ARGUMENT, nullptr, "an argument is outside its allowed range"},
        {LUMO_ERR_MEMORY, nullptr, "not enough memory"},
        {LUMO_ERR_LOCK, nullptr, "a memory block could not be locked"},
        {LUMO_ERR_DIALOG, nullptr, "the progress dialog could not open"},
        {LUMO_ERR_CANCELLED, "", "cancelled"},
        {LUMO_ERR_DEVICE, nullptr, "the graphics device failed"},
        {LUMO_ERR_ARGUMENT, "nBlock 0 is outside 1..64", "nBlock 0 is outside 1..64"},
        {LUMO_ERR_IMAGE, "truncated file", "truncated file"},
        {42, nullptr, "unknown error"},
        {-1, "host's own", "host's own"},
    };
    for (const auto &c : cases)
    {
        // Each round overwrites what the previous one stored, so the cases need no reset between
        // them.
        LumoFxSetLastError(c.nCode, c.pszGiven);
        int32_t nCode = -100;
        EXPECT_EQ(LastMessage(&nCode), c.pszExpected) << c.nCode;
        EXPECT_EQ(nCode, c.nCode);
        // Reading does not change it.
        EXPECT_EQ(LumoFxLastError(nullptr, 0), c.nCode);
    }
}

TEST(LastError, MessageIsTruncatedAndAlwaysTerminated)
{
    // Stored once and read by every size below, which works because a read leaves the entry in
    // place.
    LumoFxSetLastError(LUMO_ERR_MEMORY, "abcdef");
    struct
    {
        // The size counts the terminator: 6 bytes hold "abcde" and a NUL, 7 are the first to hold
        // all six letters, and 1 has room for the NUL alone.
        int32_t nBytes;
        const char *pszExpected;
    } cases[] = {{1, ""}, {2, "a"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"}};
    for (const auto &c : cases)
    {
        int32_t nCode = 0;
        EXPECT_EQ(LastMessage(&nCode, c.nBytes), c.pszExpected) << c.nBytes;
        // Cutting the text short does not affect the code.
        EXPECT_EQ(nCode, LUMO_ERR_MEMORY);
    }
    // No buffer, or no room: the code alone, nothing written.
    char sz[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(LumoFxLastError(nullptr, 100), LUMO_ERR_MEMORY);
    EXPECT_EQ(LumoFxLastError(sz, 0), LUMO_ERR_MEMORY);
    EXPECT_EQ(LumoFxLastError(sz, -5), LUMO_ERR_MEMORY);
    // Compared by length, since the array holds no NUL when the calls leave it untouched.
    EXPECT_EQ(std::string(sz, 4), "xyzw");

    // A message longer than the store keeps its first 255 characters.
    std::string long1000(1000, 'm');
    LumoFxSetLastError(LUMO_ERR_ARGUMENT, long1000.c_str());
    int32_t nCode = 0;
    // The 2000-byte buffer could take all 1000 characters, so the cut to 255 comes from the store
    // and not from the caller's size.
    EXPECT_EQ(LastMessage(&nCode, 2000), std::string(255, 'm'));
}

TEST(LastError, EachThreadSeesItsOwn)
{
    // Set before the worker starts: with a store shared between threads, the worker's first read
    // would find this error instead of none.
    LumoFxSetLastError(LUMO_ERR_DEPTH, "main thread");
    int32_t nFreshCode = -1, nOtherCode = -1;
    std::string other;
    std::thread worker(
        [&]()
        {
            // Must come before the worker sets its own error, or the fresh state is lost.
            nFreshCode = LumoFxLastError(nullptr, 0);
            LumoFxSetLastError(LUMO_ERR_DEVICE, "worker thread");
            other = LastMessage(&nOtherCode);
        });
    // The worker's results are plain captured variables, so they may be read only after the join.
    worker.join();
    EXPECT_EQ(nFreshCode, LUMO_ERR_NONE) << "a new thread starts with no error";
    EXPECT_EQ(nOtherCode, LUMO_ERR_DEVICE);
    EXPECT_EQ(other, "worker thread");
    int32_t nCode = 0;
    // The worker has stored a different error by now; finding the first text still here shows that
    // its write did not reach this thread.
    EXPECT_EQ(LastMessage(&nCode), "main thread");
    EXPECT_EQ(nCode, LUMO_ERR_DEPTH);
}

// Image: a new block of the DIBSPEC's image with the given depth (grey table when bGray).
HGLOBAL
Image(int32_t nBits, bool bGray = false, int32_t nWidth = 5, int32_t nHeight = 4)
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    spec.bGrayTable = bGray;
    return MakeDib(spec);
}

// Patched: the image with 4 bytes at nOffset replaced by nValue.
HGLOBAL
Patched(int32_t nBits, size_t nOffset, uint32_t nValue)
{
    DIBSPEC spec;
    // The other fields keep the DIBSPEC defaults, so apart from the patched bytes the block is a
    // regular image of this depth.
    spec.nBitCount = nBits;
    std::vector<uint8_t> bytes = MakeDibBytes(spec);
    // Four bytes are replaced whatever the field's width, so a patch on a 16-bit header field also
    // sets its neighbour, and the caller has to supply both halves. The offset must leave 4 bytes
    // before the end of the vector.
    memcpy(bytes.data() + nOffset, &nValue, 4);
    return BlockFromBytes(bytes);
}

// Every code reached through the exports, each with the message that says why: the block
// check's rule, the depths an operation takes, the argument and its range. A success after each
// failure clears it again.
TEST(LastError, EveryExportRecordsWhyItFailed)
{
#ifndef _WIN32
    TempClipboardDir clip; // a private clipboard (on Windows, the real one)
#endif
    // Each case builds its own blocks, makes the failing call and frees what it made. It ignores
    // the outcome, as the loop below judges the error store alone. The recorder is passed in so
    // that a case can make the dialog fail or cancel.
    struct CASE
    {
        const char *pszWhat;
        int32_t nCode;
        const char *pszMessage; // a part of the message
        std::function<void(ProgressRecorder &)> call;
    } cases[] = {
        {"a success", LUMO_ERR_NONE, "no error",
         [](ProgressRecorder &)
         {
             // The copy is a second block with its own owner, so both handles are freed.
             HGLOBAL h = Image(24), hCopy = LumoCopy(h, 0, 0);
             FreeBlocks({h, hCopy});
         }},
        {"handle 0", LUMO_ERR_HANDLE, "the handle is 0",
         [](ProgressRecorder &) { LumoRotation(nullptr, 0, 0, ROTATE_180); }},
        {"freed handle", LUMO_ERR_HANDLE, "not a live memory block",
         [](ProgressRecorder &)
         {
             // The handle was valid once, which sets this case apart from handle 0: the message
             // speaks of a block that is no longer live.
             HGLOBAL h = Image(8);
             GlobalFree(h);
             LumoColorReverse(h, 0, 0);
         }},
        {"freed handle, query", LUMO_ERR_HANDLE, "not a live memory block",
         [](ProgressRecorder &)
         {
             // The same stale handle, given to a query instead of an operation that changes the
             // image.
             HGLOBAL h = Image(8);
             GlobalFree(h);
             LumoImageInfoRec info;
             LumoImageInfo(h, &info);
         }},
        {"biSize 124", LUMO_ERR_IMAGE, "biSize is not 40",
         [](ProgressRecorder &)
         {
             // Offset 0 is biSize. The block itself does not grow, so its header claims 124 bytes
             // while the layout is still that of a 40-byte one.
             HGLOBAL h = Patched(24, 0, 124);
             LumoColorReverse(h, 0, 0);
             GlobalFree(h);
         }},
        {"2 bits", LUMO_ERR_IMAGE, "biBitCount is not 1, 4, 8, 16, 24 or 32",
         [](ProgressRecorder &)
         {
             // Offset 14 is biBitCount, the low half of the value; the high half falls on the
             // first two bytes of biCompression and sets them to 0.
             HGLOBAL h = Patched(8, 14, 2 | (0 << 16));
             // Frees the copy should the call succeed after all; on a refusal it receives null.
             GlobalFree(LumoCopy(h, 0, 0));
             GlobalFree(h);
         }},
        {"rows missing", LUMO_ERR_IMAGE, "shorter than the image its header describes",
         [](ProgressRecorder &)
         {
             // Offset 8 is biHeight. The header now describes 400 rows, but the block keeps the
             // size of the original image.
             HGLOBAL h = Patched(24, 8, 400);
             GlobalFree(LumoRotation(h, 0, 0, ROTATE_180) == h ? nullptr : h);
             GlobalFree(h);
         }},
        {"unrepresentable header, query", LUMO_ERR_IMAGE, "past the 32-bit range",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Patched(24, 4, 30000);
             // Rewrites bytes 0 to 11, which are biSize, biWidth and biHeight, through the locked
             // pointer. The unlock follows before the query.
             memcpy(GlobalLock(h), "\x28\0\0\0\x30\x75\0\0\x30\x75\0\0", 12);
             GlobalUnlock(h);
             int32_t a, b, c, d, e;
             LumoImageInfo2(h, &a, &b, &c, &d, &e);
             GlobalFree(h);
         }},
        {"already grey", LUMO_ERR_IMAGE, "already grey",
         [](ProgressRecorder &)
         {
             // The grey table makes this 8-bit image count as grey already.
             HGLOBAL h = Image(8, true);
             LumoSetGray(h, 0, 0);
             GlobalFree(h);
         }},
        {"8-bit colour to a filter", LUMO_ERR_IMAGE, "not grey",
         [](ProgressRecorder &)
         {
             // The same depth without the grey table: the filter refuses it for its colours, so
             // the code is LUMO_ERR_IMAGE and not LUMO_ERR_DEPTH.
             HGLOBAL h = Image(8);
             LumoFilter(h, 0, 0, FILTER_BLUR);
             GlobalFree(h);
         }},
        {"empty clipboard", LUMO_ERR_IMAGE, "the clipboard holds no image",
         [](ProgressRecorder &)
         {
             // Emptied first, so an image left on the clipboard cannot let the call succeed.
             OpenClipboard(nullptr);
             EmptyClipboard();
             CloseClipboard();
             LumoGetFromClipBrd(nullptr);
         }},
        {"16 bits to brightness", LUMO_ERR_DEPTH,
         "takes 1-, 4-, 8- and 24-bit images, not 16-bit ones",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(16);
             LumoBright(h, 0, 0, 1.0);
             GlobalFree(h);
         }},
        {"32 bits to resize", LUMO_ERR_DEPTH, "not 32-bit ones",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(32);
             GlobalFree(LumoImageSize(h, 0, 0, 3, 3) == h ? nullptr : h);
             GlobalFree(h);
         }},
        {"24 to 24 bits", LUMO_ERR_DEPTH, "no conversion from 24 to 24 bits",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             LumoConvertColor(h, 24, 0, 0, 0, 0);
             GlobalFree(h);
         }},
        {"8-bit colour image to the overlay", LUMO_ERR_DEPTH, "not images of 8 and 8 bits",
         [](ProgressRecorder &)
         {
             // The map is a proper 8-bit grey image, so the depth of the first image is what gets
             // the pair refused.
             HGLOBAL h = Image(8), hMap = Image(8, true);
             LumoColor24And8(h, hMap, 0, 0);
             FreeBlocks({h, hMap});
         }},
        {"mode 9", LUMO_ERR_ARGUMENT, "nMode must be ROTATE_180 (0) to FLIP_HORIZONTAL (4)",
         [](ProgressRecorder &)
         {
             // The argument cases from here on use a 24-bit image, so the bad argument is the one
             // thing to refuse.
             HGLOBAL h = Image(24);
             LumoRotation(h, 0, 0, 9);
             GlobalFree(h);
         }},
        {"block 0", LUMO_ERR_ARGUMENT, "nBlock must be at least 1",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             LumoMosaic(h, 0, 0, 0);
             GlobalFree(h);
         }},
        {"level NaN", LUMO_ERR_ARGUMENT, "dLevel must be a finite number",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             LumoBright(h, 0, 0, std::nan(""));
             GlobalFree(h);
         }},
        {"kind 7", LUMO_ERR_ARGUMENT, "nKind must be FILTER_BLUR (0) to FILTER_LAPLACIAN (4)",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             LumoFilter(h, 0, 0, 7);
             GlobalFree(h);
         }},
        {"x -1", LUMO_ERR_ARGUMENT, "x and y must be 0 or more",
         [](ProgressRecorder &)
         {
             // Two separate blocks, so the negative x is reached instead of a complaint about the
             // handles.
             HGLOBAL a = Image(24), b = Image(24);
             LumoImageAdd(a, b, -1, 0, 0, 0, 0, 0, 0);
             FreeBlocks({a, b});
         }},
        {"width 0", LUMO_ERR_ARGUMENT, "nWidth and nHeight must be 1 or more",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             LumoImageSize(h, 0, 0, 0, 5);
             GlobalFree(h);
         }},
        {"the same block as image and map", LUMO_ERR_ARGUMENT, "two different blocks",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             // Both parameters name one block, which is refused as an argument error although the
             // handle itself is live.
             LumoColor24And8(h, h, 0, 0);
             GlobalFree(h);
         }},
        {"thread count -1", LUMO_ERR_ARGUMENT, "nThreads must be 0",
         [](ProgressRecorder &) { LumoFxSetThreads(-1); }},
        {"no memory", LUMO_ERR_MEMORY, "not enough memory for a block of",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             // Armed after the source is built, so the allocation that fails is the library's own.
             LumoFaultAllocAfter(1);
             LumoRotation(h, 0, 0, ROTATE_90_CW);
             // Switches the fault off again; otherwise it could reach the blocks of later cases.
             LumoFaultAllocAfter(0);
             GlobalFree(h);
         }},
        {"lock fails", LUMO_ERR_LOCK, "could not be locked",
         [](ProgressRecorder &)
         {
             HGLOBAL h = Image(24);
             // Set once the image exists, so the failing lock belongs to the call under test; the
             // 0 below ends it.
             LumoFaultLockAfter(1);
             LumoColorReverse(h, 0, 0);
             LumoFaultLockAfter(0);
             GlobalFree(h);
         }},
        {"dialog fails", LUMO_ERR_DIALOG, "the progress dialog could not open",
         [](ProgressRecorder &rec)
         {
             // Needs no undoing, unlike the allocation and lock faults, because the recorder lasts
             // for this case alone.
             rec.bFailOpen = true;
             HGLOBAL h = Image(24);
             LumoColorReverse(h, 0, 0);
             GlobalFree(h);
         }},
        {"cancel", LUMO_ERR_CANCELLED, "cancelled",
         [](ProgressRecorder &rec)
         {
             // The first report already cancels, so the copy ends before any result is handed out.
             rec.nCancelAt = 1;
             HGLOBAL h = Image(24);
             GlobalFree(LumoCopy(h, 0, 0));
             GlobalFree(h);
         }},
        {"device refuses the section", LUMO_ERR_DEVICE, "the graphics device failed",
         [](ProgressRecorder &)
         {
             // Offset 12 spans two 16-bit fields: the low half sets biPlanes to 0, and 16 << 16
             // writes the depth of 16 back into biBitCount.
             HGLOBAL h = Patched(16, 12, 0 | (16 << 16)); // biPlanes 0
             HGLOBAL hOut = LumoConvertColor(h, 24, 0, 0, 0, 0);
             if (hOut != h)
                 GlobalFree(hOut);
             else
                 GlobalFree(h);
         }},
    };
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        {
            // A new recorder for each case, in a scope of its own, so a failing dialog or a cancel
            // does not carry over to the next one.
            ProgressRecorder rec;
            c.call(rec);
        }
        char szMessage[256];
        // Read before any other export runs on this thread, since a later success would replace
        // the error with none.
        int32_t nCode = LumoFxLastError(szMessage, (int32_t)sizeof(szMessage));
        EXPECT_EQ(nCode, c.nCode) << szMessage;
        // Searches for a fragment, so the parts of a message that vary, such as a byte count, need
        // not be spelled out.
        EXPECT_NE(std::string(szMessage).find(c.pszMessage), std::string::npos) << szMessage;
        // The next successful call of any export clears it.
        LumoImageInfoRec info;
        HGLOBAL h = Image(1);
        // An assertion, because the check after it means nothing unless this call has succeeded.
        ASSERT_EQ(LumoImageInfo(h, &info), 1);
        EXPECT_EQ(LumoFxLastError(nullptr, 0), LUMO_ERR_NONE);
        GlobalFree(h);
    }
}

// Two threads calling exports at once each see the outcome of their own last call.
TEST(LastError, TwoThreadsEachSeeTheirOwnExportsErrors)
{
    // One counter per thread, each written by its own worker and read after both joins, so no lock
    // is needed.
    int32_t nMismatches[2] = {0, 0};
    auto worker = [&](int32_t nWhich)
    {
        // A hundred rounds give the two threads many chances to overlap; a single round could
        // finish before the other thread starts.
        for (int32_t i = 0; i < 100; i++)
        {
            HGLOBAL h = Image(24, false, 7, 5);
            if (nWhich == 0)
            {
                // A refused mode, then the code at once.
                LumoRotation(h, 0, 0, 42);
                // With a shared store the other thread could replace this code between the two
                // calls, which would count as a mismatch.
                nMismatches[0] += LumoFxLastError(nullptr, 0) != LUMO_ERR_ARGUMENT;
            }
            else
            {
                HGLOBAL hCopy = LumoCopy(h, 0, 0);
                // A failed copy and a wrong code each count as one mismatch; the code is not
                // looked at when the handle is null.
                nMismatches[1] += hCopy == nullptr || LumoFxLastError(nullptr, 0) != LUMO_ERR_NONE;
                GlobalFree(hCopy);
                HGLOBAL h16 = Image(16);
                // This thread switches between success and a depth error, neither of which the
                // other thread produces from its rotation, so a mix-up shows in either direction.
                LumoBright(h16, 0, 0, 0.5);
                nMismatches[1] += LumoFxLastError(nullptr, 0) != LUMO_ERR_DEPTH;
                GlobalFree(h16);
            }
            GlobalFree(h);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    // Both threads must have ended before the counters are compared and before the captured array
    // goes out of scope.
    a.join();
    b.join();
    EXPECT_EQ(nMismatches[0], 0);
    EXPECT_EQ(nMismatches[1], 0);
}

} // namespace
