// The operations of the lumofx command, the applying of one step: the call of the library export
// for it.
//
// Each export follows one of the library's result conventions. In-place exports return 1 or 0;
// replacing exports return a new handle (the old block freed) or the caller's handle unchanged;
// creating exports return a new handle or 0. A failure is explained by the library's own last
// error (LumoFxLastError: its code and message), with the command that fixes the input where the
// image's facts show one.
//
// Index:
//   IMAGEFACTS, GetFacts, KindOf, IsPixelDepth  what an image is, for the explanations
//   Explain, Generic, DepthRefusal, Failed, Replaced   the messages (from the last error)
//   ExplainConversion, ResizeTarget             the conversion's refusals, the resize's target
//   ApplyConvert ... ApplyClipboard             the call of each export (opsteps.h)
//   ApplyStep, DescribeKind                     operations.h

#include "opsteps.h"

#include "clipboard.h"
#include "dibbytes.h"
#include "progress.h"

#include "lumobase.h"
#include "lumofx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

// What an image is, as the explanations need it.
struct IMAGEFACTS
{
    bool bValid = false;
    int32_t nWidth = 0, nHeight = 0, nBits = 0, nType = -1, nColors = 0;
    bool bGrayTable = false; // every table entry has red == green == blue
};

// GetFacts: the facts of hDib through the library's five-result information query and its
// header; the calling thread's last error stays as it was.
IMAGEFACTS
GetFacts(HGLOBAL hDib)
{
    IMAGEFACTS facts;
    LumoImageInfoRec info = {0, 0, -1, 0, 0};
    // The query records its own outcome; the last error of the export before it is kept.
    char szWhy[256];
    int32_t nCode = LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
    int32_t bAnswered = LumoImageInfo2(hDib, &info.nWidth, &info.nHeight, &info.nType,
                                       &info.nLineBytes, &info.nImageSize);
    LumoFxSetLastError(nCode, szWhy);
    if (!bAnswered)
        return facts;
    const BYTE *p = (const BYTE *)GlobalLock(hDib);
    if (!p)
        return facts;
    std::string sError;
    DIBSHAPE shape;
    if (DescribeDibBytes(p, GlobalSize(hDib), &shape, &sError))
    {
        facts.bValid = true;
        facts.nWidth = info.nWidth;
        facts.nHeight = info.nHeight;
        facts.nType = info.nType;
        facts.nBits = shape.nBitCount;
        facts.nColors = shape.nColors;
        facts.bGrayTable = shape.nBitCount <= 8;
        const RGBQUAD *pTable = (const RGBQUAD *)(p + shape.nTableOffset);
        for (int32_t i = 0; i < shape.nColors && shape.nBitCount <= 8; i++)
            if (pTable[i].rgbRed != pTable[i].rgbGreen || pTable[i].rgbGreen != pTable[i].rgbBlue)
                facts.bGrayTable = false;
    }
    GlobalUnlock(hDib);
    return facts;
}

// KindOf: "8-bit grey", "24-bit colour", "1-bit black-and-white", ...
std::string
KindOf(const IMAGEFACTS &facts)
{
    if (!facts.bValid)
        return "unreadable";
    std::string s = std::to_string(facts.nBits) + "-bit";
    if (facts.nBits == 1)
        return s + (facts.bGrayTable ? " black-and-white" : " two-colour");
    if (facts.nBits <= 8)
        return s + (facts.nType == LUMO_TYPE_GRAY16 || facts.nType == LUMO_TYPE_GRAY256
                        ? " grey"
                        : " colour");
    return s + " colour";
}

// IsGray8: an 8-bit image that the library counts as grey.
bool
IsGray8(const IMAGEFACTS &facts)
{
    return facts.nBits == 8 && facts.nType == LUMO_TYPE_GRAY256;
}

// IsPixelDepth: a depth of the library's own pixel code: 1, 4, 8 or 24 bits.
bool
IsPixelDepth(const IMAGEFACTS &facts)
{
    return facts.nBits == 1 || facts.nBits == 4 || facts.nBits == 8 || facts.nBits == 24;
}

// Explain: why pszExport failed, from the library's last error, which the call just left: "...
// refused the image: <why>" for a refusal (handle, image, depth, argument), "... failed: <why>"
// otherwise; then sAdvice, the command to run instead, when there is one.
std::string
Explain(const char *pszExport, const std::string &sAdvice = std::string())
{
    char szWhy[256];
    int32_t nCode = LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
    bool bRefused = nCode == LUMO_ERR_HANDLE || nCode == LUMO_ERR_IMAGE ||
                    nCode == LUMO_ERR_DEPTH || nCode == LUMO_ERR_ARGUMENT;
    std::string s = std::string(pszExport) + (bRefused ? " refused the image: " : " failed: ") +
                    (nCode == LUMO_ERR_NONE ? "no reason given" : szWhy);
    if (!sAdvice.empty())
        s += ": " + sAdvice;
    return s;
}

// Generic: the explanation from the library's last error alone.
std::string
Generic(const char *pszExport)
{
    return Explain(pszExport);
}

// DepthRefusal: the explanation for an export that takes 1-, 4-, 8- and 24-bit images, with the
// conversion that makes this one of them.
std::string
DepthRefusal(const char *pszExport, const char *, const IMAGEFACTS &)
{
    return Explain(pszExport, "convert it first with `lumofx convert --bits 24`");
}

// Failed: EXIT_CANCELLED when Ctrl-C stopped the export, else EXIT_REFUSED with the message.
int
Failed(const std::string &sWhy, std::string *pMessage)
{
    if (CancelRequested())
        return EXIT_CANCELLED;
    *pMessage = sWhy;
    return EXIT_REFUSED;
}

// Replaced: takes a replacing export's result; true (and *phImage updated) on success.
bool
Replaced(HGLOBAL hResult, HGLOBAL *phImage)
{
    if (!hResult || hResult == *phImage)
        return false;
    *phImage = hResult;
    return true;
}

// AlreadyThere: a conversion to the depth the image has is a step with nothing to do: it
// succeeds, the image unchanged, with a note (so that one command handles a mixed folder).
bool
AlreadyThere(const IMAGEFACTS &facts, int32_t nTarget, std::string *pMessage)
{
    if (!facts.bValid || facts.nBits != nTarget)
        return false;
    *pMessage = "the image is already " + KindOf(facts) + "; it is written unchanged";
    return true;
}

// ExplainConversion: why a conversion export returned its failure result.
std::string
ExplainConversion(const char *pszExport, int32_t nTarget, const IMAGEFACTS &facts)
{
    std::string sExport = pszExport;
    if ((facts.nBits == 16 || facts.nBits == 32) && nTarget != 24)
        return sExport + " refused the image: " + KindOf(facts) +
               " images convert to 24 bits only; run `lumofx convert --bits 24` first";
    if (facts.nBits == 16 || facts.nBits == 32)
        return Explain(pszExport);
    if (!IsPixelDepth(facts))
        return Explain(pszExport, "this one is " + KindOf(facts));
    return Generic(pszExport);
}

// ResizeTarget: the width and height that a resize step asks of an image w x h.
void
ResizeTarget(const STEP &step, int64_t w, int64_t h, int64_t *pW, int64_t *pH)
{
    if (step.dPercent > 0)
    {
        *pW = std::max<int64_t>(1, std::llround((double)w * step.dPercent / 100.0));
        *pH = std::max<int64_t>(1, std::llround((double)h * step.dPercent / 100.0));
        return;
    }
    *pW = step.nWidth;
    *pH = step.nHeight;
    if (*pW == 0)
        *pW = std::max<int64_t>(1, std::llround((double)step.nHeight * w / h));
    if (*pH == 0)
        *pH = std::max<int64_t>(1, std::llround((double)step.nWidth * h / w));
}

} // namespace

// The step runners: call the export on *phImage (replaced by a new image on success) and
// return EXIT_DONE, or EXIT_REFUSED / EXIT_CANCELLED with the explanation in *pMessage.
int
ApplyConvert(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    // A file whose pixels were not plain 24-bit colour (32-bit BMP, RGBA or 16-bit PNG) is read
    // as 24-bit colour, its transparency flattened by the reader: that is the conversion asked.
    bool bFileDeeper =
        pStep->nFileBitCount > 0 && (pStep->nFileBitCount != 24 || pStep->bFileAlpha);
    if (pStep->nBits == 24 && facts.nBits == 24 && bFileDeeper)
    {
        *pMessage = "the file's " + std::to_string(pStep->nFileBitCount) + "-bit pixels" +
                    (pStep->nFileBitCount == 24 ? " with transparency" : "") +
                    " were written as 24-bit colour";
        return EXIT_DONE;
    }
    if (AlreadyThere(facts, pStep->nBits, pMessage))
        return EXIT_DONE;
    HGLOBAL hResult = LumoConvertColor(*phImage, pStep->nBits, pStep->bFixedPalette ? 1 : 0,
                                       pStep->bDither ? 1 : 0, nStep, nSteps);
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    return Failed(ExplainConversion("LumoConvertColor", pStep->nBits, facts), pMessage);
}

int
ApplyTo8(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (AlreadyThere(facts, 8, pMessage))
        return EXIT_DONE;
    if (Replaced(LumoBit24To8(*phImage, nStep, nSteps), phImage))
        return EXIT_DONE;
    return Failed(ExplainConversion("LumoBit24To8", 8, facts), pMessage);
}

int
ApplyTo4(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (AlreadyThere(facts, 4, pMessage))
        return EXIT_DONE;
    if (Replaced(LumoBit8To4(*phImage, nStep, nSteps), phImage))
        return EXIT_DONE;
    return Failed(ExplainConversion("LumoBit8To4", 4, facts), pMessage);
}

int
ApplyRotate(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (Replaced(LumoRotation(*phImage, nStep, nSteps, pStep->nMode), phImage))
        return EXIT_DONE;
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoRotation", "rotate", facts), pMessage);
    return Failed(Generic("LumoRotation"), pMessage);
}

int
ApplyResize(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    int64_t w, h;
    ResizeTarget(*pStep, facts.nWidth, facts.nHeight, &w, &h);
    int64_t nBytes = 40 + 4 * (int64_t)facts.nColors + h * ((w * facts.nBits + 31) / 32 * 4);
    if (w > CODEC_MAX_SIDE || h > CODEC_MAX_SIDE || nBytes > CODEC_MAX_DIB_BYTES)
    {
        *pMessage = "resize to " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels is refused: the result would be larger than lumofx handles";
        return EXIT_REFUSED;
    }
    if (Replaced(LumoImageSize(*phImage, nStep, nSteps, (int32_t)w, (int32_t)h), phImage))
        return EXIT_DONE;
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoImageSize", "resize", facts), pMessage);
    return Failed(Generic("LumoImageSize"), pMessage);
}

int
ApplyNegate(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (LumoColorReverse(*phImage, nStep, nSteps))
        return EXIT_DONE;
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoColorReverse", "negate", facts), pMessage);
    return Failed(Generic("LumoColorReverse"), pMessage);
}

int
ApplyBright(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (LumoBright(*phImage, nStep, nSteps, pStep->dLevel))
        return EXIT_DONE;
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoBright", "bright", facts), pMessage);
    return Failed(Generic("LumoBright"), pMessage);
}

int
ApplyRgb(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (LumoRGB(*phImage, nStep, nSteps, pStep->nRed, pStep->nGreen, pStep->nBlue))
        return EXIT_DONE;
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoRGB", "rgb", facts), pMessage);
    return Failed(Generic("LumoRGB"), pMessage);
}

// ApplyGray: LumoSetGray replaces 24-bit and 8-bit colour images, changes the table of a 4-bit
// colour image in place and leaves grey and 1-bit images as they are.
int
ApplyGray(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    bool bAlreadyGray = (facts.nBits == 4 || facts.nBits == 8) && facts.bGrayTable;
    if (facts.nBits == 1 && !facts.bGrayTable)
        return Failed("LumoSetGray leaves 1-bit images as they are, and this one has colours: "
                      "convert it first with `lumofx convert --bits 8`",
                      pMessage);
    HGLOBAL hResult = LumoSetGray(*phImage, nStep, nSteps);
    if (bAlreadyGray || facts.nBits == 1)
    {
        *pMessage = "the image is already " + KindOf(facts) + "; it is written unchanged";
        return EXIT_DONE;
    }
    if (facts.nBits == 4 && hResult == *phImage)
    {
        if (GetFacts(*phImage).nType == LUMO_TYPE_GRAY16)
            return EXIT_DONE;
        return Failed(Generic("LumoSetGray"), pMessage);
    }
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    if (facts.nBits != 8 && facts.nBits != 24)
        return Failed("LumoSetGray refused the image: gray takes 4-, 8- and 24-bit colour "
                      "images; this one is " +
                          KindOf(facts) + ": convert it first with `lumofx convert --bits 24`",
                      pMessage);
    return Failed(Generic("LumoSetGray"), pMessage);
}

int
ApplyOverlay(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    IMAGEFACTS map = GetFacts(pStep->hSecond);
    if (Replaced(LumoColor24And8(*phImage, pStep->hSecond, nStep, nSteps), phImage))
    {
        pStep->hSecond = nullptr; // freed by the library with the colour image
        return EXIT_DONE;
    }
    if (facts.nBits != 24)
        return Failed("LumoColor24And8 refused the images: overlay takes a 24-bit colour image; "
                      "this one is " +
                          KindOf(facts) + ": convert it first with `lumofx convert --bits 24`",
                      pMessage);
    if (!IsGray8(map))
        return Failed("LumoColor24And8 refused the images: the map " + pStep->sSecond +
                          " must be an 8-bit grey image; it is " + KindOf(map) +
                          ": make it grey first with `lumofx gray`",
                      pMessage);
    if (map.nColors < 256)
        return Failed("LumoColor24And8 refused the images: the map " + pStep->sSecond + " has a " +
                          std::to_string(map.nColors) +
                          "-entry grey table, and maps are read with all 256 greys: expand it "
                          "with `lumofx convert --bits 24` and then `lumofx gray`",
                      pMessage);
    return Failed(Generic("LumoColor24And8"), pMessage);
}

int
ApplyMosaic(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (LumoMosaic(*phImage, nStep, nSteps, pStep->nBlock))
        return EXIT_DONE;
    if (pStep->nBlock >= facts.nWidth || pStep->nBlock >= facts.nHeight)
        return Failed("LumoMosaic refused the image: the block size must be smaller than both "
                      "sides of the image; " +
                          std::to_string(pStep->nBlock) + " is not smaller than " +
                          std::to_string(facts.nWidth) + " x " + std::to_string(facts.nHeight),
                      pMessage);
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoMosaic", "mosaic", facts), pMessage);
    return Failed(Generic("LumoMosaic"), pMessage);
}

int
ApplyEmboss(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (LumoEmboss(*phImage, nStep, nSteps))
        return EXIT_DONE;
    if (!IsGray8(facts))
        return Failed("LumoEmboss refused the image: emboss takes 8-bit grey images; this one "
                      "is " +
                          KindOf(facts) + ": convert it first with `lumofx gray`",
                      pMessage);
    if (facts.nWidth < 3 || facts.nHeight < 4)
        return Failed("LumoEmboss refused the image: emboss needs at least 3 x 4 pixels; this "
                      "one is " +
                          std::to_string(facts.nWidth) + " x " + std::to_string(facts.nHeight),
                      pMessage);
    return Failed(Explain("LumoEmboss"), pMessage);
}

int
ApplyFilter(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (LumoFilter(*phImage, nStep, nSteps, pStep->nKind))
        return EXIT_DONE;
    if (facts.nBits != 24 && !IsGray8(facts))
        return Failed("LumoFilter refused the image: filter takes 24-bit colour and 8-bit grey "
                      "images; this one is " +
                          KindOf(facts) +
                          ": convert it first with `lumofx convert --bits 24` or `lumofx gray`",
                      pMessage);
    return Failed(Generic("LumoFilter"), pMessage);
}

int
ApplyAdd(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    if (Replaced(LumoImageAdd(*phImage, pStep->hSecond, pStep->x, pStep->y, pStep->nRed,
                              pStep->nGreen, pStep->nBlue, nStep, nSteps),
                 phImage))
    {
        pStep->hSecond = nullptr; // freed by the library with the first image
        return EXIT_DONE;
    }
    return Failed(Generic("LumoImageAdd"), pMessage);
}

// ApplyCopy: LumoCopy makes a new block; the old one is then freed here.
int
ApplyCopy(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    HGLOBAL hCopy = LumoCopy(*phImage, nStep, nSteps);
    if (!hCopy)
        return Failed(Generic("LumoCopy"), pMessage);
    GlobalFree(*phImage);
    *phImage = hCopy;
    return EXIT_DONE;
}

// ApplyClipboard: put leaves the image as it is; get replaces it with the clipboard's. Which
// clipboard is the command's choice (clipboard.h).
int
ApplyClipboard(STEP *pStep, HGLOBAL *phImage, int32_t, int32_t, std::string *pMessage)
{
    if (pStep->bPut)
        return ClipboardPut(*phImage, pMessage);
    HGLOBAL hImage = nullptr;
    int nStatus = ClipboardGet(&hImage, pMessage);
    if (nStatus != EXIT_DONE)
        return nStatus;
    if (*phImage)
        GlobalFree(*phImage);
    *phImage = hImage;
    return EXIT_DONE;
}

// DensityOf, SetDensity: the pixels per metre of an image's header (0, 0 when it cannot be read).
void
DensityOf(HGLOBAL hDib, LONG *pnX, LONG *pnY)
{
    *pnX = *pnY = 0;
    const BITMAPINFOHEADER *pbi = hDib ? (const BITMAPINFOHEADER *)GlobalLock(hDib) : nullptr;
    if (!pbi)
        return;
    *pnX = pbi->biXPelsPerMeter;
    *pnY = pbi->biYPelsPerMeter;
    GlobalUnlock(hDib);
}

void
SetDensity(HGLOBAL hDib, LONG nX, LONG nY)
{
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)GlobalLock(hDib);
    if (!pbi)
        return;
    pbi->biXPelsPerMeter = nX;
    pbi->biYPelsPerMeter = nY;
    GlobalUnlock(hDib);
}

// ApplyStep: see operations.h. A change of depth or colour (convert, to8, to4, gray) makes a new
// header; the image's pixel density is carried into it.
int
ApplyStep(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    pMessage->clear();
    SetProgressLabel(pStep->sText);
    static const char *const apszDepthSteps[] = {"convert", "to8", "to4", "gray"};
    bool bDepthStep = false;
    for (const char *psz : apszDepthSteps)
        bDepthStep = bDepthStep || strcmp(pStep->pOp->pszName, psz) == 0;
    LONG nX = 0, nY = 0;
    if (bDepthStep)
        DensityOf(*phImage, &nX, &nY);
    int nStatus = pStep->pOp->pfnApply(pStep, phImage, nStep, nSteps, pMessage);
    if (nStatus == EXIT_DONE && bDepthStep && (nX || nY))
        SetDensity(*phImage, nX, nY);
    if (nStatus == EXIT_DONE && CancelRequested())
        return EXIT_CANCELLED;
    return nStatus;
}

// DescribeKind: see operations.h.
std::string
DescribeKind(HGLOBAL hDib)
{
    return KindOf(GetFacts(hDib));
}
