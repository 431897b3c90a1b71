// The operations of the lumofx command: one table row per operation (name, arguments, options,
// help), the parser of one step ("rotate cw", "convert --bits 8 --adaptive") and the call of the
// library export that does the work, with the explanation of a refusal.
#ifndef LUMOFX_TOOLS_OPERATIONS_H
#define LUMOFX_TOOLS_OPERATIONS_H

#include "lumoplatform.h"

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of the command.
const int EXIT_DONE = 0;
const int EXIT_REFUSED = 1;
const int EXIT_USAGE = 2;
const int EXIT_FILES = 3;
const int EXIT_CANCELLED = 130;

// Options that a step may carry (bits of OPDEF::nOptions).
const uint32_t OPT_BITS = 1u << 0;
const uint32_t OPT_ADAPTIVE = 1u << 1;
const uint32_t OPT_NO_DITHER = 1u << 2;
const uint32_t OPT_BACKGROUND = 1u << 3;
const uint32_t OPT_FILTER = 1u << 4;         // --filter NAME (resize, rotate)
const uint32_t OPT_FIT = 1u << 5;            // --fit fill|inside|cover (resize)
const uint32_t OPT_GRAVITY = 1u << 6;        // --gravity center (crop)
const uint32_t OPT_SIGMA = 1u << 7;          // --sigma S (blur, sharpen)
const uint32_t OPT_AMOUNT = 1u << 8;         // --amount A (sharpen)
const uint32_t OPT_THRESHOLD = 1u << 9;      // --threshold T (sharpen)
const uint32_t OPT_KEEP_METADATA = 1u << 10; // --keep-metadata (thumbnail)

// Fits of resize (--fit).
const int32_t FIT_FILL = 0;   // the size asked, the aspect ratio not kept
const int32_t FIT_INSIDE = 1; // the largest size of the same aspect ratio inside the box
const int32_t FIT_COVER = 2;  // the smallest that covers the box, the overflow cropped centred

struct OPDEF;
struct LUMOOPERATION;

// One option word as the command line gave it: "--bits" with "8", "--adaptive" without value.
struct OPTIONWORD
{
    std::string sName;
    std::string sValue;
    bool bHasValue = false;
};

// One step: an operation with its arguments parsed, and the second image it needs.
struct STEP
{
    const OPDEF *pOp = nullptr;
    std::string sText; // the step as written, for messages and the progress bar
    int32_t nBits = 0;
    bool bFixedPalette = true;
    bool bDither = true;
    int32_t nMode = 0;
    int64_t nWidth = 0, nHeight = 0; // resize: 0 keeps the aspect ratio from the other side
    double dPercent = 0;             // resize by percentage when above 0
    double dLevel = 0;
    int32_t nRed = 0, nGreen = 0, nBlue = 0;
    int32_t nBlock = 0;
    int32_t nKind = 0;
    int32_t nFilter = 0;     // resize, thumbnail, rotate: a LUMO_RESAMPLE_ filter; 0 nearest
    int32_t nFit = FIT_FILL; // resize
    bool bAngle = false;     // rotate: by dDegrees clockwise rather than a named turn
    double dDegrees = 0;
    bool bCentre = false; // crop: --gravity center
    int32_t nCropWidth = 0, nCropHeight = 0;
    double dSigma = 1.0;              // blur, sharpen
    int32_t nAmount = 100;            // sharpen: percent
    int32_t nThreshold = 0;           // sharpen
    int32_t nBlack = 0, nWhite = 255; // levels
    double dGamma = 1.0;
    int32_t x = 0, y = 0;
    bool bPut = false;   // clipboard: put (true) or get
    std::string sSecond; // overlay's map, add's second image
    HGLOBAL hSecond = nullptr;
    // Set by the runner before the step: the input file's bits per pixel and whether it has
    // transparency, while no conversion has run yet (0: not known, or already converted).
    int32_t nFileBitCount = 0;
    bool bFileAlpha = false;
};

// EXPORTCALL: calls an operation's export on hImage with the step's arguments. Returns what the
// export returns for a handle (its result convention says what it means); for an export that
// returns 1 or 0, hImage on 1 and nullptr on 0.
typedef HGLOBAL (*EXPORTCALL)(STEP *pStep, HGLOBAL hImage, int32_t nStep, int32_t nSteps);

struct IMAGEFACTS;
// STEPCHECK: runs before an operation's call, with what the image is. Returns -1 to go on to the
// call, or the step's exit status (EXIT_DONE with a notice in *pMessage when nothing is to do).
typedef int (*STEPCHECK)(STEP *pStep, const IMAGEFACTS &facts, std::string *pMessage);

// STEPAPPLY: runs a whole step on *phImage (an operation that is not one call of an export).
typedef int (*STEPAPPLY)(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                         std::string *pMessage);

// One operation of the command: its library row (src/api/operations.h) with the command's part.
struct OPDEF
{
    const char *pszName;
    const char *pszArgs;       // the step arguments, as the synopsis shows them
    bool bInputFirst;          // the input comes before the step arguments (overlay, add)
    int32_t nArgs;             // number of step arguments
    uint32_t nOptions;         // OPT_ bits accepted
    bool bSecondImage;         // the first step argument names a second image
    const char *pszSummary;    // one line, naming the exports it calls
    const char *pszHelp;       // arguments, options, what the library does, an example
    const LUMOOPERATION *pRow; // the first library row that names the operation
    int32_t nOptionalArgs;     // of the nArgs, how many may be left out at the end
    bool (*pfnParse)(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
    EXPORTCALL pfnCall;      // the call of the export; nullptr where pfnApply runs the step
    STEPCHECK pfnBefore;     // nullptr, or what runs before the call
    int32_t nConversionBits; // a conversion's target depth (-1: --bits); 0: not a conversion
    STEPAPPLY pfnApply;      // nullptr, or the whole step
    bool bNewHeader;         // a change of depth or colour: the pixel density is carried over
};

// FindOperation: the table row of a name (aliases included), or nullptr.
const OPDEF *FindOperation(const std::string &sName);

// Operations: the table, ending with a row whose pszName is nullptr.
const OPDEF *Operations();

// ParseStep: the words of one step (operation name first) with its option words into *pStep.
// Returns false with *pError set to a usage message.
bool ParseStep(const std::vector<std::string> &words, const std::vector<OPTIONWORD> &options,
               const std::string &sBackground, STEP *pStep, std::string *pError);

// ParseBackground: "R,G,B" (0 ... 255 each) into three bytes.
bool ParseBackground(const std::string &s, int32_t *pRed, int32_t *pGreen, int32_t *pBlue);

// ApplyStep: runs one step on *phImage (replaced when the operation makes a new image). Returns
// EXIT_DONE, EXIT_REFUSED with *pMessage saying which export refused and why, or
// EXIT_CANCELLED. *pMessage may also carry a notice on success.
int ApplyStep(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);

// ThumbnailBox: the box a thumbnail step fits its image into (0: a side not given).
void ThumbnailBox(const STEP &step, int64_t *pW, int64_t *pH);

// DescribeKind: "8-bit grey", "24-bit colour", ... of an image.
std::string DescribeKind(HGLOBAL hDib);

#endif // LUMOFX_TOOLS_OPERATIONS_H
