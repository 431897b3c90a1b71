// Batches of the lumofx command: many files at once give the bytes of single runs, a bad file
// fails alone, --skip-existing resumes, names and overwrites follow the options, and Ctrl-C
// leaves no partial file.

#include "toolfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace toolfixture;

namespace
{

class Batch : public ::testing::Test
{
protected:
    TEMPDIR dir;

    // Picture: a w x h 24-bit BMP whose pixels depend on nSeed, so every file differs.
    static Bytes Picture(int32_t w, int32_t h, uint32_t nSeed)
    {
        BMPFILESPEC spec;
        spec.nWidth = w;
        spec.nHeight = h;
        spec.pixel = [nSeed](int32_t x, int32_t y)
        { return ((uint32_t)x * 7 + nSeed * 13) << 16 | ((uint32_t)y * 5 + nSeed) << 8 | (x ^ y); };
        return MakeBmpFile(spec);
    }

    // Inputs: n files in.NN.bmp (in the folder "in"), of w x h pixels; their paths.
    std::vector<std::string> Inputs(int n, int32_t w = 23, int32_t h = 17, bool bSameSeed = false)
    {
        std::filesystem::create_directory(dir / "in");
        std::vector<std::string> paths;
        for (int i = 0; i < n; i++)
        {
            char szName[32];
            snprintf(szName, sizeof(szName), "in/in.%02d.bmp", i);
            paths.push_back(dir / szName);
            WriteFile(paths.back(), Picture(w, h, bSameSeed ? 1u : (uint32_t)i));
        }
        return paths;
    }

    // Batch: lumofx WORDS... FILES...
    static RUNRESULT Batch_(std::vector<std::string> words, const std::vector<std::string> &files)
    {
        words.insert(words.end(), files.begin(), files.end());
        return RunTool(words);
    }

    static std::vector<std::string> Names(const std::string &sFolder)
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(sFolder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string Base(const std::string &sPath)
    {
        return std::filesystem::path(sPath).filename().string();
    }
};

// The same bytes as single runs, for an operation with an argument and for a chain, at -j 4;
// outputs take the input's name with --suffix and --format.
TEST_F(Batch, FortyFilesAtFourJobsGiveTheBytesOfSingleRuns)
{
    std::vector<std::string> files = Inputs(40);
    struct CASE
    {
        std::vector<std::string> batch; // before the files
        std::vector<std::string> chain; // after "--" (run)
        std::vector<std::string> single;
        std::string sSuffix, sExtension;
    };
    const CASE cases[] = {
        {{"negate", "--format", "png"}, {}, {"negate"}, "", ".png"},
        {{"rotate", "cw", "--suffix", "-cw"}, {}, {"rotate", "cw"}, "-cw", ".bmp"},
        {{"run", "--format", "png", "--suffix", "_c"},
         {"rotate cw", "gray", "resize 50%"},
         {"run"},
         "_c",
         ".png"},
    };
    for (const CASE &c : cases)
    {
        std::string sOut = dir / ("out" + c.sSuffix + c.sExtension);
        std::vector<std::string> words = c.batch;
        words.insert(words.end(), {"--output-dir", sOut, "-j", "4"});
        words.insert(words.end(), files.begin(), files.end());
        if (!c.chain.empty())
        {
            words.push_back("--");
            words.insert(words.end(), c.chain.begin(), c.chain.end());
        }
        RUNRESULT r = RunTool(words);
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_NE(r.sErr.find("40 written, 0 failed, 0 skipped"), std::string::npos) << r.sErr;
        EXPECT_EQ(Names(sOut).size(), 40u);
        for (const std::string &sIn : files)
        {
            std::string sStem = Base(sIn).substr(0, Base(sIn).size() - 4);
            std::string sSingle = dir / "single";
            std::vector<std::string> args = c.single;
            if (c.chain.empty())
                args.insert(args.end(), {sIn, sSingle + c.sExtension});
            else
            {
                args.push_back(sIn);
                args.insert(args.end(), c.chain.begin(), c.chain.end());
                args.push_back(sSingle + c.sExtension);
            }
            RUNRESULT one = RunTool(args);
            ASSERT_EQ(one.nStatus, 0) << one.sErr;
            Bytes batch = ReadFile(sOut + "/" + sStem + c.sSuffix + c.sExtension);
            ASSERT_FALSE(batch.empty()) << sStem;
            EXPECT_EQ(batch, ReadFile(sSingle + c.sExtension)) << sIn << " " << c.batch[0];
        }
    }
}

// An unreadable file fails on its own line naming it; the other 39 are written; the status is
// not 0. A second run with --skip-existing skips the 39 and fails the bad one again.
TEST_F(Batch, AnUnreadableFileFailsAloneAndSkipExistingResumes)
{
    std::vector<std::string> files = Inputs(40);
    WriteFile(files[17], Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    std::string sOut = dir / "out";
    RUNRESULT r = Batch_({"negate", "--output-dir", sOut, "-j", "4"}, files);
    EXPECT_EQ(r.nStatus, 3) << r.sErr;
    std::vector<std::string> lines;
    std::string sLine;
    for (char ch : r.sErr)
        if (ch == '\n')
            lines.push_back(sLine), sLine.clear();
        else
            sLine += ch;
    ASSERT_EQ(lines.size(), 2u) << r.sErr;
    EXPECT_EQ(lines[0].rfind("lumofx: " + files[17] + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("39 written, 1 failed, 0 skipped (of 40)"), std::string::npos);
    std::vector<std::string> names = Names(sOut);
    EXPECT_EQ(names.size(), 39u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "in.17.bmp"), 0);

    // Resumed: the written ones are left alone (their time stays), the bad one fails again.
    auto tBefore = std::filesystem::last_write_time(sOut + "/in.03.bmp");
    WriteFile(sOut + "/in.05.bmp", Bytes{'k', 'e', 'p', 't'});
    r = Batch_({"negate", "--output-dir", sOut, "--skip-existing", "-j", "4"}, files);
    EXPECT_EQ(r.nStatus, 3) << r.sErr;
    EXPECT_NE(r.sErr.find("0 written, 1 failed, 39 skipped (of 40)"), std::string::npos) << r.sErr;
    EXPECT_EQ(std::filesystem::last_write_time(sOut + "/in.03.bmp"), tBefore);
    EXPECT_EQ(ReadFile(sOut + "/in.05.bmp"), (Bytes{'k', 'e', 'p', 't'}));

    // The bad file mended: only it is written, and the status is 0.
    WriteFile(files[17], Picture(23, 17, 17));
    r = Batch_({"negate", "--output-dir", sOut, "--skip-existing"}, files);
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("1 written, 0 failed, 39 skipped"), std::string::npos) << r.sErr;
}

// Inputs are never replaced without --in-place; two inputs with one output name do not overwrite
// each other; usage errors of the batch options.
TEST_F(Batch, OutputsNeverReplaceInputsWithoutInPlace)
{
    std::vector<std::string> files = Inputs(2);
    Bytes original = ReadFile(files[0]);
    RUNRESULT r = Batch_({"negate", "--output-dir", dir / "in"}, {files[0]});
    EXPECT_EQ(r.nStatus, 2) << r.sErr;
    EXPECT_NE(r.sErr.find("--in-place"), std::string::npos) << r.sErr;
    EXPECT_EQ(ReadFile(files[0]), original);

    r = Batch_({"negate", "--in-place"}, {files[0]});
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(ReadFile(files[0]), original);
    RUNRESULT back = RunTool({"negate", files[0], dir / "back.bmp"});
    EXPECT_EQ(ReadFile(dir / "back.bmp"), original); // negating twice gives the input again

    // Same name from two folders: the second fails, the first is written.
    std::filesystem::create_directory(dir / "other");
    WriteFile(dir / "other/in.01.bmp", Picture(5, 5, 3));
    r = Batch_({"negate", "--output-dir", dir / "out"}, {files[1], dir / "other/in.01.bmp"});
    EXPECT_EQ(r.nStatus, 2) << r.sErr;
    EXPECT_NE(r.sErr.find("is also the output of " + files[1]), std::string::npos) << r.sErr;
    EXPECT_EQ(Names(dir / "out"), std::vector<std::string>{"in.01.bmp"});

    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"negate", "-j", "0", "--output-dir", dir / "o", files[1]},
          std::vector<std::string>{"negate", "--skip-existing", files[1], dir / "x.bmp"},
          std::vector<std::string>{"negate", "--output-dir", dir / "o", "-"},
          std::vector<std::string>{"run", "--output-dir", dir / "o", files[1]}})
    {
        RUNRESULT u = RunTool(bad);
        EXPECT_EQ(u.nStatus, 2) << bad[1] << ": " << u.sErr;
    }
}

// FilesDone: the files done that the last bar drawn in sErr shows ("... 3/40 files ..."), or 0.
int
FilesDone(const std::string &sErr)
{
    size_t nAt = sErr.rfind("/40 files");
    if (nAt == std::string::npos)
        return 0;
    size_t nStart = nAt;
    while (nStart > 0 && isdigit((unsigned char)sErr[nStart - 1]))
        nStart--;
    return nStart < nAt ? std::stoi(sErr.substr(nStart, nAt - nStart)) : 0;
}

// --in-place replaces a file's bytes and nothing else about it: its permission bits stay, and a
// symbolic link (absolute, relative, or through another link) stays a link while its target gets
// the new image.
TEST_F(Batch, InPlaceKeepsTheModeAndWritesThroughLinks)
{
    std::vector<std::string> files = Inputs(4);
    std::vector<Bytes> originals;
    for (const std::string &sFile : files)
        originals.push_back(ReadFile(sFile));
    std::filesystem::create_directory(dir / "links");
    std::string sAbsolute = dir / "links/absolute.bmp";
    std::string sRelative = dir / "links/relative.bmp";
    std::string sChained = dir / "links/chained.bmp";
    ASSERT_EQ(symlink(files[1].c_str(), sAbsolute.c_str()), 0);
    ASSERT_EQ(symlink("../in/in.02.bmp", sRelative.c_str()), 0);
    ASSERT_EQ(symlink(files[3].c_str(), (dir / "links/hop").c_str()), 0);
    ASSERT_EQ(symlink("hop", sChained.c_str()), 0);
    const mode_t aModes[] = {0600, 0640, 0604, 0660};
    for (size_t i = 0; i < files.size(); i++)
        ASSERT_EQ(chmod(files[i].c_str(), aModes[i]), 0);
    // Where this process may give files away (as root), the first one belongs to somebody else.
    uid_t nOtherOwner = geteuid() == 0 && chown(files[0].c_str(), 65534, 65534) == 0 ? 65534 : 0;

    RUNRESULT r = Batch_({"negate", "--in-place"}, {files[0], sAbsolute, sRelative, sChained});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    for (const std::string &sLink : {sAbsolute, sRelative, sChained})
    {
        struct stat st;
        ASSERT_EQ(lstat(sLink.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << sLink << " was replaced by a file";
    }
    for (size_t i = 0; i < files.size(); i++)
    {
        SCOPED_TRACE(files[i]);
        struct stat st;
        ASSERT_EQ(stat(files[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, aModes[i]);
        EXPECT_EQ(st.st_uid, i == 0 && nOtherOwner ? nOtherOwner : geteuid());
        if (i == 0 && nOtherOwner)
        {
            EXPECT_EQ(st.st_gid, (gid_t)nOtherOwner);
        }
        ASSERT_NE(ReadFile(files[i]), originals[i]) << "the target was not written";
        RunTool({"negate", files[i], dir / "back.bmp"});
        EXPECT_EQ(ReadFile(dir / "back.bmp"), originals[i]);
    }
    EXPECT_EQ(Names(dir / "links"),
              (std::vector<std::string>{"absolute.bmp", "chained.bmp", "hop", "relative.bmp"}));
}

// A batch whose processes were killed leaves its half-written temporaries in the output folder;
// the next batch into that folder (even one that skips every file) removes those of them that are
// minutes old, with a note, and leaves a fresh one (a batch that is still writing) and other
// names alone.
TEST_F(Batch, NextBatchRemovesStaleTemporaries)
{
    std::vector<std::string> files = Inputs(2);
    std::string sOut = dir / "out";
    RUNRESULT r = Batch_({"negate", "--output-dir", sOut}, files);
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    const struct
    {
        const char *pszName;
        int nAgeSeconds;
        bool bRemoved;
    } cases[] = {
        {".lumofx-in.00.bmp.a1B2c3", 600, true},
        {".lumofx-in.01.bmp.Zz9yX8", 3600, true},
        {".lumofx-in.00.bmp.q7W8e9", 5, false}, // another batch may be writing it
        {".lumofx-notes", 600, false},          // not a temporary's name
        {"in.02.bmp.lumofx-.abcdef", 600, false},
    };
    for (const auto &c : cases)
    {
        std::string sPath = sOut + "/" + c.pszName;
        WriteFile(sPath, Bytes(1000, 7));
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= c.nAgeSeconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, sPath.c_str(), times, 0), 0);
    }
    r = Batch_({"negate", "--output-dir", sOut, "--skip-existing"}, files);
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("removed 2 temporary files that an interrupted run left in " + sOut),
              std::string::npos)
        << r.sErr;
    for (const auto &c : cases)
        EXPECT_EQ(std::filesystem::exists(sOut + "/" + c.pszName), !c.bRemoved) << c.pszName;
}

// Ctrl-C in the middle of a batch: status 130, the files in progress are not written (no
// temporary file stays either), and every file that is there is whole.
TEST_F(Batch, CtrlCLeavesNoPartialFile)
{
    std::vector<std::string> files = Inputs(40, 700, 500, true);
    std::string sOut = dir / "out";
    RUNRESULT reference = RunTool({"run", files[0], "filter blur", "filter blur", "filter blur",
                                   "filter blur", dir / "reference.png"});
    ASSERT_EQ(reference.nStatus, 0) << reference.sErr;
    std::vector<std::string> words = {"run", "--output-dir", sOut, "--format",
                                      "png", "-j",           "2",  "--progress"};
    words.insert(words.end(), files.begin(), files.end());
    words.insert(words.end(), {"--", "filter blur", "filter blur", "filter blur", "filter blur"});
    bool bSent = false;
    RUNRESULT r = RunTool(words, "",
                          [&bSent](pid_t pid, const std::string &sErr)
                          {
                              // Once the first file is done, while others are being worked.
                              if (!bSent && FilesDone(sErr) >= 1)
                              {
                                  kill(pid, SIGINT);
                                  bSent = true;
                              }
                          });
    ASSERT_TRUE(bSent) << r.sErr;
    EXPECT_EQ(r.nStatus, 130) << r.sErr;
    EXPECT_NE(r.sErr.find("cancelled"), std::string::npos) << r.sErr;
    std::vector<std::string> names = Names(sOut);
    EXPECT_GE(names.size(), 1u);
    EXPECT_LT(names.size(), 40u);
    Bytes whole = ReadFile(dir / "reference.png");
    for (const std::string &sName : names)
    {
        EXPECT_EQ(sName.find(".lumofx-"), std::string::npos) << sName;
        EXPECT_EQ(ReadFile(sOut + "/" + sName), whole) << sName;
    }
}

} // namespace
