// Clipboard stand-in: opening and holding, the private directory and its fallback, file modes,
// ownership of the blocks, data that is not a DIB, hostile files, concurrent writers, dead
// writers' temporaries, and faults.

#include "clipboard_dir.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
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

// CHILDCOST: how a child process ended and what it cost.
struct CHILDCOST
{
    int nStatus = -1;    // exit status, or -1 when it did not exit normally
    double dSeconds = 0; // wall-clock time
    long nMaxRssKb = 0;  // peak resident memory the body added
};

// RunMeasured: runs body in a forked child (killed by SIGALRM after nLimitS seconds) and returns
// its status, time and the peak memory it added. A forked child starts with the test program's
// resident pages, however large the run so far made them, so the child reports its own peak
// less what it had at the start.
CHILDCOST
RunMeasured(const std::function<int()> &body, unsigned nLimitS = 20)
{
    CHILDCOST cost;
    int aPipe[2] = {-1, -1};
    if (pipe(aPipe) != 0)
        return cost;
    auto start = std::chrono::steady_clock::now();
    pid_t nPid = fork();
    if (nPid == 0)
    {
        close(aPipe[0]);
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        alarm(nLimitS);
        int nResult = body();
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        long nAdded = after.ru_maxrss - before.ru_maxrss;
        ssize_t nWritten = write(aPipe[1], &nAdded, sizeof(nAdded));
        (void)nWritten;
        _exit(nResult & 0xFF);
    }
    close(aPipe[1]);
    int nStatus = 0;
    if (nPid > 0 && waitpid(nPid, &nStatus, 0) == nPid)
    {
        cost.nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        long nAdded = 0;
        if (read(aPipe[0], &nAdded, sizeof(nAdded)) == (ssize_t)sizeof(nAdded))
            cost.nMaxRssKb = nAdded;
        else
            cost.nMaxRssKb = LONG_MAX; // the child died before it could say
    }
    close(aPipe[0]);
    cost.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return cost;
}

void
WriteBytes(const std::string &sPath, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// A FIFO planted as the data file or the lock file is refused at once: no reader blocks on it,
// and the clipboard works again once a writer replaces it.
TEST(Clipboard, PlantedFifoIsRefusedWithoutBlocking)
{
    TempClipboardDir dir;
    std::string sData = dir.sPath + "/lumo-clipboard.dib";
    std::string sLock = dir.sPath + "/lumo-clipboard.lock";
    ASSERT_EQ(mkfifo(sData.c_str(), 0600), 0);
    CHILDCOST cost = RunMeasured(
        []()
        {
            if (IsClipboardFormatAvailable(CF_DIB))
                return 1;
            if (!Take().empty())
                return 2;
            return Put(SmallDib(5)) ? 0 : 3;
        },
        10);
    ASSERT_EQ(cost.nStatus, 0) << "-1: blocked until the alarm";
    EXPECT_LT(cost.dSeconds, 5.0);
    EXPECT_EQ(Take(), SmallDib(5)) << "the FIFO was replaced by the data";

    ASSERT_EQ(unlink(sLock.c_str()), 0);
    ASSERT_EQ(mkfifo(sLock.c_str(), 0600), 0);
    cost = RunMeasured([]() { return OpenClipboard(nullptr) ? 1 : 0; }, 10);
    EXPECT_EQ(cost.nStatus, 0) << "a FIFO as the lock file is refused";
    EXPECT_LT(cost.dSeconds, 5.0);
}

// The header decides how many bytes are read: a file longer than the image it describes is not
// one whole DIB, and a sparse file of 2 GiB - 1 behind a 1 x 1 header is refused without reading
// it.
TEST(Clipboard, FileIsReadByItsHeaderAndMustMatchIt)
{
    TempClipboardDir dir;
    std::string sData = dir.sPath + "/lumo-clipboard.dib";
    DIBSPEC spec;
    spec.nWidth = 1;
    spec.nHeight = 1;
    std::vector<uint8_t> one = MakeDibBytes(spec);
    std::vector<uint8_t> longer = one;
    longer.push_back(0);
    struct CASE
    {
        const char *pszName;
        const std::vector<uint8_t> *pBytes;
        int64_t nSparseSize; // > 0: the file is extended to this size with a hole
        bool bAvailable;
    };
    const CASE aCases[] = {
        {"exactly one 1 x 1 image", &one, 0, true},
        {"one byte more", &longer, 0, false},
        {"sparse 2 GiB - 1", &one, 0x7FFFFFFF, false},
        {"sparse 4 GiB", &one, (int64_t)4 << 30, false},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        WriteBytes(sData, *c.pBytes);
        if (c.nSparseSize > 0)
        {
            ASSERT_EQ(truncate(sData.c_str(), (off_t)c.nSparseSize), 0);
        }
        const std::vector<uint8_t> *pExpect = c.bAvailable ? c.pBytes : nullptr;
        CHILDCOST cost = RunMeasured(
            [pExpect]()
            {
                bool bAvailable = IsClipboardFormatAvailable(CF_DIB);
                std::vector<uint8_t> got = Take();
                if (bAvailable != (pExpect != nullptr))
                    return 1;
                return (pExpect ? got == *pExpect : got.empty()) ? 0 : 2;
            });
        EXPECT_EQ(cost.nStatus, 0);
        EXPECT_LT(cost.dSeconds, 2.0);
        EXPECT_LT(cost.nMaxRssKb, 100 * 1024);
    }
}

// Another user who makes /tmp/lumo-clipboard-<uid> first (simulated by a directory this user
// cannot use: one open to others, a link, a file, or, as root, one of another owner) does not
// disable the clipboard: it moves to $HOME/.cache/lumo-clipboard, and the refusal is told.
TEST(Clipboard, TakenTemporaryDirectoryFallsBackToTheHomeCache)
{
    TempClipboardDir base, home, elsewhere;
    EnvOverride noDir("LUMO_CLIPBOARD_DIR", nullptr);
    EnvOverride noRuntime("XDG_RUNTIME_DIR", nullptr);
    EnvOverride tmp("TMPDIR", base.sPath.c_str());
    EnvOverride homeVar("HOME", home.sPath.c_str());
    std::string sTaken = base.sPath + "/lumo-clipboard-" + std::to_string(geteuid());
    std::string sCache = home.sPath + "/.cache/lumo-clipboard";

    // Untaken, the temporary directory is made and used.
    ASSERT_NE(Put(SmallDib(1)), nullptr) << LumoClipboardLastProblem();
    EXPECT_TRUE(std::filesystem::exists(sTaken + "/lumo-clipboard.dib"));
    EXPECT_STREQ(LumoClipboardLastProblem(), "");
    std::filesystem::remove_all(sTaken);

    struct CASE
    {
        const char *pszName;
        std::function<void()> take;
        const char *pszWhy;
    };
    std::vector<CASE> cases = {
        {"open to others", [&]() { mkdir(sTaken.c_str(), 0777), chmod(sTaken.c_str(), 0777); },
         "open to other users"},
        {"a link to a private directory",
         [&]() { ASSERT_EQ(symlink(elsewhere.sPath.c_str(), sTaken.c_str()), 0); },
         "symbolic link"},
        {"a file",
         [&]() {
             WriteBytes(sTaken, {1, 2, 3});
         },
         "not a directory"},
    };
    if (geteuid() == 0)
        cases.push_back({"another owner's",
                         [&]()
                         {
                             ASSERT_EQ(mkdir(sTaken.c_str(), 0700), 0);
                             ASSERT_EQ(chown(sTaken.c_str(), 65534, 65534), 0);
                         },
                         "belongs to user 65534"});
    for (size_t i = 0; i < cases.size(); i++)
    {
        const CASE &c = cases[i];
        SCOPED_TRACE(c.pszName);
        c.take();
        ASSERT_NE(Put(SmallDib((uint32_t)i + 2)), nullptr) << LumoClipboardLastProblem();
        std::string sProblem = LumoClipboardLastProblem();
        EXPECT_NE(sProblem.find(sTaken), std::string::npos) << sProblem;
        EXPECT_NE(sProblem.find(c.pszWhy), std::string::npos) << sProblem;
        EXPECT_NE(sProblem.find("using " + sCache), std::string::npos) << sProblem;
        EXPECT_TRUE(std::filesystem::exists(sCache + "/lumo-clipboard.dib"));
        EXPECT_EQ(RunInChild([i]() { return Take() == SmallDib((uint32_t)i + 2) ? 0 : 1; }), 0)
            << "another process finds the same clipboard";
        char szDir[4096];
        EXPECT_EQ(LumoClipboardDirectory(szDir, sizeof(szDir)), 1);
        EXPECT_EQ(std::string(szDir), sCache);
        EXPECT_EQ(std::filesystem::is_symlink(sTaken) || std::filesystem::exists(sTaken), true)
            << "the other user's entry is left alone";
        std::filesystem::remove_all(sTaken);
    }

    // With the home directory's place taken too, there is no clipboard, and both refusals say
    // why.
    mkdir(sTaken.c_str(), 0777);
    chmod(sTaken.c_str(), 0777);
    std::filesystem::remove_all(sCache);
    ASSERT_EQ(symlink(elsewhere.sPath.c_str(), sCache.c_str()), 0);
    EXPECT_FALSE(OpenClipboard(nullptr));
    std::string sProblem = LumoClipboardLastProblem();
    EXPECT_NE(sProblem.find(sTaken), std::string::npos) << sProblem;
    EXPECT_NE(sProblem.find(sCache + " is a symbolic link"), std::string::npos) << sProblem;
    char szDir[16] = "x";
    EXPECT_EQ(LumoClipboardDirectory(szDir, sizeof(szDir)), 0);
    EXPECT_STREQ(szDir, "");
}

// Writers that find the clipboard held wait their turn: eight of them started while another
// process holds it all succeed once it lets go, and the clipboard ends with one of their images.
TEST(Clipboard, ConcurrentWritersWaitTheirTurn)
{
    TempClipboardDir dir;
    CHILDHOLDER holder;
    ASSERT_TRUE(holder.bOpened);
    std::vector<pid_t> writers;
    for (uint32_t i = 0; i < 8; i++)
    {
        pid_t nPid = fork();
        if (nPid == 0)
        {
            alarm(20);
            _exit(Put(SmallDib(10 + i)) ? 0 : 1);
        }
        writers.push_back(nPid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.Release();
    int nSucceeded = 0;
    for (pid_t nPid : writers)
    {
        int nStatus = 0;
        if (waitpid(nPid, &nStatus, 0) == nPid && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
            nSucceeded++;
    }
    EXPECT_EQ(nSucceeded, 8);
    std::vector<uint8_t> last = Take();
    bool bOneOfThem = false;
    for (uint32_t i = 0; i < 8; i++)
        bOneOfThem = bOneOfThem || last == SmallDib(10 + i);
    EXPECT_TRUE(bOneOfThem);
}

// A writer killed half-way leaves its temporary file; the next opening of the clipboard removes
// it, and leaves the temporaries of writers that still run.
TEST(Clipboard, TemporaryOfAKilledWriterIsRemoved)
{
    TempClipboardDir dir;
    std::string sPath = dir.sPath;
    pid_t nWriter = fork();
    if (nWriter == 0)
    {
        std::string sTemp = sPath + "/lumo-clipboard.dib." + std::to_string(getpid()) + ".1.5a";
        WriteBytes(sTemp, std::vector<uint8_t>(4096, 7));
        raise(SIGKILL);
        _exit(0);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(nWriter, &nStatus, 0), nWriter);
    ASSERT_TRUE(WIFSIGNALED(nStatus));
    std::string sDead = sPath + "/lumo-clipboard.dib." + std::to_string(nWriter) + ".1.5a";
    std::string sLive = sPath + "/lumo-clipboard.dib." + std::to_string(getpid()) + ".9.1";
    std::string sOther = sPath + "/lumo-clipboard.dib.notes";
    ASSERT_TRUE(std::filesystem::exists(sDead));
    WriteBytes(sLive, {1});
    WriteBytes(sOther, {1});
    ASSERT_TRUE(OpenClipboard(nullptr));
    CloseClipboard();
    EXPECT_FALSE(std::filesystem::exists(sDead)) << "the dead writer's temporary";
    EXPECT_TRUE(std::filesystem::exists(sLive)) << "a running writer's";
    EXPECT_TRUE(std::filesystem::exists(sOther)) << "a name without a process id";
}

} // namespace
