// The command line of lumofx taken apart, and what every command does with it: splitting words
// into operands and options, usage errors, notes and errors on standard error, how files are
// read, the output format, and the help texts.
#ifndef LUMOFX_TOOLS_CMDLINE_H
#define LUMOFX_TOOLS_CMDLINE_H

#include "imagefile.h"
#include "operations.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The command line taken apart: words that are not options, the options of the operation, and
// the options of the command as a whole.
struct COMMANDLINE
{
    std::vector<std::string> words;
    std::vector<OPTIONWORD> options; // options of the operation, in order
    bool bQuiet = false;
    bool bProgress = false;
    bool bJson = false;
    bool bHelp = false;
    bool bVersion = false;
    std::string sFormat;
    std::string sBackground = "255,255,255";
    std::string sMaxPixels;    // --max-pixels as given
    int64_t nMaxPixels = 0;    // its value once checked (0: the file library's limit)
    std::string sQuality;      // --quality, checked before anything is read
    std::string sCompression;  // --compression
    bool bLossless = false;    // --lossless
    std::string sGifBits;      // --bits outside an operation that takes it: the GIF palette
    bool bGifNoDither = false; // --no-dither likewise
    bool bAutoOrient = false;
    bool bToSrgb = false; // --to-srgb: colours of an embedded profile turned into sRGB
    bool bStrip = false;  // --strip: no metadata written
    bool bFormats = false;
    std::string sOutputDir; // batches: --output-dir
    std::string sSuffix;    // batches: --suffix
    std::string sJobs;      // batches: -j, --jobs
    bool bInPlace = false;
    bool bSkipExisting = false;
    size_t nWordsBeforeDashes = (size_t)-1; // words before "--", if it was given

    // HasOption: whether the options of the operation include sName.
    bool HasOption(const char *pszName) const
    {
        for (const OPTIONWORD &option : options)
            if (option.sName == pszName)
                return true;
        return false;
    }
};

// SplitWords: words into non-option words and options. bStepOnly allows only the options of
// operations (inside a step of a chain). Returns false with *pError set.
bool SplitWords(const std::vector<std::string> &words, bool bStepOnly, COMMANDLINE *pLine,
                std::string *pError);

// SplitStep: a step string of a chain into words, at white space; nothing goes to a shell.
std::vector<std::string> SplitStep(const std::string &s);

// TakeGifOptions: --bits and --no-dither given to an operation that does not take them (pOp
// NULL: outside the steps of run) are the GIF writer's: the palette's depth and the dithering of
// an image of more than 8 bits. They leave the operation's options for pLine's own fields.
void TakeGifOptions(COMMANDLINE *pLine, const OPDEF *pOp);

// Usage: prints a usage error and returns EXIT_USAGE.
int Usage(const std::string &sWhy);

// Note: a notice on standard error, unless --quiet.
void Note(const COMMANDLINE &line, const std::string &s);

// Error: prints the error of a failed command (or the cancel) and returns nStatus.
int Error(int nStatus, const std::string &s);

// ReadOptionsOf: how the command reads files: --background, --quiet, --max-pixels (its checked
// value), --auto-orient, --to-srgb and --strip.
READOPTIONS ReadOptionsOf(const COMMANDLINE &line);

// OutputFormat: --format, else the output's name, else (standard output) the input's format.
// Returns false with *pError set.
bool OutputFormat(const COMMANDLINE &line, const std::string &sOutput, std::string *pFormat,
                  std::string *pError);

// The project version, from the build (cmake/LumoFxInstall.cmake).
extern const char *const LUMOFX_VERSION;

// UsageOf: the synopsis line of an operation (help.cpp).
std::string UsageOf(const OPDEF *pOp);

// PrintGeneralHelp: the help of the command as a whole, every operation on one line.
void PrintGeneralHelp(FILE *f);

// PrintOperationHelp: the help of one operation: synopsis, arguments, options, an example.
void PrintOperationHelp(const OPDEF *pOp);

// CommandInfo: lumofx info [--json] FILE...: the library's information on each file (info.cpp).
int CommandInfo(const COMMANDLINE &line);

#endif // LUMOFX_TOOLS_CMDLINE_H
