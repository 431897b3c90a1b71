// Clipboard stand-in: opening and holding, the private directory, file modes, ownership of the
// blocks, data that is not a DIB, and faults.

#include "clipboard_dir.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace
{

std::vector<uint8_t>
SmallDib(uint32_t nSeed = 1)
{
    DIBSPEC spec;
    spec.nWidth = 3;
    spec.nHeight = 2;
    spec.nSeed = nSeed;
    spec.bRandomPadding = true;
    return MakeDibBytes(spec);
}

// Put: hands a block of the bytes to the clipboard; returns the block (0 when refused, and
// then freed here).
HGLOBAL
Put(const std::vector<uint8_t> &bytes)
{
    HGLOBAL h = BlockFromBytes(bytes);
    if (!OpenClipboard(nullptr))
    {
        GlobalFree(h);
        return nullptr;
    }
    EmptyClipboard();
    HANDLE hTaken = SetClipboardData(CF_DIB, h);
    CloseClipboard();
    if (!hTaken)
        GlobalFree(h);
    return (HGLOBAL)hTaken;
}

// Take: the clipboard's CF_DIB bytes (empty when there are none).
std::vector<uint8_t>
Take()
{
    std::vector<uint8_t> bytes;
    if (!OpenClipboard(nullptr))
        return bytes;
    HANDLE h = GetClipboardData(CF_DIB);
    if (h)
        bytes = BlockBytes(h);
    CloseClipboard();
    return bytes;
}

TEST(Clipboard, OpenIsRequiredAndHeldPerThread)
{
    TempClipboardDir dir;
    EXPECT_FALSE(CloseClipboard()) << "not open";
    EXPECT_FALSE(EmptyClipboard()) << "not open";
    EXPECT_EQ(GetClipboardData(CF_DIB), nullptr) << "not open";
    HGLOBAL h = BlockFromBytes(SmallDib());
    EXPECT_EQ(SetClipboardData(CF_DIB, h), nullptr) << "not open";
    EXPECT_TRUE(IsLive(h)) << "a refused block stays the caller's";

    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(OpenClipboard(nullptr)) << "the same thread may open again";
    bool bOtherThread = true;
    std::thread([&]() { bOtherThread = OpenClipboard(nullptr); }).join();
    EXPECT_FALSE(bOtherThread) << "another thread while this one holds it";
    EXPECT_EQ(SetClipboardData(2 /* CF_BITMAP */, h), nullptr) << "only CF_DIB";
    EXPECT_EQ(SetClipboardData(CF_DIB, h), h);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_FALSE(CloseClipboard());
    std::thread([&]() { bOtherThread = OpenClipboard(nullptr) && CloseClipboard(); }).join();
    EXPECT_TRUE(bOtherThread) << "free again once closed";
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_FALSE(IsClipboardFormatAvailable(2));
}

TEST(Clipboard, AnotherProcessHoldingItKeepsOthersOut)
{
    TempClipboardDir dir;
    CHILDHOLDER holder;
    EXPECT_TRUE(holder.bOpened);
    EXPECT_FALSE(OpenClipboard(nullptr)) << "held by the child";
    holder.Release();
    EXPECT_TRUE(OpenClipboard(nullptr)) << "the child has let go";
    EXPECT_TRUE(CloseClipboard());
}

TEST(Clipboard, DataCrossesProcessesThroughPrivateFiles)
{
    TempClipboardDir dir;
    std::vector<uint8_t> mine = SmallDib(1), theirs = SmallDib(2);
    ASSERT_NE(Put(mine), nullptr);
    EXPECT_EQ(RunInChild([&]() { return Take() == mine ? 0 : 1; }), 0);
    EXPECT_EQ(RunInChild([&]() { return Put(theirs) ? 0 : 1; }), 0);
    EXPECT_EQ(Take(), theirs) << "replaced by the other process";
    // Every file is the user's alone, and no temporary file is left.
    size_t nFiles = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.sPath))
    {
        struct stat st;
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        EXPECT_EQ(st.st_uid, geteuid());
        nFiles++;
    }
    EXPECT_EQ(nFiles, 2u) << "the data and the lock";
    EXPECT_EQ(RunInChild(
                  []()
                  {
                      bool bOk = OpenClipboard(nullptr) && EmptyClipboard();
                      CloseClipboard();
                      return bOk ? 0 : 1;
                  }),
              0);
    EXPECT_TRUE(Take().empty()) << "emptied by the other process";
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
}

TEST(Clipboard, DirectoryMustBeTheUsersAlone)
{
    TempClipboardDir dir;
    ASSERT_TRUE(OpenClipboard(nullptr));
    CloseClipboard();
    chmod(dir.sPath.c_str(), 0750);
    EXPECT_FALSE(OpenClipboard(nullptr)) << "group may enter";
    chmod(dir.sPath.c_str(), 0700);
    std::string sLink = dir.sPath + "-link";
    ASSERT_EQ(symlink(dir.sPath.c_str(), sLink.c_str()), 0);
    setenv("LUMO_CLIPBOARD_DIR", sLink.c_str(), 1);
    EXPECT_FALSE(OpenClipboard(nullptr)) << "a symbolic link";
    unlink(sLink.c_str());
    setenv("LUMO_CLIPBOARD_DIR", (dir.sPath + "/missing").c_str(), 1);
    EXPECT_FALSE(OpenClipboard(nullptr)) << "no such directory";
    setenv("LUMO_CLIPBOARD_DIR", dir.sPath.c_str(), 1);
    if (geteuid() == 0)
    {
        ASSERT_EQ(chown(dir.sPath.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(OpenClipboard(nullptr)) << "another user's directory";
        ASSERT_EQ(chown(dir.sPath.c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(CloseClipboard());
}

TEST(Clipboard, RuntimeDirectoryIsUsedWithoutTheOverride)
{
    TempClipboardDir dir;
    unsetenv("LUMO_CLIPBOARD_DIR");
    const char *pszOld = getenv("XDG_RUNTIME_DIR");
    std::string sOld = pszOld ? pszOld : "";
    setenv("XDG_RUNTIME_DIR", dir.sPath.c_str(), 1);
    ASSERT_NE(Put(SmallDib()), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.sPath + "/lumo-clipboard.dib"));
    chmod(dir.sPath.c_str(), 0755);
    EXPECT_FALSE(OpenClipboard(nullptr)) << "a runtime directory open to others is refused";
    chmod(dir.sPath.c_str(), 0700);
    if (pszOld)
        setenv("XDG_RUNTIME_DIR", sOld.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(Clipboard, HandedOverBlockIsFreedWhenEmptiedOrReplaced)
{
    TempClipboardDir dir;
    ASSERT_TRUE(OpenClipboard(nullptr)); // drops what an earlier test left with this process
    EmptyClipboard();
    CloseClipboard();
    size_t nBlocks = LumoGlobalLiveBlocks();
    HGLOBAL hFirst = Put(SmallDib(1));
    ASSERT_NE(hFirst, nullptr);
    EXPECT_TRUE(IsLive(hFirst)) << "the clipboard keeps it after closing";
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GetClipboardData(CF_DIB), hFirst) << "this process's own data, still current";
    CloseClipboard();
    HGLOBAL hSecond = BlockFromBytes(SmallDib(2));
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_EQ(SetClipboardData(CF_DIB, hSecond), hSecond);
    EXPECT_FALSE(IsLive(hFirst)) << "replaced";
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_FALSE(IsLive(hSecond)) << "emptied";
    CloseClipboard();
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);

    // A copy read from the file lives until the clipboard is closed.
    ASSERT_EQ(RunInChild([]() { return Put(SmallDib(3)) ? 0 : 1; }), 0);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE hRead = GetClipboardData(CF_DIB);
    ASSERT_NE(hRead, nullptr);
    EXPECT_EQ(GetClipboardData(CF_DIB), hRead);
    EXPECT_EQ(BlockBytes(hRead), SmallDib(3));
    CloseClipboard();
    EXPECT_FALSE(IsLive(hRead));
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
}

TEST(Clipboard, DataThatIsNotAWholeDibReadsAsNothing)
{
    TempClipboardDir dir;
    std::vector<uint8_t> dib = SmallDib();
    std::vector<uint8_t> cut(dib.begin(), dib.end() - 1);
    std::vector<uint8_t> garbage(100, 0x5A);
    std::vector<uint8_t> tiny(12, 0);
    std::vector<uint8_t> rle = dib;
    rle[16] = BI_RLE8;
    for (const std::vector<uint8_t> *p : {&cut, &garbage, &tiny, &rle})
    {
        ASSERT_EQ(RunInChild([p]() { return Put(*p) ? 0 : 1; }), 0);
        EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
        EXPECT_TRUE(Take().empty());
    }
    ASSERT_EQ(RunInChild([&]() { return Put(dib) ? 0 : 1; }), 0);
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_EQ(Take(), dib);
}

TEST(Clipboard, FaultsLeaveTheBlockWithItsOwner)
{
    TempClipboardDir dir;
    size_t nBlocks = LumoGlobalLiveBlocks();
    HGLOBAL h = BlockFromBytes(SmallDib());
    ASSERT_TRUE(OpenClipboard(nullptr));
    LumoFaultLockAfter(1);
    EXPECT_EQ(SetClipboardData(CF_DIB, h), nullptr);
    EXPECT_TRUE(IsLive(h));
    CloseClipboard();
    GlobalFree(h);

    ASSERT_EQ(RunInChild([]() { return Put(SmallDib(4)) ? 0 : 1; }), 0);
    for (int32_t nWhich = 0; nWhich < 2; nWhich++)
    {
        ASSERT_TRUE(OpenClipboard(nullptr));
        nWhich == 0 ? LumoFaultAllocAfter(1) : LumoFaultLockAfter(1);
        EXPECT_EQ(GetClipboardData(CF_DIB), nullptr);
        LumoFaultAllocAfter(0);
        LumoFaultLockAfter(0);
        EXPECT_EQ(BlockBytes(GetClipboardData(CF_DIB)), SmallDib(4)) << "fine once memory is";
        CloseClipboard();
    }
    EXPECT_EQ(LumoGlobalLiveBlocks(), nBlocks);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

} // namespace
