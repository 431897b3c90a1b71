// What the three files of the command's operations share (private to tools/): the parser and
// the apply routine of every operation, which the table in optable.cpp names.
#ifndef LUMOFX_TOOLS_OPSTEPS_H
#define LUMOFX_TOOLS_OPSTEPS_H

#include "operations.h"

#include <cstdint>
#include <string>
#include <vector>

// Parsers of the step arguments (opparse.cpp): false with *pError set on a usage error.
bool ParseAdd(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
// The parsers share the signature of OPDEF::pfnParse. They rely on ParseStep for the right number
// of words in args, so they should be reached through it.
bool ParseBright(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseClipboard(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
// Has to run after the options are read, since it looks at nBits and not at args.
bool ParseConvert(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseFilter(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseMosaic(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
// Shared by the rows that take no arguments, except convert.
bool ParseNothing(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseResize(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
// Writes to the same three fields as the background colour.
bool ParseRgb(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseRotate(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
// Used by overlay only; add has its own parser because a position follows the name.
bool ParseSecond(const std::vector<std::string> &args, STEP *pStep, std::string *pError);

// The calls of the exports (opapply.cpp): EXIT_DONE, EXIT_REFUSED or EXIT_CANCELLED.
int ApplyAdd(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);
// Each of these routines must keep the signature of OPDEF::pfnApply, or the table can't hold it.
int ApplyBright(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
// ParseClipboard has set bPut to tell the two directions apart.
int ApplyClipboard(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                   std::string *pMessage);
// The step brings nBits as 1, 4, 8 or 24, with the palette and dither choices.
int ApplyConvert(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                 std::string *pMessage);
int ApplyCopy(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);
int ApplyEmboss(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyFilter(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyGray(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);
int ApplyMosaic(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyNegate(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyOverlay(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                 std::string *pMessage);
// Either dPercent is above 0, or at least one of nWidth and nHeight is.
int ApplyResize(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyRgb(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);
int ApplyRotate(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
// The to4 row accepts no options, so nBits is still 0 in its steps and does not give the target
// depth.
int ApplyTo4(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);
// As with to4, nBits is 0 here.
int ApplyTo8(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);

#endif // LUMOFX_TOOLS_OPSTEPS_H
