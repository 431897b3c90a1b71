// The command line of lumofx: the table of the options it knows, the splitting of words into
// operands and options (SplitWords, SplitStep, TakeGifOptions), its messages (Usage, Note,
// Error), and what the options say about reading files (ReadOptionsOf) and the output's format
// (OutputFormat).

#include "cmdline.h"
#include "progress.h"

#include <cctype>
#include <unistd.h>

namespace
{

// One option that the command knows.
struct OPTIONDEF
{
    const char *pszName;
    bool bValue;
    bool bStep; // an option of an operation (also allowed inside a step of a chain)
    // The field of the command line that the option sets (a flag, or the value), or none: an
    // option of the operation. A step's option with a field (--background) sets it outside steps.
    bool COMMANDLINE::*pbFlag;
    std::string COMMANDLINE::*psValue;
};

const OPTIONDEF g_aOptions[] = {
    {"--bits", true, true, nullptr, nullptr},
    {"--adaptive", false, true, nullptr, nullptr},
    {"--no-dither", false, true, nullptr, nullptr},
    {"--background", true, true, nullptr, &COMMANDLINE::sBackground},
    {"--filter", true, true, nullptr, nullptr},
    {"--fit", true, true, nullptr, nullptr},
    {"--gravity", true, true, nullptr, nullptr},
    {"--sigma", true, true, nullptr, nullptr},
    {"--amount", true, true, nullptr, nullptr},
    {"--threshold", true, true, nullptr, nullptr},
    {"--keep-metadata", false, true, nullptr, nullptr},
    {"--to-srgb", false, false, &COMMANDLINE::bToSrgb, nullptr},
    {"--strip", false, false, &COMMANDLINE::bStrip, nullptr},
    {"--format", true, false, nullptr, &COMMANDLINE::sFormat},
    {"--max-pixels", true, false, nullptr, &COMMANDLINE::sMaxPixels},
    {"--quiet", false, false, &COMMANDLINE::bQuiet, nullptr},
    {"-q", false, false, &COMMANDLINE::bQuiet, nullptr},
    {"--progress", false, false, &COMMANDLINE::bProgress, nullptr},
    {"--json", false, false, &COMMANDLINE::bJson, nullptr},
    {"--help", false, false, &COMMANDLINE::bHelp, nullptr},
    {"-h", false, false, &COMMANDLINE::bHelp, nullptr},
    {"--version", false, false, &COMMANDLINE::bVersion, nullptr},
    {"--private", false, false, nullptr, nullptr},
    {"--wait", false, false, nullptr, nullptr},
    {"--which", false, false, nullptr, nullptr},
    {"--quality", true, false, nullptr, &COMMANDLINE::sQuality},
    {"--compression", true, false, nullptr, &COMMANDLINE::sCompression},
    {"--lossless", false, false, &COMMANDLINE::bLossless, nullptr},
    {"--auto-orient", false, false, &COMMANDLINE::bAutoOrient, nullptr},
    {"--formats", false, false, &COMMANDLINE::bFormats, nullptr},
    {"--output-dir", true, false, nullptr, &COMMANDLINE::sOutputDir},
    {"--suffix", true, false, nullptr, &COMMANDLINE::sSuffix},
    {"-j", true, false, nullptr, &COMMANDLINE::sJobs},
    {"--jobs", true, false, nullptr, &COMMANDLINE::sJobs},
    {"--in-place", false, false, &COMMANDLINE::bInPlace, nullptr},
    {"--skip-existing", false, false, &COMMANDLINE::bSkipExisting, nullptr},
    {nullptr, false, false, nullptr, nullptr}};

// IsOptionWord: "-x" and "--xyz" are options; "-", "-5" and "-0.5" are not (a standard stream
// and negative numbers).
bool
IsOptionWord(const std::string &s)
{
    if (s.size() < 2 || s[0] != '-')
        return false;
    return !(isdigit((unsigned char)s[1]) || s[1] == '.');
}

} // namespace

// SplitWords: words into non-option words and options. bStepOnly allows only the options of
// operations (inside a step of a chain). Returns false with *pError set.
bool
SplitWords(const std::vector<std::string> &words, bool bStepOnly, COMMANDLINE *pLine,
           std::string *pError)
{
    bool bOptionsEnded = false;
    for (size_t i = 0; i < words.size(); i++)
    {
        const std::string &s = words[i];
        if (bOptionsEnded || !IsOptionWord(s))
        {
            pLine->words.push_back(s);
            continue;
        }
        if (s == "--")
        {
            bOptionsEnded = true;
            pLine->nWordsBeforeDashes = pLine->words.size();
            continue;
        }
        std::string sName = s, sValue;
        bool bHasValue = false;
        size_t nEquals = s.find('=');
        if (nEquals != std::string::npos)
        {
            sName = s.substr(0, nEquals);
            sValue = s.substr(nEquals + 1);
            bHasValue = true;
        }
        const OPTIONDEF *pDef = g_aOptions;
        while (pDef->pszName && sName != pDef->pszName)
            pDef++;
        if (!pDef->pszName || (bStepOnly && !pDef->bStep))
        {
            *pError = "unknown option " + sName;
            return false;
        }
        if (pDef->bValue && !bHasValue)
        {
            if (i + 1 >= words.size())
            {
                *pError = sName + " needs a value";
                return false;
            }
            sValue = words[++i];
            bHasValue = true;
        }
        else if (!pDef->bValue && bHasValue)
        {
            *pError = sName + " takes no value";
            return false;
        }
        // --background on the command line is both the canvas of add and the background of
        // flattened transparency; ParseStep takes it as add's default.
        if (pDef->pbFlag)
            pLine->*pDef->pbFlag = true;
        else if (pDef->psValue && !(bStepOnly && pDef->bStep))
            pLine->*pDef->psValue = sValue;
        else
            pLine->options.push_back(OPTIONWORD{sName, sValue, bHasValue});
    }
    return true;
}

// SplitStep: a step string of a chain into words, at white space; nothing goes to a shell.
std::vector<std::string>
SplitStep(const std::string &s)
{
    std::vector<std::string> words;
    std::string sWord;
    for (char c : s)
    {
        if (isspace((unsigned char)c))
        {
            if (!sWord.empty())
                words.push_back(sWord);
            sWord.clear();
        }
        else
            sWord += c;
    }
    if (!sWord.empty())
        words.push_back(sWord);
    return words;
}

// TakeGifOptions: --bits and --no-dither given to an operation that does not take them (pOp
// NULL: outside the steps of run) are the GIF writer's: the palette's depth and the dithering of
// an image of more than 8 bits. They leave the operation's options for pLine's own fields.
void
TakeGifOptions(COMMANDLINE *pLine, const OPDEF *pOp)
{
    std::vector<OPTIONWORD> kept;
    for (const OPTIONWORD &option : pLine->options)
    {
        bool bBits = option.sName == "--bits", bNoDither = option.sName == "--no-dither";
        uint32_t nBit = bBits ? OPT_BITS : bNoDither ? OPT_NO_DITHER : 0;
        if (!nBit || (pOp && (pOp->nOptions & nBit)))
            kept.push_back(option);
        else if (bBits)
            pLine->sGifBits = option.sValue;
        else
            pLine->bGifNoDither = true;
    }
    pLine->options = kept;
}

// Usage: prints a usage error and returns EXIT_USAGE.
int
Usage(const std::string &sWhy)
{
    ClearProgressLine();
    fprintf(stderr, "lumofx: %s\nTry `lumofx --help`.\n", sWhy.c_str());
    return EXIT_USAGE;
}

// Note: a notice on standard error, unless --quiet.
void
Note(const COMMANDLINE &line, const std::string &s)
{
    if (line.bQuiet || s.empty())
        return;
    ClearProgressLine();
    fprintf(stderr, "lumofx: note: %s\n", s.c_str());
}

// Error: prints the error of a failed command (or the cancel) and returns nStatus.
int
Error(int nStatus, const std::string &s)
{
    ClearProgressLine();
    if (nStatus == EXIT_CANCELLED)
        fprintf(stderr, "lumofx: cancelled; nothing was written\n");
    else
        fprintf(stderr, "lumofx: %s\n", s.c_str());
    return nStatus;
}

// ReadOptionsOf: how the command reads files: --background, --quiet, --max-pixels (its checked
// value), --auto-orient, --to-srgb and --strip.
READOPTIONS
ReadOptionsOf(const COMMANDLINE &line)
{
    READOPTIONS options;
    options.bQuiet = line.bQuiet;
    int32_t r = 255, g = 255, b = 255;
    ParseBackground(line.sBackground, &r, &g, &b);
    options.nRed = (BYTE)r;
    options.nGreen = (BYTE)g;
    options.nBlue = (BYTE)b;
    options.nMaxPixels = line.nMaxPixels;
    options.bAutoOrient = line.bAutoOrient;
    options.bToSrgb = line.bToSrgb;
    options.bStrip = line.bStrip;
    return options;
}

// OutputFormat: --format, else the output's name, else (standard output) the input's format.
bool
OutputFormat(const COMMANDLINE &line, const std::string &sOutput, std::string *pFormat,
             std::string *pError)
{
    pFormat->clear();
    if (sOutput == "-" && isatty(STDOUT_FILENO))
    {
        *pError = "standard output is a terminal: redirect it to a file or a pipe";
        return false;
    }
    if (!line.sFormat.empty())
    {
        *pFormat = ParseFormat(line.sFormat);
        if (pFormat->empty())
        {
            *pError = "--format takes " + FormatNames() + ", not \"" + line.sFormat + "\"";
            return false;
        }
        return true;
    }
    if (sOutput == "-")
        return true; // decided once the input is read
    *pFormat = FormatFromName(sOutput);
    if (pFormat->empty())
    {
        *pError = "cannot tell the format of " + sOutput + " from its name: name it " +
                  FormatExtensions() + ", or give --format " + FormatNames();
        return false;
    }
    return true;
}
