// Test support: images built to order, a progress recorder, byte snapshots of blocks.
#ifndef LUMOFX_TESTS_FIXTURE_H
#define LUMOFX_TESTS_FIXTURE_H

#include "lumobase.h"
#include "lumofx.h"
#include "lumoplatform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What MakeDib builds. Pixels are random from nSeed unless pixel() is given; at 1, 4 and 8 bits
// indices stay below the table length unless bAnyIndex. Padding bytes are random too when
// bRandomPadding, so that tests see whether an operation touches them.
struct DIBSPEC
{
    int32_t nBitCount = 24;
    int32_t nWidth = 5;
    int32_t nHeight = 3;
    uint32_t nClrUsed = 0;       // written to biClrUsed
    std::vector<RGBQUAD> colors; // the table; default: a random colour table
    bool bGrayTable = false;     // default table is grey instead of random colours
    uint32_t nCompression = BI_RGB;
    std::vector<uint32_t> masks; // written after the header for BI_BITFIELDS
    uint32_t nSeed = 1;
    bool bAnyIndex = false;
    bool bRandomPadding = false;
    int32_t nXPelsPerMeter = 2835;
    int32_t nYPelsPerMeter = 2835;
    // pixel(x, y) -> index (1/4/8 bits) or 0xRRGGBB (24 bits); y is the memory row.
    std::function<uint32_t(int32_t, int32_t)> pixel;
};

// SpecColorCount: the number of table entries MakeDib writes: nClrUsed, else the full table of 1, 4
// and 8 bits.
int32_t SpecColorCount(const DIBSPEC &spec);

// MakeDib: a new movable block holding the image that the DIBSPEC describes, unlocked.
HGLOBAL MakeDib(const DIBSPEC &spec);

// OnePixel: a new 24-bit image of one pixel of colour nRgb (0xRRGGBB), its padding random where
// bRandomPadding.
HGLOBAL OnePixel(uint32_t nRgb, bool bRandomPadding = false);

// RandomSpec: the DIBSPEC of a random image of nBitCount bits, nWidth x nHeight, from nSeed, its
// padding random too; a grey table when bGray, and the usual 5-6-5 or 8-8-8 masks at 16 and 32
// bits.
DIBSPEC RandomSpec(int32_t nBitCount, int32_t nWidth, int32_t nHeight, uint32_t nSeed,
                   bool bGray = false);

// OneImage: the one input of a contract case: a new image of nBitCount bits, nWidth x nHeight,
// random pixels, a grey table when bGray, random padding when bRandomPadding, and the usual
// 5-6-5 or 8-8-8 masks at 16 and 32 bits.
std::vector<HGLOBAL> OneImage(int32_t nBitCount, bool bGray = false, int32_t nWidth = 7,
                              int32_t nHeight = 4, bool bRandomPadding = false);

// MakeDibBytes: the bytes of the packed DIB MakeDib would build.
std::vector<uint8_t> MakeDibBytes(const DIBSPEC &spec);

// HeaderBytes: nBytes zero bytes (at least 40) that begin with the BITMAPINFOHEADER of one plane,
// nWidth x nHeight, nBitCount bits and biClrUsed nClrUsed; nothing else of the header set.
std::vector<uint8_t> HeaderBytes(int32_t nWidth, int32_t nHeight, int32_t nBitCount, size_t nBytes,
                                 uint32_t nClrUsed = 0);

// BlockFromBytes: a new movable block holding the given bytes.
HGLOBAL BlockFromBytes(const std::vector<uint8_t> &bytes);

// BlockBytes: a copy of a block's bytes (empty when the handle is not live).
std::vector<uint8_t> BlockBytes(HGLOBAL h);

// ReplacedBytes: runs call(h), a replacing export, on a new block h holding src: the bytes of the
// image it returns, or none where it failed (returned h). Every block is freed.
std::vector<uint8_t> ReplacedBytes(const std::vector<uint8_t> &src,
                                   const std::function<HGLOBAL(HGLOBAL)> &call);

// IsLive: whether h is a live block.
bool IsLive(HGLOBAL h);

// FreeBlocks: frees every nonzero handle given.
void FreeBlocks(std::initializer_list<HGLOBAL> handles);

// Geometry of a packed DIB held in bytes.
struct DIBLAYOUT
{
    int32_t nWidth, nHeight, nBitCount, nStride, nColors, nBitsOffset;
};
DIBLAYOUT LayoutOf(const std::vector<uint8_t> &dib);

// Pixel access on DIB bytes: index at 1/4/8 bits, 0xRRGGBB at 24 bits.
uint32_t PixelAt(const std::vector<uint8_t> &dib, int32_t x, int32_t y);
RGBQUAD ColorAt(const std::vector<uint8_t> &dib, int32_t nIndex);

// SetPixelInRow: writes pixel x of a row of nBitCount bits (an index at 1/4/8 bits, 0xRRGGBB at 24
// bits); the other pixels that share its byte are kept.
void SetPixelInRow(uint8_t *pRow, int32_t nBitCount, int32_t x, uint32_t v);

// BrightToneTable: the table that LumoBright applies at dLevel, read back from an 8-bit image
// whose 256 entries hold (i, i, i); each entry's three channels must agree.
std::vector<int32_t> BrightToneTable(double dLevel);

// An image of nBits bits with nClrUsed table entries (0: the full table) and nHeight rows, and the
// reports an operation makes on it.
struct PROGRESSCASE
{
    int32_t nBits, nClrUsed, nHeight;
    std::vector<int32_t> reports;
};

// ExpectProgress: call(h, nArg1, nArg2), an in-place export, on each case's image with progress
// arguments 5 and 6: done (1), the case's reports, the arguments handed to the dialog and the
// dialog closed once.
void ExpectProgress(const std::function<int32_t(HGLOBAL, LUMOPROGARG, LUMOPROGARG)> &call,
                    const std::vector<PROGRESSCASE> &cases);

// ExpectCancelsLeaveTheImage: call(h), an in-place export, on a 24-bit image of 4 rows with
// random padding, cancelled at each report of cancels: refused (0), the image as it was, the
// reports until the cancel (0, 25, 50, 75) and the dialog closed once.
void ExpectCancelsLeaveTheImage(const std::function<int32_t(HGLOBAL)> &call,
                                std::initializer_list<int32_t> cancels);

// ExpectDeepImagesRefused: call(h), an in-place export, on 16-, 32- and 2-bit images: refused (0)
// with the image as it was; 16 and 32 bits by the operation after its dialog, 2 bits (outside the
// data model) by the block check before it.
void ExpectDeepImagesRefused(const std::function<int32_t(HGLOBAL)> &call);

// ProgressRecorder: installs progress hooks for its lifetime and records what the library does
// with the dialog. cancelAt = k makes the k-th report (1-based) answer 0; failOpen makes opening
// fail.
struct ProgressRecorder
{
    int32_t nOpens = 0;
    int32_t nCloses = 0;
    LUMOPROGARG nArg1 = 0, nArg2 = 0;
    std::vector<int32_t> reports;
    int32_t nReportsOutside = 0; // reports while no dialog was open
    int32_t nCancelAt = 0;
    bool bFailOpen = false;
    bool bOpen = false;

    ProgressRecorder();
    ~ProgressRecorder();
    ProgressRecorder(const ProgressRecorder &) = delete;
    ProgressRecorder &operator=(const ProgressRecorder &) = delete;
    void Reset();
};

// What kind of result an export gives (the library's result conventions).
enum class RESULTKIND
{
    InPlace,     // 1 or 0
    Replacing,   // new handle, inputs consumed; the first input back on failure
    Creating,    // new handle or 0; inputs untouched
    Query,       // 1 or 0; no block changes owner
    DeviceRoute, // new handle, input consumed; 0 on failure
};

// One export as the contract test drives it.
struct CONTRACTOP
{
    std::string sName;
    RESULTKIND kind = RESULTKIND::InPlace;
    bool bOpensDialog = true;
    // Inputs on which the call succeeds; called anew for every case.
    std::function<std::vector<HGLOBAL>()> makeInputs;
    // The call itself; returns the export's result as an integer (handle or flag).
    std::function<intptr_t(const std::vector<HGLOBAL> &)> call;
    // Replacing: how many inputs a successful call frees (the first n).
    int32_t nConsumed = 1;
    // Apply the generic refused images (short block, bad header, ...) to every input.
    bool bGenericRefusals = true;
    // Further inputs that must be refused, each with whether the dialog opens before the refusal.
    struct REFUSAL
    {
        std::string sWhat;
        std::function<std::vector<HGLOBAL>()> makeInputs;
    };
    std::vector<REFUSAL> refusals;
    // The call is one export, whose last error (LumoFxLastError) is checked after each case.
    bool bChecksLastError = true;
};

// RunContract: every case of the call frame for one export: handle 0, a freed handle, refused
// images, a failing dialog, an allocation and a lock failing at each point in turn, a cancel at
// each report in turn; checks result, ownership, unchanged inputs, leaks and dialog pairing.
void RunContract(const CONTRACTOP &op);

// AddDeepRefusals: the refusals of a 16-bit and a 32-bit image (OneImage's, their padding random
// where bRandomPadding) in a contract of an operation that takes 1 to 24 bits.
void AddDeepRefusals(CONTRACTOP &op, bool bRandomPadding = false);

#endif // LUMOFX_TESTS_FIXTURE_H
