// The operations of the lumofx command: parsing a step and calling the library export for it.
//
// Each export follows one of the library's result conventions. In-place exports return 1 or 0;
// replacing exports return a new handle (the old block freed) or the caller's handle unchanged;
// creating exports return a new handle or 0. A failure is explained by the library's own last
// error (LumoFxLastError: its code and message), with the command that fixes the input where the
// image's facts show one.

#include "operations.h"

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
    // While this is false the other fields keep their defaults: depth 0, type -1 and size 0 x 0.
    // KindOf then answers "unreadable", and IsGray8 and IsPixelDepth answer false.
    bool bValid = false;
    // The size and nType come from the library's query; nBits and nColors come from the header as
    // DescribeDibBytes reads it.
    int32_t nWidth = 0, nHeight = 0, nBits = 0, nType = -1, nColors = 0;
    // Stays false above 8 bits. ApplyGray relies on it to tell grey tables from coloured ones, and
    // KindOf uses it for 1-bit images.
    bool bGrayTable = false; // every table entry has red == green == blue
};

// GetFacts: the facts of hDib through the library's five-result information query and its
// header; the calling thread's last error stays as it was.
IMAGEFACTS
GetFacts(HGLOBAL hDib)
{
    // Each early return below hands back these defaults, so a caller needs no separate error path
    // for a handle that cannot be read.
    IMAGEFACTS facts;
    LumoImageInfoRec info = {0, 0, -1, 0, 0};
    // The query records its own outcome; the last error of the export before it is kept.
    char szWhy[256];
    // The code and the text are saved together and put back right after the query. Without this,
    // Explain would report the outcome of the query instead of the failure of the export that ran
    // before it.
    int32_t nCode = LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
    int32_t bAnswered = LumoImageInfo2(hDib, &info.nWidth, &info.nHeight, &info.nType,
                                       &info.nLineBytes, &info.nImageSize);
    LumoFxSetLastError(nCode, szWhy);
    if (!bAnswered)
        return facts;
    // The lock is taken only after the query has answered, and the single path past this point
    // unlocks it again. A new return between here and GlobalUnlock would leave the block locked.
    const BYTE *p = (const BYTE *)GlobalLock(hDib);
    if (!p)
        return facts;
    std::string sError;
    DIBSHAPE shape;
    // GlobalSize gives the size of the allocated block, which bounds what the header may claim. If
    // the description fails, sError is dropped and the facts stay invalid.
    if (DescribeDibBytes(p, GlobalSize(hDib), &shape, &sError))
    {
        facts.bValid = true;
        facts.nWidth = info.nWidth;
        facts.nHeight = info.nHeight;
        facts.nType = info.nType;
        facts.nBits = shape.nBitCount;
        facts.nColors = shape.nColors;
        // A palette image starts as grey and loses that at its first coloured entry. Above 8 bits
        // the flag is false from the start and the loop does not run.
        facts.bGrayTable = shape.nBitCount <= 8;
        const RGBQUAD *pTable = (const RGBQUAD *)(p + shape.nTableOffset);
        // Two comparisons are enough for three channels: red equals green and green equals blue.
        // An entry 128,128,128 keeps the flag, and 128,128,129 clears it.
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
    // A 1-bit image is judged by its table, not by the library's type: any two entries with equal
    // channels count as black-and-white, others as two-colour.
    if (facts.nBits == 1)
        return s + (facts.bGrayTable ? " black-and-white" : " two-colour");
    // For 4 and 8 bits the library's type decides, so an 8-bit image of type LUMO_TYPE_GRAY256
    // reads "8-bit grey" and one of another colour type reads "8-bit colour".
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
    // Both tests matter to the callers: ApplyEmboss, ApplyFilter and the map of ApplyOverlay
    // explain their refusals by this answer.
    return facts.nBits == 8 && facts.nType == LUMO_TYPE_GRAY256;
}

// IsPixelDepth: a depth of the library's own pixel code: 1, 4, 8 or 24 bits.
bool
IsPixelDepth(const IMAGEFACTS &facts)
{
    // Facts that could not be read have depth 0 and give false here, as 16 and 32 bits do.
    return facts.nBits == 1 || facts.nBits == 4 || facts.nBits == 8 || facts.nBits == 24;
}

// Explain: why pszExport failed, from the library's last error, which the call just left: "...
// refused the image: <why>" for a refusal (handle, image, depth, argument), "... failed: <why>"
// otherwise; then sAdvice, the command to run instead, when there is one.
std::string
Explain(const char *pszExport, const std::string &sAdvice = std::string())
{
    char szWhy[256];
    // This must run before any other library call that records an outcome. GetFacts may come in
    // between, because it restores what it finds.
    int32_t nCode = LumoFxLastError(szWhy, (int32_t)sizeof(szWhy));
    // These four codes speak about the input, so the message blames the image; any other code,
    // LUMO_ERR_NONE included, reads as a failure of the export.
    bool bRefused = nCode == LUMO_ERR_HANDLE || nCode == LUMO_ERR_IMAGE ||
                    nCode == LUMO_ERR_DEPTH || nCode == LUMO_ERR_ARGUMENT;
    // The text is used only when a code is set. A refusal with advice ends up as "LumoBright
    // refused the image: <why>: convert it first with `lumofx convert --bits 24`".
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
    // The callers come here only after IsPixelDepth has said no. The reason is still the library's
    // own; only the advice is added.
    return Explain(pszExport, "convert it first with `lumofx convert --bits 24`");
}

// Failed: EXIT_CANCELLED when Ctrl-C stopped the export, else EXIT_REFUSED with the message.
int
Failed(const std::string &sWhy, std::string *pMessage)
{
    // A cancelled export also returns its failure result, so the cancel is asked about first.
    // *pMessage is then left as it was, which is empty when ApplyStep cleared it and the runner
    // wrote nothing.
    if (CancelRequested())
        return EXIT_CANCELLED;
    *pMessage = sWhy;
    return EXIT_REFUSED;
}

// Replaced: takes a replacing export's result; true (and *phImage updated) on success.
bool
Replaced(HGLOBAL hResult, HGLOBAL *phImage)
{
    // Getting the caller's own handle back means that nothing was converted, so it counts as
    // failure just like 0. In both cases *phImage still names the caller's block. On success the
    // library has already freed the old block, so it is overwritten here and not freed again.
    if (!hResult || hResult == *phImage)
        return false;
    *phImage = hResult;
    return true;
}

// ---- number parsing ------------------------------------------------------------------------

// ParseInt, ParseInt32: a whole decimal number within nMin ... nMax, the whole word.
bool
ParseInt(const std::string &s, int64_t nMin, int64_t nMax, int64_t *pValue)
{
    // strtoll would read an empty word as 0 with its end pointer on the terminator, and the checks
    // below would accept it as a number.
    if (s.empty())
        return false;
    char *pEnd = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so a value left
    // from an earlier call would otherwise refuse a good number.
    errno = 0;
    long long v = strtoll(s.c_str(), &pEnd, 10);
    // The end pointer must have reached the end of the word: "12x" stops at the x and is refused,
    // and "abc" stops at its first letter. Both limits are inclusive.
    if (errno != 0 || *pEnd != '\0' || v < nMin || v > nMax)
        return false;
    *pValue = v;
    return true;
}

// The conversion to 32 bits is not checked, so nMin and nMax must themselves lie within int32_t.
// On failure *pValue keeps its old value.
bool
ParseInt32(const std::string &s, int64_t nMin, int64_t nMax, int32_t *pValue)
{
    int64_t v;
    if (!ParseInt(s, nMin, nMax, &v))
        return false;
    *pValue = (int32_t)v;
    return true;
}

// ParseDouble: a finite number, the whole word.
bool
ParseDouble(const std::string &s, double *pValue)
{
    // As in ParseInt, an empty word would otherwise pass as 0.
    if (s.empty())
        return false;
    char *pEnd = nullptr;
    double v = strtod(s.c_str(), &pEnd);
    // strtod also reads "inf" and "nan" and turns an overflowing number such as 1e999 into
    // infinity. The finite test refuses all of these, so errno is not needed here.
    if (*pEnd != '\0' || !std::isfinite(v))
        return false;
    *pValue = v;
    return true;
}

// ---- parsers ---------------------------------------------------------------------------------

struct NAMEDVALUE
{
    // A null here ends the table. LookUp has no count to stop it, so each table must keep its last
    // {nullptr, 0} entry.
    const char *pszName;
    int32_t nValue;
};

// LookUp: the value of a name in a table that ends with a null name.
bool
LookUp(const NAMEDVALUE *pTable, const std::string &s, int32_t *pValue)
{
    // The comparison is exact and case-sensitive, and the first match wins. *pValue is written
    // only on a match.
    for (; pTable->pszName; pTable++)
        if (s == pTable->pszName)
        {
            *pValue = pTable->nValue;
            return true;
        }
    return false;
}

// The step parsers: the arguments of one operation into *pStep; false with *pError set.
bool
ParseNothing(const std::vector<std::string> &, STEP *, std::string *)
{
    // There is nothing left to check: ParseStep has already compared the number of words with
    // nArgs, which is 0 for the operations that use this parser.
    return true;
}

// The depth comes from an option, not from a positional word, so this parser only checks that
// ParseStep has stored one. It depends on ParseStep handling the options before it calls the
// parser.
bool
ParseConvert(const std::vector<std::string> &, STEP *pStep, std::string *pError)
{
    // Zero can only mean that --bits was absent, since ParseStep accepts no values but 1, 4, 8 and
    // 24.
    if (pStep->nBits == 0)
    {
        *pError = "convert needs --bits 1, 4, 8 or 24";
        return false;
    }
    return true;
}

// Several spellings share one value. Plain degrees count clockwise, so 90 is the clockwise quarter
// turn and 270 is the counter-clockwise one. A new spelling goes before the null entry.
const NAMEDVALUE g_aRotations[] = {{"180", ROTATE_180},
                                   {"ccw", ROTATE_90_CCW},
                                   {"270", ROTATE_90_CCW},
                                   {"left", ROTATE_90_CCW},
                                   {"counterclockwise", ROTATE_90_CCW},
                                   {"cw", ROTATE_90_CW},
                                   {"90", ROTATE_90_CW},
                                   {"right", ROTATE_90_CW},
                                   {"clockwise", ROTATE_90_CW},
                                   {"flip-vertical", FLIP_VERTICAL},
                                   {"vflip", FLIP_VERTICAL},
                                   {"flip-horizontal", FLIP_HORIZONTAL},
                                   {"hflip", FLIP_HORIZONTAL},
                                   {"mirror", FLIP_HORIZONTAL},
                                   {nullptr, 0}};

bool
ParseRotate(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // args[0] exists because ParseStep has matched the word count with the table's nArgs of 1. The
    // parsers below index args on the same ground.
    if (!LookUp(g_aRotations, args[0], &pStep->nMode))
    {
        *pError =
            "rotate takes 180, ccw, cw, flip-vertical or flip-horizontal, not \"" + args[0] + "\"";
        return false;
    }
    return true;
}

// Accepts either a percentage or a size with an x in it. Only the wish is stored; the final size
// needs the image, so ResizeTarget works it out when the step runs.
bool
ParseResize(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // The error text is set up front so that each early return below can share it. It is therefore
    // also set when the parse succeeds, and only the result tells the two apart.
    const std::string &s = args[0];
    *pError = "resize takes WIDTHxHEIGHT, WIDTHx, xHEIGHT or PERCENT%, not \"" + s + "\"";
    if (!s.empty() && s.back() == '%')
    {
        double d;
        // "50%" is parsed as 50. Zero and negative numbers are refused, which matters because
        // ResizeTarget takes a positive dPercent as the sign of the percentage form. The ceiling
        // of 1e6 percent is a factor of 10000.
        if (!ParseDouble(s.substr(0, s.size() - 1), &d) || !(d > 0) || d > 1e6)
            return false;
        pStep->dPercent = d;
        return true;
    }
    // The word is split at the first x: "640x480" gives "640" and "480". A second x stays in the
    // height part, where ParseInt refuses it.
    size_t nX = s.find_first_of("xX");
    if (nX == std::string::npos)
        return false;
    std::string sW = s.substr(0, nX), sH = s.substr(nX + 1);
    // A lone "x" names neither side, and ResizeTarget would have nothing to derive the other from.
    if (sW.empty() && sH.empty())
        return false;
    // An empty side leaves its field untouched, and ResizeTarget reads 0 there as "keep the aspect
    // ratio". The step must therefore arrive with both fields at 0. A typed 0 is refused by the
    // lower limit of 1.
    if (!sW.empty() && !ParseInt(sW, 1, CODEC_MAX_SIDE, &pStep->nWidth))
        return false;
    if (!sH.empty() && !ParseInt(sH, 1, CODEC_MAX_SIDE, &pStep->nHeight))
        return false;
    return true;
}

bool
ParseBright(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // Any finite number passes, negative ones and 0 included; no range is applied before the value
    // goes to LumoBright.
    if (!ParseDouble(args[0], &pStep->dLevel))
    {
        *pError = "bright takes a number LEVEL (for example 0.5 or -1), not \"" + args[0] + "\"";
        return false;
    }
    return true;
}

// Writes the same three fields that ParseStep has just filled with the background colour. For this
// operation they hold channel shifts instead, which works only because the parser runs after the
// background is stored.
bool
ParseRgb(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    int32_t *apValues[3] = {&pStep->nRed, &pStep->nGreen, &pStep->nBlue};
    // Parsing stops at the first bad word, and the message quotes that word. Channels before it
    // have already been written.
    for (int i = 0; i < 3; i++)
        if (!ParseInt32(args[i], -100000, 100000, apValues[i]))
        {
            *pError = "rgb takes three whole numbers R G B (for example 20 0 -20), not \"" +
                      args[i] + "\"";
            return false;
        }
    return true;
}

// Keeps only the name. hSecond is not set here, yet it must hold the loaded map by the time
// ApplyOverlay runs; the name serves its messages.
bool
ParseSecond(const std::vector<std::string> &args, STEP *pStep, std::string *)
{
    pStep->sSecond = args[0];
    return true;
}

bool
ParseMosaic(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // Only the lower limit can be checked now. Whether the block is smaller than the image is
    // known once there is an image, and ApplyMosaic explains that case.
    if (!ParseInt32(args[0], 1, 0x7FFFFFFF, &pStep->nBlock))
    {
        *pError = "mosaic takes a block size N of 1 or more pixels, not \"" + args[0] + "\"";
        return false;
    }
    return true;
}

// The short forms are accepted but not listed in ParseFilter's message. As with the rotations,
// LookUp needs the null entry at the end.
const NAMEDVALUE g_aFilters[] = {{"blur", FILTER_BLUR},
                                 {"blur-horizontal", FILTER_BLUR_HORIZONTAL},
                                 {"hblur", FILTER_BLUR_HORIZONTAL},
                                 {"blur-vertical", FILTER_BLUR_VERTICAL},
                                 {"vblur", FILTER_BLUR_VERTICAL},
                                 {"edge", FILTER_EDGE},
                                 {"laplacian", FILTER_LAPLACIAN},
                                 {nullptr, 0}};

bool
ParseFilter(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // On a match nKind receives the filter constant that ApplyFilter hands to LumoFilter as it is.
    if (!LookUp(g_aFilters, args[0], &pStep->nKind))
    {
        *pError = "filter takes blur, blur-horizontal, blur-vertical, edge or laplacian, not \"" +
                  args[0] + "\"";
        return false;
    }
    return true;
}

// The words are the name of the second image and its position. The colour of the canvas is not
// parsed here: ParseStep has already put it in nRed, nGreen and nBlue.
bool
ParseAdd(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    pStep->sSecond = args[0];
    // Negative positions are refused, so the second image cannot start left of or above the first.
    // A failure of either number gives one message that shows both words.
    if (!ParseInt32(args[1], 0, CODEC_MAX_SIDE, &pStep->x) ||
        !ParseInt32(args[2], 0, CODEC_MAX_SIDE, &pStep->y))
    {
        *pError = "add takes the position X Y of the second image as whole numbers of 0 or "
                  "more, not \"" +
                  args[1] + " " + args[2] + "\"";
        return false;
    }
    return true;
}

bool
ParseClipboard(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // Every other word is refused here, so below "not put" can safely be read as "get", and one
    // flag is enough for ApplyClipboard.
    if (args[0] != "put" && args[0] != "get")
    {
        *pError = "clipboard takes put or get, not \"" + args[0] + "\"";
        return false;
    }
    pStep->bPut = args[0] == "put";
    return true;
}

// ---- the exports ------------------------------------------------------------------------------

// ExplainConversion: why a conversion export returned its failure result.
std::string
ExplainConversion(const char *pszExport, int32_t nTarget, const IMAGEFACTS &facts)
{
    std::string sExport = pszExport;
    // The same depth is tested first because an unchanged handle is then the expected answer and
    // needs no reason from the library. Running to8 on an 8-bit grey image ends here with "it is
    // already 8-bit grey".
    if (facts.nBits == nTarget)
        return sExport + " returned the image unchanged: it is already " + KindOf(facts) +
               "; there is nothing to convert";
    // These depths have one way out, to 24 bits. A 32-bit image sent to 8 bits gets the command
    // for the step that must come first.
    if ((facts.nBits == 16 || facts.nBits == 32) && nTarget != 24)
        return sExport + " refused the image: " + KindOf(facts) +
               " images convert to 24 bits only; run `lumofx convert --bits 24` first";
    // Only a 16- or 32-bit image with target 24 gets this far. That conversion is a supported one,
    // so the library's reason stands without advice.
    if (facts.nBits == 16 || facts.nBits == 32)
        return Explain(pszExport);
    // What remains here is an unusual depth or an image whose facts could not be read; KindOf then
    // adds "unreadable" to the library's reason.
    if (!IsPixelDepth(facts))
        return Explain(pszExport, "this one is " + KindOf(facts));
    return Generic(pszExport);
}

// The step runners: call the export on *phImage (replaced by a new image on success) and
// return EXIT_DONE, or EXIT_REFUSED / EXIT_CANCELLED with the explanation in *pMessage.
int
ApplyConvert(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    // The facts are taken before the export, here and in the other runners, because a replacing
    // export may free the block that they describe. They serve only the explanation of a failure.
    IMAGEFACTS facts = GetFacts(*phImage);
    HGLOBAL hResult = LumoConvertColor(*phImage, pStep->nBits, pStep->bFixedPalette ? 1 : 0,
                                       pStep->bDither ? 1 : 0, nStep, nSteps);
    // A conversion to the depth the image already has gives the same handle back, so it lands in
    // the failure path and is reported as refused.
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    return Failed(ExplainConversion("LumoConvertColor", pStep->nBits, facts), pMessage);
}

int
ApplyTo8(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    // The target 8 is fixed by the export, so it is passed to ExplainConversion as a constant;
    // ApplyTo4 does the same with 4.
    if (Replaced(LumoBit24To8(*phImage, nStep, nSteps), phImage))
        return EXIT_DONE;
    return Failed(ExplainConversion("LumoBit24To8", 8, facts), pMessage);
}

int
ApplyTo4(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    if (Replaced(LumoBit8To4(*phImage, nStep, nSteps), phImage))
        return EXIT_DONE;
    return Failed(ExplainConversion("LumoBit8To4", 4, facts), pMessage);
}

int
ApplyRotate(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    // The export decides whether the image is acceptable; the depth is looked at only afterwards,
    // to choose between the message with advice and the one without. The runners for resize,
    // negate, bright and rgb follow the same order.
    if (Replaced(LumoRotation(*phImage, nStep, nSteps, pStep->nMode), phImage))
        return EXIT_DONE;
    if (!IsPixelDepth(facts))
        return Failed(DepthRefusal("LumoRotation", "rotate", facts), pMessage);
    return Failed(Generic("LumoRotation"), pMessage);
}

// ResizeTarget: the width and height that a resize step asks of an image w x h.
void
ResizeTarget(const STEP &step, int64_t w, int64_t h, int64_t *pW, int64_t *pH)
{
    // A percentage takes precedence over nWidth and nHeight. Halves round away from zero and a
    // side never falls below 1: 50% of 301 pixels is 150.5 and becomes 151, and 1% of 30 pixels is
    // 0.3 and becomes 1.
    if (step.dPercent > 0)
    {
        *pW = std::max<int64_t>(1, std::llround((double)w * step.dPercent / 100.0));
        *pH = std::max<int64_t>(1, std::llround((double)h * step.dPercent / 100.0));
        return;
    }
    *pW = step.nWidth;
    *pH = step.nHeight;
    // A zero side is derived from the other one. For "320x" on a 640 x 480 image the height is 320
    // * 480 / 640 = 240. The cast to double comes first, so the division does not truncate.
    if (*pW == 0)
        *pW = std::max<int64_t>(1, std::llround((double)step.nHeight * w / h));
    if (*pH == 0)
        *pH = std::max<int64_t>(1, std::llround((double)step.nWidth * h / w));
}

int
ApplyResize(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    IMAGEFACTS facts = GetFacts(*phImage);
    int64_t w, h;
    ResizeTarget(*pStep, facts.nWidth, facts.nHeight, &w, &h);
    // The size of the resulting bitmap: a 40-byte header, 4 bytes for each palette entry and rows
    // padded to a multiple of 4 bytes. At 24 bits a row of 10 pixels has 240 bits, (240 + 31) / 32
    // = 8 words, so 32 bytes; ten such rows without a palette make 360 bytes in all.
    int64_t nBytes = 40 + 4 * (int64_t)facts.nColors + h * ((w * facts.nBits + 31) / 32 * 4);
    // The limits are checked before the export runs, so a refused resize leaves the image
    // untouched. The check must also stay ahead of the casts to int32_t in the call below.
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
    // An in-place export: the result is a flag, not a handle, so Replaced is not used and *phImage
    // stays the same block with changed contents.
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
    // Also in place. A result of 0 means failure here, whatever the level was.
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
    // nRed, nGreen and nBlue are the shifts that ParseRgb stored, not a colour.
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
    // Judged by the palette itself, not by the library's type. 24-bit images are never counted as
    // already grey, even when all their pixels are.
    bool bAlreadyGray = (facts.nBits == 4 || facts.nBits == 8) && facts.bGrayTable;
    // This must come before the export: a 1-bit image would come back unchanged, and the branch
    // below would then report a coloured one as already grey.
    if (facts.nBits == 1 && !facts.bGrayTable)
        return Failed("LumoSetGray leaves 1-bit images as they are, and this one has colours: "
                      "convert it first with `lumofx convert --bits 8`",
                      pMessage);
    // The meaning of the result depends on the depth, so the cases below are told apart by the
    // facts taken before the call.
    HGLOBAL hResult = LumoSetGray(*phImage, nStep, nSteps);
    // An unchanged image is a success for this operation, with a note in *pMessage. The result is
    // not stored, so this branch relies on LumoSetGray handing back the same block for these
    // images.
    if (bAlreadyGray || facts.nBits == 1)
    {
        *pMessage = "the image is already " + KindOf(facts) + "; it is written unchanged";
        return EXIT_DONE;
    }
    // For 4 bits the same handle is the successful answer, because only the palette changes.
    // Replaced would take it for a failure, so this case has to come first.
    if (facts.nBits == 4 && hResult == *phImage)
    {
        // The old facts describe the palette before the change, so they are read again. GetFacts
        // keeps the last error, which the message below still needs.
        if (GetFacts(*phImage).nType == LUMO_TYPE_GRAY16)
            return EXIT_DONE;
        return Failed(Generic("LumoSetGray"), pMessage);
    }
    if (Replaced(hResult, phImage))
        return EXIT_DONE;
    // Reached by depths such as 16 and 32 and by images that could not be read; for 8 and 24 bits
    // the library's own reason is given instead.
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
    // The map is described before the call as well, since a successful overlay frees both blocks.
    IMAGEFACTS map = GetFacts(pStep->hSecond);
    if (Replaced(LumoColor24And8(*phImage, pStep->hSecond, nStep, nSteps), phImage))
    {
        // Clearing the handle keeps whoever cleans up the step from freeing the block a second
        // time. On failure it is left set, and the step still holds the map.
        pStep->hSecond = nullptr; // freed by the library with the colour image
        return EXIT_DONE;
    }
    // The causes are tested from the colour image to the map and then to the map's palette, and
    // the first that applies is reported. Each message names the command that cures it.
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
    // An 8-bit grey image may carry a shorter palette, for example 16 entries. It passes IsGray8,
    // so this case needs a message of its own.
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
    // The size is explained before the depth. Equality is refused too: a block of 8 does not fit
    // an image of 8 x 20, while a block of 7 does.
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
    // The depth comes first because its remedy is a command; an image that is too small has none,
    // and its message only states the size.
    if (!IsGray8(facts))
        return Failed("LumoEmboss refused the image: emboss takes 8-bit grey images; this one "
                      "is " +
                          KindOf(facts) + ": convert it first with `lumofx gray`",
                      pMessage);
    // The two limits differ: 3 x 4 pixels is enough, but 4 x 3 is refused because of its height.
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
    // Two kinds are accepted, so both must fail before the depth is blamed. An 8-bit colour image
    // fails both and is offered both commands.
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
    // No facts are gathered, because a failure is explained by the library's last error alone. The
    // three colour values are the canvas background, from --background or the default that
    // ParseStep was given.
    if (Replaced(LumoImageAdd(*phImage, pStep->hSecond, pStep->x, pStep->y, pStep->nRed,
                              pStep->nGreen, pStep->nBlue, nStep, nSteps),
                 phImage))
    {
        // As in ApplyOverlay, the step must not keep a handle to a block that no longer exists; on
        // failure it keeps the second image.
        pStep->hSecond = nullptr; // freed by the library with the first image
        return EXIT_DONE;
    }
    return Failed(Generic("LumoImageAdd"), pMessage);
}

// ApplyCopy: LumoCopy makes a new block; the old one is then freed here.
int
ApplyCopy(STEP *, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    // A creating export leaves the source block alone, so Replaced does not fit here: it assumes
    // that the old block is already gone.
    HGLOBAL hCopy = LumoCopy(*phImage, nStep, nSteps);
    if (!hCopy)
        return Failed(Generic("LumoCopy"), pMessage);
    // The old block is freed only once the copy exists, so a failed copy leaves the caller with
    // its image.
    GlobalFree(*phImage);
    *phImage = hCopy;
    return EXIT_DONE;
}

// ApplyClipboard: put leaves the image as it is; get replaces it with the clipboard's. Which
// clipboard is the command's choice (clipboard.h).
int
ApplyClipboard(STEP *pStep, HGLOBAL *phImage, int32_t, int32_t, std::string *pMessage)
{
    // The status and message of the clipboard code are passed on as they are, without Failed or
    // the library's last error.
    if (pStep->bPut)
        return ClipboardPut(*phImage, pMessage);
    HGLOBAL hImage = nullptr;
    int nStatus = ClipboardGet(&hImage, pMessage);
    // The current image is given up only after the clipboard has delivered one, so a failed get
    // leaves *phImage as it was.
    if (nStatus != EXIT_DONE)
        return nStatus;
    // There may be no image yet when get is the first step, so a null handle is allowed here.
    if (*phImage)
        GlobalFree(*phImage);
    *phImage = hImage;
    return EXIT_DONE;
}

// ---- the table ------------------------------------------------------------------------------

const OPDEF g_aOperations[] = {
    {"convert", "--bits 1|4|8|24 [--adaptive] [--no-dither]", false, 0,
     OPT_BITS | OPT_ADAPTIVE | OPT_NO_DITHER, false, "change the colour depth (LumoConvertColor)",
     "  --bits N      target depth: 1, 4, 8 or 24 bits per pixel\n"
     "  --adaptive    build the palette from the image (median cut from 24 bits, popularity\n"
     "                from 8 bits) instead of the fixed palette (216-colour cube at 8 bits,\n"
     "                16 standard colours at 4 bits); 1 bit is always black and white\n"
     "  --no-dither   map every pixel to its nearest palette colour, without error diffusion\n"
     "Deeper targets keep every colour exactly. 16- and 32-bit images convert to 24 bits.\n"
     "Example: lumofx convert --bits 8 --adaptive photo.png photo-256.png\n",
     ParseConvert, ApplyConvert},
    {"to8", "", false, 0, 0, false, "to 8 bits, fixed palette, dithered (LumoBit24To8)",
     "Converts to 8 bits with the 216-colour cube and error diffusion; shallower images are\n"
     "expanded to 8 bits with their own palette.\n"
     "Example: lumofx to8 photo.png photo-8.bmp\n",
     ParseNothing, ApplyTo8},
    {"to4", "", false, 0, 0, false, "to 4 bits, 16 standard colours, dithered (LumoBit8To4)",
     "Converts to 4 bits with the 16 standard colours and error diffusion; a 1-bit image is\n"
     "expanded to 4 bits.\n"
     "Example: lumofx to4 photo-8.bmp photo-16.png\n",
     ParseNothing, ApplyTo4},
    {"rotate", "180|ccw|cw|flip-vertical|flip-horizontal", false, 1, 0, false,
     "turn a half or a quarter turn, or mirror (LumoRotation)",
     "  180              half turn\n"
     "  ccw (270, left)  quarter turn counter-clockwise\n"
     "  cw (90, right)   quarter turn clockwise\n"
     "  flip-vertical    top and bottom exchanged (vflip)\n"
     "  flip-horizontal  left and right exchanged (hflip, mirror)\n"
     "Takes 1-, 4-, 8- and 24-bit images.\n"
     "Example: lumofx rotate cw scan.bmp scan-upright.png\n",
     ParseRotate, ApplyRotate},
    {"resize", "WIDTHxHEIGHT|WIDTHx|xHEIGHT|PERCENT%", false, 1, 0, false,
     "scale by nearest neighbour (LumoImageSize)",
     "  WIDTHxHEIGHT  the new size in pixels, for example 640x480\n"
     "  WIDTHx        the new width; the height keeps the aspect ratio (xHEIGHT: the other way)\n"
     "  PERCENT%      both sides scaled, for example 50%\n"
     "Every result pixel is a copy of a source pixel; the palette is kept.\n"
     "Example: lumofx resize 50% photo.png half.png\n",
     ParseResize, ApplyResize},
    {"negate", "", false, 0, 0, false, "the negative (LumoColorReverse)",
     "Every colour value v becomes 255 - v; palette images have their palette inverted.\n"
     "Example: lumofx negate photo.png negative.png\n",
     ParseNothing, ApplyNegate},
    {"bright", "LEVEL", false, 1, 0, false, "lighten or darken by a tone curve (LumoBright)",
     "  LEVEL  a number: 1 lifts the dark and middle tones along a square-root curve, -1\n"
     "         presses them down, 0 leaves the image almost unchanged; beyond +-1 pushes further\n"
     "Example: lumofx bright 0.5 dark.png lighter.png\n",
     ParseBright, ApplyBright},
    {"rgb", "R G B", false, 3, 0, false, "shift the red, green and blue channels (LumoRGB)",
     "  R G B  whole numbers added to each channel, results clamped to 0 ... 255\n"
     "Example: lumofx rgb 20 0 -20 photo.png warmer.png\n",
     ParseRgb, ApplyRgb},
    {"gray", "", false, 0, 0, false, "greyscale (LumoSetGray)",
     "24-bit and 8-bit colour images become 8-bit grey images with 256 greys; a 4-bit colour\n"
     "image keeps its pixels and gets a grey palette. Grey images are written unchanged.\n"
     "Example: lumofx gray photo.png grey.png\n",
     ParseNothing, ApplyGray},
    {"overlay", "MAP", true, 1, 0, true,
     "lighten or darken a colour image by a grey map (LumoColor24And8)",
     "  COLOUR  a 24-bit colour image\n"
     "  MAP     an 8-bit grey image, aligned at the top-left corner: dark greys darken, light\n"
     "          greys lighten, mid-grey leaves the colour alone\n"
     "Example: lumofx overlay photo.png vignette.png result.png\n",
     ParseSecond, ApplyOverlay},
    {"mosaic", "N", false, 1, 0, false, "paint square blocks of N pixels (LumoMosaic)",
     "  N  the side of each block in pixels, smaller than both sides of the image\n"
     "Example: lumofx mosaic 8 face.png hidden.png\n",
     ParseMosaic, ApplyMosaic},
    {"emboss", "", false, 0, 0, false, "relief picture of a grey image (LumoEmboss)",
     "Takes 8-bit grey images of at least 3 x 4 pixels (make one with `lumofx gray`).\n"
     "Example: lumofx run photo.png gray emboss relief.png\n",
     ParseNothing, ApplyEmboss},
    {"filter", "blur|blur-horizontal|blur-vertical|edge|laplacian", false, 1, 0, false,
     "blur and edge filters (LumoFilter)",
     "  blur             13-tap low-pass in both directions\n"
     "  blur-horizontal  along the rows only (hblur); blur-vertical: along the columns (vblur)\n"
     "  edge             diagonal differences (Roberts cross)\n"
     "  laplacian        4-neighbour Laplacian around mid-grey\n"
     "Takes 24-bit colour and 8-bit grey images.\n"
     "Example: lumofx filter blur photo.png soft.png\n",
     ParseFilter, ApplyFilter},
    {"add", "SECOND X Y [--background R,G,B]", true, 3, OPT_BACKGROUND, true,
     "place a second image on the first (LumoImageAdd)",
     "  FIRST   drawn at the top-left corner of a canvas just large enough for both\n"
     "  SECOND  drawn over it with its top-left corner at X pixels right and Y pixels down\n"
     "  --background R,G,B  the colour of the canvas where neither image lies (default white)\n"
     "The result is a 24-bit image.\n"
     "Example: lumofx add photo.png logo.png 10 10 --background 0,0,0 branded.png\n",
     ParseAdd, ApplyAdd},
    {"copy", "", false, 0, 0, false, "an exact copy (LumoCopy)",
     "Writes the image unchanged; with a different output format, a format conversion.\n"
     "Example: lumofx copy scan.bmp scan.png\n",
     ParseNothing, ApplyCopy},
    {"clipboard", "put|get", false, 1, 0, false,
     "put an image on the clipboard or get it (LumoSetToClipBrd, LumoGetFromClipBrd)",
     "With a desktop (DISPLAY set and reachable) this is the desktop's clipboard: get takes\n"
     "image/png or image/bmp from any program; put offers both, served by a background process\n"
     "until another program takes the clipboard (--wait: in the foreground). Without one, or\n"
     "with --private, it is the library's own clipboard. --which says which is in use.\n"
     "In a chain, \"clipboard put\" copies the current image to the clipboard and \"clipboard\n"
     "get\" replaces it with the clipboard's image.\n"
     "Example: lumofx clipboard put photo.png\n",
     ParseClipboard, ApplyClipboard},
    {nullptr, nullptr, false, 0, 0, false, nullptr, nullptr, nullptr, nullptr}};

struct ALIAS
{
    // Another word for an operation; null ends the table.
    const char *pszAlias;
    // Must be a pszName of g_aOperations, since FindOperation looks it up there after the
    // replacement.
    const char *pszName;
};

const ALIAS g_aAliases[] = {{"grey", "gray"},     {"greyscale", "gray"},  {"grayscale", "gray"},
                            {"invert", "negate"}, {"negative", "negate"}, {"brightness", "bright"},
                            {"size", "resize"},   {"scale", "resize"},    {nullptr, nullptr}};

} // namespace

// Operations: see operations.h.
const OPDEF *
Operations()
{
    // The caller gets the static table itself, not a copy. It has no count: its end is the entry
    // with a null pszName.
    return g_aOperations;
}

// FindOperation: see operations.h.
const OPDEF *
FindOperation(const std::string &sName)
{
    std::string s = sName;
    // The loop goes on after a match, which is harmless as long as no operation name is itself
    // listed as an alias. "greyscale" becomes "gray" and matches nothing further.
    for (const ALIAS *p = g_aAliases; p->pszAlias; p++)
        if (s == p->pszAlias)
            s = p->pszName;
    // Names are compared exactly, with case. Since aliases are replaced first, the operation found
    // carries its main name, and that name appears in ParseStep's messages.
    for (const OPDEF *p = g_aOperations; p->pszName; p++)
        if (s == p->pszName)
            return p;
    return nullptr;
}

// ParseBackground: see operations.h.
bool
ParseBackground(const std::string &s, int32_t *pRed, int32_t *pGreen, int32_t *pBlue)
{
    int32_t *apValues[3] = {pRed, pGreen, pBlue};
    size_t nStart = 0;
    for (int i = 0; i < 3; i++)
    {
        size_t nComma = s.find(',', nStart);
        // The first two parts must be followed by a comma and the third must not be. "1,2" fails
        // at its second part and "1,2,3,4" at its third.
        if ((i < 2) != (nComma != std::string::npos))
            return false;
        std::string sPart = s.substr(nStart, i < 2 ? nComma - nStart : std::string::npos);
        // An empty part, as in "1,,3", is refused by ParseInt. Parts before a bad one have already
        // been written, so the outputs count only when the result is true.
        if (!ParseInt32(sPart, 0, 255, apValues[i]))
            return false;
        // After the third part nComma is npos and the sum wraps to 0, but the loop ends there and
        // the value is not used.
        nStart = nComma + 1;
    }
    return true;
}

// ParseStep: see operations.h.
bool
ParseStep(const std::vector<std::string> &words, const std::vector<OPTIONWORD> &options,
          const std::string &sBackground, STEP *pStep, std::string *pError)
{
    // The checks below read words[0], so an empty list has to be turned away first.
    if (words.empty())
    {
        *pError = "an empty step";
        return false;
    }
    const OPDEF *pOp = FindOperation(words[0]);
    if (!pOp)
    {
        *pError = "\"" + words[0] + "\" is not an operation (see `lumofx --help`)";
        return false;
    }
    pStep->pOp = pOp;
    // Keeps the word as typed, alias included, while pOp leads to the main name. ApplyStep uses
    // this text as the progress label.
    pStep->sText = words[0];
    for (size_t i = 1; i < words.size(); i++)
        pStep->sText += " " + words[i];
    std::vector<std::string> args(words.begin() + 1, words.end());
    // This check is what lets the parsers index args without looking at its size. An nArgs in the
    // table that does not match its parser would break that.
    if ((int32_t)args.size() != pOp->nArgs)
    {
        *pError = std::string(pOp->pszName) + " takes " +
                  (pOp->nArgs == 0 ? std::string("no arguments") : std::string(pOp->pszArgs)) +
                  " (see `lumofx " + pOp->pszName + " --help`)";
        return false;
    }
    // The default background is stored for every operation, even those that do not use it, so a
    // malformed default refuses any step. An option of the step may replace it below.
    if (!ParseBackground(sBackground, &pStep->nRed, &pStep->nGreen, &pStep->nBlue))
    {
        *pError = "--background takes R,G,B with each value 0 to 255, not \"" + sBackground + "\"";
        return false;
    }
    for (const OPTIONWORD &option : options)
    {
        // An unknown option maps to 0, which no mask contains, so the next test refuses it with
        // the same message as an option that belongs to another operation.
        uint32_t nBit = option.sName == "--bits"         ? OPT_BITS
                        : option.sName == "--adaptive"   ? OPT_ADAPTIVE
                        : option.sName == "--no-dither"  ? OPT_NO_DITHER
                        : option.sName == "--background" ? OPT_BACKGROUND
                                                         : 0;
        if (!(pOp->nOptions & nBit))
        {
            *pError = std::string(pOp->pszName) + " takes no " + option.sName + " option";
            return false;
        }
        if (nBit == OPT_BITS)
        {
            int32_t nBits = 0;
            // The range only filters out wild numbers; the list decides. 16 lies within 1 ... 32
            // but is refused as a target.
            if (!ParseInt32(option.sValue, 1, 32, &nBits) ||
                (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 24))
            {
                *pError = "--bits takes 1, 4, 8 or 24, not \"" + option.sValue + "\"";
                return false;
            }
            // A repeated --bits overwrites the earlier one. --adaptive and --no-dither only switch
            // a flag off, so without them the flags keep what the caller's STEP held.
            pStep->nBits = nBits;
        }
        else if (nBit == OPT_ADAPTIVE)
            pStep->bFixedPalette = false;
        else if (nBit == OPT_NO_DITHER)
            pStep->bDither = false;
        else if (nBit == OPT_BACKGROUND &&
                 !ParseBackground(option.sValue, &pStep->nRed, &pStep->nGreen, &pStep->nBlue))
        {
            *pError =
                "--background takes R,G,B with each value 0 to 255, not \"" + option.sValue + "\"";
            return false;
        }
    }
    // Options are added to the text only after all of them have been accepted, giving for example
    // "add logo.png 10 10 --background 0,0,0".
    for (const OPTIONWORD &option : options)
        pStep->sText += " " + option.sName + (option.bHasValue ? " " + option.sValue : "");
    // The operation's parser has to run last: ParseConvert checks the depth stored by the options,
    // and ParseRgb overwrites the background fields.
    return pOp->pfnParse(args, pStep, pError);
}

// ApplyStep: see operations.h.
int
ApplyStep(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage)
{
    // Runners write a message only when they have something to say, so text from an earlier step
    // must not survive into this one.
    pMessage->clear();
    SetProgressLabel(pStep->sText);
    int nStatus = pStep->pOp->pfnApply(pStep, phImage, nStep, nSteps, pMessage);
    // A cancel that arrives too late to stop the export still ends the run. *phImage may already
    // be the new image by then, and it stays with the caller.
    if (nStatus == EXIT_DONE && CancelRequested())
        return EXIT_CANCELLED;
    return nStatus;
}

// DescribeKind: see operations.h.
std::string
DescribeKind(HGLOBAL hDib)
{
    // A handle that cannot be read gives "unreadable", and the last error is the same after the
    // call as before it.
    return KindOf(GetFacts(hDib));
}
