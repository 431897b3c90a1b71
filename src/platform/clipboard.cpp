// Clipboard stand-in for the native build: one CF_DIB clipboard shared by every process of the
// user.
//
// The data is a file, "lumo-clipboard.dib", in the user's private clipboard directory:
// LUMO_CLIPBOARD_DIR when set, else $XDG_RUNTIME_DIR, else <tmp>/lumo-clipboard-<uid> (<tmp> is
// $TMPDIR, or /tmp), made with mode 0700 when missing, and when that one cannot be used (another
// user made it first, or it is a link) $HOME/.cache/lumo-clipboard. The directory must be owned
// by the user and closed to everyone else (no group or other permission bits); what was refused
// and why is kept for LumoClipboardLastProblem. Data is written to a temporary file (mode 0600,
// named after the writer's process id) and renamed over the old one, so a reader sees the old
// image or the new one, never half of one; temporaries of writers that died are removed when
// the clipboard is opened. EmptyClipboard removes the data file only when the clipboard is
// closed without new data: a writer that empties and then sets keeps the old file until the
// new one replaces it, so a writer that dies in between leaves the old image, not none. A process
// holds an exclusive advisory lock on "lumo-clipboard.lock" while it has the clipboard open;
// OpenClipboard waits up to CLIP_WAIT_MS for another process (or another thread of this one) to let
// it go. Only a regular file of the user is read: the header first, then exactly the image it
// describes. A file that is not exactly one whole DIB of the library's data model (40-byte header,
// bottom-up rows) reads as no data, for GetClipboardData and IsClipboardFormatAvailable alike.
//
// Blocks: the block handed to SetClipboardData belongs to the clipboard, which frees it when the
// clipboard is emptied or its data replaced (here or by another process). The block that
// GetClipboardData returns belongs to the clipboard too: the one handed over by this process
// while its file is still current, or else a copy read from the file, valid until the clipboard
// is closed, when it is freed.

#include "lumoplatform.h"
#include "../rules/dibrules.h"
#include "../rules/monoclock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace
{

const char DATA_NAME[] = "lumo-clipboard.dib";
const char LOCK_NAME[] = "lumo-clipboard.lock";
const char HOME_DIR_NAME[] = ".cache/lumo-clipboard";
const int64_t CLIP_MAX_BYTES = 0x7FFFFFFF;
const int64_t CLIP_WAIT_MS = 2000; // how long OpenClipboard waits for another holder

// FILEID: which version of the data file a block holds.
struct FILEID
{
    dev_t nDevice;
    ino_t nInode;
    off_t nSize;
    int64_t nModified; // nanoseconds
};

struct CLIPSTATE
{
    std::mutex mutex;
    pid_t nPid;         // the process the state below belongs to (a forked child starts afresh)
    bool bOpen;         // this process has the clipboard open
    pthread_t openedBy; // the thread that opened it
    int nDirFd;         // the clipboard directory, while open
    int nLockFd;        // the locked lock file, while open
    HGLOBAL hData;      // the clipboard's block in this process, or 0
    bool bHandedOver;   // hData came from SetClipboardData (else it was read from the file)
    bool bEmptied;      // emptied in this opening: the data file goes at CloseClipboard
    FILEID dataId;      // the file version hData holds
    uint32_t nTempSerial;
};

CLIPSTATE g_clip;

// What the calling thread's last search for the clipboard directory refused, and why.
thread_local char g_szProblem[1024];

FILEID
IdOf(const struct stat &st)
{
    FILEID id;
    id.nDevice = st.st_dev;
    id.nInode = st.st_ino;
    id.nSize = st.st_size;
    id.nModified = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

bool
SameId(const FILEID &a, const FILEID &b)
{
    return a.nDevice == b.nDevice && a.nInode == b.nInode && a.nSize == b.nSize &&
           a.nModified == b.nModified;
}

// AddProblem: appends one sentence to the calling thread's problem text.
void
AddProblem(const char *pszFormat, ...)
{
    size_t nUsed = strlen(g_szProblem);
    if (nUsed + 2 >= sizeof(g_szProblem))
        return;
    if (nUsed > 0)
    {
        g_szProblem[nUsed++] = ';';
        g_szProblem[nUsed++] = ' ';
        g_szProblem[nUsed] = 0;
    }
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(g_szProblem + nUsed, sizeof(g_szProblem) - nUsed, pszFormat, args);
    va_end(args);
}

// ForgetForkedState: a child of fork inherits the parent's state but not its hold on the
// clipboard; it starts with a closed clipboard. Caller holds the mutex.
void
ForgetForkedState()
{
    pid_t nPid = getpid();
    if (g_clip.nPid == nPid)
        return;
    if (g_clip.nPid != 0 && g_clip.bOpen)
    {
        // Closing our copies leaves the parent's lock in place: it belongs to its descriptors.
        close(g_clip.nDirFd);
        close(g_clip.nLockFd);
    }
    g_clip.nPid = nPid;
    g_clip.bOpen = false;
    g_clip.nDirFd = -1;
    g_clip.nLockFd = -1;
    g_clip.hData = nullptr;
    g_clip.bHandedOver = false;
    g_clip.bEmptied = false;
}

// OpenPrivateDirectory: the directory at pszPath, opened, when it is a directory (not a link)
// owned by this user with no permission bits for group or others; -1 otherwise, with the reason
// added to the problem text.
int
OpenPrivateDirectory(const char *pszPath)
{
    int fd = open(pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        struct stat st;
        if (lstat(pszPath, &st) == 0 && S_ISLNK(st.st_mode))
            AddProblem("%s is a symbolic link, refused", pszPath);
        else if (errno == ENOTDIR)
            AddProblem("%s is not a directory", pszPath);
        else
            AddProblem("%s cannot be opened (%s)", pszPath, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        AddProblem("%s cannot be examined (%s)", pszPath, strerror(errno));
    else if (st.st_uid != geteuid())
        AddProblem("%s belongs to user %u, not to this user (%u), refused", pszPath,
                   (unsigned)st.st_uid, (unsigned)geteuid());
    else if ((st.st_mode & 077) != 0)
        AddProblem("%s is open to other users (mode %04o), refused", pszPath,
                   (unsigned)(st.st_mode & 07777));
    else
        return fd;
    close(fd);
    return -1;
}

// MakeAndOpen: creates the directory at sPath (mode 0700) when missing and opens it as
// OpenPrivateDirectory does.
int
MakeAndOpen(const char *pszPath)
{
    if (mkdir(pszPath, 0700) != 0 && errno != EEXIST)
    {
        AddProblem("%s cannot be made (%s)", pszPath, strerror(errno));
        return -1;
    }
    return OpenPrivateDirectory(pszPath);
}

// OpenClipboardDirectory: the user's clipboard directory (see the file comment), opened and
// checked; -1 when there is none that passes, the refusals in the problem text. With pszPath,
// the directory's path is copied there (nPath bytes).
int
OpenClipboardDirectory(char *pszPath = nullptr, size_t nPath = 0)
{
    g_szProblem[0] = 0;
    char szPath[4096];
    int fd = -1;
    const char *pszDir = getenv("LUMO_CLIPBOARD_DIR");
    const char *pszRuntime = getenv("XDG_RUNTIME_DIR");
    const char *pszTmp = getenv("TMPDIR");
    const char *pszHome = getenv("HOME");
    if (pszDir && *pszDir)
    {
        snprintf(szPath, sizeof(szPath), "%s", pszDir);
        fd = OpenPrivateDirectory(szPath);
    }
    else if (pszRuntime && *pszRuntime == '/')
    {
        snprintf(szPath, sizeof(szPath), "%s", pszRuntime);
        fd = OpenPrivateDirectory(szPath);
    }
    else
    {
        // The shared temporary directory first, where another user may have taken our name;
        // then a directory under the user's home, which nobody else can take.
        snprintf(szPath, sizeof(szPath), "%s/lumo-clipboard-%u",
                 pszTmp && *pszTmp == '/' ? pszTmp : "/tmp", (unsigned)geteuid());
        fd = MakeAndOpen(szPath);
        if (fd < 0 && pszHome && *pszHome == '/')
        {
            snprintf(szPath, sizeof(szPath), "%s/.cache", pszHome);
            mkdir(szPath, 0700);
            snprintf(szPath, sizeof(szPath), "%s/%s", pszHome, HOME_DIR_NAME);
            fd = MakeAndOpen(szPath);
            if (fd >= 0)
                AddProblem("using %s instead", szPath);
        }
        else if (fd < 0)
            AddProblem("HOME is not set, so there is no other place for the clipboard");
    }
    if (pszPath && nPath > 0)
        snprintf(pszPath, nPath, "%s", fd >= 0 ? szPath : "");
    return fd;
}

// OpenOwnFile: opens a regular file of the directory owned by this user without following a
// link and without waiting (a FIFO or a device planted there is refused, never read); the file
// is left in blocking mode. -1 otherwise.
int
OpenOwnFile(int nDirFd, const char *pszName, int nFlags, struct stat *pst)
{
    int fd = openat(nDirFd, pszName, nFlags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    int nFileFlags = fcntl(fd, F_GETFL);
    if (fstat(fd, pst) != 0 || !S_ISREG(pst->st_mode) || pst->st_uid != geteuid() ||
        nFileFlags < 0 || fcntl(fd, F_SETFL, nFileFlags & ~O_NONBLOCK) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// DibBytesOf: the bytes of the packed DIB whose 40-byte header is at p, when the header is one
// of the library's data model: a 40-byte header, width and height of at least 1 (bottom-up
// rows), 1, 4, 8, 16, 24 or 32 bits, BI_RGB (or BI_BITFIELDS at 16 and 32 bits), a colour table
// the depth allows (none at 24 bits), the whole within CLIP_MAX_BYTES. -1 when it is not. The
// plane count is not looked at: the library's block check takes any, and the clipboard hands
// back what was set, as the Windows clipboard does.
int64_t
DibBytesOf(const BYTE *p)
{
    BITMAPINFOHEADER bi;
    memcpy(&bi, p, sizeof(bi));
    if (bi.biSize != 40 || bi.biWidth < 1 || bi.biHeight < 1)
        return -1;
    int32_t nBits = bi.biBitCount;
    if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32)
        return -1;
    bool bMasks = false;
    if (bi.biCompression == BI_BITFIELDS && (nBits == 16 || nBits == 32))
        bMasks = true;
    else if (bi.biCompression != BI_RGB)
        return -1;
    int64_t nColors = bi.biClrUsed;
    int64_t nMaxColors = nBits <= 8 ? ((int64_t)1 << nBits) : (nBits == 24 ? 0 : 256);
    if (nBits <= 8 && nColors == 0)
        nColors = nMaxColors;
    if (nColors > nMaxColors)
        return -1;
    int64_t nStride = DibStride64(nBits, bi.biWidth);
    int64_t nNeed = 40 + (bMasks ? 12 : 0) + 4 * nColors + nStride * bi.biHeight;
    return nNeed <= CLIP_MAX_BYTES ? nNeed : -1;
}

// ReadAll, WriteAll: the whole of n bytes (ReadAll from offset nAt), or false.
bool
ReadAll(int fd, BYTE *p, size_t n, off_t nAt)
{
    size_t nDone = 0;
    while (nDone < n)
    {
        ssize_t k = pread(fd, p + nDone, n - nDone, nAt + (off_t)nDone);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        nDone += (size_t)k;
    }
    return true;
}

bool
WriteAll(int fd, const BYTE *p, size_t n)
{
    size_t nDone = 0;
    while (nDone < n)
    {
        ssize_t k = write(fd, p + nDone, n - nDone);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        nDone += (size_t)k;
    }
    return true;
}

// HoldsOneDib: whether the open data file holds exactly one whole DIB (DibBytesOf of its header
// equals its length). Only the header is read.
bool
HoldsOneDib(int fd, const struct stat &st)
{
    BYTE aHead[40];
    return st.st_size >= 40 && st.st_size <= CLIP_MAX_BYTES && ReadAll(fd, aHead, 40, 0) &&
           DibBytesOf(aHead) == (int64_t)st.st_size;
}

// HeldHere: whether the calling thread has the clipboard open. Caller holds the mutex.
bool
HeldHere()
{
    ForgetForkedState();
    return g_clip.bOpen && pthread_equal(g_clip.openedBy, pthread_self());
}

// DropData: frees the clipboard's block in this process. Caller holds the mutex.
void
DropData()
{
    if (g_clip.hData)
        GlobalFree(g_clip.hData);
    g_clip.hData = nullptr;
    g_clip.bHandedOver = false;
}

// CreateTempFile: a new file of the directory for writing, mode 0600, its name in szName:
// the data file's name, the process id, a serial number and the clock.
int
CreateTempFile(int nDirFd, char *szName, size_t nName)
{
    for (int32_t nTry = 0; nTry < 64; nTry++)
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        snprintf(szName, nName, "%s.%d.%u.%lx", DATA_NAME, (int)getpid(), ++g_clip.nTempSerial,
                 (unsigned long)ts.tv_nsec);
        int fd = openat(nDirFd, szName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// RemoveDeadTemporaries: deletes the temporary files of the directory whose writer (the process
// id in the name) no longer runs. Called with the lock held, so no writer is half-way.
void
RemoveDeadTemporaries(int nDirFd)
{
    int fdList = dup(nDirFd);
    DIR *pDir = fdList >= 0 ? fdopendir(fdList) : nullptr;
    if (!pDir)
    {
        if (fdList >= 0)
            close(fdList);
        return;
    }
    rewinddir(pDir);
    size_t nPrefix = strlen(DATA_NAME);
    while (struct dirent *pEntry = readdir(pDir))
    {
        const char *pszName = pEntry->d_name;
        if (strncmp(pszName, DATA_NAME, nPrefix) != 0 || pszName[nPrefix] != '.')
            continue;
        char *pEnd = nullptr;
        long nPid = strtol(pszName + nPrefix + 1, &pEnd, 10);
        if (pEnd == pszName + nPrefix + 1 || *pEnd != '.' || nPid <= 0)
            continue;
        if (kill((pid_t)nPid, 0) != 0 && errno == ESRCH)
            unlinkat(nDirFd, pszName, 0);
    }
    closedir(pDir);
}

} // namespace

extern "C"
{

    // OpenClipboard: opens the clipboard for the calling thread, waiting up to CLIP_WAIT_MS
    // while another process or thread holds it; FALSE when it is still held then, or when the
    // user has no private clipboard directory (LumoClipboardLastProblem says why).
    LUMOPLATFORM_API BOOL OpenClipboard(HWND)
    {
        {
            std::lock_guard<std::mutex> guard(g_clip.mutex);
            ForgetForkedState();
            if (g_clip.bOpen && pthread_equal(g_clip.openedBy, pthread_self()))
                return TRUE;
        }
        int nDirFd = OpenClipboardDirectory();
        if (nDirFd < 0)
            return FALSE;
        struct stat st;
        int nLockFd = OpenOwnFile(nDirFd, LOCK_NAME, O_RDWR | O_CREAT, &st);
        if (nLockFd < 0)
        {
            AddProblem("the lock file %s of the clipboard directory is not a regular file of "
                       "this user",
                       LOCK_NAME);
            close(nDirFd);
            return FALSE;
        }
        // The lock is polled, so that the wait is bounded without signals; the holder of a
        // clipboard keeps it for milliseconds.
        int64_t nDeadline = MonotonicMs() + CLIP_WAIT_MS;
        int64_t nSleepMs = 1;
        for (;;)
        {
            int rc = flock(nLockFd, LOCK_EX | LOCK_NB);
            if (rc == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR)
            {
                AddProblem("the clipboard's lock cannot be taken (%s)", strerror(errno));
                close(nLockFd);
                close(nDirFd);
                return FALSE;
            }
            if (MonotonicMs() >= nDeadline)
            {
                AddProblem("another program has held the clipboard open for %d ms",
                           (int)CLIP_WAIT_MS);
                close(nLockFd);
                close(nDirFd);
                return FALSE;
            }
            struct timespec ts = {0, (long)nSleepMs * 1000000};
            nanosleep(&ts, nullptr);
            nSleepMs = nSleepMs < 16 ? 2 * nSleepMs : 16;
        }
        RemoveDeadTemporaries(nDirFd);
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        ForgetForkedState();
        g_clip.bOpen = true;
        g_clip.openedBy = pthread_self();
        g_clip.nDirFd = nDirFd;
        g_clip.nLockFd = nLockFd;
        return TRUE;
    }

    // CloseClipboard: gives the clipboard up; a copy read from the file is freed now, and the
    // data file removed when it was emptied and nothing set since. FALSE when the calling
    // thread does not have it open.
    LUMOPLATFORM_API BOOL CloseClipboard(void)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (!HeldHere())
            return FALSE;
        if (g_clip.hData && !g_clip.bHandedOver)
            DropData();
        if (g_clip.bEmptied)
            unlinkat(g_clip.nDirFd, DATA_NAME, 0);
        g_clip.bEmptied = false;
        flock(g_clip.nLockFd, LOCK_UN);
        close(g_clip.nLockFd);
        close(g_clip.nDirFd);
        g_clip.nLockFd = g_clip.nDirFd = -1;
        g_clip.bOpen = false;
        return TRUE;
    }

    // EmptyClipboard: frees this process's block; the clipboard reads as empty from now on, and
    // its data file is removed for every process at CloseClipboard unless SetClipboardData
    // replaces it first (see the file comment).
    LUMOPLATFORM_API BOOL EmptyClipboard(void)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (!HeldHere())
            return FALSE;
        DropData();
        g_clip.bEmptied = true;
        return TRUE;
    }

    // GetClipboardData: the clipboard's CF_DIB block (see the file comment for how long it
    // lives; the caller neither frees it nor leaves it locked), or NULL when there is no whole
    // DIB, the clipboard is not open, or memory is short.
    LUMOPLATFORM_API HANDLE GetClipboardData(UINT uFormat)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (uFormat != CF_DIB || !HeldHere() || g_clip.bEmptied)
            return nullptr;
        struct stat st;
        int fd = OpenOwnFile(g_clip.nDirFd, DATA_NAME, O_RDONLY, &st);
        if (fd < 0)
        {
            DropData(); // emptied, here or elsewhere
            return nullptr;
        }
        FILEID id = IdOf(st);
        bool bWhole = HoldsOneDib(fd, st);
        if (g_clip.hData && SameId(id, g_clip.dataId))
        {
            // Still this process's data; what is not a whole DIB reads as none but stays the
            // clipboard's until emptied or replaced.
            close(fd);
            return bWhole ? g_clip.hData : nullptr;
        }
        DropData(); // replaced by another process
        if (!bWhole)
        {
            close(fd);
            return nullptr;
        }
        BYTE *p = nullptr;
        HGLOBAL hData = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)st.st_size);
        if (!hData)
            goto bailout;
        p = (BYTE *)GlobalLock(hData);
        if (!p || !ReadAll(fd, p, (size_t)st.st_size, 0) || DibBytesOf(p) != st.st_size)
        {
            if (p)
                GlobalUnlock(hData);
            GlobalFree(hData);
            hData = nullptr;
            goto bailout;
        }
        GlobalUnlock(hData);
        g_clip.hData = hData;
        g_clip.bHandedOver = false;
        g_clip.dataId = id;

    bailout:
        close(fd);
        return hData;
    }

    // SetClipboardData: makes the CF_DIB block hMem the clipboard's data for every process and
    // takes it over; returns hMem, or NULL (hMem still the caller's) when the clipboard is not
    // open by this thread, hMem cannot be locked, or the data cannot be written. Of a block that
    // holds a whole DIB, the DIB's bytes are written (not what follows it in the block).
    LUMOPLATFORM_API HANDLE SetClipboardData(UINT uFormat, HANDLE hMem)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (uFormat != CF_DIB || !hMem || !HeldHere())
            return nullptr;
        SIZE_T nBytes = GlobalSize(hMem);
        const BYTE *p = (const BYTE *)GlobalLock(hMem);
        if (!p)
            return nullptr;
        if (nBytes >= 40)
        {
            int64_t nDib = DibBytesOf(p);
            if (nDib > 0 && (uint64_t)nDib < (uint64_t)nBytes)
                nBytes = (SIZE_T)nDib;
        }
        char szTemp[128];
        int fd = CreateTempFile(g_clip.nDirFd, szTemp, sizeof(szTemp));
        bool bWritten = fd >= 0 && WriteAll(fd, p, nBytes);
        GlobalUnlock(hMem);
        struct stat st;
        bWritten = bWritten && fstat(fd, &st) == 0;
        if (fd >= 0 && close(fd) != 0)
            bWritten = false;
        if (bWritten && renameat(g_clip.nDirFd, szTemp, g_clip.nDirFd, DATA_NAME) == 0)
        {
            if (g_clip.hData != hMem)
                DropData();
            g_clip.hData = hMem;
            g_clip.bHandedOver = true;
            g_clip.bEmptied = false;
            g_clip.dataId = IdOf(st);
            return hMem;
        }
        if (fd >= 0)
            unlinkat(g_clip.nDirFd, szTemp, 0);
        return nullptr;
    }

    // IsClipboardFormatAvailable: whether the clipboard holds a whole CF_DIB that
    // GetClipboardData would return; the clipboard need not be open, and only the header is
    // read.
    LUMOPLATFORM_API BOOL IsClipboardFormatAvailable(UINT uFormat)
    {
        if (uFormat != CF_DIB)
            return FALSE;
        {
            // Emptied by this thread's opening: its data file only waits for the close.
            std::lock_guard<std::mutex> guard(g_clip.mutex);
            if (HeldHere() && g_clip.bEmptied)
                return FALSE;
        }
        int nDirFd = OpenClipboardDirectory();
        if (nDirFd < 0)
            return FALSE;
        struct stat st;
        int fd = OpenOwnFile(nDirFd, DATA_NAME, O_RDONLY, &st);
        close(nDirFd);
        if (fd < 0)
            return FALSE;
        BOOL bAvailable = HoldsOneDib(fd, st) ? TRUE : FALSE;
        close(fd);
        return bAvailable;
    }

    // LumoClipboardLastProblem: what the calling thread's last OpenClipboard or
    // IsClipboardFormatAvailable refused on its way to the clipboard directory, and why (also
    // after a fallback that worked); "" when nothing was refused. Valid until the thread's next
    // clipboard call.
    LUMOPLATFORM_API const char *LumoClipboardLastProblem(void)
    {
        return g_szProblem;
    }

    // LumoClipboardDirectory: copies the path of the clipboard directory that OpenClipboard
    // would use into pszPath (nPath bytes, "" when there is none; the refusals then in
    // LumoClipboardLastProblem). Returns 1 when there is one, else 0.
    LUMOPLATFORM_API int32_t LumoClipboardDirectory(char *pszPath, size_t nPath)
    {
        int fd = OpenClipboardDirectory(pszPath, nPath);
        if (fd < 0)
            return 0;
        close(fd);
        return 1;
    }

} // extern "C"
