// exports_fuzzer: every export of LumoFx on a packed DIB built from the input, with fuzzed
// arguments, a failure injected at a fuzzed allocation or lock and a progress hook that cancels
// at a fuzzed report. After each call it checks the contract that every export shares: no block
// left locked, exactly the blocks expected still live, the dialog opened and closed in pairs,
// the caller's image unchanged on failure and cancel, and every image returned one that the
// library accepts again.
//
// Input: a 48-byte parameter record (FUZZPARAMS, short inputs are zero-padded), then the bytes
// of the first image: a header whose every field is free, then whatever follows. Its block may
// be shorter or longer than the header claims.

#include "dib.h"
#include "lasterror.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// The parameter record at the start of every input.
struct FUZZPARAMS
{
    uint8_t nOp;          // export, modulo the number of operations
    uint8_t fFlags;       // FUZZ_ flags
    uint16_t nCancelAt;   // the report (1-based) answered 0, when FUZZ_CANCEL
    uint16_t nAllocFault; // the allocation that fails, when FUZZ_FAULT_ALLOC
    uint16_t nLockFault;  // the lock that fails, when FUZZ_FAULT_LOCK
    int32_t nBlockDelta;  // block size against the claimed size, when FUZZ_BLOCK_CLAIMED
    int32_t aArgs[8];     // the export's own arguments
    uint8_t nSecond;      // second image: 0 the same handle, 1 made from aArgs[6..7], 2 a split
    uint8_t nLevelKind;   // LumoBright's level: an entry of g_aLevels or raw bits
    uint8_t aPad[2];
};
static_assert(sizeof(FUZZPARAMS) == 48, "the record of the corpus tools");

const uint8_t FUZZ_CANCEL = 1;
const uint8_t FUZZ_FAIL_OPEN = 2;
const uint8_t FUZZ_FAULT_ALLOC = 4;
const uint8_t FUZZ_FAULT_LOCK = 8;
const uint8_t FUZZ_BLOCK_CLAIMED = 16; // the block is the claimed size + nBlockDelta
const uint8_t FUZZ_TOP_BITS = 32;      // arguments keep their raw values (else small ones)

// Largest block built for an input, and largest result the library is let to make: requests
// past it (and inside the library's own limit) would only measure the machine.
const int64_t FUZZ_MAX_INPUT = 1 << 20;
const int64_t FUZZ_MAX_RESULT = 16 << 20;

const double g_aLevels[] = {0.0,   -0.0,     1.0,       -1.0,         0.5,          2.0,
                            255.0, -255.0,   1e300,     -1e300,       5e-324,       NAN,
                            -NAN,  INFINITY, -INFINITY, 2147483648.0, -2147483649.0};

// What an export does with its image(s), by its result convention (src/api/operations.inc).
enum KIND
{
    KIND_INPLACE,   // 1 or 0, the image rewritten on 1
    KIND_REPLACING, // a new handle with the input(s) freed, or the caller's handle
    KIND_CREATING,  // a new handle or 0, the input untouched
    KIND_QUERY,     // 1 or 0, the input untouched
    KIND_PUT,       // 1 or 0, a copy handed to the clipboard
    KIND_STATE      // no image
};

// The exports by ordinal. A switch over them without a default names every export that it
// does not handle (an error, see below).
enum ORDINAL
{
#define LUMO_OPERATION(nOrdinal, Name, szArgs, RESULT, szCommand, szSynopsis, nArgs, ALPHA, HINT)  \
    ORD_##Name = nOrdinal,
#include "api/operations.inc"
};
#pragma GCC diagnostic error "-Wswitch"

struct EXPORTROW
{
    ORDINAL nOrdinal;
    const char *pszName;
    KIND nKind;
};

const EXPORTROW g_aExports[] = {
#define LUMO_OPERATION(nOrdinal, Name, szArgs, RESULT, szCommand, szSynopsis, nArgs, ALPHA, HINT)  \
    {ORD_##Name, #Name, KIND_##RESULT},
#include "api/operations.inc"
};
const int32_t EXPORT_COUNT = (int32_t)(sizeof(g_aExports) / sizeof(g_aExports[0]));

// FuzzedExports: the rows that an input chooses from, in the order of their ordinals: every export
// that takes or makes an image, except LumoSetToClipBrd, which runs in the clipboard's round trip
// (the case of LumoGetFromClipBrd).
const std::vector<const EXPORTROW *> &
FuzzedExports()
{
    static const std::vector<const EXPORTROW *> rows = []()
    {
        std::vector<const EXPORTROW *> v;
        for (const EXPORTROW &row : g_aExports)
            if (row.nKind != KIND_STATE && row.nKind != KIND_PUT)
                v.push_back(&row);
        return v;
    }();
    return rows;
}

// Fail: reports a broken contract and stops the run (libFuzzer keeps the input).
[[noreturn]] void
Fail(const char *pszWhat, int32_t nOp)
{
    const char *pszName = nOp >= 1 && nOp <= EXPORT_COUNT ? g_aExports[nOp - 1].pszName : "?";
    fprintf(stderr, "exports_fuzzer: %s (ordinal %d): %s\n", pszName, nOp, pszWhat);
    abort();
}

// PROGRESS: what the hooks saw during one call.
struct PROGRESS
{
    int32_t nOpens, nCloses, nReports, nOutside;
    int32_t nCancelAt; // 1-based report to answer 0; 0: never
    bool bFailOpen, bOpen;
    bool bCancelledBelow100; // a report below 100 was answered 0
};
PROGRESS g_progress;

int32_t LUMOBASE_CALL
HookOpen(void *, LUMOPROGARG, LUMOPROGARG)
{
    if (g_progress.bFailOpen)
        return 0;
    if (g_progress.bOpen)
        g_progress.nOutside++; // two dialogs at once
    g_progress.nOpens++;
    g_progress.bOpen = true;
    return 1;
}

int32_t LUMOBASE_CALL
HookProcess(void *, int32_t nPercent)
{
    if (!g_progress.bOpen || nPercent < 0 || nPercent > 100)
        g_progress.nOutside++;
    g_progress.nReports++;
    if (g_progress.nCancelAt != 0 && g_progress.nReports >= g_progress.nCancelAt)
    {
        if (nPercent < 100)
            g_progress.bCancelledBelow100 = true;
        return 0;
    }
    return 1;
}

void LUMOBASE_CALL
HookClose(void *)
{
    if (!g_progress.bOpen)
        g_progress.nOutside++;
    g_progress.nCloses++;
    g_progress.bOpen = false;
}

// Saturating 64-bit arithmetic for the claimed size of a header.
int64_t
ClaimedBytes(const BITMAPINFOHEADER *pbi)
{
    int64_t nColors = pbi->biClrUsed != 0 ? (int64_t)pbi->biClrUsed : DibTableEntries(pbi);
    int64_t nHead = DIB_HEADER_BYTES + DibMaskBytes(pbi) + 4 * nColors;
    if (pbi->biWidth < 1 || pbi->biHeight < 1)
        return nHead;
    int64_t nStride = DibStride64(pbi->biBitCount, pbi->biWidth);
    if (nStride != 0 && pbi->biHeight > (INT64_MAX / 4) / nStride)
        return INT64_MAX / 4;
    return nHead + nStride * pbi->biHeight;
}

// NewBlock: a movable zero-filled block of nBytes holding the first bytes of data.
HGLOBAL
NewBlock(const uint8_t *pData, size_t nData, size_t nBytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    if (!h)
        return nullptr;
    BYTE *p = (BYTE *)GlobalLock(h);
    memcpy(p, pData, nData < nBytes ? nData : nBytes);
    GlobalUnlock(h);
    return h;
}

// ImageFromBytes: the block of one image: the bytes as they are, or (FUZZ_BLOCK_CLAIMED) the
// size the header claims plus nDelta, within FUZZ_MAX_INPUT.
HGLOBAL
ImageFromBytes(const uint8_t *pData, size_t nData, bool bClaimed, int32_t nDelta)
{
    size_t nBytes = nData;
    if (bClaimed && nData >= (size_t)DIB_HEADER_BYTES)
    {
        BITMAPINFOHEADER bi;
        memcpy(&bi, pData, sizeof(bi));
        int64_t nClaimed = ClaimedBytes(&bi) + (nDelta % 65);
        if (nClaimed >= 0 && nClaimed <= FUZZ_MAX_INPUT)
            nBytes = (size_t)nClaimed;
    }
    return NewBlock(pData, nData, nBytes);
}

// MadeImage: a small well-formed image from two arguments: depth, width, height and a grey
// table from nShape, pixels from nSeed.
HGLOBAL
MadeImage(int32_t nShape, int32_t nSeed)
{
    static const int32_t aDepths[] = {8, 24, 1, 4, 16, 32, 8, 24};
    BITMAPINFOHEADER bi = {};
    bi.biSize = DIB_HEADER_BYTES;
    bi.biBitCount = (WORD)aDepths[nShape & 7];
    bi.biWidth = 1 + ((nShape >> 3) & 31);
    bi.biHeight = 1 + ((nShape >> 8) & 31);
    bi.biPlanes = 1;
    bool bGray = (nShape >> 13) & 1;
    int32_t nColors = bi.biBitCount <= 8 ? 1 << bi.biBitCount : 0;
    int64_t nBytes = DIB_HEADER_BYTES + 4 * nColors +
                     (int64_t)bi.biHeight * DibStride64(bi.biBitCount, bi.biWidth);
    std::vector<uint8_t> bytes((size_t)nBytes);
    uint32_t nState = (uint32_t)nSeed | 1;
    for (uint8_t &b : bytes)
    {
        nState ^= nState << 13;
        nState ^= nState >> 17;
        nState ^= nState << 5;
        b = (uint8_t)nState;
    }
    memcpy(bytes.data(), &bi, sizeof(bi));
    RGBQUAD *pTable = (RGBQUAD *)(bytes.data() + DIB_HEADER_BYTES);
    for (int32_t i = 0; i < nColors; i++)
    {
        if (bGray)
        {
            BYTE v = (BYTE)(i * 255 / (nColors - 1));
            pTable[i] = {v, v, v, 0};
        }
        pTable[i].rgbReserved = 0;
    }
    return NewBlock(bytes.data(), bytes.size(), bytes.size());
}

// Snapshot: a copy of a block's bytes (empty when it is not live).
std::vector<uint8_t>
Snapshot(HGLOBAL h)
{
    std::vector<uint8_t> bytes;
    SIZE_T n = h ? GlobalSize(h) : 0;
    if (n == 0)
        return bytes;
    const BYTE *p = (const BYTE *)GlobalLock(h);
    if (!p)
        return bytes;
    bytes.assign(p, p + n);
    GlobalUnlock(h);
    return bytes;
}

// IsLive: whether h is a live block (one of 0 bytes too).
bool
IsLive(HGLOBAL h)
{
    void *p = h ? GlobalLock(h) : nullptr;
    if (!p)
        return false;
    GlobalUnlock(h);
    return true;
}

// Small: a small argument from a raw one unless FUZZ_TOP_BITS keeps it raw.
int32_t
Small(const FUZZPARAMS &p, int32_t nRaw, int32_t nRange, int32_t nFrom)
{
    if (p.fFlags & FUZZ_TOP_BITS)
        return nRaw;
    return nFrom + (int32_t)((uint32_t)nRaw % (uint32_t)nRange);
}

// ResultTooLarge: whether a result of nBytes that the library would build is past what a run
// lets it make (and still inside the library's own limit, so it would really be allocated).
bool
ResultTooLarge(int64_t nBytes)
{
    return nBytes > FUZZ_MAX_RESULT && nBytes <= DIB_MAX_BYTES;
}

// AcceptedResult: whether a block returned as an image is one the library takes again.
void
CheckResultImage(HGLOBAL h, int32_t nOp)
{
    if (!IsLive(h))
        Fail("returned a handle that is not a live block", nOp);
    std::vector<uint8_t> bytes = Snapshot(h);
    if (!CheckDibBlock(bytes.data(), bytes.size()))
        Fail("returned a block that the block check refuses", nOp);
    LumoImageInfoRec info;
    if (LumoImageInfo(h, &info) != 1)
        Fail("LumoImageInfo refuses a returned image", nOp);
}

// EmptyClipboardNow: drops whatever the clipboard holds, so that it holds no block.
void
EmptyClipboardNow()
{
    if (OpenClipboard(nullptr))
    {
        EmptyClipboard();
        CloseClipboard();
    }
}

// RunOne: one export on the images of the input, with the contract checks.
void
RunOne(const FUZZPARAMS &p, const uint8_t *pData, size_t nData)
{
    const EXPORTROW *pRow = FuzzedExports()[p.nOp % FuzzedExports().size()];
    ORDINAL nOp = pRow->nOrdinal;
    const int32_t *a = p.aArgs;
    HGLOBAL hFirst = ImageFromBytes(pData, nData, p.fFlags & FUZZ_BLOCK_CLAIMED, p.nBlockDelta);
    if (!hFirst)
        return;
    HGLOBAL hSecond = hFirst;
    if (nOp == ORD_LumoColor24And8 || nOp == ORD_LumoImageAdd)
    {
        if (p.nSecond % 3 == 1)
            hSecond = MadeImage(a[6], a[7]);
        else if (p.nSecond % 3 == 2)
        {
            size_t nSplit = (uint32_t)a[7] % (nData + 1);
            hSecond = ImageFromBytes(pData + nSplit, nData - nSplit, p.fFlags & FUZZ_BLOCK_CLAIMED,
                                     p.nBlockDelta);
            if (!hSecond)
                hSecond = hFirst;
        }
    }
    std::vector<uint8_t> first = Snapshot(hFirst), second = Snapshot(hSecond);
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)first.data();
    int32_t nBitCount = first.size() >= sizeof(*pbi) ? pbi->biBitCount : 0;
    size_t nLiveBefore = LumoGlobalLiveBlocks();
    int32_t nInputs = hSecond != hFirst ? 2 : 1;

    // Requests whose result would be large are skipped: they would be built, slowly. Requests
    // that the library must refuse (an image it does not take, a size past its limit) still run.
    if (nOp == ORD_LumoImageSize && CheckDibBlock(first.data(), first.size()))
    {
        int32_t W = Small(p, a[0], 256, 1), V = Small(p, a[1], 256, 1);
        bool bTakes = nBitCount == 1 || nBitCount == 4 || nBitCount == 8 || nBitCount == 24;
        DIBVIEW view;
        DescribeDib(first.data(), first.size(), &view);
        if (bTakes && W > 0 && V > 0 &&
            ResultTooLarge(view.nHeaderBytes + (int64_t)V * DibStride64(nBitCount, W)))
            goto done;
    }
    if (nOp == ORD_LumoResample && CheckDibBlock(first.data(), first.size()))
    {
        int32_t W = Small(p, a[0], 256, -1), V = Small(p, a[1], 256, -1);
        if (W > 0 && V > 0 &&
            ResultTooLarge(DIB_HEADER_BYTES + 1024 + (int64_t)V * DibStride64(24, W)))
            goto done;
    }
    if (nOp == ORD_LumoImageAdd && CheckDibBlock(first.data(), first.size()) &&
        CheckDibBlock(second.data(), second.size()))
    {
        const BITMAPINFOHEADER *pbi2 = (const BITMAPINFOHEADER *)second.data();
        int64_t W = (int64_t)Small(p, a[0], 64, 0) + pbi2->biWidth;
        int64_t V = (int64_t)Small(p, a[1], 64, 0) + pbi2->biHeight;
        W = W > pbi->biWidth ? W : pbi->biWidth;
        V = V > pbi->biHeight ? V : pbi->biHeight;
        int64_t nStride = DibStrideWide(24, W);
        if (nStride <= DIB_MAX_BYTES && V <= DIB_MAX_BYTES / nStride &&
            ResultTooLarge(DIB_HEADER_BYTES + V * nStride))
            goto done;
    }

    {
        g_progress = PROGRESS{};
        g_progress.nCancelAt = (p.fFlags & FUZZ_CANCEL) ? 1 + p.nCancelAt % 512 : 0;
        g_progress.bFailOpen = p.fFlags & FUZZ_FAIL_OPEN;
        LumoFaultAllocAfter((p.fFlags & FUZZ_FAULT_ALLOC) ? 1 + p.nAllocFault % 64 : 0);
        LumoFaultLockAfter((p.fFlags & FUZZ_FAULT_LOCK) ? 1 + p.nLockFault % 64 : 0);

        KIND nKind = pRow->nKind;
        HGLOBAL hResult = nullptr;
        int32_t nResult = 0;
        int32_t p1 = a[4], p2 = a[5];
        static const int32_t aTargets[] = {1, 4, 8, 24, 16, 32, 0, 2};
        int32_t nTarget = (p.fFlags & FUZZ_TOP_BITS) ? a[0] : aTargets[a[0] & 7];
        switch (nOp)
        {
        case ORD_LumoBit24To8:
            hResult = LumoBit24To8(hFirst, p1, p2);
            break;
        case ORD_LumoBit8To4:
            hResult = LumoBit8To4(hFirst, p1, p2);
            break;
        case ORD_LumoBright:
        {
            double dLevel;
            uint32_t nLevel = p.nLevelKind % 32;
            if (nLevel < sizeof(g_aLevels) / sizeof(g_aLevels[0]))
                dLevel = g_aLevels[nLevel];
            else
            {
                uint64_t nBits = (uint64_t)(uint32_t)a[0] << 32 | (uint32_t)a[1];
                memcpy(&dLevel, &nBits, sizeof(dLevel));
            }
            nResult = LumoBright(hFirst, p1, p2, dLevel);
            break;
        }
        case ORD_LumoColor24And8:
            hResult = LumoColor24And8(hFirst, hSecond, p1, p2);
            break;
        case ORD_LumoColorReverse:
            nResult = LumoColorReverse(hFirst, p1, p2);
            break;
        case ORD_LumoConvertColor:
        {
            hResult = LumoConvertColor(hFirst, nTarget, a[1], a[2], p1, p2);
            break;
        }
        case ORD_LumoCopy:
            hResult = LumoCopy(hFirst, p1, p2);
            break;
        case ORD_LumoEmboss:
            nResult = LumoEmboss(hFirst, p1, p2);
            break;
        case ORD_LumoFilter:
            nResult = LumoFilter(hFirst, p1, p2, Small(p, a[0], 7, -1));
            break;
        case ORD_LumoGetFromClipBrd: // LumoSetToClipBrd, then LumoGetFromClipBrd
            EmptyClipboardNow();
            nResult = LumoSetToClipBrd(nullptr, hFirst);
            hResult = LumoGetFromClipBrd(nullptr);
            if (hResult && !nResult)
                Fail("the clipboard gave an image after LumoSetToClipBrd failed", nOp);
            LumoFaultAllocAfter(0);
            LumoFaultLockAfter(0);
            EmptyClipboardNow();
            break;
        case ORD_LumoImageAdd:
            hResult = LumoImageAdd(hFirst, hSecond, Small(p, a[0], 64, 0), Small(p, a[1], 64, 0),
                                   a[2], a[3], a[6], p1, p2);
            break;
        case ORD_LumoImageInfo2:
        {
            int32_t aOut[5] = {-7, -7, -7, -7, -7};
            nResult = LumoImageInfo2(hFirst, &aOut[0], &aOut[1], &aOut[2], &aOut[3], &aOut[4]);
            if (nResult && (aOut[0] < 1 || aOut[1] < 1 || aOut[3] < 1 || aOut[4] < 1))
                Fail("LumoImageInfo2 answered figures below 1", nOp);
            break;
        }
        case ORD_LumoImageInfo:
        {
            LumoImageInfoRec info = {-7, -7, -7, -7, -7};
            nResult = LumoImageInfo(hFirst, &info);
            if (nResult && (info.nWidth < 1 || info.nHeight < 1 || info.nLineBytes < 1 ||
                            info.nImageSize < 1 || info.nType < 0 || info.nType > 7))
                Fail("LumoImageInfo answered figures outside their ranges", nOp);
            break;
        }
        case ORD_LumoImageSize:
            hResult = LumoImageSize(hFirst, p1, p2, Small(p, a[0], 256, 1), Small(p, a[1], 256, 1));
            break;
        case ORD_LumoMosaic:
            nResult = LumoMosaic(hFirst, p1, p2, Small(p, a[0], 40, -2));
            break;
        case ORD_LumoRGB:
            nResult = LumoRGB(hFirst, p1, p2, Small(p, a[0], 600, -300), Small(p, a[1], 600, -300),
                              Small(p, a[2], 600, -300));
            break;
        case ORD_LumoRotation:
            hResult = LumoRotation(hFirst, p1, p2, Small(p, a[0], 7, -1));
            break;
        case ORD_LumoSetGray:
            hResult = LumoSetGray(hFirst, p1, p2);
            break;
        case ORD_LumoNormalizeDib:
            hResult = LumoNormalizeDib(hFirst, a[0] & LUMO_NORMALIZE_TO24);
            if (hResult != nullptr && hResult != hFirst)
                Fail("LumoNormalizeDib returned a handle other than the caller's", nOp);
            nResult = hResult == hFirst;
            break;
        case ORD_LumoResample:
            hResult = LumoResample(hFirst, p1, p2, Small(p, a[0], 256, -1), Small(p, a[1], 256, -1),
                                   Small(p, a[2], 8, -1));
            break;
        case ORD_LumoCrop:
            hResult = LumoCrop(hFirst, Small(p, a[0], 40, -2), Small(p, a[1], 40, -2),
                               Small(p, a[2], 40, -1), Small(p, a[3], 40, -1));
            break;
        case ORD_LumoRotateAngle:
            hResult = LumoRotateAngle(hFirst, p1, p2, a[0], (COLORREF)a[1], Small(p, a[2], 6, 0));
            break;
        case ORD_LumoGaussianBlur:
            nResult = LumoGaussianBlur(hFirst, p1, p2, Small(p, a[0], 2000, -10));
            break;
        case ORD_LumoSharpen:
            nResult = LumoSharpen(hFirst, p1, p2, Small(p, a[0], 2000, -10),
                                  Small(p, a[1], 1000, -10), Small(p, a[2], 300, -10));
            break;
        case ORD_LumoLevels:
            nResult = LumoLevels(hFirst, p1, p2, Small(p, a[0], 300, -10), Small(p, a[1], 300, -10),
                                 Small(p, a[2], 1000, -10));
            break;
        case ORD_LumoSetToClipBrd: // in the round trip above
        case ORD_LumoFxSetThreads:
        case ORD_LumoFxGetThreads:
        case ORD_LumoFxLastError:
        case ORD_LumoFxSetLastError:
            Fail("the library's settings are not chosen", nOp);
        }
        char szError[LASTERROR_MESSAGE_BYTES];
        int32_t nError = LumoFxLastError(szError, (int32_t)sizeof(szError));
        LumoFaultAllocAfter(0);
        LumoFaultLockAfter(0);

        // The frame's contract.
        if (LumoGlobalLockedBlocks() != 0)
            Fail("a block is left locked", nOp);
        if (g_progress.nOutside != 0)
            Fail("a report or close outside an open dialog, or two dialogs", nOp);
        if (g_progress.nOpens != g_progress.nCloses)
            Fail("the dialog was opened and closed a different number of times", nOp);
        if (g_progress.bFailOpen && g_progress.nReports != 0)
            Fail("reports although the dialog did not open", nOp);

        // Success by the result convention. LumoSetGray rewrites a 4-bit colour image in place
        // and returns its handle, so there the handle does not tell success from failure.
        bool bUnknown = nOp == ORD_LumoSetGray && hResult == hFirst && nBitCount == 4;
        bool bSucceeded = false;
        size_t nLiveExpected = nLiveBefore;
        switch (nKind)
        {
        case KIND_INPLACE:
        case KIND_QUERY:
            bSucceeded = nResult != 0;
            if (!IsLive(hFirst))
                Fail("the caller's block was freed", nOp);
            break;
        case KIND_CREATING:
            bSucceeded = hResult != nullptr;
            if (bSucceeded)
            {
                nLiveExpected++;
                CheckResultImage(hResult, nOp);
            }
            if (!IsLive(hFirst))
                Fail("the caller's block was freed", nOp);
            break;
        case KIND_REPLACING:
            if (hResult == nullptr)
                Fail("a replacing export returned 0 for a live handle", nOp);
            bSucceeded = hResult != hFirst;
            if (bSucceeded)
            {
                nLiveExpected = nLiveBefore - (size_t)nInputs + 1;
                if (IsLive(hFirst) || (nInputs == 2 && IsLive(hSecond)))
                    Fail("an input survived a successful replacing call", nOp);
                CheckResultImage(hResult, nOp);
            }
            else if (!IsLive(hFirst) || (nInputs == 2 && !IsLive(hSecond)))
                Fail("an input was freed by a failed replacing call", nOp);
            break;
        case KIND_PUT:
        case KIND_STATE:
            break;
        }
        if (LumoGlobalLiveBlocks() != nLiveExpected)
            Fail("blocks leaked or freed against the result convention", nOp);

        // The queries, the clipboard and the device road of LumoConvertColor open no dialog.
        bool bNoDialog =
            nKind == KIND_QUERY || nOp == ORD_LumoGetFromClipBrd || nOp == ORD_LumoNormalizeDib ||
            (nOp == ORD_LumoConvertColor && nTarget == 24 && (nBitCount == 16 || nBitCount == 32));
        // The last error tells the outcome: none after a success, a code and a message after a
        // failure (the clipboard's case ends with a second export).
        if (nOp != ORD_LumoGetFromClipBrd && !bUnknown)
        {
            if (bSucceeded && nError != LUMO_ERR_NONE)
                Fail("a success left a last error", nOp);
            if (!bSucceeded && (nError == LUMO_ERR_NONE || szError[0] == '\0'))
                Fail("a failure left no last error", nOp);
            if (!bSucceeded && g_progress.bCancelledBelow100 && nError != LUMO_ERR_CANCELLED &&
                nError != LUMO_ERR_MEMORY)
                Fail("a cancel recorded as something else", nOp);
        }

        bool bStopped = g_progress.bCancelledBelow100 || (g_progress.bFailOpen && !bNoDialog);
        if (bSucceeded && bStopped && !bUnknown && nKind != KIND_QUERY)
            Fail("succeeded although cancelled or without its dialog", nOp);
        bool bKept = nKind == KIND_QUERY || nKind == KIND_CREATING || (!bSucceeded && !bUnknown) ||
                     (bUnknown && bStopped);
        if (bKept && Snapshot(hFirst) != first)
            Fail("the caller's image changed on failure, cancel, a query or a copy", nOp);
        if (bKept && nInputs == 2 && Snapshot(hSecond) != second)
            Fail("the second image changed on failure or cancel", nOp);
        if (bSucceeded && nKind == KIND_INPLACE)
        {
            std::vector<uint8_t> after = Snapshot(hFirst);
            bool bSameSize = after.size() == first.size() || nOp == ORD_LumoNormalizeDib;
            if (!bSameSize || !CheckDibBlock(after.data(), after.size()))
                Fail("an in-place result is not an accepted image of the same size", nOp);
        }

        if (nKind == KIND_REPLACING && bSucceeded)
        {
            hFirst = hResult;
            hSecond = hResult;
        }
        else if (nKind == KIND_CREATING && hResult)
            GlobalFree(hResult);
    }

done:
    if (hSecond != hFirst)
        GlobalFree(hSecond);
    GlobalFree(hFirst);
    if (LumoGlobalLiveBlocks() != 0)
        Fail("blocks are still live after the run", nOp);
}

std::string g_sClipboardDir;

void
RemoveClipboardDir()
{
    std::string sCommand = "rm -rf '" + g_sClipboardDir + "'";
    if (!g_sClipboardDir.empty() && system(sCommand.c_str()) != 0)
        fprintf(stderr, "exports_fuzzer: could not remove %s\n", g_sClipboardDir.c_str());
}

} // namespace

// A private clipboard and the recording hooks, for the whole run. Without a clipboard folder of
// its own the run stops: it would put its images on the user's clipboard.
extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    const char *pszTmp = getenv("TMPDIR");
    std::string sTemplate =
        std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/lumo-fuzz-clip-XXXXXX";
    std::vector<char> name(sTemplate.begin(), sTemplate.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
    {
        fprintf(stderr, "exports_fuzzer: no folder for a clipboard of its own in %s\n",
                sTemplate.c_str());
        abort();
    }
    g_sClipboardDir = name.data();
    setenv("LUMO_CLIPBOARD_DIR", g_sClipboardDir.c_str(), 1);
    atexit(RemoveClipboardDir);
    static const LUMOPROGRESSHOOKS hooks = {HookOpen, HookProcess, HookClose, nullptr};
    LumoBaseSetProgressHooks(&hooks);
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    FUZZPARAMS params = {};
    size_t nParams = nSize < sizeof(params) ? nSize : sizeof(params);
    memcpy(&params, pData, nParams);
    RunOne(params, pData + nParams, nSize - nParams);
    return 0;
}
