// Test support for the lumofx command and its file codecs: BMP files built to order, PNG files
// written with libpng, pixel access on packed DIBs in picture coordinates, running the command.
#ifndef LUMOFX_TESTS_TOOLFIXTURE_H
#define LUMOFX_TESTS_TOOLFIXTURE_H

#include "lumoplatform.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace toolfixture
{

using Bytes = std::vector<uint8_t>;

inline void
Put16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

inline void
Put32(Bytes &b, size_t at, uint32_t v)
{
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

inline uint32_t
Get32(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
           (uint32_t)b[at + 3] << 24;
}

// What MakeBmpFile writes. Pixels come from pixel(x, y) with y counted from the top of the
// picture: a palette index at 1, 2, 4 and 8 bits, 0xRRGGBB at 24 bits, the raw pixel value at 16
// and 32 bits. rle, when not empty, replaces the pixel rows.
struct BMPFILESPEC
{
    int32_t nHeaderBytes = 40;
    int32_t nWidth = 5;
    int32_t nHeight = 3; // negative: top-down rows
    int32_t nBits = 24;
    uint32_t nCompression = 0;
    std::vector<uint32_t> masks;   // in the header (52+ bytes) or after it (40 bytes)
    std::vector<uint32_t> palette; // 0xRRGGBB entries
    uint32_t nClrUsed = 0;
    int64_t nOffBits = -1; // -1: right after the table
    Bytes rle;
    std::function<uint32_t(int32_t, int32_t)> pixel;
};

// Contains: whether s holds sPart.
inline bool
Contains(const std::string &s, const std::string &sPart)
{
    return s.find(sPart) != std::string::npos;
}

// HashedColour24: a 24-bit BMP of w x h pixels whose colours are a hash of their position.
inline BMPFILESPEC
HashedColour24(int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [](int32_t x, int32_t y)
    { return (uint32_t)((x + 1) * 2654435761u ^ (y + 7) * 40503u) & 0xFFFFFF; };
    return s;
}

// GreyBmpSpec: an 8-bit BMP of nWidth x nHeight pixels whose palette is the grey ramp, the
// indices from pixel(x, y).
inline BMPFILESPEC
GreyBmpSpec(int32_t nWidth, int32_t nHeight, std::function<uint32_t(int32_t, int32_t)> pixel)
{
    BMPFILESPEC s;
    s.nWidth = nWidth;
    s.nHeight = nHeight;
    s.nBits = 8;
    for (uint32_t i = 0; i < 256; i++)
        s.palette.push_back(i * 0x010101u);
    s.pixel = std::move(pixel);
    return s;
}

// MakeBmpFile: the bytes of the BMP file a spec describes.
inline Bytes
MakeBmpFile(const BMPFILESPEC &s)
{
    bool bCore = s.nHeaderBytes == 12;
    size_t nEntry = bCore ? 3 : 4;
    size_t nMasksAfter = s.nHeaderBytes == 40 ? s.masks.size() * 4 : 0;
    size_t nTable = 14 + (size_t)s.nHeaderBytes + nMasksAfter;
    size_t nBitsAt = nTable + s.palette.size() * nEntry;
    if (s.nOffBits >= 0)
        nBitsAt = (size_t)s.nOffBits;
    int32_t h = s.nHeight < 0 ? -s.nHeight : s.nHeight;
    size_t nStride = ((size_t)s.nBits * s.nWidth + 31) / 32 * 4;
    size_t nPixels = s.rle.empty() ? nStride * h : s.rle.size();
    Bytes b(std::max(nBitsAt, nTable + s.palette.size() * nEntry) + nPixels, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, (uint32_t)b.size());
    Put32(b, 10, (uint32_t)nBitsAt);
    Put32(b, 14, (uint32_t)s.nHeaderBytes);
    if (bCore)
    {
        Put16(b, 18, (uint32_t)s.nWidth);
        Put16(b, 20, (uint32_t)s.nHeight);
        Put16(b, 22, 1);
        Put16(b, 24, (uint32_t)s.nBits);
    }
    else
    {
        Put32(b, 18, (uint32_t)s.nWidth);
        Put32(b, 22, (uint32_t)s.nHeight);
        Put16(b, 26, 1);
        Put16(b, 28, (uint32_t)s.nBits);
        if (s.nHeaderBytes >= 20)
            Put32(b, 30, s.nCompression);
        if (s.nHeaderBytes >= 24)
            Put32(b, 34, (uint32_t)nPixels);
        if (s.nHeaderBytes >= 36)
            Put32(b, 46, s.nClrUsed);
        for (size_t i = 0; i < s.masks.size(); i++)
            Put32(b, 54 + 4 * i, s.masks[i]); // inside the header, or right after a 40-byte one
    }
    for (size_t i = 0; i < s.palette.size(); i++)
    {
        uint32_t c = s.palette[i];
        b[nTable + i * nEntry] = (uint8_t)c;
        b[nTable + i * nEntry + 1] = (uint8_t)(c >> 8);
        b[nTable + i * nEntry + 2] = (uint8_t)(c >> 16);
    }
    if (!s.rle.empty())
    {
        memcpy(b.data() + nBitsAt, s.rle.data(), s.rle.size());
        return b;
    }
    for (int32_t r = 0; r < h; r++)
    {
        int32_t y = s.nHeight < 0 ? r : h - 1 - r; // picture row stored at file row r
        uint8_t *pRow = b.data() + nBitsAt + r * nStride;
        for (int32_t x = 0; x < s.nWidth; x++)
        {
            uint32_t v = s.pixel(x, y);
            switch (s.nBits)
            {
            case 1:
            case 2:
            case 4:
            {
                int nPerByte = 8 / s.nBits;
                int nShift = 8 - s.nBits * (1 + x % nPerByte);
                pRow[x / nPerByte] |= (uint8_t)(v << nShift);
                break;
            }
            case 8:
                pRow[x] = (uint8_t)v;
                break;
            case 16:
                pRow[2 * x] = (uint8_t)v;
                pRow[2 * x + 1] = (uint8_t)(v >> 8);
                break;
            case 24:
                pRow[3 * x] = (uint8_t)v;
                pRow[3 * x + 1] = (uint8_t)(v >> 8);
                pRow[3 * x + 2] = (uint8_t)(v >> 16);
                break;
            case 32:
                for (int k = 0; k < 4; k++)
                    pRow[4 * x + k] = (uint8_t)(v >> (8 * k));
                break;
            }
        }
    }
    return b;
}

// The geometry of a packed DIB in bytes (a 40-byte header, or a longer one that holds the masks,
// as in a 32-bit BMP file with alpha).
struct DIBGEOMETRY
{
    int32_t w, h, bits;
    size_t nStride, nTable, nColors, nBits;
    uint32_t masks[3];
    uint32_t nAlphaMask; // of a header of 56 bytes or more, else 0
};

inline DIBGEOMETRY
GeometryOf(const Bytes &dib)
{
    DIBGEOMETRY g{};
    g.w = (int32_t)Get32(dib, 4);
    g.h = (int32_t)Get32(dib, 8);
    g.bits = dib[14] | dib[15] << 8;
    uint32_t nCompression = Get32(dib, 16);
    uint32_t nClrUsed = Get32(dib, 32);
    g.nColors = nClrUsed ? nClrUsed : (g.bits <= 8 ? 1u << g.bits : 0);
    uint32_t nHeader = Get32(dib, 0);
    size_t nMasks = nCompression == 3 && nHeader == 40 ? 12 : 0;
    g.nTable = nHeader + nMasks;
    g.nAlphaMask = nHeader >= 56 ? Get32(dib, 52) : 0;
    g.nBits = g.nTable + 4 * g.nColors;
    g.nStride = ((size_t)g.bits * g.w + 31) / 32 * 4;
    if (nMasks)
        for (int i = 0; i < 3; i++)
            g.masks[i] = Get32(dib, 40 + 4 * i);
    else if (g.bits == 16)
    {
        g.masks[0] = 0x7C00;
        g.masks[1] = 0x3E0;
        g.masks[2] = 0x1F;
    }
    else
    {
        g.masks[0] = 0xFF0000;
        g.masks[1] = 0xFF00;
        g.masks[2] = 0xFF;
    }
    return g;
}

// AlphaAt: the alpha of pixel (x, y) of a 32-bit DIB whose header has an alpha mask.
inline uint32_t AlphaAt(const Bytes &dib, int32_t x, int32_t y);

// IndexAt: the palette index of pixel (x, y), y from the top, of a 1/4/8-bit DIB.
inline uint32_t
IndexAt(const Bytes &dib, int32_t x, int32_t y)
{
    DIBGEOMETRY g = GeometryOf(dib);
    const uint8_t *pRow = dib.data() + g.nBits + (size_t)(g.h - 1 - y) * g.nStride;
    if (g.bits == 8)
        return pRow[x];
    if (g.bits == 4)
        return (pRow[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    return (pRow[x / 8] >> (7 - x % 8)) & 1;
}

// RawAt: the raw 16- or 32-bit value of pixel (x, y).
inline uint32_t
RawAt(const Bytes &dib, int32_t x, int32_t y)
{
    DIBGEOMETRY g = GeometryOf(dib);
    const uint8_t *p = dib.data() + g.nBits + (size_t)(g.h - 1 - y) * g.nStride;
    if (g.bits == 16)
        return p[2 * x] | p[2 * x + 1] << 8;
    return Get32(Bytes(p + 4 * x, p + 4 * x + 4), 0);
}

// Expand: a masked channel scaled to 0 ... 255, the plain way.
inline uint32_t
Expand(uint32_t v, uint32_t mask)
{
    int nShift = 0;
    while (!((mask >> nShift) & 1))
        nShift++;
    uint32_t nMax = mask >> nShift;
    return (uint32_t)((((uint64_t)(v & mask) >> nShift) * 255 + nMax / 2) / nMax);
}

// RgbAt: the colour 0xRRGGBB of pixel (x, y), y from the top, of any DIB of the data model;
// indices past the table read as black.
inline uint32_t
RgbAt(const Bytes &dib, int32_t x, int32_t y)
{
    DIBGEOMETRY g = GeometryOf(dib);
    if (g.bits <= 8)
    {
        uint32_t i = IndexAt(dib, x, y);
        if (i >= g.nColors)
            return 0;
        const uint8_t *q = dib.data() + g.nTable + 4 * i;
        return (uint32_t)q[2] << 16 | (uint32_t)q[1] << 8 | q[0];
    }
    if (g.bits == 24)
    {
        const uint8_t *p = dib.data() + g.nBits + (size_t)(g.h - 1 - y) * g.nStride + 3 * x;
        return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    }
    uint32_t v = RawAt(dib, x, y);
    return Expand(v, g.masks[0]) << 16 | Expand(v, g.masks[1]) << 8 | Expand(v, g.masks[2]);
}

inline uint32_t
AlphaAt(const Bytes &dib, int32_t x, int32_t y)
{
    return Expand(RawAt(dib, x, y), GeometryOf(dib).nAlphaMask);
}

// PNGSPEC: a PNG file written by libpng: colour type, bit depth, samples per row (top row
// first), palette and transparency.
struct PNGSPEC
{
    int nWidth = 4, nHeight = 3;
    int nColorType = PNG_COLOR_TYPE_RGB;
    int nDepth = 8;
    bool bInterlace = false;
    std::vector<png_color> palette;
    std::vector<uint8_t> trnsAlpha; // palette transparency
    png_color_16 trnsColor{};       // grey / RGB transparency
    bool bTrnsColor = false;
    std::function<std::vector<uint16_t>(int, int)> samples; // the samples of pixel (x, y)
    Bytes icc, exif;                                        // iCCP and eXIf when not empty
    struct TEXT
    {
        const char *pszKey, *pszText;
        bool bCompressed; // zTXt instead of tEXt
    };
    std::vector<TEXT> texts;
};

// PNGOUT: a libpng write struct and its info struct, whose file goes into out; both freed with
// it (after a longjmp of libpng's too).
struct PNGOUT
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PNGOUT()
    {
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep d, png_size_t n)
            {
                Bytes *pOut = (Bytes *)png_get_io_ptr(p);
                pOut->insert(pOut->end(), d, d + n);
            },
            nullptr);
    }
    ~PNGOUT()
    {
        png_destroy_write_struct(&png, &info);
    }
    PNGOUT(const PNGOUT &) = delete;
    PNGOUT &operator=(const PNGOUT &) = delete;
};

// WritePng: the PNG file that fnWrite(png, info) makes through libpng; empty, with a failure
// added, when libpng fails.
inline Bytes
WritePng(const std::function<void(png_structp, png_infop)> &fnWrite)
{
    PNGOUT o;
    if (setjmp(png_jmpbuf(o.png)))
    {
        ADD_FAILURE() << "libpng failed to write a fixture";
        return Bytes();
    }
    fnWrite(o.png, o.info);
    return o.out;
}

inline Bytes
MakePngFile(const PNGSPEC &s)
{
    return WritePng(
        [&](png_structp png, png_infop info)
        {
            png_set_IHDR(png, info, s.nWidth, s.nHeight, s.nDepth, s.nColorType,
                         s.bInterlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            if (!s.palette.empty())
                png_set_PLTE(png, info, s.palette.data(), (int)s.palette.size());
            if (!s.trnsAlpha.empty())
                png_set_tRNS(png, info, s.trnsAlpha.data(), (int)s.trnsAlpha.size(), nullptr);
            if (s.bTrnsColor)
                png_set_tRNS(png, info, nullptr, 0, &s.trnsColor);
            if (!s.icc.empty())
                png_set_iCCP(png, info, "test profile", 0, s.icc.data(), (png_uint_32)s.icc.size());
            if (!s.exif.empty())
                png_set_eXIf_1(png, info, (png_uint_32)s.exif.size(), (png_bytep)s.exif.data());
            std::vector<png_text> texts(s.texts.size());
            for (size_t i = 0; i < texts.size(); i++)
            {
                texts[i].compression =
                    s.texts[i].bCompressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
                texts[i].key = (png_charp)s.texts[i].pszKey;
                texts[i].text = (png_charp)s.texts[i].pszText;
            }
            if (!texts.empty())
                png_set_text(png, info, texts.data(), (int)texts.size());
            int nChannels = png_get_channels(png, info);
            size_t nRowBytes = ((size_t)s.nWidth * nChannels * s.nDepth + 7) / 8;
            std::vector<Bytes> rows(s.nHeight, Bytes(nRowBytes, 0));
            std::vector<png_bytep> pointers;
            for (int y = 0; y < s.nHeight; y++)
            {
                for (int x = 0; x < s.nWidth; x++)
                {
                    std::vector<uint16_t> v = s.samples(x, y);
                    for (int c = 0; c < nChannels; c++)
                    {
                        size_t nBit = ((size_t)x * nChannels + c) * s.nDepth;
                        if (s.nDepth == 16)
                        {
                            rows[y][nBit / 8] = (uint8_t)(v[c] >> 8);
                            rows[y][nBit / 8 + 1] = (uint8_t)v[c];
                        }
                        else
                            rows[y][nBit / 8] |= (uint8_t)(v[c] << (8 - s.nDepth - nBit % 8));
                    }
                }
                pointers.push_back(rows[y].data());
            }
            png_write_info(png, info);
            png_write_image(png, pointers.data());
            png_write_end(png, nullptr);
        });
}

// ReadFile / WriteFile: whole files as bytes.
inline Bytes
ReadFile(const std::string &sPath)
{
    std::ifstream f(sPath, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void
WriteFile(const std::string &sPath, const Bytes &bytes)
{
    std::ofstream f(sPath, std::ios::binary);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// DibOfBmpFile: the packed DIB in a BMP file that lumofx wrote (the bytes after the 14-byte
// file header).
inline Bytes
DibOfBmpFile(const Bytes &file)
{
    return file.size() > 14 ? Bytes(file.begin() + 14, file.end()) : Bytes();
}

// Joined: the lines, each ended by a newline, as one string.
inline std::string
Joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &sLine : lines)
        s += sLine + "\n";
    return s;
}

// PythonWith: a Python 3 that imports the module (LUMO_PYTHON3, /usr/bin/python3 or python3),
// or "".
inline std::string
PythonWith(const char *pszModule)
{
    std::vector<std::string> candidates = {"/usr/bin/python3", "python3"};
    if (const char *psz = getenv("LUMO_PYTHON3"))
        candidates.insert(candidates.begin(), psz);
    for (const std::string &s : candidates)
        if (system((s + " -c 'import " + pszModule + "' >/dev/null 2>&1").c_str()) == 0)
            return s;
    return "";
}

// PillowPython: a Python 3 that has Pillow, or "".
inline std::string
PillowPython()
{
    return PythonWith("PIL");
}

// What a run of the command gave.
struct RUNRESULT
{
    int nStatus = -1; // exit status, or 128 + signal
    std::string sOut, sErr;
};

// RUNNER: runs build/bin/lumofx with arguments and standard input, collecting both outputs.
// onStderr, when set, sees standard error as it arrives and may signal the process.
inline RUNRESULT
RunTool(const std::vector<std::string> &args, const std::string &sStdin = "",
        const std::function<void(pid_t, const std::string &)> &onStderr = nullptr)
{
    RUNRESULT result;
    int aIn[2], aOut[2], aErr[2];
    if (pipe(aIn) || pipe(aOut) || pipe(aErr))
        return result;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(aIn[0], 0);
        dup2(aOut[1], 1);
        dup2(aErr[1], 2);
        for (int fd : {aIn[0], aIn[1], aOut[0], aOut[1], aErr[0], aErr[1]})
            close(fd);
        std::vector<char *> argv;
        std::string sTool = LUMOFX_TOOL_PATH;
        argv.push_back(sTool.data());
        std::vector<std::string> copy = args;
        for (std::string &s : copy)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(sTool.c_str(), argv.data());
        _exit(127);
    }
    close(aIn[0]);
    close(aOut[1]);
    close(aErr[1]);
    signal(SIGPIPE, SIG_IGN);
    size_t nWritten = 0;
    if (sStdin.empty())
    {
        close(aIn[1]);
        aIn[1] = -1;
    }
    bool bOutOpen = true, bErrOpen = true;
    while (bOutOpen || bErrOpen)
    {
        struct pollfd fds[3];
        int n = 0;
        if (bOutOpen)
            fds[n++] = {aOut[0], POLLIN, 0};
        if (bErrOpen)
            fds[n++] = {aErr[0], POLLIN, 0};
        if (aIn[1] >= 0)
            fds[n++] = {aIn[1], POLLOUT, 0};
        if (poll(fds, n, 10000) <= 0)
            break;
        for (int i = 0; i < n; i++)
        {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == aIn[1])
            {
                ssize_t k = write(aIn[1], sStdin.data() + nWritten, sStdin.size() - nWritten);
                if (k > 0)
                    nWritten += (size_t)k;
                if (k < 0 || nWritten == sStdin.size())
                {
                    close(aIn[1]);
                    aIn[1] = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t k = read(fds[i].fd, buffer, sizeof(buffer));
            bool bOut = fds[i].fd == aOut[0];
            if (k <= 0)
            {
                (bOut ? bOutOpen : bErrOpen) = false;
                continue;
            }
            (bOut ? result.sOut : result.sErr).append(buffer, (size_t)k);
            if (!bOut && onStderr)
                onStderr(pid, result.sErr);
        }
    }
    if (aIn[1] >= 0)
        close(aIn[1]);
    close(aOut[0]);
    close(aErr[0]);
    int nWait = 0;
    waitpid(pid, &nWait, 0);
    result.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 128 + WTERMSIG(nWait);
    return result;
}

// TEMPDIR: a fresh directory for one test, removed afterwards.
struct TEMPDIR
{
    std::string sPath;
    TEMPDIR()
    {
        std::string s = (std::filesystem::temp_directory_path() / "lumofx-test-XXXXXX").string();
        std::vector<char> name(s.begin(), s.end());
        name.push_back('\0');
        sPath = mkdtemp(name.data()) ? name.data() : "";
    }
    ~TEMPDIR()
    {
        std::error_code ec;
        std::filesystem::remove_all(sPath, ec);
    }
    std::string operator/(const std::string &sName) const
    {
        return sPath + "/" + sName;
    }
    // Entries: the names in the directory.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(sPath))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// BmpSuite: the public BMP corpus beside the repository, or "" when it is not there.
// It is looked for at LUMO_BMPSUITE (environment), ../shared/bmpsuite beside the repository, and
// one level further up for a working copy kept in a folder of working copies.
inline std::string
BmpSuite()
{
    const char *pszEnv = getenv("LUMO_BMPSUITE");
    std::vector<std::string> candidates;
    if (pszEnv && *pszEnv)
        candidates.push_back(pszEnv);
    candidates.push_back(LUMO_BMPSUITE_DIR);
    candidates.push_back(std::string(LUMO_SOURCE_DIR) + "/../../shared/bmpsuite");
    for (const std::string &s : candidates)
        if (std::filesystem::is_directory(s + "/g"))
            return s;
    return "";
}

inline std::vector<std::string>
SuiteFiles(const std::string &sFolder)
{
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(BmpSuite() + "/" + sFolder))
        if (e.path().extension() == ".bmp")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace toolfixture

#endif // LUMOFX_TESTS_TOOLFIXTURE_H
