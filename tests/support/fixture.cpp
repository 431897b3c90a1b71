// Test support: images built to order, a progress recorder and the shared contract runner.

#include "fixture.h"

#include "dibmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace
{

// Builds packed DIB images from a DIBSPEC, reads them back as bytes, and drives library exports
// through a fixed set of success and failure cases. MakeDibBytes composes the image,
// BlockFromBytes moves it into a global block, and BlockBytes, LayoutOf and PixelAt turn a block
// back into comparable values. RunContract feeds such blocks to RunCase, which calls the export
// once and checks result, ownership, leaks and dialog use against a ProgressRecorder. The recorder
// sees the library through process-wide hooks, and the allocation and lock faults are shared state
// too, so they are armed just before a call and cleared right after it.
ProgressRecorder *g_pRecorder = nullptr;

int32_t LUMOBASE_CALL
RecorderOpen(void *pContext, LUMOPROGARG nArg1, LUMOPROGARG nArg2)
{
    ProgressRecorder *p = (ProgressRecorder *)pContext;
    // A refused open returns before anything is counted, so nOpens and nCloses both stay 0 and the
    // pairing check in RunCase still holds.
    if (p->bFailOpen)
        return 0;
    p->nOpens++;
    p->nArg1 = nArg1;
    p->nArg2 = nArg2;
    p->bOpen = true;
    return 1;
}

int32_t LUMOBASE_CALL
RecorderProcess(void *pContext, int32_t nPercent)
{
    ProgressRecorder *p = (ProgressRecorder *)pContext;
    // A report outside an open dialog is counted rather than asserted here, since the callback
    // runs inside the library; RunCase checks the count after the call.
    if (!p->bOpen)
        p->nReportsOutside++;
    p->reports.push_back(nPercent);
    // The report is stored first, so its position is the new size. With nCancelAt = 3 the third
    // report answers 0, and a fourth would get 1 again, which leaves a caller that ignores the
    // cancel visible in the length of reports.
    return p->nCancelAt > 0 && (int32_t)p->reports.size() == p->nCancelAt ? 0 : 1;
}

void LUMOBASE_CALL
RecorderClose(void *pContext)
{
    ProgressRecorder *p = (ProgressRecorder *)pContext;
    // Counts even a close without an open dialog, so that an unpaired close shows up as nCloses
    // differing from nOpens.
    p->nCloses++;
    p->bOpen = false;
}

} // namespace

ProgressRecorder::ProgressRecorder()
{
    // The object passes itself as the context, which the callbacks cast back; this is why it must
    // not be copied or moved while the hooks are installed.
    LUMOPROGRESSHOOKS hooks = {RecorderOpen, RecorderProcess, RecorderClose, this};
    LumoBaseSetProgressHooks(&hooks);
    g_pRecorder = this;
}

ProgressRecorder::~ProgressRecorder()
{
    // Clears the hooks instead of restoring earlier ones, so the lifetimes of two recorders must
    // not overlap.
    LumoBaseSetProgressHooks(nullptr);
    g_pRecorder = nullptr;
}

// Returns the counters and the armed cancel or failure to their initial values but leaves the
// hooks installed. A test sets nCancelAt or bFailOpen after this call, since it would clear them.
void
ProgressRecorder::Reset()
{
    nOpens = nCloses = 0;
    nArg1 = nArg2 = 0;
    reports.clear();
    nReportsOutside = 0;
    nCancelAt = 0;
    bFailOpen = false;
    bOpen = false;
}

int32_t
SpecColorCount(const DIBSPEC &spec)
{
    return ModelTableEntries(spec.nBitCount, spec.nClrUsed);
}

// Lays out header, masks, colour table and rows in that order. The default 5 x 3 image at 24 bits
// has rows of 15 bytes padded to 16, so the result is 40 + 48 = 88 bytes. All random values come
// from one generator seeded by nSeed, so equal specs give equal bytes; RunContract depends on this
// when it compares a later run with the first.
std::vector<uint8_t>
MakeDibBytes(const DIBSPEC &spec)
{
    std::mt19937 rng(spec.nSeed);
    int32_t nColors = SpecColorCount(spec);
    int32_t nStride = ModelStride(spec.nBitCount, spec.nWidth);
    // The space for masks follows the masks vector, not nCompression, so a 16-bit spec with no
    // masks puts its rows right after the header and any table.
    size_t nMaskBytes = spec.masks.size() * 4;
    size_t nBitsOffset = 40 + nMaskBytes + 4 * (size_t)nColors;
    std::vector<uint8_t> dib(nBitsOffset + (size_t)nStride * spec.nHeight, 0);

    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = spec.nWidth;
    bi.biHeight = spec.nHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)spec.nBitCount;
    bi.biCompression = spec.nCompression;
    bi.biSizeImage = (DWORD)((size_t)nStride * spec.nHeight);
    bi.biXPelsPerMeter = spec.nXPelsPerMeter;
    bi.biYPelsPerMeter = spec.nYPelsPerMeter;
    bi.biClrUsed = spec.nClrUsed;
    memcpy(dib.data(), &bi, sizeof(bi));
    if (nMaskBytes)
        memcpy(dib.data() + 40, spec.masks.data(), nMaskBytes);

    RGBQUAD *pTable = (RGBQUAD *)(dib.data() + 40 + nMaskBytes);
    for (int32_t i = 0; i < nColors; i++)
    {
        // Colours given by the spec fill the first entries; the grey ramp or random colours fill
        // whatever is left of the table.
        if (i < (int32_t)spec.colors.size())
            pTable[i] = spec.colors[i];
        else if (spec.bGrayTable)
        {
            // Spreads the entries evenly from 0 to 255: 16 entries step by 17, 256 entries give v
            // = i. A table of one entry gets 0, which avoids dividing by zero.
            BYTE v = (BYTE)(nColors > 1 ? (255 * i) / (nColors - 1) : 0);
            pTable[i] = RGBQUAD{v, v, v, 0};
        }
        else
            pTable[i] = RGBQUAD{(BYTE)rng(), (BYTE)rng(), (BYTE)rng(), 0};
    }

    uint8_t *pBits = dib.data() + nBitsOffset;
    // The limit is at least 1 because it is used as a divisor. With nClrUsed = 3 at 4 bits,
    // indices run from 0 to 2; bAnyIndex widens that to 0 to 15, so pixels can point past the
    // table.
    uint32_t nIndexLimit = nColors > 0 ? (uint32_t)nColors : 1;
    if (spec.bAnyIndex && spec.nBitCount <= 8)
        nIndexLimit = 1u << spec.nBitCount;
    for (int32_t y = 0; y < spec.nHeight; y++)
    {
        uint8_t *pRow = pBits + (size_t)y * nStride;
        // The fill covers the whole row and must come before the pixels are written, so that only
        // padding and unused bits keep it. Rows of 16 and 32 bits are filled whatever
        // bRandomPadding says, because their pixels come from here; their padding is therefore
        // random either way.
        if (spec.bRandomPadding || spec.nBitCount == 16 || spec.nBitCount == 32)
            for (int32_t i = 0; i < nStride; i++)
                pRow[i] = (uint8_t)rng();
        for (int32_t x = 0; x < spec.nWidth; x++)
        {
            // A value is drawn for each pixel without pixel(), even at depths that do not use it.
            uint32_t v = spec.pixel ? spec.pixel(x, y) : (uint32_t)rng();
            // 16 and 32 bits keep their random bytes unless pixel() is given; other depths are
            // left.
            if (spec.nBitCount == 1 || spec.nBitCount == 4 || spec.nBitCount == 8)
                SetPixelInRow(pRow, spec.nBitCount, x, v % nIndexLimit);
            else if (spec.nBitCount == 24)
                SetPixelInRow(pRow, 24, x, v);
            // Copies the low two bytes of v on a little-endian machine, so pixel() returns the raw
            // 16-bit value here, not 0xRRGGBB.
            if (spec.pixel && spec.nBitCount == 16)
                memcpy(pRow + 2 * x, &v, 2);
            if (spec.pixel && spec.nBitCount == 32)
                memcpy(pRow + 4 * x, &v, 4);
        }
    }
    return dib;
}

HGLOBAL
BlockFromBytes(const std::vector<uint8_t> &bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size());
    if (!h)
        return nullptr;
    void *p = GlobalLock(h);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

std::vector<uint8_t>
HeaderBytes(int32_t nWidth, int32_t nHeight, int32_t nBitCount, size_t nBytes, uint32_t nClrUsed)
{
    // The block is never shorter than the 40 bytes copied below, even when the caller asks for
    // fewer.
    std::vector<uint8_t> bytes(std::max<size_t>(nBytes, 40), 0);
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = nWidth;
    bi.biHeight = nHeight;
    bi.biPlanes = 1;
    bi.biBitCount = (WORD)nBitCount;
    bi.biClrUsed = nClrUsed;
    memcpy(bytes.data(), &bi, sizeof(bi));
    return bytes;
}

HGLOBAL
MakeDib(const DIBSPEC &spec)
{
    return BlockFromBytes(MakeDibBytes(spec));
}

HGLOBAL
OnePixel(uint32_t nRgb, bool bRandomPadding)
{
    DIBSPEC spec;
    spec.nWidth = 1;
    spec.nHeight = 1;
    // One 24-bit pixel takes 3 bytes of a 4-byte row, so there is exactly one padding byte for
    // this flag to affect.
    spec.bRandomPadding = bRandomPadding;
    spec.pixel = [nRgb](int32_t, int32_t) { return nRgb; };
    return MakeDib(spec);
}

DIBSPEC
RandomSpec(int32_t nBitCount, int32_t nWidth, int32_t nHeight, uint32_t nSeed, bool bGray)
{
    DIBSPEC spec;
    spec.nBitCount = nBitCount;
    spec.nWidth = nWidth;
    spec.nHeight = nHeight;
    spec.nSeed = nSeed;
    spec.bGrayTable = bGray;
    spec.bRandomPadding = true;
    if (nBitCount == 16 || nBitCount == 32)
    {
        // The three masks are stored red, green, blue and add 12 bytes between the header and the
        // rows.
        spec.nCompression = BI_BITFIELDS;
        spec.masks = nBitCount == 16 ? std::vector<uint32_t>{0xF800, 0x07E0, 0x001F}
                                     : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
    }
    return spec;
}

std::vector<HGLOBAL>
OneImage(int32_t nBitCount, bool bGray, int32_t nWidth, int32_t nHeight, bool bRandomPadding)
{
    DIBSPEC spec = RandomSpec(nBitCount, nWidth, nHeight, 1, bGray);
    // RandomSpec turns random padding on, so the caller's choice has to be applied after it. The
    // seed is fixed at 1, which makes repeated calls with the same arguments build identical
    // images.
    spec.bRandomPadding = bRandomPadding;
    return {MakeDib(spec)};
}

std::vector<uint8_t>
BlockBytes(HGLOBAL h)
{
    std::vector<uint8_t> bytes;
    if (!h)
        return bytes;
    size_t n = GlobalSize(h);
    const uint8_t *p = (const uint8_t *)GlobalLock(h);
    // A block that cannot be locked gives an empty vector, which RunCase takes to mean there is no
    // content to compare.
    if (!p)
        return bytes;
    bytes.assign(p, p + n);
    GlobalUnlock(h);
    return bytes;
}

std::vector<uint8_t>
ReplacedBytes(const std::vector<uint8_t> &src, const std::function<HGLOBAL(HGLOBAL)> &call)
{
    HGLOBAL h = BlockFromBytes(src);
    HGLOBAL hOut = call(h);
    std::vector<uint8_t> out;
    // A returned h means failure, so out stays empty. On success the call has already consumed h,
    // so the single free below releases the one remaining block in both cases.
    if (hOut != h)
        out = BlockBytes(hOut);
    GlobalFree(hOut);
    return out;
}

// Probes by locking and unlocking, which leaves the lock count as it was. An armed lock fault
// would make a live block look dead, so faults must be cleared before this is called.
bool
IsLive(HGLOBAL h)
{
    if (!h)
        return false;
    void *p = GlobalLock(h);
    if (!p)
        return false;
    GlobalUnlock(h);
    return true;
}

void
FreeBlocks(std::initializer_list<HGLOBAL> handles)
{
    for (HGLOBAL h : handles)
        if (h)
            GlobalFree(h);
}

DIBLAYOUT
LayoutOf(const std::vector<uint8_t> &dib)
{
    BITMAPINFOHEADER bi;
    // Copied out because the byte vector is not read through a header pointer; the vector must
    // hold at least 40 bytes.
    memcpy(&bi, dib.data(), sizeof(bi));
    DIBLAYOUT layout;
    layout.nWidth = bi.biWidth;
    layout.nHeight = bi.biHeight;
    layout.nBitCount = bi.biBitCount;
    layout.nStride = ModelStride(bi.biBitCount, bi.biWidth);
    // The colour count comes from the library, while stride and mask bytes come from the test
    // model. For 16 colours and no masks the rows start at 40 + 64 = 104.
    layout.nColors = DibNumColors(dib.data());
    int32_t nMasks = ModelMaskBytes(bi.biBitCount, bi.biCompression);
    layout.nBitsOffset = 40 + nMasks + 4 * layout.nColors;
    return layout;
}

uint32_t
PixelAt(const std::vector<uint8_t> &dib, int32_t x, int32_t y)
{
    DIBLAYOUT l = LayoutOf(dib);
    const uint8_t *pRow = dib.data() + l.nBitsOffset + (size_t)y * l.nStride;
    switch (l.nBitCount)
    {
    case 1:
        // The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 shifted right by 5.
        return (pRow[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
        // Even x is the high nibble and odd x the low one.
        return (x & 1) ? (pRow[x >> 1] & 0x0F) : (pRow[x >> 1] >> 4);
    case 8:
        return pRow[x];
    case 24:
        // Bytes are stored blue, green, red, so this order yields 0xRRGGBB.
        return pRow[3 * x] | (pRow[3 * x + 1] << 8) | (pRow[3 * x + 2] << 16);
    default:
        return 0;
    }
}

void
SetPixelInRow(uint8_t *pRow, int32_t nBitCount, int32_t x, uint32_t v)
{
    switch (nBitCount)
    {
    case 1:
        // Clears the pixel's bit before setting it, so neighbours survive. For x = 10 the mask is
        // 0x80 >> 2 = 0x20 in byte 1.
        pRow[x >> 3] = (uint8_t)((pRow[x >> 3] & ~(0x80 >> (x & 7))) | ((v & 1) << (7 - (x & 7))));
        break;
    case 4:
        if (x & 1)
            pRow[x >> 1] = (uint8_t)((pRow[x >> 1] & 0xF0) | (v & 0x0F));
        else
            pRow[x >> 1] = (uint8_t)((pRow[x >> 1] & 0x0F) | ((v & 0x0F) << 4));
        break;
    case 8:
        pRow[x] = (uint8_t)v;
        break;
    // Every other depth is written as three bytes, so callers must pass 24 here; 16 and 32 bits
    // would be laid out wrongly.
    default:
        pRow[3 * x] = (uint8_t)v;
        pRow[3 * x + 1] = (uint8_t)(v >> 8);
        pRow[3 * x + 2] = (uint8_t)(v >> 16);
        break;
    }
}

RGBQUAD
ColorAt(const std::vector<uint8_t> &dib, int32_t nIndex)
{
    RGBQUAD q;
    // Assumes the table starts right after the 40-byte header, so it suits images without masks;
    // nIndex is not checked against the table length.
    memcpy(&q, dib.data() + 40 + 4 * nIndex, 4);
    return q;
}

std::vector<int32_t>
BrightToneTable(double dLevel)
{
    DIBSPEC spec;
    spec.nBitCount = 8;
    // With 256 entries the grey ramp is exactly (i, i, i), so entry i read back afterwards is the
    // tone that level i maps to.
    spec.bGrayTable = true;
    HGLOBAL h = MakeDib(spec);
    EXPECT_EQ(LumoBright(h, 0, 0, dLevel), 1);
    std::vector<uint8_t> after = BlockBytes(h);
    GlobalFree(h);
    std::vector<int32_t> table;
    for (int32_t i = 0; i < 256; i++)
    {
        RGBQUAD q = ColorAt(after, i);
        EXPECT_EQ(q.rgbBlue, q.rgbGreen);
        EXPECT_EQ(q.rgbGreen, q.rgbRed);
        table.push_back(q.rgbBlue);
    }
    return table;
}

namespace
{

// ExpectedFailure: what the export returns on failure for these inputs.
intptr_t
ExpectedFailure(const CONTRACTOP &op, const std::vector<HGLOBAL> &inputs)
{
    // A replacing export hands back its first input on failure; if that input was 0, the expected
    // result is 0 as well.
    if (op.kind == RESULTKIND::Replacing)
        return (intptr_t)inputs[0];
    return 0;
}

// IsSuccess: whether a result reports success for these inputs.
bool
IsSuccess(const CONTRACTOP &op, const std::vector<HGLOBAL> &inputs, intptr_t nResult)
{
    switch (op.kind)
    {
    case RESULTKIND::InPlace:
    case RESULTKIND::Query:
        // Only exactly 1 counts. A result such as 2 is treated as a failure and then misses the
        // expected 0 in RunCase, so it is reported.
        return nResult == 1;
    case RESULTKIND::Replacing:
        return nResult != 0 && nResult != (intptr_t)inputs[0];
    default:
        return nResult != 0;
    }
}

// Decides where RunCase finds the output, in the returned block or in the inputs, and whether
// there is a returned block to free.
bool
ReturnsHandle(const CONTRACTOP &op)
{
    return op.kind == RESULTKIND::Replacing || op.kind == RESULTKIND::Creating ||
           op.kind == RESULTKIND::DeviceRoute;
}

// What a call left behind: its result and the bytes that tell whether it did the same work.
struct OUTCOME
{
    intptr_t nResult = 0;
    bool bSuccess = false;
    std::vector<std::vector<uint8_t>> output;
    int32_t nError = -1;  // LumoFxLastError right after the call
    std::string sMessage; // and its message
};

// ExpectError: the last error of a failed case is one of the codes given (a success: none).
void
ExpectError(const CONTRACTOP &op, const OUTCOME &o, std::initializer_list<int32_t> codes)
{
    // Successes are skipped because RunCase has already checked that they record LUMO_ERR_NONE.
    if (!op.bChecksLastError || o.bSuccess)
        return;
    bool bFound = false;
    for (int32_t nCode : codes)
        bFound = bFound || o.nError == nCode;
    EXPECT_TRUE(bFound) << "last error " << o.nError << " (" << o.sMessage << ")";
}

// RunCase: calls the export on fresh inputs with the recorder as the caller arranged it, checks
// the frame's invariants for failure or success, frees what the call returned and its inputs.
// bMaySucceed: a success is acceptable (and must equal the reference output, when one is given).
OUTCOME
RunCase(const CONTRACTOP &op, ProgressRecorder &rec, std::vector<HGLOBAL> inputs, bool bMaySucceed,
        const std::vector<std::vector<uint8_t>> *pReference, const std::function<void()> &arm)
{
    OUTCOME outcome;
    // Snapshots are taken before any fault is armed, since reading a block locks it and would use
    // up the countdown. A null or freed input yields an empty snapshot.
    std::vector<std::vector<uint8_t>> before;
    for (HGLOBAL h : inputs)
        before.push_back(BlockBytes(h));
    // The count already includes the live inputs, so the expectations below are relative to them.
    size_t nLiveBefore = LumoGlobalLiveBlocks();

    if (arm)
        arm();
    outcome.nResult = op.call(inputs);
    // Disarmed at once, so that the checks below, which lock and allocate, do not run into a fault
    // meant for the export.
    LumoFaultAllocAfter(0);
    LumoFaultLockAfter(0);
    outcome.bSuccess = IsSuccess(op, inputs, outcome.nResult);
    char szMessage[256];
    outcome.nError = LumoFxLastError(szMessage, (int32_t)sizeof(szMessage));
    outcome.sMessage = szMessage;
    if (op.bChecksLastError)
    {
        // Every call records its outcome: LUMO_ERR_NONE, or a code with a message.
        if (outcome.bSuccess)
            EXPECT_EQ(outcome.nError, LUMO_ERR_NONE) << outcome.sMessage;
        else
        {
            EXPECT_NE(outcome.nError, LUMO_ERR_NONE) << "a failure recorded as no error";
            EXPECT_FALSE(outcome.sMessage.empty());
        }
    }

    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u) << "a block was left locked";
    EXPECT_EQ(rec.nOpens, rec.nCloses) << "dialog opened and closed a different number of times";
    EXPECT_LE(rec.nOpens, 1) << "more than one dialog";
    EXPECT_EQ(rec.nReportsOutside, 0) << "a report outside the dialog";
    if (!op.bOpensDialog)
    {
        EXPECT_EQ(rec.nOpens, 0) << "this export opens no dialog";
    }

    if (!outcome.bSuccess)
    {
        EXPECT_EQ(outcome.nResult, ExpectedFailure(op, inputs)) << "failure result";
        for (size_t i = 0; i < inputs.size(); i++)
        {
            // Inputs that were null or already freed before the call have nothing to preserve.
            if (!inputs[i] || before[i].empty())
                continue;
            EXPECT_TRUE(IsLive(inputs[i])) << "input " << i << " freed on failure";
            EXPECT_EQ(BlockBytes(inputs[i]), before[i]) << "input " << i << " changed on failure";
        }
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLiveBefore) << "blocks leaked on failure";
        EXPECT_TRUE(bMaySucceed || !outcome.bSuccess);
    }
    else
    {
        EXPECT_TRUE(bMaySucceed) << "the call succeeded where it must fail";
        size_t nExpectLive = nLiveBefore;
        if (op.kind == RESULTKIND::Replacing || op.kind == RESULTKIND::DeviceRoute)
        {
            // The device route consumes one input whatever nConsumed says.
            int32_t nConsumed = op.kind == RESULTKIND::DeviceRoute ? 1 : op.nConsumed;
            for (int32_t i = 0; i < nConsumed && i < (int32_t)inputs.size(); i++)
            {
                EXPECT_FALSE(IsLive(inputs[i])) << "input " << i << " not freed on success";
            }
            // The consumed inputs go and one result arrives: with two live inputs both consumed, 2
            // - 2 + 1 = 1 block remains.
            nExpectLive = nLiveBefore - nConsumed + 1;
        }
        else if (op.kind == RESULTKIND::Creating)
            nExpectLive = nLiveBefore + 1;
        if (op.kind != RESULTKIND::Query)
        {
            EXPECT_EQ(LumoGlobalLiveBlocks(), nExpectLive) << "blocks leaked or lost on success";
        }

        // A new handle carries the work in its own bytes; for the other kinds the inputs
        // themselves are compared, which shows in-place changes.
        if (ReturnsHandle(op))
            outcome.output.push_back(BlockBytes((HGLOBAL)outcome.nResult));
        else
            for (HGLOBAL h : inputs)
                outcome.output.push_back(BlockBytes(h));
        if (pReference)
        {
            EXPECT_EQ(outcome.output, *pReference) << "a success differs from the plain run";
        }
    }

    // Freed only on success: a failed replacing call returns inputs[0], which the loop below
    // frees, and freeing it here too would release it twice.
    if (outcome.bSuccess && ReturnsHandle(op))
        GlobalFree((HGLOBAL)outcome.nResult);
    // Consumed or stale handles are no longer live and are passed over.
    for (size_t i = 0; i < inputs.size(); i++)
        if (inputs[i] && IsLive(inputs[i]))
            GlobalFree(inputs[i]);
    return outcome;
}

// Corruption: one way to make a valid image unacceptable.
struct CORRUPTION
{
    const char *pszWhat;
    std::function<void(std::vector<uint8_t> &)> apply;
};

// Offsets count from the start of the BITMAPINFOHEADER: 4 is the width, 8 the height, 16 the
// compression and 32 biClrUsed.
void
SetField32(std::vector<uint8_t> &dib, size_t nOffset, uint32_t v)
{
    memcpy(dib.data() + nOffset, &v, 4);
}

const std::vector<CORRUPTION> &
GenericCorruptions()
{
    // Each entry breaks one property and leaves the other bytes alone, so a refusal can be traced
    // to it. The height case multiplies 0x7FFFFFFF rows by a stride of at least 4 bytes, far
    // beyond 2^31.
    static const std::vector<CORRUPTION> corruptions = {
        {"block one byte short", [](std::vector<uint8_t> &d) { d.pop_back(); }},
        {"block shorter than its header", [](std::vector<uint8_t> &d) { d.resize(20); }},
        {"header of 108 bytes", [](std::vector<uint8_t> &d) { SetField32(d, 0, 108); }},
        {"width 0", [](std::vector<uint8_t> &d) { SetField32(d, 4, 0); }},
        {"top-down rows",
         [](std::vector<uint8_t> &d)
         {
             // A negative height marks top-down rows, so a height of 4 becomes -4.
             int32_t h;
             memcpy(&h, d.data() + 8, 4);
             SetField32(d, 8, (uint32_t)-h);
         }},
        {"run-length compression", [](std::vector<uint8_t> &d) { SetField32(d, 16, BI_RLE8); }},
        {"colour table of 257 entries", [](std::vector<uint8_t> &d) { SetField32(d, 32, 257); }},
        {"height past 2^31 bytes", [](std::vector<uint8_t> &d) { SetField32(d, 8, 0x7FFFFFFF); }},
    };
    return corruptions;
}

} // namespace

void
RunContract(const CONTRACTOP &op)
{
    SCOPED_TRACE(op.sName);
    // Clears any fault a previous test left armed, which would otherwise spoil the plain run.
    LumoFaultAllocAfter(0);
    LumoFaultLockAfter(0);
    ProgressRecorder rec;

    // The plain run: it must succeed, and every later success must equal it.
    OUTCOME reference = RunCase(op, rec, op.makeInputs(), true, nullptr, nullptr);
    // Stops here on failure, because the later comparisons need the reference output and report
    // count.
    ASSERT_TRUE(reference.bSuccess) << "the plain call does not succeed";
    // Taken before the first Reset clears the reports; it sets how many cancel points are tried at
    // the end.
    int32_t nReports = (int32_t)rec.reports.size();
    if (op.bOpensDialog)
    {
        EXPECT_EQ(rec.nOpens, 1) << "the plain call opens no dialog";
    }

    // A handle of 0 in each position.
    std::vector<HGLOBAL> sample = op.makeInputs();
    size_t nInputs = sample.size();
    for (HGLOBAL h : sample)
        GlobalFree(h);
    for (size_t i = 0; i < nInputs; i++)
    {
        SCOPED_TRACE("handle 0 as input " + std::to_string(i));
        rec.Reset();
        std::vector<HGLOBAL> inputs = op.makeInputs();
        // The real block is freed before its slot is set to null, so it does not leak.
        GlobalFree(inputs[i]);
        inputs[i] = nullptr;
        OUTCOME o = RunCase(op, rec, inputs, false, nullptr, nullptr);
        ExpectError(op, o, {LUMO_ERR_HANDLE});
        if (i == 0)
        {
            EXPECT_EQ(rec.nOpens, 0) << "dialog opened for a handle of 0";
        }
    }

    // A freed handle in each position.
    for (size_t i = 0; i < nInputs; i++)
    {
        SCOPED_TRACE("freed handle as input " + std::to_string(i));
        rec.Reset();
        std::vector<HGLOBAL> inputs = op.makeInputs();
        GlobalFree(inputs[i]);
        // The stale, nonzero handle is passed on purpose; RunCase finds no snapshot for it and
        // checks only the other inputs.
        OUTCOME o = RunCase(op, rec, inputs, false, nullptr, nullptr);
        EXPECT_FALSE(o.bSuccess);
        ExpectError(op, o, {LUMO_ERR_HANDLE});
    }

    // Images that the frame refuses, in each position.
    if (op.bGenericRefusals)
    {
        for (size_t i = 0; i < nInputs; i++)
        {
            for (const CORRUPTION &c : GenericCorruptions())
            {
                SCOPED_TRACE(std::string(c.pszWhat) + " as input " + std::to_string(i));
                rec.Reset();
                std::vector<HGLOBAL> inputs = op.makeInputs();
                std::vector<uint8_t> bytes = BlockBytes(inputs[i]);
                // Works on a copy of a valid image, which then replaces the original in a block of
                // the altered size.
                c.apply(bytes);
                GlobalFree(inputs[i]);
                inputs[i] = BlockFromBytes(bytes);
                OUTCOME o = RunCase(op, rec, inputs, false, nullptr, nullptr);
                ExpectError(op, o, {LUMO_ERR_IMAGE});
            }
        }
    }
    for (const CONTRACTOP::REFUSAL &r : op.refusals)
    {
        SCOPED_TRACE("refused: " + r.sWhat);
        rec.Reset();
        OUTCOME o = RunCase(op, rec, r.makeInputs(), false, nullptr, nullptr);
        ExpectError(op, o, {LUMO_ERR_IMAGE, LUMO_ERR_DEPTH, LUMO_ERR_ARGUMENT, LUMO_ERR_HANDLE});
    }

    // The dialog cannot be opened.
    if (op.bOpensDialog)
    {
        SCOPED_TRACE("PercentDlgOpen fails");
        rec.Reset();
        rec.bFailOpen = true;
        OUTCOME o = RunCase(op, rec, op.makeInputs(), false, nullptr, nullptr);
        ExpectError(op, o, {LUMO_ERR_DIALOG});
        EXPECT_TRUE(rec.reports.empty()) << "reports without a dialog";
    }

    // An allocation, then a lock, failing at each point in turn until the call succeeds.
    for (int32_t nWhich = 0; nWhich < 2; nWhich++)
    {
        const char *pszFault = nWhich == 0 ? "allocation" : "lock";
        bool bSucceeded = false;
        // Raising k moves the fault one step further into the call. If a call needs three
        // allocations and fails without any of them, k = 1 to 3 fail and k = 4 succeeds because
        // the fault is never reached. The limit of 2000 keeps the loop finite.
        for (int32_t k = 1; k <= 2000 && !bSucceeded; k++)
        {
            SCOPED_TRACE(std::string(pszFault) + " " + std::to_string(k) + " fails");
            rec.Reset();
            std::function<void()> arm = [nWhich, k]()
            {
                if (nWhich == 0)
                    LumoFaultAllocAfter(k);
                else
                    LumoFaultLockAfter(k);
            };
            // Inputs are built before arm runs, so the count covers the export's own requests. A
            // success must match the plain output, even if the call got past a failed request.
            OUTCOME o = RunCase(op, rec, op.makeInputs(), true, &reference.output, arm);
            bSucceeded = o.bSuccess;
            // A work block whose lock fails is memory the call could not have; on the device
            // route a block of the device's own failing is the device failing.
            if (nWhich == 0)
                ExpectError(op, o, {LUMO_ERR_MEMORY, LUMO_ERR_DEVICE});
            else
                ExpectError(op, o, {LUMO_ERR_LOCK, LUMO_ERR_MEMORY, LUMO_ERR_DEVICE});
            // Stops at the first broken point instead of repeating similar messages for each later
            // k.
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_TRUE(bSucceeded) << "no success while " << pszFault << " faults were injected";
    }

    // A cancel at each report in turn: the call fails and no report follows, unless the report
    // was one whose answer the operation ignores (it then succeeds with the plain result).
    for (int32_t k = 1; k <= nReports; k++)
    {
        SCOPED_TRACE("cancel at report " + std::to_string(k));
        rec.Reset();
        rec.nCancelAt = k;
        OUTCOME o = RunCase(op, rec, op.makeInputs(), true, &reference.output, nullptr);
        if (!o.bSuccess)
        {
            EXPECT_EQ((int32_t)rec.reports.size(), k) << "reports after a cancel";
            ExpectError(op, o, {LUMO_ERR_CANCELLED});
        }
        else
        {
            // An ignored cancel is accepted only on the last report and only if it says 100, when
            // the work is already done.
            EXPECT_TRUE(k == nReports && rec.reports[k - 1] == 100)
                << "a cancel was ignored at a report other than the final 100";
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

void
ExpectCancelsLeaveTheImage(const std::function<int32_t(HGLOBAL)> &call,
                           std::initializer_list<int32_t> cancels)
{
    // One report before each of the 4 rows. A cancel at 3 must leave exactly 0, 25, 50, so the
    // values in cancels have to lie between 1 and 4.
    const std::vector<int32_t> reports = {0, 25, 50, 75};
    for (int32_t nCancelAt : cancels)
    {
        ProgressRecorder rec;
        rec.nCancelAt = nCancelAt;
        DIBSPEC spec;
        spec.nHeight = 4;
        spec.bRandomPadding = true;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        EXPECT_EQ(call(h), 0);
        EXPECT_EQ(BlockBytes(h), before) << "cancel at report " << nCancelAt;
        EXPECT_EQ(rec.reports, std::vector<int32_t>(reports.begin(), reports.begin() + nCancelAt));
        EXPECT_EQ(rec.nCloses, 1);
        GlobalFree(h);
    }
}

void
ExpectDeepImagesRefused(const std::function<int32_t(HGLOBAL)> &call)
{
    for (int32_t nBits : {16, 32, 2})
    {
        ProgressRecorder rec;
        // Masks and compression stay at their defaults, so the 16- and 32-bit images are plain
        // BI_RGB, unlike those of OneImage.
        DIBSPEC spec;
        spec.nBitCount = nBits;
        HGLOBAL h = MakeDib(spec);
        std::vector<uint8_t> before = BlockBytes(h);
        EXPECT_EQ(call(h), 0) << nBits << " bits";
        // A depth outside the data model (2 bits) is refused by the block check, before the
        // dialog; 16 and 32 bits by the operation, after it.
        int32_t nDialogs = nBits == 2 ? 0 : 1;
        EXPECT_EQ(rec.nOpens, nDialogs) << nBits << " bits";
        EXPECT_EQ(rec.nCloses, nDialogs) << nBits << " bits";
        EXPECT_EQ(BlockBytes(h), before) << nBits << " bits";
        GlobalFree(h);
    }
}

void
ExpectProgress(const std::function<int32_t(HGLOBAL, LUMOPROGARG, LUMOPROGARG)> &call,
               const std::vector<PROGRESSCASE> &cases)
{
    for (const PROGRESSCASE &c : cases)
    {
        // A new recorder for each case starts from empty counts and removes its hooks before the
        // next is built.
        ProgressRecorder rec;
        DIBSPEC spec;
        spec.nBitCount = c.nBits;
        spec.nClrUsed = (uint32_t)c.nClrUsed;
        spec.nHeight = c.nHeight;
        HGLOBAL h = MakeDib(spec);
        // The two arguments differ so that a swap on their way to the dialog is noticed.
        ASSERT_EQ(call(h, 5, 6), 1) << c.nBits << " bits";
        EXPECT_EQ(rec.reports, c.reports) << c.nBits << " bits";
        EXPECT_EQ(rec.nArg1, 5);
        EXPECT_EQ(rec.nArg2, 6);
        EXPECT_EQ(rec.nCloses, 1);
        GlobalFree(h);
    }
}

void
AddDeepRefusals(CONTRACTOP &op, bool bRandomPadding)
{
    // The flag is captured by value because the closure is stored in op and runs after this
    // function has returned.
    op.refusals.push_back(
        {"16-bit image", [bRandomPadding]() { return OneImage(16, false, 7, 4, bRandomPadding); }});
    op.refusals.push_back(
        {"32-bit image", [bRandomPadding]() { return OneImage(32, false, 7, 4, bRandomPadding); }});
}
