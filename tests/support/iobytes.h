// Files held in bytes through liblumoio's codecs, for the tests and the benchmarks: a BMP or PNG
// file decoded by its codec into a block and the block's bytes copied out, a DIB in bytes
// encoded into a byte vector. The codec runs exactly as the library runs it (a memory source).
#ifndef LUMOFX_TESTS_IOBYTES_H
#define LUMOFX_TESTS_IOBYTES_H

#include "iocodec.h"

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A file decoded: the packed DIB's bytes, the notices, the refusal (empty on success).
struct DECODEDDIB
{
    std::vector<BYTE> dib;
    std::vector<BYTE> alpha; // the alpha plane's DIB, when kept
    std::vector<std::string> notices;
    std::string sError;
    int32_t nError = LUMO_ERR_NONE;
};

// Background onto which transparency is flattened.
struct BACKGROUND
{
    BYTE nRed = 255, nGreen = 255, nBlue = 255;
};

// BlockContents: the bytes of a block.
inline std::vector<BYTE>
BlockContents(HGLOBAL h)
{
    std::vector<BYTE> bytes(GlobalSize(h));
    const BYTE *p = (const BYTE *)GlobalLock(h);
    if (p)
    {
        memcpy(bytes.data(), p, bytes.size());
        GlobalUnlock(h);
    }
    return bytes;
}

// DecodeWith: the nBytes at pFile read by pfnRead (ReadBmp, ReadPng, or NULL: by content as
// LumoIoReadMemory reads) with the options; true with pOut->dib filled.
inline bool
DecodeWith(bool (*pfnRead)(IOSOURCE *, IOREADRESULT *), const BYTE *pFile, size_t nBytes,
           const LUMOIOOPTIONS &options, DECODEDDIB *pOut)
{
    *pOut = DECODEDDIB();
    IOSOURCE source;
    InitMemorySource(&source, pFile, nBytes, &options);
    IOREADRESULT result;
    const IOCODEC *pCodec = nullptr;
    bool bOk = pfnRead ? pfnRead(&source, &result) : ReadImage(&source, &result, &pCodec);
    if (bOk)
    {
        pOut->dib = BlockContents(result.hDib);
        if (result.hAlpha)
            pOut->alpha = BlockContents(result.hAlpha);
        FreeReadResult(&result);
    }
    pOut->notices = source.notices;
    pOut->sError = source.sError;
    pOut->nError = source.nError;
    if (!bOk && pOut->sError.empty())
        pOut->sError = "refused without a reason";
    return bOk;
}

inline bool
DecodeBmp(const BYTE *pFile, size_t nBytes, DECODEDDIB *pOut)
{
    return DecodeWith(ReadBmp, pFile, nBytes, LUMOIOOPTIONS{}, pOut);
}

inline bool
DecodePng(const BYTE *pFile, size_t nBytes, const BACKGROUND &bg, DECODEDDIB *pOut)
{
    LUMOIOOPTIONS options = {};
    options.bBackground = 1;
    options.nRed = bg.nRed;
    options.nGreen = bg.nGreen;
    options.nBlue = bg.nBlue;
    return DecodeWith(ReadPng, pFile, nBytes, options, pOut);
}

// EncodeWith: the DIB in bytes written by pfnWrite into *pFile; false with *pError set.
inline bool
EncodeWith(bool (*pfnWrite)(IOSINK *, const IOWRITEJOB &), const BYTE *pDib, size_t nBytes,
           std::vector<BYTE> *pFile, std::string *pError)
{
    pFile->clear();
    IOWRITEJOB job = {};
    job.pDib = pDib;
    if (!DescribeDibBytes(pDib, nBytes, &job.shape, pError))
        return false;
    IOSINK sink;
    sink.pBytes = pFile;
    if (!pfnWrite(&sink, job))
    {
        *pError = sink.sError;
        pFile->clear();
        return false;
    }
    return true;
}

inline bool
EncodePng(const BYTE *pDib, size_t nBytes, std::vector<BYTE> *pFile, std::string *pError)
{
    return EncodeWith(WritePng, pDib, nBytes, pFile, pError);
}

inline bool
EncodeBmp(const BYTE *pDib, size_t nBytes, std::vector<BYTE> *pFile, std::string *pError)
{
    return EncodeWith(WriteBmp, pDib, nBytes, pFile, pError);
}

// IccProfile: the smallest ICC profile libpng takes: a 132-byte header of an RGB display
// profile with no tags, then nExtra bytes.
inline std::vector<BYTE>
IccProfile(size_t nExtra)
{
    std::vector<BYTE> p(132 + nExtra, 0);
    auto Put = [&](size_t nAt, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            p[nAt + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    Put(0, (uint32_t)p.size());
    Put(8, 0x02100000);
    memcpy(&p[12], "mntrRGB XYZ ", 12);
    memcpy(&p[36], "acsp", 4);
    Put(68, 0x0000F6D6); // the D50 illuminant
    Put(72, 0x00010000);
    Put(76, 0x0000D32D);
    for (size_t i = 132; i < p.size(); i++)
        p[i] = (uint8_t)(i * 7);
    return p;
}

// ReadFdFedByChild: LumoIoReadFd of the bytes through a pipe that a child process writes them to
// (a reader that stops early ends the writer with SIGPIPE); LumoIoReadFd's result, 0 when no pipe
// could be made. The child is waited for.
inline int32_t
ReadFdFedByChild(const std::vector<BYTE> &file, const LUMOIOOPTIONS *pOptions, LUMOIOIMAGE *pImage)
{
    int aPipe[2];
    if (pipe(aPipe) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0)
    {
        close(aPipe[0]);
        for (size_t nAt = 0; nAt < file.size();)
        {
            ssize_t n = write(aPipe[1], file.data() + nAt, file.size() - nAt);
            if (n <= 0)
                _exit(1);
            nAt += (size_t)n;
        }
        _exit(0);
    }
    close(aPipe[1]);
    int32_t nResult = LumoIoReadFd(aPipe[0], pOptions, pImage);
    close(aPipe[0]);
    waitpid(pid, nullptr, 0);
    return nResult;
}

#endif // LUMOFX_TESTS_IOBYTES_H
