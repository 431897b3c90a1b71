// The operations of the lumofx command, the parsing of one step: the arguments of each operation
// ("rotate cw", "resize 50%") and the option words ("--bits 8 --adaptive") into a STEP.
//
// Index:
//   ParseInt, ParseInt32, ParseDouble, LookUp   numbers and names, the whole word
//   ParseNothing ... ParseClipboard             the arguments of each operation (opsteps.h)
//   ParseBackground, ParseStep                  operations.h

#include "opsteps.h"

#include "clipboard.h"
#include "progress.h"

#include "dibrules.h"
#include "lumobase.h"
#include "lumofx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

// ParseInt, ParseInt32: a whole decimal number within nMin ... nMax, the whole word.
bool
ParseInt(const std::string &s, int64_t nMin, int64_t nMax, int64_t *pValue)
{
    // strtoll turns an empty string into 0 and leaves pEnd on the terminating zero, which the
    // check below would accept as a valid number.
    if (s.empty())
        return false;
    char *pEnd = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    long long v = strtoll(s.c_str(), &pEnd, 10);
    // A pEnd short of the terminator means characters were left over: "12px" stops at the p and is
    // refused. *pValue is written only after every check, so a refusal leaves the caller's default
    // in place.
    if (errno != 0 || *pEnd != '\0' || v < nMin || v > nMax)
        return false;
    *pValue = v;
    return true;
}

bool
ParseInt32(const std::string &s, int64_t nMin, int64_t nMax, int32_t *pValue)
{
    // Parses into 64 bits first, so that a number too large for 32 bits fails the range test
    // instead of wrapping. The cast keeps the value only while nMin and nMax themselves fit 32
    // bits, which is up to the caller.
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
    if (s.empty())
        return false;
    char *pEnd = nullptr;
    double v = strtod(s.c_str(), &pEnd);
    // strtod also reads "inf" and "nan", and returns infinity on overflow such as "1e999";
    // isfinite refuses all of these, so errno is not needed here. Exponents like "1e3" are
    // accepted.
    if (*pEnd != '\0' || !std::isfinite(v))
        return false;
    *pValue = v;
    return true;
}

// One row of a name table. Several names may share one value, and the table must end with a null
// pszName, because LookUp has no other way to find its end.
struct NAMEDVALUE
{
    const char *pszName;
    int32_t nValue;
};

// LookUp: the value of a name in a table that ends with a null name.
bool
LookUp(const NAMEDVALUE *pTable, const std::string &s, int32_t *pValue)
{
    // Compares exactly, upper and lower case being different, and the first match wins. On a miss
    // *pValue keeps what it held, which ParseStep relies on to recognise an unknown option.
    for (; pTable->pszName; pTable++)
        if (s == pTable->pszName)
        {
            *pValue = pTable->nValue;
            return true;
        }
    return false;
}

// Refuse: a parser's refusal: *pError set to sWhy; returns false.
bool
Refuse(std::string *pError, const std::string &sWhy)
{
    *pError = sWhy;
    // The constant false lets parsers write "return Refuse(...)" or "test || Refuse(...)" and so
    // set the message and fail in one expression.
    return false;
}

// The angles 90, 180 and 270 stand here as names, so these exact spellings select a named turn.
// Other spellings such as "90.0" or "-90" miss the table and are read by ParseRotate as free
// angles. Angles count clockwise, which makes 270 the same as ccw.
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

// The filters of resize, thumbnail and rotate (--filter); 0 is the nearest neighbour of
// LumoImageSize.
const NAMEDVALUE g_aResampleFilters[] = {{"nearest", 0},
                                         {"box", LUMO_RESAMPLE_BOX},
                                         {"triangle", LUMO_RESAMPLE_TRIANGLE},
                                         {"bilinear", LUMO_RESAMPLE_TRIANGLE},
                                         {"catmull-rom", LUMO_RESAMPLE_CATMULLROM},
                                         {"bicubic", LUMO_RESAMPLE_CATMULLROM},
                                         {"mitchell", LUMO_RESAMPLE_MITCHELL},
                                         {"lanczos3", LUMO_RESAMPLE_LANCZOS3},
                                         {"lanczos", LUMO_RESAMPLE_LANCZOS3},
                                         {nullptr, 0}};

const NAMEDVALUE g_aFits[] = {
    {"fill", FIT_FILL}, {"inside", FIT_INSIDE}, {"cover", FIT_COVER}, {nullptr, 0}};

// ParseSize: "WIDTHxHEIGHT", "WIDTHx", "xHEIGHT" (a side left out is 0), or "N" for N x N when
// bSquare.
bool
ParseSize(const std::string &s, bool bSquare, int64_t *pW, int64_t *pH)
{
    // Splits at the first x: "640x480" gives 640 and 480, "640x" gives 640 and 0. In "1x2x3" the
    // height would be "2x3", which ParseInt refuses.
    size_t nX = s.find_first_of("xX");
    if (nX == std::string::npos)
    {
        // A number without an x counts only where the caller allows a square: "256" then becomes
        // 256 x 256.
        if (!bSquare || !ParseInt(s, 1, DIB_MAX_SIDE, pW))
            return false;
        *pH = *pW;
        return true;
    }
    std::string sW = s.substr(0, nX), sH = s.substr(nX + 1);
    *pW = *pH = 0;
    // A lone "x" gives neither side and is refused. A side that is written must be at least 1, so
    // after success a 0 can only mean a side left out.
    if (sW.empty() && sH.empty())
        return false;
    if (!sW.empty() && !ParseInt(sW, 1, DIB_MAX_SIDE, pW))
        return false;
    return sH.empty() || ParseInt(sH, 1, DIB_MAX_SIDE, pH);
}

// The options a step may carry, by name.
const NAMEDVALUE g_aStepOptions[] = {{"--bits", OPT_BITS},
                                     {"--adaptive", OPT_ADAPTIVE},
                                     {"--no-dither", OPT_NO_DITHER},
                                     {"--background", OPT_BACKGROUND},
                                     {"--filter", OPT_FILTER},
                                     {"--fit", OPT_FIT},
                                     {"--gravity", OPT_GRAVITY},
                                     {"--sigma", OPT_SIGMA},
                                     {"--amount", OPT_AMOUNT},
                                     {"--threshold", OPT_THRESHOLD},
                                     {"--keep-metadata", OPT_KEEP_METADATA},
                                     {nullptr, 0}};

const NAMEDVALUE g_aFilters[] = {{"blur", FILTER_BLUR},
                                 {"blur-horizontal", FILTER_BLUR_HORIZONTAL},
                                 {"hblur", FILTER_BLUR_HORIZONTAL},
                                 {"blur-vertical", FILTER_BLUR_VERTICAL},
                                 {"vblur", FILTER_BLUR_VERTICAL},
                                 {"edge", FILTER_EDGE},
                                 {"laplacian", FILTER_LAPLACIAN},
                                 {nullptr, 0}};

} // namespace

// The step parsers: the arguments of one operation into *pStep; false with *pError set.
bool
ParseNothing(const std::vector<std::string> &, STEP *, std::string *)
{
    // ParseStep has already checked the number of arguments, so nothing is left to do. It calls
    // pfnParse without a null test, which is why an operation without arguments still needs a
    // parser.
    return true;
}

bool
ParseConvert(const std::vector<std::string> &, STEP *pStep, std::string *pError)
{
    // The option loop of ParseStep ran before this and stores only 1, 4, 8 or 24, so 0 means that
    // --bits was not given.
    if (pStep->nBits == 0)
        return Refuse(pError, "convert needs --bits 1, 4, 8 or 24");
    return true;
}

bool
ParseRotate(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // Names go first, because "90", "180" and "270" would also parse as numbers. A named turn
    // leaves bAngle false and returns before the filter is looked at.
    if (LookUp(g_aRotations, args[0], &pStep->nMode))
        return true;
    // Any angle in degrees, clockwise; hundredths are kept.
    if (ParseDouble(args[0], &pStep->dDegrees) && std::fabs(pStep->dDegrees) <= 1e7)
    {
        pStep->bAngle = true;
        // ParseStep has stored any --filter by now. An nFilter of 0 is replaced by the triangle
        // filter, as only triangle and catmull-rom go with a free angle.
        if (pStep->nFilter == 0)
            pStep->nFilter = LUMO_RESAMPLE_TRIANGLE;
        if (pStep->nFilter != LUMO_RESAMPLE_TRIANGLE && pStep->nFilter != LUMO_RESAMPLE_CATMULLROM)
            return Refuse(pError, "rotate by an angle takes --filter triangle or catmull-rom");
        return true;
    }
    return Refuse(pError, "rotate takes 180, ccw, cw, flip-vertical, flip-horizontal or DEGREES, "
                          "not \"" +
                              args[0] + "\"");
}

bool
ParseThumbnail(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // With bSquare true a single number is a square box; a side left out stays 0 in the STEP.
    if (!ParseSize(args[0], true, &pStep->nWidth, &pStep->nHeight))
        return Refuse(pError, "thumbnail takes SIZE, WIDTHxHEIGHT, WIDTHx or xHEIGHT, not \"" +
                                  args[0] + "\"");
    if (pStep->nFilter == 0)
        pStep->nFilter = LUMO_RESAMPLE_LANCZOS3;
    return true;
}

bool
ParseCrop(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // The message is set in advance so that each plain "return false" below carries it. It stays
    // in *pError on success too, so callers must go by the return value.
    const std::string &s = args[0];
    *pError =
        "crop takes WIDTHxHEIGHT+X+Y (or WIDTHxHEIGHT with --gravity center), not \"" + s + "\"";
    // Without a plus nPlus is npos, and substr(0, npos) below hands the whole word to ParseSize.
    size_t nPlus = s.find('+');
    int64_t w = 0, h = 0;
    // ParseSize accepts a missing side as 0, but a crop needs both, so "100x" is refused here.
    if (!ParseSize(s.substr(0, nPlus), false, &w, &h) || w == 0 || h == 0)
        return false;
    pStep->nCropWidth = (int32_t)w;
    pStep->nCropHeight = (int32_t)h;
    // A size without an offset is complete only with --gravity center, which the option loop has
    // already turned into bCentre.
    if (nPlus == std::string::npos)
        return pStep->bCentre;
    size_t nSecond = s.find('+', nPlus + 1);
    // An offset and --gravity center exclude each other. For "100x50+10+20" the pluses are at 6
    // and 9, so x is the two characters from 7, "10", and y the rest from 10, "20".
    if (nSecond == std::string::npos || pStep->bCentre ||
        !ParseInt32(s.substr(nPlus + 1, nSecond - nPlus - 1), 0, DIB_MAX_SIDE, &pStep->x) ||
        !ParseInt32(s.substr(nSecond + 1), 0, DIB_MAX_SIDE, &pStep->y))
        return false;
    return true;
}

bool
ParseLevels(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // GAMMA is optional: with two arguments dGamma keeps its default of 1.0.
    bool bGamma = args.size() < 3 || (ParseDouble(args[2], &pStep->dGamma) &&
                                      pStep->dGamma >= 0.01 && pStep->dGamma <= 1000);
    // The order matters: the lower limit of WHITE uses the nBlack that the first call has just
    // stored. With BLACK 20, WHITE must lie within 21 ... 255, so "20 20" is refused. BLACK stops
    // at 254 to leave room for a larger WHITE.
    return (ParseInt32(args[0], 0, 254, &pStep->nBlack) &&
            ParseInt32(args[1], pStep->nBlack + 1, 255, &pStep->nWhite) && bGamma) ||
           Refuse(pError,
                  "levels takes BLACK WHITE [GAMMA]: whole numbers 0 <= BLACK < WHITE <= 255 and a "
                  "gamma of 0.01 to 1000");
}

bool
ParseResize(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    const std::string &s = args[0];
    *pError = "resize takes WIDTHxHEIGHT, WIDTHx, xHEIGHT or PERCENT%, not \"" + s + "\"";
    if (!s.empty() && s.back() == '%')
    {
        // For "50%" the sign is cut off and 50 stored. A lone "%" leaves an empty string, which
        // ParseDouble refuses. nWidth and nHeight stay untouched, and a dPercent above 0 marks the
        // resize as one by percentage.
        double d;
        if (!ParseDouble(s.substr(0, s.size() - 1), &d) || !(d > 0) || d > 1e6)
            return false;
        pStep->dPercent = d;
        return true;
    }
    // With bSquare false a bare "300" is refused; "300x" is the way to give only a width.
    return ParseSize(s, false, &pStep->nWidth, &pStep->nHeight);
}

bool
ParseBright(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    return ParseDouble(args[0], &pStep->dLevel) ||
           Refuse(pError,
                  "bright takes a number LEVEL (for example 0.5 or -1), not \"" + args[0] + "\"");
}

bool
ParseRgb(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // These are the fields in which ParseStep has already put the background colour. The parser
    // runs last, so the amounts of rgb replace it; they may be negative, unlike a background.
    int32_t *apValues[3] = {&pStep->nRed, &pStep->nGreen, &pStep->nBlue};
    for (int i = 0; i < 3; i++)
        if (!ParseInt32(args[i], -100000, 100000, apValues[i]))
            return Refuse(pError,
                          "rgb takes three whole numbers R G B (for example 20 0 -20), not \"" +
                              args[i] + "\"");
    return true;
}

bool
ParseSecond(const std::vector<std::string> &args, STEP *pStep, std::string *)
{
    // Only the name is kept; hSecond stays as it was, and no file is opened during parsing.
    pStep->sSecond = args[0];
    return true;
}

bool
ParseMosaic(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // The upper limit is the largest signed 32-bit value, so the cast in ParseInt32 cannot change
    // the number.
    return ParseInt32(args[0], 1, 0x7FFFFFFF, &pStep->nBlock) ||
           Refuse(pError,
                  "mosaic takes a block size N of 1 or more pixels, not \"" + args[0] + "\"");
}

bool
ParseFilter(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    return LookUp(g_aFilters, args[0], &pStep->nKind) ||
           Refuse(pError,
                  "filter takes blur, blur-horizontal, blur-vertical, edge or laplacian, not \"" +
                      args[0] + "\"");
}

bool
ParseAdd(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    // args[0] names the second image, so the position starts at args[1]. Negative positions are
    // refused.
    pStep->sSecond = args[0];
    return (ParseInt32(args[1], 0, DIB_MAX_SIDE, &pStep->x) &&
            ParseInt32(args[2], 0, DIB_MAX_SIDE, &pStep->y)) ||
           Refuse(pError, "add takes the position X Y of the second image as whole numbers of 0 or "
                          "more, not \"" +
                              args[1] + " " + args[2] + "\"");
}

bool
ParseClipboard(const std::vector<std::string> &args, STEP *pStep, std::string *pError)
{
    if (args[0] != "put" && args[0] != "get")
        return Refuse(pError, "clipboard takes put or get, not \"" + args[0] + "\"");
    pStep->bPut = args[0] == "put";
    return true;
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
        // A comma must follow the first two parts and must not follow the third: "1,2" fails at
        // the second part, "1,2,3,4" at the third.
        if ((i < 2) != (nComma != std::string::npos))
            return false;
        std::string sPart = s.substr(nStart, i < 2 ? nComma - nStart : std::string::npos);
        if (!ParseInt32(sPart, 0, 255, apValues[i]))
            return false;
        // After the third part nComma is npos and this sum wraps to 0, but the loop ends there and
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
    if (words.empty())
        return Refuse(pError, "an empty step");
    const OPDEF *pOp = FindOperation(words[0]);
    if (!pOp)
        return Refuse(pError, "\"" + words[0] + "\" is not an operation (see `lumofx --help`)");
    pStep->pOp = pOp;
    pStep->sText = words[0];
    for (size_t i = 1; i < words.size(); i++)
        pStep->sText += " " + words[i];
    std::vector<std::string> args(words.begin() + 1, words.end());
    // This check is what lets the parsers index args without testing its size. A row with nArgs 3
    // and nOptionalArgs 1 accepts two or three arguments, and its parser must test for the third
    // itself.
    if ((int32_t)args.size() > pOp->nArgs || (int32_t)args.size() < pOp->nArgs - pOp->nOptionalArgs)
        return Refuse(pError, std::string(pOp->pszName) + " takes " +
                                  (pOp->nArgs == 0 ? std::string("no arguments")
                                                   : std::string(pOp->pszArgs)) +
                                  " (see `lumofx " + pOp->pszName + " --help`)");
    // The general background goes in first, so that a --background of the step itself can replace
    // it below. It is checked for every operation, even one that uses no colour.
    if (!ParseBackground(sBackground, &pStep->nRed, &pStep->nGreen, &pStep->nBlue))
        return Refuse(pError, "--background takes R,G,B with each value 0 to 255, not \"" +
                                  sBackground + "\"");
    // The options are read before the arguments because ParseConvert, ParseRotate, ParseThumbnail
    // and ParseCrop depend on what they store. When an option is repeated, the later value wins.
    for (const OPTIONWORD &option : options)
    {
        int32_t nBit = 0;
        LookUp(g_aStepOptions, option.sName, &nBit);
        // An unknown option leaves nBit at 0, and a mask with 0 is 0, so it gets the same refusal
        // as a known option that this operation does not accept.
        if (!(pOp->nOptions & nBit))
            return Refuse(pError,
                          std::string(pOp->pszName) + " takes no " + option.sName + " option");
        // In the branches below that combine a test of nBit with a parse, the parse stores the
        // value as a side effect and the body runs only on failure. A good value falls through the
        // remaining branches, none of which match its bit.
        if (nBit == OPT_BITS)
        {
            int32_t nBits = 0;
            if (!ParseInt32(option.sValue, 1, 32, &nBits) ||
                (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 24))
                return Refuse(pError, "--bits takes 1, 4, 8 or 24, not \"" + option.sValue + "\"");
            pStep->nBits = nBits;
        }
        else if (nBit == OPT_FILTER && !LookUp(g_aResampleFilters, option.sValue, &pStep->nFilter))
            return Refuse(
                pError, "--filter takes nearest, box, triangle, catmull-rom, mitchell or lanczos3, "
                        "not \"" +
                            option.sValue + "\"");
        else if (nBit == OPT_FIT && !LookUp(g_aFits, option.sValue, &pStep->nFit))
            return Refuse(pError,
                          "--fit takes fill, inside or cover, not \"" + option.sValue + "\"");
        else if (nBit == OPT_GRAVITY)
        {
            if (option.sValue != "center" && option.sValue != "centre")
                return Refuse(pError, "--gravity takes center, not \"" + option.sValue + "\"");
            pStep->bCentre = true;
        }
        else if (nBit == OPT_SIGMA && (!ParseDouble(option.sValue, &pStep->dSigma) ||
                                       pStep->dSigma < 0.01 || pStep->dSigma > 500))
            return Refuse(pError, "--sigma takes a number of pixels from 0.01 to 500, not \"" +
                                      option.sValue + "\"");
        else if (nBit == OPT_AMOUNT && !ParseInt32(option.sValue, 0, 10000, &pStep->nAmount))
            return Refuse(pError, "--amount takes a whole percentage from 0 to 10000, not \"" +
                                      option.sValue + "\"");
        else if (nBit == OPT_THRESHOLD && !ParseInt32(option.sValue, 0, 255, &pStep->nThreshold))
            return Refuse(pError, "--threshold takes a whole number from 0 to 255, not \"" +
                                      option.sValue + "\"");
        else if (nBit == OPT_ADAPTIVE)
            pStep->bFixedPalette = false;
        else if (nBit == OPT_NO_DITHER)
            pStep->bDither = false;
        else if (nBit == OPT_BACKGROUND &&
                 !ParseBackground(option.sValue, &pStep->nRed, &pStep->nGreen, &pStep->nBlue))
            return Refuse(pError, "--background takes R,G,B with each value 0 to 255, not \"" +
                                      option.sValue + "\"");
    }
    // Options join the text only after all of them were accepted: "convert" with --bits 8 and
    // --adaptive becomes "convert --bits 8 --adaptive".
    for (const OPTIONWORD &option : options)
        pStep->sText += " " + option.sName + (option.bHasValue ? " " + option.sValue : "");
    return pOp->pfnParse(args, pStep, pError);
}
