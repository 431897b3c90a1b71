// The operations of the lumofx command, the applying of one step: the call of the library export
// for it, by the result convention of the export's row (src/api/operations.inc).
//
// In-place exports return 1 or 0; replacing exports return a new handle (the old block freed) or
// the caller's handle unchanged; creating exports return a new handle or 0. A failure is
// explained by the library's own last error (LumoFxLastError: its code and message); a refused
// depth adds what the image is and the row's hint in the command's words (g_apszHints).
//
// Index:
//   IMAGEFACTS, GetFacts, KindOf               what an image is, for the explanations
//   g_apszHints, Explain, Failed               the messages (from the last error)
//   AlreadyThere, ExplainConversion            the conversions' nothing-to-do and refusals
//   ResizeTarget                               the resize's target
//   BeforeConvert                              what runs before the conversions (opsteps.h)
//   ApplyGray, ApplyClipboard                  the steps that are not one call (opsteps.h)
//   ApplyCall, DensityOf, SetDensity           the call of an export, the density carried
//   ApplyStep, DescribeKind                    the applier (operations.h)

#include "opsteps.h"

#include "clipboard.h"
#include "progress.h"

#include "api/frontwords.h"
#include "api/operations.h"
#include "dibrules.h"
#include "lumobase.h"
#include "lumofx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// What an image is, as the explanations need it.
struct IMAGEFACTS
{
    bool bValid = false;
    int32_t nWidth = 0, nHeight = 0, nBits = 0, nType = -1, nColors = 0;
    bool bGrayTable = false; // every table entry has red == green == blue
};

namespace
{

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
    DIBPARTS layout;
    if (!DibBlockFault(p, GlobalSize(hDib), &layout))
    {
        facts.bValid = true;
        facts.nWidth = info.nWidth;
        facts.nHeight = info.nHeight;
        facts.nType = info.nType;
        facts.nBits = layout.nBitCount;
        facts.nColors = layout.nColors;
        facts.bGrayTable = layout.nBitCount <= 8;
        const RGBQUAD *pTable = (const RGBQUAD *)(p + layout.nTableOffset);
        for (int32_t i = 0; i < layout.nColors && layout.nBitCount <= 8; i++)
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

// The command's words for the refusal hints of the library's rows (LUMOHINT).
const char *const g_apszHints[] = {
    "",
    "convert it first with `lumofx convert --bits 24`",
    "convert it first with `lumofx gray`",
    "convert it first with `lumofx convert --bits 24` or `lumofx gray`",
};
static_assert(sizeof(g_apszHints) / sizeof(g_apszHints[0]) == LUMO_HINT_TO24_OR_GRAY + 1);

// Explain: why pszExport failed, from the library's last error, which the call just left: "...
// refused the image: <why>" for a refusal (handle, image, depth, argument), "... failed: <why>"
// otherwise. A refused depth adds what the image is (pFacts; pSecond too for two images) and the
// hint of the row in the command's words.
std::string
Explain(const char *pszExport, LUMOHINT nHint = LUMO_HINT_NONE, const IMAGEFACTS *pFacts = nullptr,
        const IMAGEFACTS *pSecond = nullptr)
{
    char szWhy[256];
    int32_t nCode = LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
    bool bRefused = nCode == LUMO_ERR_HANDLE || nCode == LUMO_ERR_IMAGE ||
                    nCode == LUMO_ERR_DEPTH || nCode == LUMO_ERR_ARGUMENT;
    std::string s = std::string(pszExport) +
                    (!bRefused ? " failed: "
                     : pSecond ? " refused the images: "
                               : " refused the image: ") +
                    (nCode == LUMO_ERR_NONE ? std::string("no reason given")
                                            : InFrontTerms(pszExport, szWhy, LUMO_FRONT_COMMAND));
    if (nCode == LUMO_ERR_DEPTH && pFacts)
        s += pSecond ? "; they are " + KindOf(*pFacts) + " and " + KindOf(*pSecond)
                     : "; it is " + KindOf(*pFacts);
    if (nCode == LUMO_ERR_DEPTH && nHint != LUMO_HINT_NONE)
        s += std::string(": ") + g_apszHints[nHint];
    return s;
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
    return Explain(pszExport, LUMO_HINT_NONE, &facts);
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

// BeforeConvert: a file whose pixels were not plain 24-bit colour (32-bit BMP, RGBA or 16-bit
// PNG) is read as 24-bit colour, its transparency flattened by the reader: that is the conversion
// that --bits 24 asks, done.
int
BeforeConvert(STEP *pStep, const IMAGEFACTS &facts, std::string *pMessage)
{
    bool bFileDeeper =
        pStep->nFileBitCount > 0 && (pStep->nFileBitCount != 24 || pStep->bFileAlpha);
    if (pStep->nBits == 24 && facts.nBits == 24 && bFileDeeper)
    {
        *pMessage = "the file's " + std::to_string(pStep->nFileBitCount) + "-bit pixels" +
                    (pStep->nFileBitCount == 24 ? " with transparency" : "") +
                    " were written as 24-bit colour";
        return EXIT_DONE;
    }
    return -1;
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
        return Failed(Explain("LumoSetGray"), pMessage);
    }
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    if (facts.nBits != 8 && facts.nBits != 24)
        return Failed("LumoSetGray refused the image: gray takes 4-, 8- and 24-bit colour "
                      "images; this one is " +
                          KindOf(facts) + ": convert it first with `lumofx convert --bits 24`",
                      pMessage);
    return Failed(Explain("LumoSetGray"), pMessage);
}

namespace
{

// TooLarge: a result of w x h that the command does not make, with the message.
bool
TooLarge(const char *pszWhat, int64_t w, int64_t h, std::string *pMessage)
{
    if (w <= DIB_MAX_SIDE && h <= DIB_MAX_SIDE &&
        40 + 1024 + h * ((w * 24 + 31) / 32 * 4) <= DIB_MAX_BYTES)
        return false;
    *pMessage = std::string(pszWhat) + " to " + std::to_string(w) + " x " + std::to_string(h) +
                " pixels is refused: the result would be larger than lumofx handles";
    return true;
}

// ScaleTo: *phImage scaled to w x h by nFilter (0: LumoImageSize's nearest neighbour, else
// LumoResample); EXIT_DONE, or the refusal with its explanation.
int
ScaleTo(HGLOBAL *phImage, int64_t w, int64_t h, int32_t nFilter, int32_t nStep, int32_t nSteps,
        std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    const char *pszExport = nFilter == 0 ? "LumoImageSize" : "LumoResample";
    HGLOBAL hResult = nFilter == 0
                          ? LumoImageSize(*phImage, nStep, nSteps, (int32_t)w, (int32_t)h)
                          : LumoResample(*phImage, nStep, nSteps, (int32_t)w, (int32_t)h, nFilter);
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    return Failed(Explain(pszExport, LUMO_HINT_TO24, &facts), pMessage);
}

// CropTo: the w x h rectangle at (x, y) of *phImage (LumoCrop); EXIT_DONE or the refusal.
int
CropTo(HGLOBAL *phImage, int32_t x, int32_t y, int32_t w, int32_t h, std::string *pMessage)
{
    if (Replaced(LumoCrop(*phImage, x, y, w, h), phImage))
        return EXIT_DONE;
    return Failed(Explain("LumoCrop"), pMessage);
}

// FitInside: the largest size of the image's aspect ratio within W x H (a side 0: not bounded),
// at least one pixel a side.
void
FitInside(int64_t w, int64_t h, int64_t W, int64_t H, int64_t *pW, int64_t *pH)
{
    if (W > 0 && (H == 0 || W * h <= H * w)) // the width binds
    {
        *pW = W;
        *pH = std::max<int64_t>(1, std::llround((double)h * W / w));
    }
    else
    {
        *pH = H;
        *pW = std::max<int64_t>(1, std::llround((double)w * H / h));
    }
}

// FitCover: the smallest size of the image's aspect ratio that covers W x H.
void
FitCover(int64_t w, int64_t h, int64_t W, int64_t H, int64_t *pW, int64_t *pH)
{
    if (W * h >= H * w) // the width binds
    {
        *pW = W;
        *pH = std::max<int64_t>(H, std::llround((double)h * W / w));
    }
    else
    {
        *pH = H;
        *pW = std::max<int64_t>(W, std::llround((double)w * H / h));
    }
}

} // namespace

// ApplyResize: the size the step asks (a percentage, a side, or a box by --fit), by nearest
// neighbour unless --filter names a filter; cover scales to cover the box and crops the overflow
// centred.
int
ApplyResize(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (!facts.bValid)
        return Failed(Explain("LumoImageSize"), pMessage);
    int64_t w, h;
    ResizeTarget(*pStep, facts.nWidth, facts.nHeight, &w, &h);
    bool bBox = pStep->dPercent <= 0 && pStep->nWidth > 0 && pStep->nHeight > 0;
    int64_t nBoxW = w, nBoxH = h;
    if (bBox && pStep->nFit == FIT_INSIDE)
        FitInside(facts.nWidth, facts.nHeight, nBoxW, nBoxH, &w, &h);
    else if (bBox && pStep->nFit == FIT_COVER)
        FitCover(facts.nWidth, facts.nHeight, nBoxW, nBoxH, &w, &h);
    if (TooLarge("resize", w, h, pMessage))
        return EXIT_REFUSED;
    int nStatus = ScaleTo(phImage, w, h, pStep->nFilter, nStep, nSteps, pMessage);
    if (nStatus != EXIT_DONE || !bBox || pStep->nFit != FIT_COVER || (w == nBoxW && h == nBoxH))
        return nStatus;
    return CropTo(phImage, (int32_t)((w - nBoxW) / 2), (int32_t)((h - nBoxH) / 2), (int32_t)nBoxW,
                  (int32_t)nBoxH, pMessage);
}

// ThumbnailBox: see opsteps.h.
void
ThumbnailBox(const STEP &step, int64_t *pW, int64_t *pH)
{
    *pW = step.nWidth;
    *pH = step.nHeight;
}

// ApplyThumbnail: the image fitted inside the box by the step's filter (Lanczos3); an image
// already inside it is left at its size.
int
ApplyThumbnail(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (!facts.bValid)
        return Failed(Explain("LumoResample"), pMessage);
    int64_t W, H, w, h;
    ThumbnailBox(*pStep, &W, &H);
    if ((W == 0 || facts.nWidth <= W) && (H == 0 || facts.nHeight <= H))
        return EXIT_DONE;
    FitInside(facts.nWidth, facts.nHeight, W, H, &w, &h);
    return ScaleTo(phImage, w, h, pStep->nFilter, nStep, nSteps, pMessage);
}

// ApplyRotate: a named turn (LumoRotation) or an angle in degrees clockwise (LumoRotateAngle,
// whose positive angles turn anticlockwise) on the --background colour.
int
ApplyRotate(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (!pStep->bAngle)
    {
        if (Replaced(LumoRotation(*phImage, nStep, nSteps, pStep->nMode), phImage))
            return EXIT_DONE;
        return Failed(Explain("LumoRotation", LUMO_HINT_TO24, &facts), pMessage);
    }
    double dHundredths = std::fmod(-pStep->dDegrees * 100.0, 36000.0);
    int32_t nHundredths = (int32_t)std::llround(dHundredths);
    HGLOBAL hResult =
        LumoRotateAngle(*phImage, nStep, nSteps, nHundredths,
                        RGB(pStep->nRed, pStep->nGreen, pStep->nBlue), pStep->nFilter);
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    return Failed(Explain("LumoRotateAngle", LUMO_HINT_TO24, &facts), pMessage);
}

// ApplyCrop: the step's rectangle, or with --gravity center a box of its size centred.
int
ApplyCrop(STEP *pStep, HGLOBAL *phImage, int32_t, int32_t, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    int32_t x = pStep->x, y = pStep->y;
    if (pStep->bCentre && facts.bValid)
    {
        x = (facts.nWidth - pStep->nCropWidth) / 2;
        y = (facts.nHeight - pStep->nCropHeight) / 2;
    }
    if (facts.bValid && ((int64_t)x + pStep->nCropWidth > facts.nWidth ||
                         (int64_t)y + pStep->nCropHeight > facts.nHeight || x < 0 || y < 0))
        return Failed("crop " + std::to_string(pStep->nCropWidth) + "x" +
                          std::to_string(pStep->nCropHeight) + "+" + std::to_string(x) + "+" +
                          std::to_string(y) + " is refused: the rectangle is not inside the " +
                          std::to_string(facts.nWidth) + " x " + std::to_string(facts.nHeight) +
                          " image",
                      pMessage);
    return CropTo(phImage, x, y, pStep->nCropWidth, pStep->nCropHeight, pMessage);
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

namespace
{

// ApplyCall: one call of the step's export on *phImage, taken by the row's result convention:
// *phImage replaced by a new image on success (a second image, which the library frees with
// the first, forgotten); EXIT_REFUSED or EXIT_CANCELLED with the explanation otherwise.
int
ApplyCall(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    const OPDEF &op = *pStep->pOp;
    const LUMOOPERATION &row = *op.pRow;
    IMAGEFACTS facts = GetFacts(*phImage);
    IMAGEFACTS second = op.bSecondImage ? GetFacts(pStep->hSecond) : IMAGEFACTS();
    if (op.pfnBefore)
    {
        int nStatus = op.pfnBefore(pStep, facts, pMessage);
        if (nStatus >= 0)
            return nStatus;
    }
    int32_t nTarget = op.nConversionBits < 0 ? pStep->nBits : op.nConversionBits;
    if (op.nConversionBits != 0 && AlreadyThere(facts, nTarget, pMessage))
        return EXIT_DONE;
    HGLOBAL hResult = op.pfnCall(pStep, *phImage, nStep, nSteps);
    bool bDone = row.nResult == LUMO_RESULT_INPLACE
                     ? hResult == *phImage
                     : hResult && (row.nResult == LUMO_RESULT_CREATING || hResult != *phImage);
    if (bDone)
    {
        if (row.nResult == LUMO_RESULT_CREATING)
            GlobalFree(*phImage);
        if (row.nResult != LUMO_RESULT_INPLACE && op.bSecondImage)
            pStep->hSecond = nullptr; // freed by the library with the first image
        *phImage = hResult;
        return EXIT_DONE;
    }
    if (op.nConversionBits != 0)
        return Failed(ExplainConversion(row.pszExport, nTarget, facts), pMessage);
    return Failed(Explain(row.pszExport, row.nHint, &facts, op.bSecondImage ? &second : nullptr),
                  pMessage);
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

} // namespace

// ApplyStep: see operations.h. A change of depth or colour (OPDEF::bNewHeader) makes a new
// header; the image's pixel density is carried into it.
int
ApplyStep(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    pMessage->clear();
    SetProgressLabel(pStep->sText);
    const OPDEF &op = *pStep->pOp;
    LONG nX = 0, nY = 0;
    if (op.bNewHeader)
        DensityOf(*phImage, &nX, &nY);
    int nStatus = op.pfnApply ? op.pfnApply(pStep, phImage, nStep, nSteps, pMessage)
                              : ApplyCall(pStep, phImage, nStep, nSteps, pMessage);
    if (nStatus == EXIT_DONE && op.bNewHeader && (nX || nY))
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
