// What the three files of the command's operations share (private to tools/): the parsers of the
// operations' arguments and the parts of the applier that the table in optable.cpp names.
#ifndef LUMOFX_TOOLS_OPSTEPS_H
#define LUMOFX_TOOLS_OPSTEPS_H

#include "operations.h"

#include <cstdint>
#include <string>
#include <vector>

// Parsers of the step arguments (opparse.cpp): false with *pError set on a usage error.
bool ParseAdd(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseBright(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseClipboard(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseConvert(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseFilter(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseMosaic(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseNothing(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseResize(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseRgb(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseRotate(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseSecond(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseThumbnail(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseCrop(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
bool ParseLevels(const std::vector<std::string> &args, STEP *pStep, std::string *pError);

// What runs before the call of convert (opapply.cpp): -1 to go on, else the step's exit status
// (see STEPCHECK).
int BeforeConvert(STEP *pStep, const IMAGEFACTS &facts, std::string *pMessage);

// The steps that are not one call of an export (opapply.cpp): EXIT_DONE, EXIT_REFUSED or
// EXIT_CANCELLED.
int ApplyClipboard(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                   std::string *pMessage);
int ApplyGray(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);
int ApplyResize(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyThumbnail(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                   std::string *pMessage);
int ApplyRotate(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps,
                std::string *pMessage);
int ApplyCrop(STEP *pStep, HGLOBAL *phImage, int32_t nStep, int32_t nSteps, std::string *pMessage);

#endif // LUMOFX_TOOLS_OPSTEPS_H
