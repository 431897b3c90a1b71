// Clipboard stand-in for the native build: one CF_DIB clipboard shared by every process of the
// user.
//
// The data is a file, "lumo-clipboard.dib", in the user's private runtime directory:
// LUMO_CLIPBOARD_DIR when set, else $XDG_RUNTIME_DIR, else /tmp/lumo-clipboard-<uid> (made with
// mode 0700 when missing). The directory must be owned by the user and closed to everyone else
// (no group or other permission bits), or the clipboard cannot be opened. Data is written to a
// temporary file (mode 0600) and renamed over the old one, so a reader sees the old image or the
// new one, never half of one. A process holds an exclusive advisory lock on
// "lumo-clipboard.lock" while it has the clipboard open, so OpenClipboard fails while another
// process (or another thread of this one) holds it. A file that is not a whole, well-formed DIB
// reads as no data.
//
// Blocks: the block handed to SetClipboardData belongs to the clipboard, which frees it when the
// clipboard is emptied or its data replaced (here or by another process). The block that
// GetClipboardData returns belongs to the clipboard too: the one handed over by this process
// while its file is still current, or else a copy read from the file, valid until the clipboard
// is closed, when it is freed.

#include "lumoplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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
const int64_t CLIP_MAX_BYTES = 0x7FFFFFFF;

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
    FILEID dataId;      // the file version hData holds
    uint32_t nTempSerial;
};

CLIPSTATE g_clip;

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
}

// OpenPrivateDirectory: the directory at pszPath, opened, when it is a directory (not a link)
// owned by this user with no permission bits for group or others; -1 otherwise.
int
OpenPrivateDirectory(const char *pszPath)
{
    int fd = open(pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// OpenClipboardDirectory: the user's clipboard directory, opened and checked; -1 when there is
// none that passes.
int
OpenClipboardDirectory()
{
    const char *pszDir = getenv("LUMO_CLIPBOARD_DIR");
    if (pszDir && *pszDir)
        return OpenPrivateDirectory(pszDir);
    pszDir = getenv("XDG_RUNTIME_DIR");
    if (pszDir && *pszDir == '/')
        return OpenPrivateDirectory(pszDir);
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/tmp/lumo-clipboard-%u", (unsigned)geteuid());
    if (mkdir(szPath, 0700) != 0 && errno != EEXIST)
        return -1;
    return OpenPrivateDirectory(szPath);
}

// OpenOwnFile: opens a regular file of the directory owned by this user; -1 otherwise.
int
OpenOwnFile(int nDirFd, const char *pszName, int nFlags, struct stat *pst)
{
    int fd = openat(nDirFd, pszName, nFlags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    if (fstat(fd, pst) != 0 || !S_ISREG(pst->st_mode) || pst->st_uid != geteuid())
    {
        close(fd);
        return -1;
    }
    return fd;
}

// IsWholeDib: whether nBytes at p hold a packed DIB: a header of 40 (or 108 or 124) bytes,
// width and height not 0, one plane, 1, 4, 8, 16, 24 or 32 bits, BI_RGB (or BI_BITFIELDS at 16
// and 32 bits), a colour table the depth allows, and every row.
bool
IsWholeDib(const BYTE *p, int64_t nBytes)
{
    if (nBytes < 40)
        return false;
    BITMAPINFOHEADER bi;
    memcpy(&bi, p, sizeof(bi));
    if (bi.biSize != 40 && bi.biSize != 108 && bi.biSize != 124)
        return false;
    if (bi.biWidth < 1 || bi.biHeight == 0 || bi.biHeight == (LONG)0x80000000 || bi.biPlanes != 1)
        return false;
    int32_t nBits = bi.biBitCount;
    if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32)
        return false;
    bool bMasks = false;
    if (bi.biCompression == BI_BITFIELDS && (nBits == 16 || nBits == 32))
        bMasks = bi.biSize == 40;
    else if (bi.biCompression != BI_RGB)
        return false;
    int64_t nColors = bi.biClrUsed;
    if (nBits <= 8)
    {
        if (nColors == 0)
            nColors = (int64_t)1 << nBits;
        if (nColors > ((int64_t)1 << nBits))
            return false;
    }
    else if (nColors > 256)
        return false;
    int64_t nHeight = bi.biHeight < 0 ? -(int64_t)bi.biHeight : bi.biHeight;
    int64_t nStride = (((int64_t)nBits * bi.biWidth + 31) / 32) * 4;
    int64_t nNeed = bi.biSize + (bMasks ? 12 : 0) + 4 * nColors + nStride * nHeight;
    return nNeed <= nBytes;
}

// ReadAll, WriteAll: the whole of n bytes, or false.
bool
ReadAll(int fd, BYTE *p, size_t n)
{
    size_t nDone = 0;
    while (nDone < n)
    {
        ssize_t k = pread(fd, p + nDone, n - nDone, (off_t)nDone);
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

// CreateTempFile: a new file of the directory for writing, mode 0600, its name in szName.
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

} // namespace

extern "C"
{

    // OpenClipboard: opens the clipboard for the calling thread; FALSE while another process or
    // thread holds it open, or when the user has no private clipboard directory.
    LUMOPLATFORM_API BOOL OpenClipboard(HWND)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        ForgetForkedState();
        if (g_clip.bOpen)
            return pthread_equal(g_clip.openedBy, pthread_self()) ? TRUE : FALSE;
        int nDirFd = OpenClipboardDirectory();
        if (nDirFd < 0)
            return FALSE;
        struct stat st;
        int nLockFd = OpenOwnFile(nDirFd, LOCK_NAME, O_RDWR | O_CREAT, &st);
        if (nLockFd < 0)
        {
            close(nDirFd);
            return FALSE;
        }
        int rc;
        do
            rc = flock(nLockFd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
        {
            close(nLockFd);
            close(nDirFd);
            return FALSE;
        }
        g_clip.bOpen = true;
        g_clip.openedBy = pthread_self();
        g_clip.nDirFd = nDirFd;
        g_clip.nLockFd = nLockFd;
        return TRUE;
    }

    // CloseClipboard: gives the clipboard up; a copy read from the file is freed now. FALSE when
    // the calling thread does not have it open.
    LUMOPLATFORM_API BOOL CloseClipboard(void)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (!HeldHere())
            return FALSE;
        if (g_clip.hData && !g_clip.bHandedOver)
            DropData();
        flock(g_clip.nLockFd, LOCK_UN);
        close(g_clip.nLockFd);
        close(g_clip.nDirFd);
        g_clip.nLockFd = g_clip.nDirFd = -1;
        g_clip.bOpen = false;
        return TRUE;
    }

    // EmptyClipboard: removes the data for every process and frees this process's block.
    LUMOPLATFORM_API BOOL EmptyClipboard(void)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (!HeldHere())
            return FALSE;
        DropData();
        if (unlinkat(g_clip.nDirFd, DATA_NAME, 0) != 0 && errno != ENOENT)
            return FALSE;
        return TRUE;
    }

    // GetClipboardData: the clipboard's CF_DIB block (see the file comment for how long it
    // lives; the caller neither frees it nor leaves it locked), or NULL when there is no whole
    // DIB, the clipboard is not open, or memory is short.
    LUMOPLATFORM_API HANDLE GetClipboardData(UINT uFormat)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (uFormat != CF_DIB || !HeldHere())
            return nullptr;
        struct stat st;
        int fd = OpenOwnFile(g_clip.nDirFd, DATA_NAME, O_RDONLY, &st);
        if (fd < 0)
        {
            DropData(); // emptied, here or elsewhere
            return nullptr;
        }
        FILEID id = IdOf(st);
        if (g_clip.hData && SameId(id, g_clip.dataId))
        {
            close(fd);
            return g_clip.hData;
        }
        DropData(); // replaced by another process
        HGLOBAL hData = nullptr;
        BYTE *p = nullptr;
        if (st.st_size < 40 || st.st_size > CLIP_MAX_BYTES)
            goto bailout;
        hData = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)st.st_size);
        if (!hData)
            goto bailout;
        p = (BYTE *)GlobalLock(hData);
        if (!p || !ReadAll(fd, p, (size_t)st.st_size) || !IsWholeDib(p, st.st_size))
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
    // open by this thread, hMem cannot be locked, or the data cannot be written.
    LUMOPLATFORM_API HANDLE SetClipboardData(UINT uFormat, HANDLE hMem)
    {
        std::lock_guard<std::mutex> guard(g_clip.mutex);
        if (uFormat != CF_DIB || !hMem || !HeldHere())
            return nullptr;
        SIZE_T nBytes = GlobalSize(hMem);
        const BYTE *p = (const BYTE *)GlobalLock(hMem);
        if (!p)
            return nullptr;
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
            g_clip.dataId = IdOf(st);
            return hMem;
        }
        if (fd >= 0)
            unlinkat(g_clip.nDirFd, szTemp, 0);
        return nullptr;
    }

    // IsClipboardFormatAvailable: whether the clipboard holds a whole CF_DIB; the clipboard need
    // not be open.
    LUMOPLATFORM_API BOOL IsClipboardFormatAvailable(UINT uFormat)
    {
        if (uFormat != CF_DIB)
            return FALSE;
        int nDirFd = OpenClipboardDirectory();
        if (nDirFd < 0)
            return FALSE;
        struct stat st;
        int fd = OpenOwnFile(nDirFd, DATA_NAME, O_RDONLY, &st);
        close(nDirFd);
        if (fd < 0)
            return FALSE;
        BOOL bAvailable = FALSE;
        if (st.st_size >= 40 && st.st_size <= CLIP_MAX_BYTES)
        {
            // The header decides how long the image must be; the file's length is checked
            // against it without reading the rows.
            BYTE aHead[40];
            if (ReadAll(fd, aHead, sizeof(aHead)))
                bAvailable = IsWholeDib(aHead, st.st_size) ? TRUE : FALSE;
        }
        close(fd);
        return bAvailable;
    }

} // extern "C"
