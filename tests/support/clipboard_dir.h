// Test support for the clipboard: a private clipboard directory per test, environment variables
// set for a scope (DISPLAY, the clipboard's settings), and code run in a child process (another
// program of the same user, as far as the clipboard can tell).
#ifndef LUMOFX_TESTS_CLIPBOARD_DIR_H
#define LUMOFX_TESTS_CLIPBOARD_DIR_H

#include "lumoplatform.h"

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

// EnvOverride: sets (or unsets, with nullptr) an environment variable for the object's lifetime.
struct EnvOverride
{
    std::string sName, sOld;
    bool bHad;
    EnvOverride(const char *pszName, const char *pszValue) : sName(pszName)
    {
        const char *psz = getenv(pszName);
        bHad = psz != nullptr;
        sOld = psz ? psz : "";
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~EnvOverride()
    {
        if (bHad)
            setenv(sName.c_str(), sOld.c_str(), 1);
        else
            unsetenv(sName.c_str());
    }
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

// CHILDHOLDER: a child process that opens the clipboard and keeps it open until Release (or the
// destructor). bOpened tells whether the child got the clipboard.
struct CHILDHOLDER
{
    pid_t nPid = -1;
    int aToParent[2] = {-1, -1};
    int aToChild[2] = {-1, -1};
    bool bOpened = false;

    CHILDHOLDER()
    {
        if (pipe(aToParent) != 0 || pipe(aToChild) != 0)
            return;
        nPid = fork();
        if (nPid == 0)
        {
            char c = OpenClipboard(nullptr) ? 'o' : 'x';
            (void)!write(aToParent[1], &c, 1);
            (void)!read(aToChild[0], &c, 1);
            CloseClipboard();
            _exit(0);
        }
        char c = 0;
        bOpened = nPid > 0 && read(aToParent[0], &c, 1) == 1 && c == 'o';
    }
    // Release: the child closes the clipboard and exits; returns once it has.
    void Release()
    {
        if (nPid <= 0)
            return;
        char c = 'r';
        (void)!write(aToChild[1], &c, 1);
        int nStatus = 0;
        waitpid(nPid, &nStatus, 0);
        nPid = -1;
    }
    ~CHILDHOLDER()
    {
        Release();
        for (int fd : {aToParent[0], aToParent[1], aToChild[0], aToChild[1]})
            if (fd >= 0)
                close(fd);
    }
    CHILDHOLDER(const CHILDHOLDER &) = delete;
    CHILDHOLDER &operator=(const CHILDHOLDER &) = delete;
};

#endif // LUMOFX_TESTS_CLIPBOARD_DIR_H
