// Image files for the lumofx command: whole files read into memory, decoded by their signature,
// copied into a movable block; blocks encoded and written through a temporary file and a rename.

#include "imagefile.h"

#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Largest file the command reads: more than any image within the DIB limit needs.
const int64_t FILE_MAX_BYTES = (int64_t)1 << 32;

// ReadAll: every byte of fd into *pBytes. Returns false with *pError set.
bool
ReadAll(int fd, std::vector<BYTE> *pBytes, std::string *pError)
{
    pBytes->clear();
    struct stat st;
    if (fstat(fd, &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
        {
            *pError = "it is a directory";
            return false;
        }
        if (S_ISREG(st.st_mode) && st.st_size > FILE_MAX_BYTES)
        {
            *pError = "it is larger than the " + std::to_string(FILE_MAX_BYTES) +
                      " bytes that lumofx reads";
            return false;
        }
        if (S_ISREG(st.st_mode))
            pBytes->reserve((size_t)st.st_size);
    }
    BYTE buffer[1 << 16];
    for (;;)
    {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0)
        {
            if (errno == EINTR && !CancelRequested())
                continue;
            *pError = errno == EINTR ? "reading was cancelled" : strerror(errno);
            return false;
        }
        if ((int64_t)pBytes->size() + n > FILE_MAX_BYTES)
        {
            *pError = "it is larger than the " + std::to_string(FILE_MAX_BYTES) +
                      " bytes that lumofx reads";
            return false;
        }
        pBytes->insert(pBytes->end(), buffer, buffer + n);
    }
}

// WriteAll: nBytes at p to fd. Returns false with errno set.
bool
WriteAll(int fd, const BYTE *p, size_t nBytes)
{
    while (nBytes > 0)
    {
        ssize_t n = write(fd, p, nBytes);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        nBytes -= (size_t)n;
    }
    return true;
}

// BlockFromBytes: a new unlocked movable block holding the bytes; 0 when memory is short.
HGLOBAL
BlockFromBytes(const std::vector<BYTE> &bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!h)
        return nullptr;
    void *p = GlobalLock(h);
    if (!p)
    {
        GlobalFree(h);
        return nullptr;
    }
    memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

// CurrentUmask: the process's file-creation mask.
mode_t
CurrentUmask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

// LowerExtension: the extension of a path's last component in lower case, with its dot.
std::string
LowerExtension(const std::string &sPath)
{
    size_t nSlash = sPath.find_last_of('/');
    size_t nDot = sPath.find_last_of('.');
    if (nDot == std::string::npos || (nSlash != std::string::npos && nDot < nSlash))
        return "";
    std::string s = sPath.substr(nDot);
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

} // namespace

// FormatName: see imagefile.h.
const char *
FormatName(IMAGEFORMAT format)
{
    return format == IMAGEFORMAT::Png ? "PNG" : "BMP";
}

// FormatFromName: see imagefile.h.
IMAGEFORMAT
FormatFromName(const std::string &sPath)
{
    std::string sExt = LowerExtension(sPath);
    if (sExt == ".bmp" || sExt == ".dib")
        return IMAGEFORMAT::Bmp;
    if (sExt == ".png")
        return IMAGEFORMAT::Png;
    return IMAGEFORMAT::None;
}

// ParseFormat: see imagefile.h.
IMAGEFORMAT
ParseFormat(const std::string &sName)
{
    std::string s = sName;
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    if (s == "bmp" || s == "dib")
        return IMAGEFORMAT::Bmp;
    if (s == "png")
        return IMAGEFORMAT::Png;
    return IMAGEFORMAT::None;
}

// DisplayName: see imagefile.h.
std::string
DisplayName(const std::string &sPath, bool bOutput)
{
    if (sPath == "-")
        return bOutput ? "standard output" : "standard input";
    return sPath;
}

// ReadImageFile: see imagefile.h.
HGLOBAL
ReadImageFile(const std::string &sPath, const READOPTIONS &options, IMAGEFORMAT *pFormat,
              std::string *pError)
{
    std::string sName = DisplayName(sPath, false);
    std::vector<BYTE> bytes;
    std::string sWhy;
    if (sPath == "-" && isatty(STDIN_FILENO))
    {
        *pError = sName + ": it is a terminal: give a file, or redirect one in";
        return nullptr;
    }
    if (sPath == "-")
    {
        if (!ReadAll(STDIN_FILENO, &bytes, &sWhy))
        {
            *pError = sName + ": " + sWhy;
            return nullptr;
        }
    }
    else
    {
        int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            *pError = sName + ": cannot open it: " + strerror(errno);
            return nullptr;
        }
        bool bRead = ReadAll(fd, &bytes, &sWhy);
        close(fd);
        if (!bRead)
        {
            *pError = sName + ": cannot read it: " + sWhy;
            return nullptr;
        }
    }
    if (bytes.empty())
    {
        *pError = sName + ": it is empty";
        return nullptr;
    }

    DECODEDDIB decoded;
    bool bDecoded;
    if (bytes.size() >= 2 && bytes[0] == 'B' && (bytes[1] == 'M' || bytes[1] == 'A'))
    {
        *pFormat = IMAGEFORMAT::Bmp;
        bDecoded = DecodeBmp(bytes.data(), bytes.size(), &decoded);
    }
    else if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' &&
             bytes[3] == 'G')
    {
        *pFormat = IMAGEFORMAT::Png;
        bDecoded = DecodePng(bytes.data(), bytes.size(), options.background, &decoded);
    }
    else
    {
        *pError = sName + ": it is neither a BMP nor a PNG file";
        return nullptr;
    }
    if (!bDecoded)
    {
        *pError = sName + ": " + decoded.sError;
        return nullptr;
    }
    if (!options.bQuiet)
    {
        for (const std::string &s : decoded.notices)
        {
            ClearProgressLine();
            fprintf(stderr, "lumofx: note: %s: %s\n", sName.c_str(), s.c_str());
        }
    }
    std::vector<BYTE>().swap(bytes); // the file is no longer needed beside the block
    HGLOBAL h = BlockFromBytes(decoded.dib);
    if (!h)
        *pError =
            sName + ": not enough memory for its " + std::to_string(decoded.dib.size()) + " bytes";
    return h;
}

// WriteTo: the encoded file (a BMP file header and the DIB where it lies, or PNG bytes) to fd.
bool
WriteTo(int fd, const BITMAPFILEHEADER *pHeader, const BYTE *pData, size_t nBytes)
{
    if (pHeader && !WriteAll(fd, (const BYTE *)pHeader, sizeof(*pHeader)))
        return false;
    return WriteAll(fd, pData, nBytes);
}

// WriteImageFile: see imagefile.h.
bool
WriteImageFile(const std::string &sPath, HGLOBAL hDib, IMAGEFORMAT format, std::string *pError,
               bool *pbCancelled)
{
    *pbCancelled = false;
    std::string sName = DisplayName(sPath, true);
    std::vector<BYTE> png;
    std::string sWhy;
    BITMAPFILEHEADER bf;
    const BITMAPFILEHEADER *pHeader = nullptr;
    const BYTE *pData = nullptr;
    size_t nData = 0;
    bool bOk = false;
    int fd = -1;
    int nError = 0;
    std::string sTemp;
    const BYTE *pDib = (const BYTE *)GlobalLock(hDib);
    if (!pDib)
    {
        *pError = sName + ": the image block cannot be locked";
        return false;
    }
    if (format == IMAGEFORMAT::Png)
    {
        bOk = EncodePng(pDib, GlobalSize(hDib), &png, &sWhy);
        pData = png.data();
        nData = png.size();
    }
    else
    {
        bOk = MakeBmpFileHeader(pDib, GlobalSize(hDib), &bf, &nData, &sWhy);
        pHeader = &bf;
        pData = pDib;
    }
    if (!bOk)
    {
        *pError = sName + ": cannot write the image: " + sWhy;
        goto cleanup;
    }
    bOk = false;
    if (CancelRequested())
    {
        *pbCancelled = true;
        goto cleanup;
    }

    if (sPath == "-")
    {
        bOk = WriteTo(STDOUT_FILENO, pHeader, pData, nData);
        if (!bOk)
            *pError = sName + ": " + strerror(errno);
        goto cleanup;
    }

    {
        size_t nSlash = sPath.find_last_of('/');
        std::string sDir = nSlash == std::string::npos ? "./" : sPath.substr(0, nSlash + 1);
        std::string sBase = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
        if (sBase.empty())
        {
            *pError = sName + ": it names a directory, not a file";
            goto cleanup;
        }
        std::vector<char> name;
        // The temporary name stays within the length a file name may have.
        std::string sTemplate = sDir + ".lumofx-" + sBase.substr(0, 200) + ".XXXXXX";
        name.assign(sTemplate.begin(), sTemplate.end());
        name.push_back('\0');
        fd = mkstemp(name.data());
        if (fd < 0)
        {
            *pError = sName + ": cannot create a file beside it: " + strerror(errno);
            goto cleanup;
        }
        sTemp = name.data();
    }
    bOk = WriteTo(fd, pHeader, pData, nData);
    nError = errno;
    if (bOk && fchmod(fd, 0666 & ~CurrentUmask()) != 0)
    {
        bOk = false;
        nError = errno;
    }
    if (close(fd) != 0 && bOk)
    {
        bOk = false;
        nError = errno;
    }
    if (bOk && CancelRequested())
    {
        bOk = false;
        *pbCancelled = true;
    }
    else if (bOk && rename(sTemp.c_str(), sPath.c_str()) != 0)
    {
        bOk = false;
        nError = errno;
    }
    if (!bOk)
    {
        unlink(sTemp.c_str());
        if (!*pbCancelled)
            *pError = sName + ": cannot write it: " + strerror(nError);
    }

cleanup:
    GlobalUnlock(hDib);
    return bOk;
}
