// Batches of the lumofx command.
//
// Every file is worked in a child process forked from the command, at most nJobs at a time. A
// process per file keeps the files apart: the progress bar, the Ctrl-C flag and the notices of a
// single run are per process, a file that crashes a decoder fails alone, and every file's memory
// goes back when its child ends. The parent runs no operation itself, so it has no library
// threads when it forks. The child's standard error comes back through a pipe and is reported
// under the file's name.

#include "batch.h"

#include "imagefile.h"
#include "operations.h"
#include "progress.h"

#include "lumofx.h"
#include "lumoio.h"
#include "monoclock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// One file being worked: its child and what the child has said.
struct RUNNINGFILE
{
    pid_t pid = -1;
    int fd = -1; // read end of the child's standard error
    size_t iFile = 0;
    std::string sErr;
};

// What the bar over the files draws.
struct BATCHBAR
{
    bool bShow = false;
    int nWidth = 0; // characters of the line last drawn
    int64_t nLastDrawn = 0;
};

BATCHBAR g_batchBar;

// ClearBar: removes the bar from the line before a message is printed.
void
ClearBar()
{
    EraseLine(&g_batchBar.nWidth);
}

// DrawBar: files done of the total, the rate, the time left and the file last started.
void
DrawBar(size_t nDone, size_t nTotal, int64_t nStartMs, const std::string &sFile, bool bForce)
{
    const int CELLS = 24;
    int64_t nNow = MonotonicMs();
    if (!g_batchBar.bShow || (!bForce && nNow - g_batchBar.nLastDrawn < 100))
        return;
    double dSeconds = (double)(nNow - nStartMs) / 1000.0;
    double dRate = dSeconds > 0 ? (double)nDone / dSeconds : 0;
    char szLeft[32] = "--";
    if (dRate > 0)
        snprintf(szLeft, sizeof(szLeft), "%.0fs", (double)(nTotal - nDone) / dRate);
    std::string sCells = BarCells(nTotal ? (int)(nDone * CELLS / nTotal) : CELLS, CELLS);
    std::string sName = sFile.size() > 40 ? "..." + sFile.substr(sFile.size() - 37) : sFile;
    char szLine[256];
    int nLength = snprintf(szLine, sizeof(szLine), "lumofx: [%s] %zu/%zu files, %.1f/s, %s left %s",
                           sCells.c_str(), nDone, nTotal, dRate, szLeft, sName.c_str());
    if (nLength >= (int)sizeof(szLine))
        nLength = (int)sizeof(szLine) - 1;
    OverwriteLine(szLine, nLength, &g_batchBar.nWidth);
    g_batchBar.nLastDrawn = nNow;
}

// ReportLines: the child's standard error under the file's name: each line that does not name
// the file gets it in front.
void
ReportLines(const std::string &sInput, const std::string &sText)
{
    size_t nAt = 0;
    while (nAt < sText.size())
    {
        size_t nEnd = sText.find('\n', nAt);
        if (nEnd == std::string::npos)
            nEnd = sText.size();
        std::string sLine = sText.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        if (sLine.empty() || sLine.rfind("Try `lumofx", 0) == 0)
            continue;
        if (sLine.rfind("lumofx: ", 0) == 0)
            sLine = sLine.substr(8);
        if (sLine.find(sInput) == std::string::npos)
            sLine = sInput + ": " + sLine;
        ClearBar();
        fprintf(stderr, "lumofx: %s\n", sLine.c_str());
    }
}

// SameFile: whether two paths name one existing file.
bool
SameFile(const std::string &sA, const std::string &sB)
{
    struct stat a, b;
    return stat(sA.c_str(), &a) == 0 && stat(sB.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Temporaries of the file library's writes (".lumofx-NAME.XXXXXX") older than this are left
// over from a run that was killed: no write takes this long without touching its file.
const time_t STALE_TEMPORARY_SECONDS = 300;

// IsWriteTemporaryName: whether a file name is one the file library gives its temporaries.
bool
IsWriteTemporaryName(const char *pszName)
{
    size_t n = strlen(pszName);
    return strncmp(pszName, ".lumofx-", 8) == 0 && n > 8 + 7 && pszName[n - 7] == '.';
}

// RemoveStaleTemporaries: deletes the write temporaries of this user in folder sDir (a path
// ending in '/', or "" for the current folder) whose last change is STALE_TEMPORARY_SECONDS old
// or more; returns how many went.
int
RemoveStaleTemporaries(const std::string &sDir)
{
    std::string sOpen = sDir.empty() ? "." : sDir;
    DIR *pDir = opendir(sOpen.c_str());
    if (!pDir)
        return 0;
    int nRemoved = 0;
    time_t nNow = time(nullptr);
    while (struct dirent *pEntry = readdir(pDir))
    {
        if (!IsWriteTemporaryName(pEntry->d_name))
            continue;
        struct stat st;
        if (fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            nNow - st.st_mtime >= STALE_TEMPORARY_SECONDS &&
            unlinkat(dirfd(pDir), pEntry->d_name, 0) == 0)
            nRemoved++;
    }
    closedir(pDir);
    return nRemoved;
}

// FolderOf: the folder part of a path, ending in '/' ("" for a bare name).
std::string
FolderOf(const std::string &sPath)
{
    size_t nSlash = sPath.find_last_of('/');
    return nSlash == std::string::npos ? "" : sPath.substr(0, nSlash + 1);
}

} // namespace

// BatchOutputName: see batch.h.
std::string
BatchOutputName(const BATCHOPTIONS &options, const std::string &sInput, std::string *pError)
{
    size_t nSlash = sInput.find_last_of('/');
    std::string sDir = nSlash == std::string::npos ? "" : sInput.substr(0, nSlash + 1);
    std::string sName = nSlash == std::string::npos ? sInput : sInput.substr(nSlash + 1);
    size_t nDot = sName.find_last_of('.');
    std::string sStem = nDot == std::string::npos || nDot == 0 ? sName : sName.substr(0, nDot);
    std::string sExtension = sName.substr(sStem.size());
    if (!options.sFormat.empty())
        sExtension = FormatExtension(options.sFormat);
    if (sExtension.empty())
    {
        *pError = "its name has no extension to take the output format from: give --format";
        return "";
    }
    if (!options.sOutputDir.empty())
    {
        sDir = options.sOutputDir;
        if (sDir.back() != '/')
            sDir += '/';
    }
    return sDir + sStem + options.sSuffix + sExtension;
}

// DefaultJobs: see batch.h.
int
DefaultJobs()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// RunBatch: see batch.h.
int
RunBatch(const BATCHOPTIONS &options, const std::vector<std::string> &files, PFNBATCHFILE pfnFile,
         void *pContext)
{
    g_batchBar.bShow = options.bShowBar;
    int64_t nStartMs = MonotonicMs();
    size_t nNext = 0, nDone = 0, nWritten = 0, nFailed = 0, nSkipped = 0;
    int nWorst = EXIT_DONE;
    bool bForwarded = false;
    std::vector<RUNNINGFILE> running;
    std::map<std::string, size_t> outputs; // output path: the input that claimed it
    std::string sLastFile;

    // What a killed run left half-written in the output folders goes first.
    std::set<std::string> folders;
    for (const std::string &sInput : files)
    {
        std::string sError;
        std::string sOutput = BatchOutputName(options, sInput, &sError);
        if (!sOutput.empty())
            folders.insert(FolderOf(sOutput));
    }
    for (const std::string &sFolder : folders)
    {
        int nRemoved = RemoveStaleTemporaries(sFolder);
        if (nRemoved > 0 && !options.bQuiet)
            fprintf(stderr,
                    "lumofx: removed %d temporary file%s that an interrupted run left in %s\n",
                    nRemoved, nRemoved == 1 ? "" : "s", sFolder.empty() ? "./" : sFolder.c_str());
    }

    // Failed: one more failed file, ended with nStatus.
    auto Failed = [&](int nStatus)
    {
        nFailed++;
        nDone++;
        nWorst = std::max(nWorst, nStatus);
    };
    // Fail: one failed file, reported on its own line.
    auto Fail = [&](const std::string &sInput, int nStatus, const std::string &sWhy)
    {
        ClearBar();
        fprintf(stderr, "lumofx: %s: %s\n", sInput.c_str(), sWhy.c_str());
        Failed(nStatus);
    };

    while ((nNext < files.size() && !CancelRequested()) || !running.empty())
    {
        // Start files while there is room.
        while (running.size() < (size_t)options.nJobs && nNext < files.size() && !CancelRequested())
        {
            size_t i = nNext++;
            const std::string &sInput = files[i];
            std::string sError;
            std::string sOutput = BatchOutputName(options, sInput, &sError);
            if (sOutput.empty())
            {
                Fail(sInput, EXIT_USAGE, sError);
                continue;
            }
            auto claimed = outputs.find(sOutput);
            if (claimed != outputs.end())
            {
                Fail(sInput, EXIT_USAGE,
                     "its output " + sOutput + " is also the output of " + files[claimed->second]);
                continue;
            }
            outputs[sOutput] = i;
            if (!options.bInPlace && SameFile(sInput, sOutput))
            {
                Fail(sInput, EXIT_USAGE,
                     "its output is the input itself; give --in-place to replace it");
                continue;
            }
            if (options.bSkipExisting && access(sOutput.c_str(), F_OK) == 0)
            {
                nSkipped++;
                nDone++;
                continue;
            }
            int aPipe[2];
            if (pipe(aPipe) != 0)
            {
                Fail(sInput, EXIT_FILES, std::string("cannot start it: ") + strerror(errno));
                continue;
            }
            fflush(stdout);
            fflush(stderr);
            pid_t pid = fork();
            if (pid == 0)
            {
                // The child: its own file only, no bar, errors to the pipe.
                close(aPipe[0]);
                for (const RUNNINGFILE &other : running)
                    close(other.fd);
                dup2(aPipe[1], STDERR_FILENO);
                close(aPipe[1]);
                InstallProgress(false);
                if (options.nJobs > 1)
                    LumoFxSetThreads(1); // the files share the processors, not each file
                int nStatus = pfnFile(pContext, sInput, sOutput);
                fflush(stdout);
                fflush(stderr);
                _exit(nStatus);
            }
            close(aPipe[1]);
            if (pid < 0)
            {
                close(aPipe[0]);
                Fail(sInput, EXIT_FILES, std::string("cannot start it: ") + strerror(errno));
                continue;
            }
            RUNNINGFILE file;
            file.pid = pid;
            file.fd = aPipe[0];
            file.iFile = i;
            running.push_back(file);
            sLastFile = sInput;
        }
        DrawBar(nDone, files.size(), nStartMs, sLastFile, false);
        if (running.empty())
            continue;

        // Ctrl-C reaches the children from the terminal; a SIGINT sent to this process alone is
        // passed on to them once.
        if (CancelRequested() && !bForwarded)
        {
            for (const RUNNINGFILE &file : running)
                kill(file.pid, SIGINT);
            bForwarded = true;
        }

        std::vector<struct pollfd> fds;
        for (const RUNNINGFILE &file : running)
            fds.push_back({file.fd, POLLIN, 0});
        int nReady = poll(fds.data(), fds.size(), 100);
        if (nReady < 0 && errno != EINTR)
            break;
        for (size_t k = fds.size(); k-- > 0;)
        {
            if (nReady <= 0 || !fds[k].revents)
                continue;
            RUNNINGFILE &file = running[k];
            char buffer[4096];
            ssize_t n = read(file.fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                file.sErr.append(buffer, (size_t)n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // End of the child's output: it is ending.
            close(file.fd);
            int nWait = 0;
            while (waitpid(file.pid, &nWait, 0) < 0 && errno == EINTR)
            {
            }
            const std::string &sInput = files[file.iFile];
            int nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 128 + WTERMSIG(nWait);
            if (nStatus == EXIT_DONE)
            {
                if (!options.bQuiet)
                    ReportLines(sInput, file.sErr);
                nWritten++;
                nDone++;
            }
            else if (nStatus == EXIT_CANCELLED || (CancelRequested() && WIFSIGNALED(nWait)))
            {
                // Cancelled: nothing of it was written; the summary counts it as not done.
            }
            else
            {
                ReportLines(sInput, file.sErr);
                if (file.sErr.empty())
                    Fail(sInput, nStatus,
                         WIFSIGNALED(nWait) ? std::string("its process ended on signal ") +
                                                  strsignal(WTERMSIG(nWait))
                                            : "failed with exit status " + std::to_string(nStatus));
                else
                    Failed(nStatus);
            }
            running.erase(running.begin() + (long)k);
            DrawBar(nDone, files.size(), nStartMs, sLastFile, true);
        }
    }
    ClearBar();
    ClearProgressLine();

    size_t nNotDone = files.size() - nWritten - nFailed - nSkipped;
    double dSeconds = (double)(MonotonicMs() - nStartMs) / 1000.0;
    if (CancelRequested())
    {
        fprintf(stderr,
                "lumofx: cancelled: %zu written, %zu failed, %zu skipped, %zu not done (of %zu); "
                "no partial file was written\n",
                nWritten, nFailed, nSkipped, nNotDone, files.size());
        return EXIT_CANCELLED;
    }
    if (!options.bQuiet || nFailed)
        fprintf(stderr, "lumofx: %zu written, %zu failed, %zu skipped (of %zu) in %.1f s\n",
                nWritten, nFailed, nSkipped, files.size(), dSeconds);
    return nFailed ? nWorst : EXIT_DONE;
}
