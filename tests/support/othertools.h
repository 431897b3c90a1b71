// Test support: other programs run on the files liblumoio writes and reads (validators,
// ImageMagick, OpenCV, exiftool, djpeg), and the library's public writer over blocks in bytes.
#ifndef LUMOFX_TESTS_OTHERTOOLS_H
#define LUMOFX_TESTS_OTHERTOOLS_H

#include "lumoio.h"
#include "toolfixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace othertools
{

using toolfixture::Bytes;
using toolfixture::TEMPDIR;
using toolfixture::WriteFile;

// What a command printed and how it ended.
struct CAPTURED
{
    int nStatus = -1;
    Bytes out; // standard output (with standard error when asked)
};

// Capture: runs a shell command and collects its standard output (and standard error with
// bJoinErr).
inline CAPTURED
Capture(const std::string &sCommand, bool bJoinErr = false)
{
    CAPTURED c;
    FILE *p = popen((sCommand + (bJoinErr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!p)
        return c;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        c.out.insert(c.out.end(), buffer, buffer + n);
    int nWait = pclose(p);
    c.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return c;
}

inline std::string
Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// HaveProgram: whether a command of that name is on the path.
inline bool
HaveProgram(const std::string &sName)
{
    return system(("command -v " + sName + " >/dev/null 2>&1").c_str()) == 0;
}

// OpenCvPython: a Python 3 with OpenCV (LUMO_PYTHON3, /usr/bin/python3 or python3), or "".
inline std::string
OpenCvPython()
{
    return toolfixture::PythonWith("cv2");
}

// The script that decodes each file named with cv2.imread (unchanged) into "<path>.rgba", four
// bytes a pixel, top row first; a file OpenCV cannot read gets no such file.
inline const char *const g_pszOpenCvScript =
    "import sys, cv2, numpy\n"
    "for p in sys.argv[1:]:\n"
    "    a = cv2.imread(p, cv2.IMREAD_UNCHANGED)\n"
    "    if a is None:\n"
    "        continue\n"
    "    if a.dtype != numpy.uint8:\n"
    "        a = ((a.astype(numpy.uint32) * 255 + 32767) // "
    "65535).astype(numpy.uint8)\n"
    "    if a.ndim == 2:\n"
    "        a = cv2.cvtColor(a, cv2.COLOR_GRAY2RGBA)\n"
    "    elif a.shape[2] == 3:\n"
    "        a = cv2.cvtColor(a, cv2.COLOR_BGR2RGBA)\n"
    "    else:\n"
    "        a = cv2.cvtColor(a, cv2.COLOR_BGRA2RGBA)\n"
    "    open(p + '.rgba', 'wb').write(a.tobytes())\n";

// DecodeWithOpenCv: the files decoded by OpenCV, each beside itself as "<path>.rgba".
inline void
DecodeWithOpenCv(const std::string &sPython, const TEMPDIR &dir,
                 const std::vector<std::string> &paths)
{
    std::string sScript = dir / "decode.py";
    std::string s = g_pszOpenCvScript;
    WriteFile(sScript, Bytes(s.begin(), s.end()));
    std::string sCommand = sPython + " " + sScript;
    for (const std::string &sPath : paths)
        sCommand += " '" + sPath + "'";
    Capture(sCommand);
}

// DecodeWithImageMagick: the file as ImageMagick decodes it, four bytes a pixel, top row first.
inline Bytes
DecodeWithImageMagick(const std::string &sPath)
{
    return Capture("/usr/bin/convert '" + sPath + "' -depth 8 rgba:-").out;
}

// Block: a new movable block holding the bytes.
inline HGLOBAL
Block(const Bytes &bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

// WriteWith: the DIB (with its alpha plane, when not empty, and what *pWith carries) written to
// sPath in the format with the options *pBase (NULL: the defaults; its callbacks are replaced);
// true on success, *psWhy and the notices otherwise collected.
inline bool
WriteWith(const Bytes &dib, const Bytes &alpha, const LUMOIOIMAGE *pWith, const char *pszFormat,
          const std::string &sPath, std::string *psWhy,
          std::vector<std::string> *pNotices = nullptr, const LUMOIOOPTIONS *pBase = nullptr)
{
    LUMOIOIMAGE image = pWith ? *pWith : LUMOIOIMAGE{};
    image.hDib = Block(dib);
    image.hAlpha = alpha.empty() ? nullptr : Block(alpha);
    LUMOIOOPTIONS options = pBase ? *pBase : LUMOIOOPTIONS{};
    options.pfnNotice = [](void *pContext, const char *psz)
    {
        if (pContext)
            ((std::vector<std::string> *)pContext)->push_back(psz);
    };
    options.pContext = pNotices;
    bool bOk = LumoIoWriteFile(&image, sPath.c_str(), pszFormat, &options) == 1;
    char sz[512] = "";
    LumoFxLastError(sz, sizeof(sz));
    if (psWhy)
        *psWhy = sz;
    GlobalFree(image.hDib);
    if (image.hAlpha)
        GlobalFree(image.hAlpha);
    return bOk;
}

// WriteMemory: a DIB in bytes (with what *pWith carries) written in a format with the options
// through LumoIoWriteMemory; empty when it is refused.
inline Bytes
WriteMemory(const Bytes &dib, const char *pszFormat, const LUMOIOOPTIONS *pOptions = nullptr,
            const LUMOIOIMAGE *pWith = nullptr)
{
    LUMOIOIMAGE image = pWith ? *pWith : LUMOIOIMAGE{};
    image.hDib = Block(dib);
    void *pData = nullptr;
    size_t nBytes = 0;
    Bytes out;
    if (LumoIoWriteMemory(&image, pszFormat, pOptions, &pData, &nBytes))
        out.assign((const BYTE *)pData, (const BYTE *)pData + nBytes);
    LumoIoFreeMemory(pData);
    GlobalFree(image.hDib);
    return out;
}

} // namespace othertools

#endif // LUMOFX_TESTS_OTHERTOOLS_H
