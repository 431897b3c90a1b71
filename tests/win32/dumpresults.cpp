// Every export's results on the same random images, for comparing two builds of the library byte
// for byte. The same source is built natively and for Windows; it uses the public headers only.
//
//   lumofx_dumpresults write DIR     writes one file per case into DIR (and DIR/sample.bmp, and
//                                    DIR/host-expected.bmp: sample.bmp converted to 24 bits and
//                                    turned 90 degrees clockwise, what examples/win32host makes)
//   lumofx_dumpresults compare DIR   runs the same cases and compares each with DIR's file
//
// A case's record holds the export's result (as a kind, never a handle value), the bytes of every
// block it left to the caller and the progress reports it made. Cases of the device conversion
// (16 and 32 bits to 24) are the graphics device's work: their headers must be equal, their
// pixels may differ in the low bits that the device makes up when it widens 5- and 6-bit
// channels; the comparison reports how they differ.

#include "lumobase.h"
#include "lumofx.h"
#include "lumoplatform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

// The same byte vector type carries packed DIBs, serialised records and whole files, so one
// WriteFile and one ReadFile serve them all.
typedef std::vector<uint8_t> BYTES;

// Progress reports of the current case, through the hooks.
std::vector<int32_t> g_reports;

// The three hooks share g_reports: HookProcess is the one that appends, while opening and closing
// leave no trace in a record.
int32_t LUMOBASE_CALL
HookOpen(void *, LUMOPROGARG, LUMOPROGARG)
{
    return 1;
}

int32_t LUMOBASE_CALL
HookProcess(void *, int32_t nPercent)
{
    // The order of the calls is kept, so two builds that report the same percentages in another
    // order give different records.
    g_reports.push_back(nPercent);
    return 1;
}

void LUMOBASE_CALL
HookClose(void *)
{
}

// IMAGESPEC: what MakeImage builds.
struct IMAGESPEC
{
    int32_t nBits;
    int32_t nWidth;
    int32_t nHeight;
    // Mixed with the depth and the width, but not the height, to seed the generator; two specs
    // that agree in those three start from the same random stream.
    uint32_t nSeed;
    bool bGray;                       // grey colour table
    // For depths up to 8 bits, 0 means 1 << nBits entries. Above 8 bits, 0 means no table at all,
    // and a nonzero count puts a table between the masks and the pixels, which random pixels of
    // that depth do not index.
    uint32_t nClrUsed;                // 0: full table
    bool bBitfields;                  // 16/32 bits with masks
    // Held as a bare pointer to three values, so the array must stay alive until MakeImage has
    // copied its 12 bytes. It is read only when bBitfields is set.
    const uint32_t *pMasks = nullptr; // red, green, blue; default 5-6-5 or 8-8-8
    WORD nPlanes = 1;                 // biPlanes
};

int32_t
Stride(int32_t nBits, int32_t nWidth)
{
    // Rounds the row's bits up to whole 32-bit words, then counts bytes. For 13 pixels of 24 bits,
    // (312 + 31) / 32 = 10 words make 40 bytes, of which 39 hold pixels and one is padding.
    return ((nBits * nWidth + 31) / 32) * 4;
}

// MakeImage: a packed DIB of random pixels (indices below the table length) and random padding.
BYTES
MakeImage(const IMAGESPEC &spec)
{
    // The C++ standard fixes the output sequence of mt19937, so both builds make the same image
    // from the same spec. The raw output is cut down by casts and % because the standard's
    // distribution classes may give different values in different libraries. Adding, removing or
    // reordering a draw below changes the image from there on and makes stored records useless.
    std::mt19937 rng(spec.nSeed * 7919u + (uint32_t)spec.nBits * 131u + (uint32_t)spec.nWidth);
    int32_t nColors = (int32_t)spec.nClrUsed;
    if (spec.nBits <= 8 && nColors == 0)
        nColors = 1 << spec.nBits;
    int32_t nMasks = spec.bBitfields ? 12 : 0;
    int32_t nStride = Stride(spec.nBits, spec.nWidth);
    // Where the pixels start: header, masks, table. A full 8-bit table gives 40 + 0 + 1024 = 1064;
    // 16 bits with masks and 16 entries gives 40 + 12 + 64 = 116.
    int32_t nOffset = 40 + nMasks + 4 * nColors;
    // The vector starts out zeroed, which leaves the fourth byte of every colour entry 0, since
    // the table loop sets just the first three.
    BYTES dib((size_t)nOffset + (size_t)nStride * spec.nHeight);
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = spec.nWidth;
    // A positive height makes the DIB bottom-up: the first row in memory is the lowest one of the
    // picture.
    bi.biHeight = spec.nHeight;
    bi.biPlanes = spec.nPlanes;
    bi.biBitCount = (WORD)spec.nBits;
    bi.biCompression = spec.bBitfields ? BI_BITFIELDS : BI_RGB;
    bi.biSizeImage = (DWORD)(nStride * spec.nHeight);
    bi.biXPelsPerMeter = 3780;
    bi.biYPelsPerMeter = 3780;
    bi.biClrUsed = spec.nClrUsed;
    memcpy(dib.data(), &bi, sizeof(bi));
    if (spec.bBitfields)
    {
        uint32_t masks16[3] = {0xF800, 0x07E0, 0x001F};
        uint32_t masks32[3] = {0xFF0000, 0xFF00, 0xFF};
        // The masks lie directly behind the 40-byte header and before any colour table, which is
        // why the table loop adds nMasks to its offset.
        memcpy(dib.data() + 40,
               spec.pMasks        ? spec.pMasks
               : spec.nBits == 16 ? masks16
                                  : masks32,
               12);
    }
    for (int32_t i = 0; i < nColors; i++)
    {
        uint8_t *q = dib.data() + 40 + nMasks + 4 * i;
        // Spreads the greys evenly from 0 to 255: with 16 entries the step is 255 / 15 = 17, so
        // entry 1 is 17 and entry 15 is 255. The test for more than one entry prevents a division
        // by zero. This branch draws nothing from the generator, so a grey image's pixels come
        // from an earlier part of the stream than those of a coloured one.
        if (spec.bGray)
            q[0] = q[1] = q[2] = (uint8_t)(nColors > 1 ? 255 * i / (nColors - 1) : 0);
        else
        {
            // One statement per draw fixes the order in which the bytes are taken from the
            // generator. Colour entries are stored blue, green, red.
            q[0] = (uint8_t)rng();
            q[1] = (uint8_t)rng();
            q[2] = (uint8_t)rng();
        }
    }
    uint8_t *pBits = dib.data() + nOffset;
    for (int32_t y = 0; y < spec.nHeight; y++)
    {
        uint8_t *pRow = pBits + (size_t)y * nStride;
        // Fills the padding too, so an export that lets padding leak into its result produces a
        // visible difference instead of harmless zeros.
        for (int32_t i = 0; i < nStride; i++)
            pRow[i] = (uint8_t)rng();
        // Above 8 bits any byte pattern is a valid pixel, so the random row is already finished.
        if (spec.nBits > 8)
            continue;
        // Writes every index again, this time below nColors, so that an image with a 5-entry table
        // has no pixel pointing past its end. The bits behind the last pixel keep their random
        // values.
        for (int32_t x = 0; x < spec.nWidth; x++)
        {
            uint32_t v = rng() % (uint32_t)nColors;
            // Pixels are packed from the high bits down. At 4 bits an even x takes the high
            // nibble. At 1 bit, x = 10 lands in byte 1 under the mask 0x80 >> 2 = 0x20, and its
            // value is shifted left by 5. The neighbours sharing the byte are preserved by the
            // masking.
            if (spec.nBits == 8)
                pRow[x] = (uint8_t)v;
            else if (spec.nBits == 4)
                pRow[x >> 1] = (x & 1) ? (uint8_t)((pRow[x >> 1] & 0xF0) | v)
                                       : (uint8_t)((pRow[x >> 1] & 0x0F) | (v << 4));
            else
                pRow[x >> 3] =
                    (uint8_t)((pRow[x >> 3] & ~(0x80 >> (x & 7))) | (v << (7 - (x & 7))));
        }
    }
    return dib;
}

HGLOBAL
ToBlock(const BYTES &bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size());
    if (!h)
        return NULL;
    memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

BYTES
FromBlock(HGLOBAL h)
{
    BYTES bytes;
    // A null handle or a failed lock gives an empty vector, which goes into the record as a block
    // of length 0.
    const uint8_t *p = h ? (const uint8_t *)GlobalLock(h) : NULL;
    if (!p)
        return bytes;
    // The whole allocated block is copied, not just what the header describes, so a block of the
    // wrong size shows up as well.
    bytes.assign(p, p + GlobalSize(h));
    GlobalUnlock(h);
    return bytes;
}

// RECORD: what one case produced, serialised.
struct RECORD
{
    // A plain sequence without field tags: RunCase writes the fields and Parse reads them, so the
    // two must keep the same order and widths.
    BYTES data;
    void Int(int32_t v)
    {
        // Stores the value's four bytes in the machine's own order; Parse copies them back the
        // same way. Records can be compared between builds of equal byte order.
        const uint8_t *p = (const uint8_t *)&v;
        data.insert(data.end(), p, p + 4);
    }
    void Block(const BYTES &b)
    {
        // The length goes first so that Parse can find the end of the block; an empty block is
        // just four zero bytes.
        Int((int32_t)b.size());
        data.insert(data.end(), b.begin(), b.end());
    }
};

// Tells RunCase how to read the returned number and which inputs still belong to the caller
// afterwards. A case filed under the wrong kind would have a freed block read or a live one left
// behind.
enum KIND
{
    IN_PLACE,  // flag; the inputs hold the result
    REPLACING, // new handle (inputs consumed) or the first input back
    CREATING,  // new handle or 0
    DEVICE,    // device route: new handle (input consumed) or 0
};

struct CASE
{
    // Becomes part of the file name, so it must come out the same in both builds and hold only
    // characters a file name allows. For device cases it also steers CompareDevice, which looks
    // for a leading "16bit" and for "bitfields".
    std::string sName;
    KIND kind;
    std::vector<BYTES> inputs;
    // Counted from the front of inputs, and looked at only when a REPLACING call returned a new
    // handle.
    int32_t nConsumed; // replacing: inputs freed on success
    // Returns intptr_t, wide enough for a handle as well as for a flag.
    std::function<intptr_t(const std::vector<HGLOBAL> &)> call;
};

// RunCase: calls the export on fresh blocks and records its result, the blocks it left to the
// caller and its reports; frees everything.
BYTES
RunCase(const CASE &c)
{
    std::vector<HGLOBAL> in;
    // New blocks for every case: an export may change or free its inputs, and the bytes kept in
    // the case must stay as they were.
    for (const BYTES &b : c.inputs)
        in.push_back(ToBlock(b));
    // Must come before the call, or the reports of the case before would be counted with this
    // one's.
    g_reports.clear();
    intptr_t nResult = c.call(in);
    RECORD rec;
    HGLOBAL hNew = NULL;
    bool bConsumed = false;
    switch (c.kind)
    {
    case IN_PLACE:
        rec.Int((int32_t)nResult);
        break;
    case REPLACING:
        // Three outcomes as numbers: 0 for failure, 1 for the first input handed back, 2 for a new
        // block. Handle values differ from run to run, so writing one into the record would make
        // equal results look different.
        if (nResult == 0)
            rec.Int(0);
        else if (nResult == (intptr_t)in[0])
            rec.Int(1);
        else
        {
            rec.Int(2);
            hNew = (HGLOBAL)nResult;
            bConsumed = true;
        }
        break;
    case CREATING:
    case DEVICE:
        rec.Int(nResult != 0 ? 2 : 0);
        hNew = (HGLOBAL)nResult;
        // A CREATING export leaves its input with the caller even on success; the device route
        // takes its input over once it has returned a new block.
        bConsumed = c.kind == DEVICE && nResult != 0;
        break;
    }
    std::vector<BYTES> blocks;
    // The new block comes first, then the surviving inputs in their order. The position in the
    // record is the only thing that tells them apart.
    if (hNew)
        blocks.push_back(FromBlock(hNew));
    for (size_t i = 0; i < in.size(); i++)
    {
        // A consumed input must not be locked again, as its handle is no longer valid. With
        // nConsumed 2, a successful call drops both inputs; after a failure both are recorded,
        // which shows whether the export left them unchanged.
        bool bFreed = bConsumed && (c.kind == DEVICE || (int32_t)i < c.nConsumed);
        if (!bFreed)
            blocks.push_back(FromBlock(in[i]));
    }
    // From here the record is: block count, blocks, report count, reports, after the result
    // written above. An in-place case with one 100-byte image and no reports takes 4 + 4 + 4 + 100
    // + 4 = 116 bytes.
    rec.Int((int32_t)blocks.size());
    for (const BYTES &b : blocks)
        rec.Block(b);
    rec.Int((int32_t)g_reports.size());
    for (int32_t n : g_reports)
        rec.Int(n);
    if (hNew)
        GlobalFree(hNew);
    // The same condition as bFreed above. The two must change together, or a block is freed twice
    // or not at all.
    for (size_t i = 0; i < in.size(); i++)
        if (!(bConsumed && (c.kind == DEVICE || (int32_t)i < c.nConsumed)))
            GlobalFree(in[i]);
    return rec.data;
}

// A window for the clipboard (the clipboard wants one on Windows; NULL natively).
HWND
ClipboardWindow()
{
#ifdef _WIN32
    // Created on the first call and kept for the rest of the run, so setting and getting use one
    // owner window. HWND_MESSAGE makes it a message-only window that does not appear on the
    // screen.
    static HWND hWnd = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                       GetModuleHandleA(NULL), NULL);
    return hWnd;
#else
    return NULL;
#endif
}

std::vector<CASE>
AllCases()
{
    // The position in this list becomes the number in the case's file name. Inserting a case in
    // the middle renumbers all later ones, and a directory written before then no longer matches.
    std::vector<CASE> cases;
    // nConsumed defaults to 1, right for exports that take one image; those that combine two pass
    // 2 at the end of the call.
    auto add = [&cases](const std::string &sName, KIND kind, std::vector<BYTES> inputs,
                        std::function<intptr_t(const std::vector<HGLOBAL> &)> call,
                        int32_t nConsumed = 1) {
        cases.push_back({sName, kind, std::move(inputs), nConsumed, std::move(call)});
    };

    // Used both as source depths and as the targets of ConvertColor, so converting to the depth an
    // image already has is covered too.
    const int32_t depths[] = {1, 4, 8, 24};
    // A width of 13 leaves padding at each of the four depths, 32 fills its rows exactly at all of
    // them, and 1x1 is the smallest image possible.
    const int32_t sizes[][2] = {{13, 7}, {32, 5}, {1, 1}};
    for (uint32_t nSeed = 1; nSeed <= 2; nSeed++)
    {
        for (int32_t nBits : depths)
        {
            // Random tables at three sizes, a grey table, a short table: every operation on each.
            std::vector<IMAGESPEC> specs;
            for (const auto &size : sizes)
                specs.push_back({nBits, size[0], size[1], nSeed, false, 0, false});
            // A 24-bit image has no table, so that round uses 4 bits instead. This repeats the
            // name the 4-bit round has already used; the number in front of the file name keeps
            // the two files apart.
            specs.push_back({nBits == 24 ? 4 : nBits, 11, 6, nSeed, true, 0, false});
            if (nBits == 8) // the one kind of image emboss takes, at more sizes
                for (const auto &size : sizes)
                    specs.push_back({8, size[0] + 16, size[1] + 2, nSeed, true, 0, false});
            // A table shorter than the depth allows: 3 entries in the 1-bit round, which moves to
            // 4 bits since 1 bit has just two indices, and 5 entries otherwise. The 24-bit round
            // borrows 8 bits here.
            specs.push_back({nBits == 1 ? 4 : (nBits == 24 ? 8 : nBits), 9, 5, nSeed, false,
                             nBits == 1 ? 3u : 5u, false});
            for (const IMAGESPEC &spec : specs)
            {
                BYTES img = MakeImage(spec);
                // The prefix of each operation's name, for example "8bit-9x5-table5-s1-".
                std::string s = std::to_string(spec.nBits) + "bit-" + std::to_string(spec.nWidth) +
                                "x" + std::to_string(spec.nHeight) + (spec.bGray ? "-grey" : "") +
                                (spec.nClrUsed ? "-table" + std::to_string(spec.nClrUsed) : "") +
                                "-s" + std::to_string(nSeed) + "-";
                add(s + "ColorReverse", IN_PLACE, {img},
                    [](const std::vector<HGLOBAL> &h)
                    { return (intptr_t)LumoColorReverse(h[0], 0, 0); });
                // The level is captured by value, since the lambda runs long after this loop has
                // ended. The same holds for the captures in the loops below.
                for (double dLevel : {-1.0, 0.0, 0.4, 2.5})
                    add(s + "Bright" + std::to_string(dLevel), IN_PLACE, {img},
                        [dLevel](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoBright(h[0], 0, 0, dLevel); });
                add(s + "RGB", IN_PLACE, {img},
                    [](const std::vector<HGLOBAL> &h)
                    { return (intptr_t)LumoRGB(h[0], 0, 0, 40, -70, 300); });
                add(s + "SetGray", REPLACING, {img},
                    [](const std::vector<HGLOBAL> &h)
                    { return (intptr_t)LumoSetGray(h[0], 0, 0); });
                for (int32_t nMode = 0; nMode <= 4; nMode++)
                    add(s + "Rotation" + std::to_string(nMode), REPLACING, {img},
                        [nMode](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoRotation(h[0], 0, 0, nMode); });
                for (const auto &to : {std::pair<int32_t, int32_t>{5, 9}, {40, 3}, {1, 1}})
                    add(s + "ImageSize" + std::to_string(to.first) + "x" +
                            std::to_string(to.second),
                        REPLACING, {img},
                        [to](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoImageSize(h[0], 0, 0, to.first, to.second); });
                for (int32_t nBlock : {2, 3, 6})
                    add(s + "Mosaic" + std::to_string(nBlock), IN_PLACE, {img},
                        [nBlock](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoMosaic(h[0], 0, 0, nBlock); });
                add(s + "Emboss", IN_PLACE, {img},
                    [](const std::vector<HGLOBAL> &h) { return (intptr_t)LumoEmboss(h[0], 0, 0); });
                for (int32_t nKind = 0; nKind <= 4; nKind++)
                    add(s + "Filter" + std::to_string(nKind), IN_PLACE, {img},
                        [nKind](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoFilter(h[0], 0, 0, nKind); });
                add(s + "Copy", CREATING, {img},
                    [](const std::vector<HGLOBAL> &h) { return (intptr_t)LumoCopy(h[0], 0, 0); });
                for (const auto &to : {std::pair<int32_t, int32_t>{5, 9}, {40, 3}, {1, 1}})
                    for (int32_t nFilter = LUMO_RESAMPLE_BOX; nFilter <= LUMO_RESAMPLE_LANCZOS3;
                         nFilter++)
                        add(s + "Resample" + std::to_string(to.first) + "x" +
                                std::to_string(to.second) + "-f" + std::to_string(nFilter),
                            REPLACING, {img},
                            [to, nFilter](const std::vector<HGLOBAL> &h) {
                                return (intptr_t)LumoResample(h[0], 0, 0, to.first, to.second,
                                                              nFilter);
                            });
                add(s + "Crop", REPLACING, {img},
                    [](const std::vector<HGLOBAL> &h)
                    { return (intptr_t)LumoCrop(h[0], 1, 0, 3, 1); });
                for (int32_t nAngle : {1250, 9000, -3300, 18000})
                    for (int32_t nFilter : {LUMO_RESAMPLE_TRIANGLE, LUMO_RESAMPLE_CATMULLROM})
                        add(s + "RotateAngle" + std::to_string(nAngle) + "-f" +
                                std::to_string(nFilter),
                            REPLACING, {img},
                            [nAngle, nFilter](const std::vector<HGLOBAL> &h) {
                                return (intptr_t)LumoRotateAngle(h[0], 0, 0, nAngle,
                                                                 RGB(20, 40, 60), nFilter);
                            });
                for (int32_t nSigma : {30, 150, 420})
                {
                    add(s + "GaussianBlur" + std::to_string(nSigma), IN_PLACE, {img},
                        [nSigma](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoGaussianBlur(h[0], 0, 0, nSigma); });
                    add(s + "Sharpen" + std::to_string(nSigma), IN_PLACE, {img},
                        [nSigma](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoSharpen(h[0], 0, 0, nSigma, 170, 3); });
                }
                add(s + "Levels", IN_PLACE, {img},
                    [](const std::vector<HGLOBAL> &h)
                    { return (intptr_t)LumoLevels(h[0], 0, 0, 12, 230, 137); });
                add(s + "ImageInfo", IN_PLACE, {img},
                    [](const std::vector<HGLOBAL> &h)
                    {
                        // Everything starts at zero, so a call that fails and leaves its outputs
                        // alone still gives a repeatable number.
                        LumoImageInfoRec info = {};
                        int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
                        int32_t r1 = LumoImageInfo(h[0], &info);
                        int32_t r2 = LumoImageInfo2(h[0], &a, &b, &c, &d, &e);
                        // Fold everything into the flag: any difference shows.
                        uint32_t v = (uint32_t)r1 * 3 + (uint32_t)r2;
                        // Multiplying before each addition makes the order count, so two swapped
                        // values change the result. The arithmetic is unsigned because it is meant
                        // to wrap.
                        for (int32_t x : {info.nWidth, info.nHeight, info.nType, info.nLineBytes,
                                          info.nImageSize, a, b, c, d, e})
                            v = v * 1000003u + (uint32_t)x;
                        return (intptr_t)(int32_t)v;
                    });
                add(s + "Clipboard", CREATING, {img},
                    [](const std::vector<HGLOBAL> &h)
                    {
                        // A failed set is recorded as 0. On success the block read back is the new
                        // one and the input is still recorded, so the record shows both the round
                        // trip and what became of the original.
                        if (LumoSetToClipBrd(ClipboardWindow(), h[0]) != 1)
                            return (intptr_t)0;
                        return (intptr_t)LumoGetFromClipBrd(ClipboardWindow());
                    });
                for (int32_t nTo : depths)
                    for (int32_t bFixed = 0; bFixed <= 1; bFixed++)
                        for (int32_t bDither = 0; bDither <= 1; bDither++)
                            add(s + "ConvertColor" + std::to_string(nTo) + "-f" +
                                    std::to_string(bFixed) + "d" + std::to_string(bDither),
                                REPLACING, {img},
                                [nTo, bFixed, bDither](const std::vector<HGLOBAL> &h) {
                                    return (intptr_t)LumoConvertColor(h[0], nTo, bFixed, bDither, 0,
                                                                      0);
                                });
                if (spec.nBits == 24)
                    add(s + "Bit24To8", REPLACING, {img},
                        [](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoBit24To8(h[0], 0, 0); });
                if (spec.nBits == 8)
                    add(s + "Bit8To4", REPLACING, {img},
                        [](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoBit8To4(h[0], 0, 0); });
                // Two images: the second of another depth and size.
                IMAGESPEC spec2 = {
                    depths[(nSeed + (uint32_t)nBits) % 4], 7, 4, nSeed + 10, false, 0, false};
                // The second image's depth follows from the seed and the depth of the outer loop,
                // not from spec.nBits. In the 8-bit round seed 1 gives (1 + 8) % 4 = 1, a 4-bit
                // image, and seed 2 gives (2 + 8) % 4 = 2, an 8-bit one.
                BYTES img2 = MakeImage(spec2);
                for (const auto &at : {std::pair<int32_t, int32_t>{0, 0}, {3, 2}, {20, 9}})
                    add(
                        s + "ImageAdd" + std::to_string(at.first) + "," + std::to_string(at.second),
                        REPLACING, {img, img2},
                        [at](const std::vector<HGLOBAL> &h) {
                            return (intptr_t)LumoImageAdd(h[0], h[1], at.first, at.second, 10, 200,
                                                          300, 0, 0);
                        },
                        2);
                if (spec.nBits == 24)
                {
                    // The second image has the same width and height as the first but its own
                    // seed, so its indices are unrelated to the first one's pixels.
                    IMAGESPEC mapSpec = {8, spec.nWidth, spec.nHeight, nSeed + 20, true, 0, false};
                    add(
                        s + "Color24And8", REPLACING, {img, MakeImage(mapSpec)},
                        [](const std::vector<HGLOBAL> &h)
                        { return (intptr_t)LumoColor24And8(h[0], h[1], 0, 0); },
                        2);
                }
            }
        }
        // The device route, and the copies of 16- and 32-bit images.
        static const uint32_t masks555[3] = {0x7C00, 0x03E0, 0x001F};
        static const uint32_t masks101010[3] = {0x3FF00000, 0x000FFC00, 0x000003FF};
        const struct
        {
            // Starts the case name. CompareDevice takes its tolerance from a leading "16bit" and
            // its palette rule from "bitfields", so a new entry must follow the same pattern.
            const char *pszWhat;
            IMAGESPEC spec;
        } deep[] = {
            {"16bit-rgb", {16, 13, 7, nSeed, false, 0, false}},
            {"16bit-bitfields", {16, 13, 7, nSeed, false, 0, true}},
            {"16bit-bitfields555", {16, 13, 7, nSeed, false, 0, true, masks555}},
            {"16bit-bitfields-table16", {16, 13, 7, nSeed, false, 16, true}},
            {"32bit-rgb", {32, 13, 7, nSeed, false, 0, false}},
            {"32bit-bitfields", {32, 13, 7, nSeed, false, 0, true}},
            {"32bit-bitfields101010", {32, 13, 7, nSeed, false, 0, true, masks101010}},
            // The device refuses the section: the conversion's failure path, inside the DLL.
            {"16bit-rgb-planes0", {16, 13, 7, nSeed, false, 0, false, nullptr, 0}},
        };
        for (const auto &d : deep)
        {
            BYTES img = MakeImage(d.spec);
            std::string s = std::string(d.pszWhat) + "-s" + std::to_string(nSeed) + "-";
            // Only this case is compared with a tolerance. The Copy and Clipboard cases of the
            // same images involve no widening and must match byte for byte.
            add(s + "Device", DEVICE, {img},
                [](const std::vector<HGLOBAL> &h)
                { return (intptr_t)LumoConvertColor(h[0], 24, 0, 0, 0, 0); });
            add(s + "Copy", CREATING, {img},
                [](const std::vector<HGLOBAL> &h) { return (intptr_t)LumoCopy(h[0], 0, 0); });
            add(s + "Clipboard", CREATING, {img},
                [](const std::vector<HGLOBAL> &h)
                {
                    if (LumoSetToClipBrd(ClipboardWindow(), h[0]) != 1)
                        return (intptr_t)0;
                    return (intptr_t)LumoGetFromClipBrd(ClipboardWindow());
                });
        }
    }
    return cases;
}

std::string
CaseFile(const std::string &sDir, size_t i, const std::string &sName)
{
    char szIndex[16];
    // Pads the index to four digits so that the files sort in case order: case 12 starts with
    // "0012-". Even the largest 32-bit number, ten digits, fits the buffer with the dash and the
    // terminator.
    snprintf(szIndex, sizeof(szIndex), "%04u-", (unsigned)i);
    return sDir + "/" + szIndex + sName + ".bin";
}

bool
WriteFile(const std::string &sPath, const BYTES &bytes)
{
    // Binary mode matters on Windows, where text mode would turn each 0x0A byte into two bytes.
    FILE *f = fopen(sPath.c_str(), "wb");
    if (!f)
        return false;
    bool bOk = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered data may reach the disk only then.
    return fclose(f) == 0 && bOk;
}

bool
ReadFile(const std::string &sPath, BYTES *pBytes)
{
    FILE *f = fopen(sPath.c_str(), "rb");
    if (!f)
        return false;
    // Whatever the caller's vector held is dropped, but only once the file is open; after a failed
    // open it is left alone.
    pBytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        pBytes->insert(pBytes->end(), buf, buf + n);
    fclose(f);
    return true;
}

// A BMP file: the file header, then the packed DIB.
BYTES
BmpFile(const BYTES &dib)
{
    BITMAPINFOHEADER bi;
    memcpy(&bi, dib.data(), sizeof(bi));
    // Expects a 40-byte header without masks behind it, as the offset below counts just header and
    // table. A table count of 0 at 8 bits means 256 entries, giving 14 + 40 + 1024 = 1078; a
    // 24-bit image without a table starts at 54.
    int32_t nColors =
        bi.biBitCount <= 8 ? (bi.biClrUsed ? (int32_t)bi.biClrUsed : 1 << bi.biBitCount) : 0;
    BITMAPFILEHEADER bf = {};
    // The letters "BM" as they read when the low byte is stored first.
    bf.bfType = 0x4D42;
    bf.bfSize = (DWORD)(sizeof(bf) + dib.size());
    bf.bfOffBits = (DWORD)(sizeof(bf) + 40 + 4 * nColors);
    BYTES file((const uint8_t *)&bf, (const uint8_t *)&bf + sizeof(bf));
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

// WriteHostFiles: the sample image of the host program and what the host must make of it.
bool
WriteHostFiles(const std::string &sDir)
{
    IMAGESPEC spec = {8, 23, 10, 99, false, 0, false};
    BYTES dib = MakeImage(spec);
    if (!WriteFile(sDir + "/sample.bmp", BmpFile(dib)))
        return false;
    HGLOBAL h = ToBlock(dib);
    HGLOBAL h24 = LumoConvertColor(h, 24, 0, 0, 0, 0);
    // Getting the same handle back means that nothing was converted. After a success the source
    // block is gone, and the same goes for the rotation below, so hTurned is the one block left to
    // free at the end.
    if (h24 == h)
        return false;
    HGLOBAL hTurned = LumoRotation(h24, 0, 0, ROTATE_90_CW);
    if (hTurned == h24)
        return false;
    bool bOk = WriteFile(sDir + "/host-expected.bmp", BmpFile(FromBlock(hTurned)));
    GlobalFree(hTurned);
    return bOk;
}

// Reads a record back: result kind, blocks, reports.
struct PARSED
{
    // The result number at the start of the record (0, 1 or 2 for calls that return a handle), not
    // a value of the KIND enum.
    int32_t nKind = 0;
    std::vector<BYTES> blocks;
    std::vector<int32_t> reports;
    // Becomes true only at the very end of Parse; the other fields of a record that is cut short
    // may be half filled.
    bool bValid = false;
};

PARSED
Parse(const BYTES &d)
{
    PARSED p;
    size_t at = 0;
    auto get = [&d, &at](int32_t *pv)
    {
        // With fewer than four bytes left the read fails and the position stays put, so a
        // truncated file is reported rather than read past its end.
        if (at + 4 > d.size())
            return false;
        memcpy(pv, d.data() + at, 4);
        at += 4;
        return true;
    };
    int32_t nBlocks = 0, nReports = 0;
    if (!get(&p.nKind) || !get(&nBlocks))
        return p;
    for (int32_t k = 0; k < nBlocks; k++)
    {
        int32_t n = 0;
        // The sign is tested before the cast, as a negative length would turn into a huge size_t
        // and could wrap the sum.
        if (!get(&n) || n < 0 || at + (size_t)n > d.size())
            return p;
        p.blocks.push_back(BYTES(d.begin() + at, d.begin() + at + n));
        at += n;
    }
    if (!get(&nReports))
        return p;
    for (int32_t i = 0; i < nReports; i++)
    {
        int32_t r = 0;
        if (!get(&r))
            return p;
        p.reports.push_back(r);
    }
    // Bytes left over make the record invalid too, so a record must be used up exactly.
    p.bValid = at == d.size();
    return p;
}

// ScreenBits: the colour depth of the screen the graphics device draws for.
int32_t
ScreenBits()
{
#ifdef _WIN32
    HDC hdc = GetDC(NULL);
    int32_t nBits = GetDeviceCaps(hdc, BITSPIXEL);
    ReleaseDC(NULL, hdc);
    return nBits;
#else
    return 32;
#endif
}

// CompareDevice: a device case; headers equal, pixels within the low bits a widening makes up
// (16-bit sources), exact for 32-bit ones. Prints how they differ.
bool
CompareDevice(const std::string &sName, const BYTES &native, const BYTES &here)
{
    PARSED a = Parse(native), b = Parse(here);
    // The results, the number of blocks and the progress reports get no tolerance; only pixel
    // bytes do.
    if (!a.bValid || !b.bValid || a.nKind != b.nKind || a.blocks.size() != b.blocks.size() ||
        a.reports != b.reports)
    {
        printf("DIFFER  %s: results differ (native %d, here %d)\n", sName.c_str(), a.nKind,
               b.nKind);
        return false;
    }
    // Channels of 5 or 6 bits (a 16-bit source, or a 16-bit screen on the device-bitmap road)
    // are widened by the device: their low 3 bits may differ.
    int32_t nScreenBits = ScreenBits();
    bool bNarrow = sName.rfind("16bit", 0) == 0 || nScreenBits < 24;
    // A 5-bit channel leaves 3 low bits to be made up, at most 7. The value 17 becomes 136 when
    // filled with zeros and 136 | (17 >> 2) = 140 when its top bits are repeated, 4 apart; for 31
    // it is 248 against 255, the full 7.
    int32_t nTolerance = bNarrow ? 7 : 0;
    // On a palette display the device-bitmap road's colours are the display's choice: only the
    // result and the header are compared there, and the pixel differences reported.
    bool bPalette = nScreenBits <= 8 && sName.find("bitfields") != std::string::npos;
    for (size_t k = 0; k < a.blocks.size(); k++)
    {
        const BYTES &x = a.blocks[k], &y = b.blocks[k];
        // The order of the tests matters: equal sizes and at least 40 bytes are settled first, so
        // memcmp stays inside both blocks.
        if (x.size() != y.size() || x.size() < 40 || memcmp(x.data(), y.data(), 40) != 0)
        {
            printf("DIFFER  %s: block %u header or size differs\n", sName.c_str(), (unsigned)k);
            return false;
        }
        size_t nDiffer = 0;
        int32_t nMax = 0;
        // Everything behind the header is compared as single bytes, so masks, tables and row
        // padding fall under the same tolerance as the pixels.
        for (size_t i = 40; i < x.size(); i++)
        {
            int32_t d = x[i] > y[i] ? x[i] - y[i] : y[i] - x[i];
            nDiffer += d != 0;
            nMax = d > nMax ? d : nMax;
        }
        // Must come before the tolerance test, which would otherwise reject colours chosen by the
        // palette.
        if (bPalette)
        {
            printf("PALETTE %s: %u of %u pixel bytes differ, by up to %d\n", sName.c_str(),
                   (unsigned)nDiffer, (unsigned)(x.size() - 40), nMax);
            continue;
        }
        if (nMax > nTolerance)
        {
            printf("DIFFER  %s: %u pixel bytes differ, by up to %d\n", sName.c_str(),
                   (unsigned)nDiffer, nMax);
            return false;
        }
        // Differences within the tolerance are printed but do not fail the case.
        if (nDiffer)
            printf("WIDENING %s: %u of %u pixel bytes differ in their low bits (up to %d)\n",
                   sName.c_str(), (unsigned)nDiffer, (unsigned)(x.size() - 40), nMax);
    }
    return true;
}

} // namespace

int
main(int argc, char **argv)
{
    // write DIR [SCREENBITS] / compare DIR [device]
    if (argc < 3 || argc > 4 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "compare") != 0))
    {
        fprintf(stderr, "usage: %s write DIR [SCREENBITS] | compare DIR [device]\n", argv[0]);
        // The exit code is 2 for a wrong command line, 1 for a failed write or a failed
        // comparison, and 0 otherwise.
        return 2;
    }
    bool bWrite = strcmp(argv[1], "write") == 0;
    std::string sDir = argv[2];
    // With a screen depth (native: the emulated screen's; Windows: the display's), only the
    // device cases, whose results depend on it.
    bool bDeviceOnly = argc == 4;
#ifndef _WIN32
    if (bWrite && bDeviceOnly)
        LumoScreenSetBitsPerPixel(atoi(argv[3]));
#endif
    LUMOPROGRESSHOOKS hooks = {HookOpen, HookProcess, HookClose, NULL};
    // Installed before the first case runs, as RunCase relies on the hooks to fill g_reports. The
    // structure lives until main returns.
    LumoBaseSetProgressHooks(&hooks);

    std::vector<CASE> cases = AllCases();
    int32_t nPassed = 0, nFailed = 0;
    for (size_t i = 0; i < cases.size(); i++)
    {
        // Skipping here, rather than building a shorter list, keeps the index of every case, so
        // its file has the same name with and without the device option.
        if (bDeviceOnly && cases[i].kind != DEVICE)
            continue;
        BYTES here = RunCase(cases[i]);
        std::string sPath = CaseFile(sDir, i, cases[i].sName);
        if (bWrite)
        {
            if (!WriteFile(sPath, here))
            {
                fprintf(stderr, "cannot write %s\n", sPath.c_str());
                return 1;
            }
            nPassed++;
            continue;
        }
        BYTES native;
        // Stays false when the file cannot be opened, so a missing record counts as a failure.
        bool bSame = false;
        if (!ReadFile(sPath, &native))
            printf("MISSING %s\n", sPath.c_str());
        else if (cases[i].kind == DEVICE)
            bSame = CompareDevice(cases[i].sName, native, here);
        else if (native == here)
            bSame = true;
        else
        {
            // If one record is the beginning of the other, this ends at the shorter one's length.
            // To read the offset: bytes 0 to 3 are the result, 4 to 7 the block count, 8 to 11 the
            // first block's length, and from 12 its bytes, so with a 40-byte header offset 52 is
            // the first byte behind it.
            size_t nAt = 0;
            while (nAt < native.size() && nAt < here.size() && native[nAt] == here[nAt])
                nAt++;
            printf("DIFFER  %s: first difference at record byte %u (native %u bytes, here %u)\n",
                   cases[i].sName.c_str(), (unsigned)nAt, (unsigned)native.size(),
                   (unsigned)here.size());
        }
        (bSame ? nPassed : nFailed)++;
    }
    if (bWrite)
    {
        // Runs after the case files are complete. A failure here prints a note and leaves the exit
        // code at 0, since the records do not depend on these two images.
        if (!bDeviceOnly && !WriteHostFiles(sDir))
            printf("note: the host program's expected image could not be made here\n");
        printf("%d cases written to %s\n", (int)nPassed, sDir.c_str());
        return 0;
    }
    printf("same results as native%s: %d passed, %d failed\n", bDeviceOnly ? " (device cases)" : "",
           nPassed, nFailed);
    return nFailed == 0 ? 0 : 1;
}
