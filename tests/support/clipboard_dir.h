// Test support for the clipboard: a private clipboard directory per test, and code run in a
// child process (another program of the same user, as far as the clipboard can tell).
#ifndef LUMOFX_TESTS_CLIPBOARD_DIR_H
#define LUMOFX_TESTS_CLIPBOARD_DIR_H

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

// TempClipboardDir: a new mode-0700 directory that LUMO_CLIPBOARD_DIR names for the object's
// lifetime; removed with its files afterwards.
struct TempClipboardDir
{
    std::string sPath;

    TempClipboardDir()
    {
        char szTemplate[] = "/tmp/lumo-clip-test-XXXXXX";
        const char *psz = mkdtemp(szTemplate);
        sPath = psz ? psz : "";
        setenv("LUMO_CLIPBOARD_DIR", sPath.c_str(), 1);
    }
    ~TempClipboardDir()
    {
        unsetenv("LUMO_CLIPBOARD_DIR");
        std::error_code ec;
        std::filesystem::remove_all(sPath, ec);
    }
    TempClipboardDir(const TempClipboardDir &) = delete;
    TempClipboardDir &operator=(const TempClipboardDir &) = delete;
};

// RunInChild: runs body in a forked child and returns its result (the child's exit status, 0 to
// 255), or -1 when the child did not exit normally.
inline int
RunInChild(const std::function<int()> &body)
{
    pid_t nPid = fork();
    if (nPid == 0)
        _exit(body() & 0xFF);
    int nStatus = 0;
    if (nPid < 0 || waitpid(nPid, &nStatus, 0) != nPid || !WIFEXITED(nStatus))
        return -1;
    return WEXITSTATUS(nStatus);
}

#endif // LUMOFX_TESTS_CLIPBOARD_DIR_H
