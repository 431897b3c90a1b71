// The lumofx command end to end, its inputs and outputs: the clipboard, PNG inputs and the
// background, the progress bar, every file kind read end to end, Ctrl-C and the public corpus.

#include "clifixture.h"
#include "clipboard_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace toolfixture;

// The clipboard, private to the test: within a chain, and from one command to the next.
TEST_F(Lumofx, ClipboardCarriesAnImage)
{
    // The private clipboard is the directory held by this object, as the --which check below
    // confirms, so it has to exist before the first command runs and stay until the last one has
    // ended.
    TempClipboardDir clipboard;
    std::string sIn = Write("in.bmp", Palette(4, 16, 5, 3));
    // Nothing has been put yet, so the get must fail with status 1, name the library call that
    // failed and create no output file.
    RUNRESULT r = Run({"clipboard", "--private", "get", Path("none.bmp")});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_TRUE(Contains(r.sErr, "LumoGetFromClipBrd")) << r.sErr;
    EXPECT_FALSE(std::filesystem::exists(Path("none.bmp")));
    // The put stores the image before negate changes it, and the get replaces the negated image
    // with the stored one. The output equals the input only if both steps do their part; a get
    // that did nothing would write the negative.
    r = Run({"run", "--private", sIn, "clipboard put", "negate", "clipboard get", Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(ReadFile(Path("out.bmp")), ReadFile(sIn));
    std::string sOther = Write("other.bmp", HashedColour24(6, 2));
    // The put and the get are separate processes here, so the image has to outlive the command
    // that stored it.
    ASSERT_EQ(Run({"clipboard", "--private", "put", sOther}).nStatus, 0);
    r = Run({"clipboard", "--private", "get", Path("got.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(ReadFile(Path("got.bmp")), ReadFile(sOther));
    r = Run({"clipboard", "--private", "--which"});
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_TRUE(Contains(r.sOut, "private clipboard in " + clipboard.sPath)) << r.sOut;
    EXPECT_EQ(Run({"clipboard", "--wait", "get", Path("x.bmp")}).nStatus, 2);
    EXPECT_EQ(Run({"negate", "--private", sIn, Path("x.bmp")}).nStatus, 2);
}

// Eight commands putting at once while another program holds the clipboard all wait their turn
// and succeed.
TEST_F(Lumofx, ConcurrentClipboardPutsAllSucceed)
{
    TempClipboardDir clipboard;
    std::vector<std::string> inputs;
    // Each input is a uniform grey of its own, from 0x000000 to 0x070707 for i = 7, so the final
    // check can tell which put a result came from.
    for (int32_t i = 0; i < 8; i++)
        inputs.push_back(Write("in" + std::to_string(i) + ".bmp", Uniform24(3, 2, 0x10101 * i)));
    CHILDHOLDER holder;
    ASSERT_TRUE(holder.bOpened);
    // The vector gets its full size before any thread starts. Each thread then writes only its own
    // element and nothing is reallocated, so no lock is needed.
    std::vector<RUNRESULT> results(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Keep ASSERT macros out of the stretch up to the joins: they return from the test, and
    // destroying a joinable std::thread ends the program.
    for (int32_t i = 0; i < 8; i++)
        threads.emplace_back(
            [&, i]() {
                results[i] = RunTool({"clipboard", "--private", "put", inputs[i]});
            });
    // The pause gives the commands time to start and meet the held clipboard before it is
    // released. A command that starts later finds it free and must succeed just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.Release();
    for (std::thread &t : threads)
        t.join();
    for (const RUNRESULT &r : results)
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
    RUNRESULT r = Run({"clipboard", "--private", "get", Path("got.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    // The order in which the puts finish is not fixed, so any one of the eight images may be the
    // last. A mixture of two would match none of them.
    bool bOneOfThem = false;
    for (const std::string &sIn : inputs)
        bOneOfThem = bOneOfThem || ReadFile(Path("got.bmp")) == ReadFile(sIn);
    EXPECT_TRUE(bOneOfThem);
}

// A clipboard directory that another user took first: the command says what it refused and
// where the clipboard went, and when there is no place left, fails saying why.
TEST_F(Lumofx, TakenClipboardDirectoryIsExplained)
{
    TEMPDIR base, home, elsewhere;
    std::string sTaken = base.sPath + "/lumo-clipboard-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(sTaken.c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask, for example to 0755 under 022, so chmod is
    // needed to really open the directory to everyone.
    ASSERT_EQ(chmod(sTaken.c_str(), 0777), 0);
    // The values are copied into strings because later setenv and unsetenv calls may invalidate
    // what getenv returned. A null result becomes an empty string, since a std::string must not be
    // built from a null pointer.
    std::string sOldTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    std::string sOldHome = getenv("HOME") ? getenv("HOME") : "";
    std::string sOldRuntime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    unsetenv("LUMO_CLIPBOARD_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", base.sPath.c_str(), 1);
    setenv("HOME", home.sPath.c_str(), 1);
    std::string sCache = home.sPath + "/.cache/lumo-clipboard";
    std::string sIn = Write("in.bmp", HashedColour24(4, 3));

    // Refusing the first directory is not an error: the put succeeds in the fallback under HOME,
    // and the notice names both places. The --which and get commands that follow must arrive at
    // the same fallback by themselves.
    RUNRESULT r = Run({"clipboard", "--private", "put", sIn});
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, sTaken + " is open to other users")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "using " + sCache)) << r.sErr;
    r = Run({"clipboard", "--private", "--which"});
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_TRUE(Contains(r.sOut, "private clipboard in " + sCache)) << r.sOut;
    r = Run({"clipboard", "--private", "get", Path("got.bmp")});
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(ReadFile(Path("got.bmp")), ReadFile(sIn));

    // The link can only be made once the directory of that name is gone. Its parent .cache remains
    // from the put above, and symlink needs it, so this half of the test depends on the first.
    std::filesystem::remove_all(sCache);
    // The link leads to a real, empty directory, so the refusal must come from its being a link
    // and not from a missing target.
    ASSERT_EQ(symlink(elsewhere.sPath.c_str(), sCache.c_str()), 0);
    r = Run({"clipboard", "--private", "put", sIn});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_TRUE(Contains(r.sErr, "private clipboard cannot be used")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, sTaken + " is open to other users")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, sCache + " is a symbolic link")) << r.sErr;
    EXPECT_FALSE(Contains(r.sErr, "memory")) << r.sErr;
    r = Run({"clipboard", "--private", "--which"});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_TRUE(Contains(r.sErr, "no clipboard")) << r.sErr;

    // The environment belongs to the whole test process, so later tests would inherit these
    // temporary directories. An empty saved value stands for a variable that was not set, hence
    // the unsetenv after the setenv.
    setenv("TMPDIR", sOldTmp.c_str(), 1);
    if (sOldTmp.empty())
        unsetenv("TMPDIR");
    setenv("HOME", sOldHome.c_str(), 1);
    if (!sOldRuntime.empty())
        setenv("XDG_RUNTIME_DIR", sOldRuntime.c_str(), 1);
}

// PNG inputs of every kind reach the operations; transparency is flattened with a notice.
TEST_F(Lumofx, PngInputsAndTheBackground)
{
    PNGSPEC spec;
    spec.nWidth = 3;
    spec.nHeight = 2;
    spec.nColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    // All pixels share one colour, and only column 0 is fully transparent. Flattening therefore
    // shows the background in column 0 and 200, 100, 0 (0xC86400) elsewhere.
    spec.samples = [](int x, int) {
        return std::vector<uint16_t>{200, 100, 0, (uint16_t)(x == 0 ? 0 : 255)};
    };
    WriteFile(Path("alpha.png"), MakePngFile(spec));
    // mosaic 1 changes no pixel but flattens; copy keeps the alpha (a 32-bit BMP holds it).
    RUNRESULT r = Run({"mosaic", "1", Path("alpha.png"), Path("white.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "flattened")) << r.sErr;
    EXPECT_EQ(RgbAt(Dib("white.bmp"), 0, 0), 0xFFFFFFu);
    EXPECT_EQ(RgbAt(Dib("white.bmp"), 1, 0), 0xC86400u);
    r = Run({"copy", Path("alpha.png"), Path("kept.bmp")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_FALSE(Contains(r.sErr, "flattened")) << r.sErr;
    Bytes kept = Dib("kept.bmp");
    ASSERT_EQ(GeometryOf(kept).bits, 32);
    for (int32_t x = 0; x < 3; x++)
    {
        // The colour beneath the transparent pixel must survive as well, not just its alpha of 0.
        EXPECT_EQ(RgbAt(kept, x, 0), 0xC86400u);
        EXPECT_EQ(AlphaAt(kept, x, 0), x == 0 ? 0u : 255u);
    }
    // The given background replaces the white seen above, so a transparent pixel becomes 0x0000FF,
    // and --quiet also silences the flattening notice.
    r = Run(
        {"mosaic", "1", "--quiet", "--background", "0,0,255", Path("alpha.png"), Path("blue.bmp")});
    ASSERT_EQ(r.nStatus, 0);
    EXPECT_TRUE(r.sErr.empty()) << r.sErr;
    EXPECT_EQ(RgbAt(Dib("blue.bmp"), 0, 1), 0x0000FFu);
}

// The --progress option brings the bar out even when standard error is captured, and --quiet wins
// when both are given. The percent sign looked for here is also what CancelOnFirstReport waits
// for.
TEST_F(Lumofx, ProgressBarWhenAskedAndQuietHidesIt)
{
    std::string sIn = Write("in.bmp", HashedColour24(40, 30));
    RUNRESULT r = Run({"negate", "--progress", sIn, Path("out.bmp")});
    ASSERT_EQ(r.nStatus, 0);
    EXPECT_TRUE(Contains(r.sErr, "%")) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "negate")) << r.sErr;
    r = Run({"negate", sIn, Path("out.bmp")}); // standard error is not a terminal
    EXPECT_TRUE(r.sErr.empty()) << r.sErr;
    r = Run({"negate", "--progress", "--quiet", sIn, Path("out.bmp")});
    EXPECT_TRUE(r.sErr.empty()) << r.sErr;
}

// Files of every BMP kind and PNG colour type go through the command to the colours they hold.
TEST_F(Lumofx, EveryFileKindReadsEndToEnd)
{
    struct CASE
    {
        std::string sName;
        Bytes file;
        std::function<uint32_t(int32_t, int32_t)> expected;
    };
    // The expected functions run only in the loop at the end, after the blocks that made them are
    // gone, so whatever they capture must be held by value or outlive those blocks.
    std::vector<CASE> cases;
    auto Hash = [](int32_t x, int32_t y) { return (uint32_t)(x * 77 + y * 1319) & 0xFFFFFF; };
    for (int32_t nHeader : {12, 40, 64, 108, 124})
    {
        BMPFILESPEC s = Palette(8, 256, 6, 3);
        s.nHeaderBytes = nHeader;
        // In a BMP header a colour count of 0 means the full table, 256 entries at 8 bits. The
        // 12-byte header has no field for a count at all.
        s.nClrUsed = 0;
        std::vector<uint32_t> table = s.palette;
        auto pixel = s.pixel;
        cases.push_back({"header" + std::to_string(nHeader) + ".bmp", MakeBmpFile(s),
                         [=](int32_t x, int32_t y) { return table[pixel(x, y)]; }});
    }
    {
        BMPFILESPEC s;
        s.nHeaderBytes = 124;
        s.nWidth = 6;
        // A negative height marks a BMP whose rows are stored from the top down.
        s.nHeight = -3;
        s.nBits = 32;
        s.nCompression = 3;
        s.masks = {0xFF000000, 0xFF0000, 0xFF00, 0xFF};
        // The masks put red in the top byte and alpha in the lowest, so the colour moves up by 8
        // bits. At (2, 1) Hash gives 154 + 1319 = 0x0005C1, and the stored pixel is 0x0005C180.
        s.pixel = [&](int32_t x, int32_t y) { return Hash(x, y) << 8 | 0x80; };
        cases.push_back({"v5-bitfields-topdown.bmp", MakeBmpFile(s), Hash});
    }
    {
        BMPFILESPEC s;
        s.nWidth = 4;
        s.nHeight = 2;
        s.nBits = 4;
        s.nCompression = 2;
        s.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
        // The pair 4, 0x12 is a run of four pixels alternating 1 and 2; 0, 0 ends the row. Then 0,
        // 4 announces four literal pixels packed in 0x30, 0x12, and 0, 1 ends the bitmap.
        s.rle = {4, 0x12, 0, 0, 0, 4, 0x30, 0x12, 0, 1}; // bottom: 1212, top: 3012
        cases.push_back({"rle4.bmp", MakeBmpFile(s),
                         [](int32_t x, int32_t y)
                         {
                             const char *apszRows[] = {"3012", "1212"};
                             uint32_t aColours[] = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
                             return aColours[apszRows[y][x] - '0'];
                         }});
    }
    {
        PNGSPEC p;
        p.nColorType = PNG_COLOR_TYPE_PALETTE;
        p.nDepth = 2;
        p.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
        p.samples = [](int x, int y) { return std::vector<uint16_t>{(uint16_t)((x + y) % 4)}; };
        cases.push_back({"palette2.png", MakePngFile(p),
                         [](int32_t x, int32_t y)
                         {
                             // The palette climbs by 30 from entry to entry, so index 2 gives v =
                             // 60 and the colour 70, 80, 90.
                             uint32_t v = (uint32_t)((x + y) % 4) * 30;
                             return (v + 10) << 16 | (v + 20) << 8 | (v + 30);
                         }});
    }
    {
        PNGSPEC p;
        p.nColorType = PNG_COLOR_TYPE_GRAY;
        p.nDepth = 16;
        p.samples = [](int x, int y) { return std::vector<uint16_t>{(uint16_t)(x * 20000 + y)}; };
        cases.push_back({"grey16.png", MakePngFile(p),
                         [](int32_t x, int32_t y)
                         {
                             // The 16-bit sample is scaled to 8 bits with rounding to nearest. A
                             // sample of 60000 gives 233, where its high byte alone would give
                             // 234.
                             uint32_t v = ((x * 20000 + y) * 255 + 32767) / 65535;
                             return v * 0x010101;
                         }});
    }
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(c.sName);
        WriteFile(Path(c.sName), c.file);
        RUNRESULT r = Run({"copy", Path(c.sName), Path("out.bmp")});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        Bytes out = Dib("out.bmp");
        DIBGEOMETRY g = GeometryOf(out);
        for (int32_t y = 0; y < g.h; y++)
            for (int32_t x = 0; x < g.w; x++)
                EXPECT_EQ(RgbAt(out, x, y), c.expected(x, y)) << x << "," << y;
    }
}

// ---- Ctrl-C -------------------------------------------------------------------------------------

// CancelOnFirstReport: runs the command and sends SIGINT as soon as its progress bar shows.
RUNRESULT
CancelOnFirstReport(const std::vector<std::string> &args)
{
    // The flag limits the run to one signal, since a later call may see the same percent sign
    // again. The arguments must include --progress, or no sign appears and the command runs to its
    // end.
    bool bSent = false;
    return RunTool(args, "",
                   [&bSent](pid_t pid, const std::string &sErr)
                   {
                       if (!bSent && sErr.find('%') != std::string::npos)
                       {
                           kill(pid, SIGINT);
                           bSent = true;
                       }
                   });
}

TEST_F(Lumofx, CtrlCCancelsAChainAndWritesNothing)
{
    std::string sIn = Write("in.bmp", HashedColour24(512, 512));
    std::vector<std::string> args = {"run", "--progress", sIn};
    for (int i = 0; i < 20000; i++)
        args.push_back("negate");
    args.push_back(Path("out.bmp"));
    RUNRESULT r = CancelOnFirstReport(args);
    // The status follows the shell convention of 128 plus the signal number, and SIGINT is 2.
    EXPECT_EQ(r.nStatus, 130) << r.sErr;
    EXPECT_TRUE(Contains(r.sErr, "cancelled")) << r.sErr;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in.bmp"});
}

// Blurs of a megapixel image, one after another for seconds: the signal arrives while one runs,
// and the library stops it through the progress hooks.
TEST_F(Lumofx, CtrlCCancelsALongOperationAndWritesNothing)
{
    std::string sIn = Write("in.bmp", HashedColour24(1000, 1000));
    // An output file from before must come through the cancelled run unchanged. The count of two
    // entries at the end also rules out a leftover temporary file.
    WriteFile(Path("out.bmp"), Bytes{'o', 'l', 'd'});
    std::vector<std::string> args = {"run", "--progress", sIn};
    for (int i = 0; i < 1000; i++)
        args.push_back("filter blur");
    args.push_back(Path("out.bmp"));
    RUNRESULT r = CancelOnFirstReport(args);
    EXPECT_EQ(r.nStatus, 130) << r.sErr;
    EXPECT_EQ(ReadFile(Path("out.bmp")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(dir.Entries().size(), 2u);
}

// ---- the public corpus, end to end ------------------------------------------------------------

TEST_F(Lumofx, CorpusFilesAreReadOrRefusedWithoutACrash)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    std::vector<std::string> good = SuiteFiles("g");
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), good.begin(), good.end());
    RUNRESULT r = Run(args);
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    // The command prints one line for each file, so the number of line ends shows that none was
    // left out.
    EXPECT_EQ((size_t)std::count(r.sOut.begin(), r.sOut.end(), '\n'), good.size());
    for (const char *pszFolder : {"q", "b"})
        for (const std::string &sPath : SuiteFiles(pszFolder))
        {
            RUNRESULT one = Run({"copy", sPath, Path("out.png")});
            // Status 0 means the file was read and 3 that it was refused. A crash or any other
            // failure gives another status and is reported with the path.
            EXPECT_TRUE(one.nStatus == 0 || one.nStatus == 3) << sPath << ": " << one.nStatus;
            if (one.nStatus == 3)
            {
                EXPECT_TRUE(Contains(one.sErr, sPath)) << one.sErr;
                // A refusal has to be a single line naming the file, with no further messages
                // after it.
                EXPECT_EQ(std::count(one.sErr.begin(), one.sErr.end(), '\n'), 1) << one.sErr;
            }
            // A bad file is refused, or read with a notice.
            EXPECT_TRUE(std::string(pszFolder) != "b" || !one.sErr.empty()) << sPath;
        }
}
