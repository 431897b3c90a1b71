// lumofx: the command-line host of the LumoFx library.
//
//   lumofx OPERATION [OPTIONS] INPUT OUTPUT        one operation
//   lumofx run INPUT "STEP" "STEP" ... OUTPUT      several, in memory, in order
//   lumofx info [--json] FILE...                   what images are
//   lumofx OPERATION [ARGS] --output-dir DIR [-j N] FILE...    a batch (batch.cpp)
//   lumofx run --output-dir DIR [-j N] FILE... -- "STEP"...    a chain over a batch
//   lumofx clipboard put INPUT | get OUTPUT        clipboard transfer (desktop or private)
//   lumofx clipboard --which                       which clipboard is in use
//
// Exit status: 0 done, 1 the library refused or failed the operation, 2 usage, 3 input or output
// file problems, 130 cancelled by Ctrl-C.

#include "batch.h"
#include "clipboard.h"
#include "imagefile.h"
#include "operations.h"
#include "progress.h"

#include "api/operations.h"
#include "lumobase.h"
#include "lumofx.h"

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The project version, from the build (cmake/LumoFxInstall.cmake).
const char *const LUMOFX_VERSION = LUMOFX_VERSION_STRING;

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

// UsageOf: the synopsis line of an operation.
std::string
UsageOf(const OPDEF *pOp)
{
    std::string sName = pOp->pszName;
    if (sName == "overlay")
        return "lumofx overlay COLOUR MAP OUTPUT";
    if (sName == "add")
        return "lumofx add FIRST SECOND X Y [--background R,G,B] OUTPUT";
    if (sName == "clipboard")
        return "lumofx clipboard [--private] [--wait] put INPUT | lumofx clipboard [--private] get "
               "OUTPUT | lumofx clipboard --which";
    std::string s = "lumofx " + sName;
    if (*pOp->pszArgs)
        s += std::string(" ") + pOp->pszArgs;
    return s + " INPUT OUTPUT";
}

// PrintGeneralHelp: the help of the command as a whole, every operation on one line.
void
PrintGeneralHelp(FILE *f)
{
    fprintf(f, "lumofx %s: image operations of the LumoFx library on image files.\n\n",
            LUMOFX_VERSION);
    fprintf(f, "Usage:\n"
               "  lumofx OPERATION [OPTIONS] INPUT OUTPUT\n"
               "  lumofx run INPUT \"STEP\" [\"STEP\" ...] OUTPUT\n"
               "  lumofx info [--json] FILE...\n"
               "  lumofx OPERATION [ARGS] --output-dir DIR [-j N] FILE...\n"
               "  lumofx run --output-dir DIR [-j N] FILE... -- \"STEP\" [\"STEP\" ...]\n"
               "  lumofx OPERATION --help\n\n"
               "Operations:\n");
    for (const OPDEF *p = Operations(); p->pszName; p++)
        fprintf(f, "  %s\n      %s\n", UsageOf(p).c_str(), p->pszSummary);
    fprintf(f, "  %s\n      %s\n", "lumofx run INPUT \"STEP\" ... OUTPUT",
            "apply the steps in order to one image in memory");
    fprintf(f, "  %s\n      %s\n", "lumofx info [--json] FILE...",
            "size, kind and row geometry (LumoImageInfo)");
    fprintf(f,
            "\nFiles: BMP (every common header, RLE, bitfields), PNG, JPEG, TIFF, GIF and WebP,\n"
            "known by their content. \"-\" reads standard input or writes standard output. The\n"
            "output format follows the file name (.bmp, .png, .jpg, .tif, .gif, .webp) or\n"
            "--format. Outputs are written to a temporary file and renamed into place. An\n"
            "option the output format does not use (--quality for PNG) is refused.\n\n"
            "Options:\n"
            "  --format NAME        the output format, whatever the name (--formats lists them)\n"
            "  --formats            the file formats, what each reads and writes\n"
            "  --quality N          JPEG quality, 1-100 (default 90); WebP: lossy at quality N\n"
            "                       (without it WebP is lossless)\n"
            "  --lossless           WebP: lossless even with --quality (which then sets effort)\n"
            "  --compression N      PNG compression level, 0-9 (default 6)\n"
            "  --bits 1|4|8         GIF output of a deeper image: the adaptive palette's depth\n"
            "                       (default 8; an operation's own --bits stays its own)\n"
            "  --no-dither          GIF output of a deeper image: no error diffusion\n"
            "  --auto-orient        turn a JPEG as its EXIF orientation says (else a note)\n"
            "  --to-srgb            turn colours described by an embedded RGB or grey profile\n"
            "                       into sRGB (the output carries the sRGB profile)\n"
            "  --strip              write no metadata (profile, EXIF, XMP, text)\n"
            "  --max-pixels N       refuse images of more than N pixels before reading them\n"
            "                       (default 268435456, 2^28)\n"
            "  --background R,G,B   colour under transparent pixels and the canvas of add\n"
            "                       (default 255,255,255)\n"
            "  --filter NAME        resize, thumbnail, rotate: nearest, box, triangle,\n"
            "                       catmull-rom, mitchell, lanczos3\n"
            "  --fit fill|inside|cover  resize into a box keeping the aspect ratio (or not)\n"
            "  --gravity center     crop a box centred\n"
            "  --sigma S            blur, sharpen: the Gaussian's sigma in pixels\n"
            "  --amount A           sharpen: percent of the difference (100)\n"
            "  --threshold T        sharpen: differences below T stay (0)\n"
            "  --keep-metadata      thumbnail: keep EXIF, XMP and text, not only the profile\n"
            "  --progress           draw the progress bar on standard error even when it is not\n"
            "                       a terminal\n"
            "  -q, --quiet          no progress bar and no notes (reading, working, writing)\n"
            "  --json               info: print JSON\n"
            "  -h, --help           this text; after an operation, its own help\n"
            "  --version            the version\n\n"
            "Batches (a batch is any command with --output-dir or --in-place):\n"
            "  --output-dir DIR     write each file's output to DIR, named after the input\n"
            "  -j, --jobs N         files worked at once (default: the processors available)\n"
            "  --suffix TEXT        added to each output's name before the extension\n"
            "  --in-place           let an output replace its input\n"
            "  --skip-existing      leave files whose output already exists\n"
            "  A failed file gets a line of its own and the others go on; a summary follows;\n"
            "  the status is 0 only when every file succeeded. Ctrl-C writes no partial file.\n\n"
            "A step of run is an operation with its arguments in one word, for example \"rotate\n"
            "cw\", \"resize 50%%\", \"convert --bits 8 --adaptive\", \"overlay MAP\", \"add SECOND "
            "X Y\".\n"
            "Ctrl-C cancels the running operation; nothing is written.\n\n"
            "Exit status: 0 done; 1 the library refused or failed the operation; 2 usage;\n"
            "3 an input or output file problem; 130 cancelled.\n\n"
            "Examples:\n"
            "  lumofx rotate cw photo.png turned.png\n"
            "  lumofx run photo.png \"rotate cw\" gray \"resize 50%%\" small.png\n"
            "  lumofx convert --bits 8 --adaptive - out.bmp < photo.png\n"
            "  lumofx info --json *.bmp\n"
            "  lumofx negate --output-dir out -j 4 a.png b.png\n"
            "  lumofx run --output-dir small *.png -- \"rotate cw\" \"resize 50%%\"\n");
}

// PrintOperationHelp: the help of one operation: synopsis, arguments, options, an example.
void
PrintOperationHelp(const OPDEF *pOp)
{
    std::string sSummary = pOp->pszSummary;
    sSummary[0] = (char)toupper((unsigned char)sSummary[0]);
    printf("Usage: %s\n\n%s.\n\n%s", UsageOf(pOp).c_str(), sSummary.c_str(), pOp->pszHelp);
    printf("\nCommon options: --format %s, --quality N, --lossless, --compression N,\n"
           "--background R,G,B, --progress, --quiet.\n"
           "In a chain: lumofx run INPUT \"%s%s%s\" OUTPUT\n",
           FormatNames().c_str(), pOp->pszName, *pOp->pszArgs ? " " : "", pOp->pszArgs);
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

// AlphaRuleOf: how the operation of a step treats an alpha plane (its library row says; a turn by
// an angle, whose corners take the background, flattens it).
LUMOALPHA
AlphaRuleOf(const STEP &step)
{
    if (step.bAngle)
        return LUMO_ALPHA_FLATTENS;
    return step.pOp->pRow->nAlpha;
}

// ThumbnailReading: a thumbnail as the first step reads its file as it needs it: a JPEG at the
// smallest reduced scale that still covers the box, its EXIF orientation applied, its colours in
// sRGB, and no metadata but the profile unless --keep-metadata.
void
ThumbnailReading(const COMMANDLINE &line, const std::vector<STEP> &steps, READOPTIONS *pOptions)
{
    if (steps.empty() || strcmp(steps[0].pOp->pszName, "thumbnail") != 0)
        return;
    int64_t W, H;
    ThumbnailBox(steps[0], &W, &H);
    // Both sides of the reduction at the box's larger side: enough whichever way the EXIF
    // orientation turns the picture and whichever side binds.
    int32_t nSide = (int32_t)std::max(W, H);
    pOptions->nReduceWidth = pOptions->nReduceHeight = nSide;
    pOptions->bAutoOrient = true;
    pOptions->bToSrgb = true;
    pOptions->bOnlyProfile = !line.HasOption("--keep-metadata");
}

// RunSteps: reads sInput, applies the steps in order, writes sOutput. Every block is freed on
// every path; nothing is written unless every step succeeded.
int
RunSteps(const COMMANDLINE &line, const std::string &sInput, std::vector<STEP> &steps,
         const std::string &sOutput)
{
    std::string sError;
    std::string outFormat;
    if (!OutputFormat(line, sOutput, &outFormat, &sError) || !CheckWriteOptions(outFormat, &sError))
        return Usage(sError);
    int nStdin = sInput == "-" ? 1 : 0;
    for (const STEP &step : steps)
        nStdin += step.pOp->bSecondImage && step.sSecond == "-" ? 1 : 0;
    if (nStdin > 1)
        return Usage("standard input (\"-\") can be read only once");

    READOPTIONS readOptions = ReadOptionsOf(line);
    ThumbnailReading(line, steps, &readOptions);
    // The alpha is kept as a plane when every step keeps it and the output holds it; otherwise
    // the reader flattens it onto --background (with its note). Standard output without
    // --format takes the input's format, not known yet: flattened.
    readOptions.bKeepAlpha = FormatHoldsAlpha(outFormat);
    for (const STEP &step : steps)
        readOptions.bKeepAlpha = readOptions.bKeepAlpha && AlphaRuleOf(step) != LUMO_ALPHA_FLATTENS;
    LUMOIOIMAGE carried = {};
    HGLOBAL hImage = nullptr;
    std::string inFormat;
    int nStatus = EXIT_DONE;
    std::string sMessage;
    bool bCancelled = false;
    int32_t nFileBitCount = 0;

    {
        // An image the output format cannot hold is refused from its header, unless a step may
        // change its size (every format's limit is the same for width and height, so turns keep
        // it).
        READOPTIONS firstOptions = readOptions;
        firstOptions.sWriteFormat = outFormat;
        for (const STEP &step : steps)
            if (strcmp(step.pOp->pszName, "resize") == 0 ||
                strcmp(step.pOp->pszName, "clipboard") == 0)
                firstOptions.sWriteFormat.clear();
        hImage = ReadImageFile(sInput, firstOptions, &inFormat, &sError, &carried);
    }
    if (!hImage)
    {
        nStatus = CancelRequested() ? EXIT_CANCELLED : EXIT_FILES;
        goto cleanup;
    }
    for (STEP &step : steps)
    {
        if (!step.pOp->bSecondImage)
            continue;
        std::string secondFormat;
        step.hSecond = ReadImageFile(step.sSecond, readOptions, &secondFormat, &sError);
        if (!step.hSecond)
        {
            nStatus = CancelRequested() ? EXIT_CANCELLED : EXIT_FILES;
            goto cleanup;
        }
    }
    if (CancelRequested())
    {
        nStatus = EXIT_CANCELLED;
        goto cleanup;
    }

    nFileBitCount = carried.nFileBitCount;
    for (size_t i = 0; i < steps.size(); i++)
    {
        // What the file held, for a convert to 24 bits, until a conversion has run.
        steps[i].nFileBitCount = nFileBitCount;
        steps[i].bFileAlpha = carried.bFileAlpha != 0;
        if (strcmp(steps[i].pOp->pszName, "convert") == 0)
            nFileBitCount = 0;
        nStatus = ApplyStep(&steps[i], &hImage, (int32_t)i + 1, (int32_t)steps.size(), &sMessage);
        if (nStatus != EXIT_DONE)
        {
            sError = steps.size() > 1 ? "step " + std::to_string(i + 1) + " (" + steps[i].sText +
                                            "): " + sMessage
                                      : steps[i].sText + ": " + sMessage;
            goto cleanup;
        }
        Note(line, sMessage);
        if (carried.hAlpha && AlphaRuleOf(steps[i]) == LUMO_ALPHA_MOVES)
        {
            // The plane is an 8-bit grey image: the same export moves it as it moved the colour.
            STEP alphaStep = steps[i];
            nStatus = ApplyStep(&alphaStep, &carried.hAlpha, (int32_t)i + 1, (int32_t)steps.size(),
                                &sMessage);
            if (nStatus != EXIT_DONE)
            {
                sError = steps[i].sText + " (the alpha plane): " + sMessage;
                goto cleanup;
            }
        }
    }

    if (outFormat.empty())
    {
        outFormat = inFormat;
        if (!CheckWriteOptions(outFormat, &sError))
        {
            nStatus = EXIT_USAGE;
            goto cleanup;
        }
    }
    if (!WriteImageFile(sOutput, hImage, outFormat, &sError, &bCancelled, &carried))
        nStatus = bCancelled ? EXIT_CANCELLED : EXIT_FILES;

cleanup:
    for (STEP &step : steps)
        if (step.hSecond)
            GlobalFree(step.hSecond);
    if (hImage)
        GlobalFree(hImage);
    LumoIoFreeImage(&carried);
    if (nStatus != EXIT_DONE)
        return Error(nStatus, sError);
    return EXIT_DONE;
}

// CommandOperation: lumofx OPERATION [ARGS] INPUT OUTPUT.
int
CommandOperation(const COMMANDLINE &line, const OPDEF *pOp)
{
    // words[0] is the operation; the input, output and step arguments follow in the order
    // that the operation's synopsis shows.
    std::vector<std::string> rest(line.words.begin() + 1, line.words.end());
    // Optional step arguments are those that the words leave room for.
    int32_t nArgs = (int32_t)rest.size() - 2;
    if (nArgs > pOp->nArgs || nArgs < pOp->nArgs - pOp->nOptionalArgs)
        return Usage("usage: " + UsageOf(pOp) + " (see `lumofx " + pOp->pszName + " --help`)");
    std::string sInput = pOp->bInputFirst ? rest.front() : rest[rest.size() - 2];
    std::string sOutput = rest.back();
    std::vector<std::string> stepWords = {pOp->pszName};
    if (pOp->bInputFirst)
        stepWords.insert(stepWords.end(), rest.begin() + 1, rest.end() - 1);
    else
        stepWords.insert(stepWords.end(), rest.begin(), rest.end() - 2);
    std::vector<STEP> steps(1);
    std::string sError;
    if (!ParseStep(stepWords, line.options, line.sBackground, &steps[0], &sError))
        return Usage(sError);
    return RunSteps(line, sInput, steps, sOutput);
}

// ParseChain: the step words line.words[nFirst ... nEnd) into *pSteps. Returns false with *pError
// set to a usage message.
bool
ParseChain(const COMMANDLINE &line, size_t nFirst, size_t nEnd, std::vector<STEP> *pSteps,
           std::string *pError)
{
    for (size_t i = nFirst; i < nEnd; i++)
    {
        COMMANDLINE stepLine;
        std::string sError;
        std::string sWhere =
            "step " + std::to_string(i - nFirst + 1) + " (" + line.words[i] + "): ";
        if (!SplitWords(SplitStep(line.words[i]), true, &stepLine, &sError))
        {
            *pError = sWhere + sError;
            return false;
        }
        STEP step;
        const OPDEF *pOp = stepLine.words.empty() ? nullptr : FindOperation(stepLine.words[0]);
        if (pOp && std::string(pOp->pszName) == "run")
        {
            *pError = "run cannot be a step";
            return false;
        }
        if (!ParseStep(stepLine.words, stepLine.options, line.sBackground, &step, &sError))
        {
            *pError = sWhere + sError;
            return false;
        }
        pSteps->push_back(step);
    }
    return true;
}

// CommandRun: lumofx run INPUT STEP... OUTPUT.
int
CommandRun(const COMMANDLINE &line)
{
    if (line.words.size() < 4)
        return Usage("usage: lumofx run INPUT \"STEP\" [\"STEP\" ...] OUTPUT");
    CLIPBOARDOPTIONS clipboard;
    clipboard.bPrivate = line.HasOption("--private");
    ClipboardSetOptions(clipboard);
    if (line.options.size() != (clipboard.bPrivate ? 1u : 0u))
        return Usage("options of an operation go inside its step, for example \"convert --bits "
                     "8\"");
    std::vector<STEP> steps;
    std::string sError;
    if (!ParseChain(line, 2, line.words.size() - 1, &steps, &sError))
        return Usage(sError);
    return RunSteps(line, line.words[1], steps, line.words.back());
}

// What each file of a batch runs: the command line and the steps, parsed once.
struct BATCHJOB
{
    const COMMANDLINE *pLine;
    std::vector<STEP> steps;
};

// RunBatchFile: one file of a batch, in its child process (PFNBATCHFILE).
int
RunBatchFile(void *pContext, const std::string &sInput, const std::string &sOutput)
{
    BATCHJOB *pJob = (BATCHJOB *)pContext;
    return RunSteps(*pJob->pLine, sInput, pJob->steps, sOutput);
}

// CommandBatch: lumofx OPERATION [ARGS] --output-dir DIR FILE... and lumofx run --output-dir DIR
// FILE... -- STEP...: the steps over every file, in parallel (batch.cpp).
int
CommandBatch(const COMMANDLINE &line, const OPDEF *pOp)
{
    BATCHOPTIONS options;
    options.sOutputDir = line.sOutputDir;
    options.sSuffix = line.sSuffix;
    options.bInPlace = line.bInPlace;
    options.bSkipExisting = line.bSkipExisting;
    options.bQuiet = line.bQuiet;
    options.bShowBar = !line.bQuiet && (line.bProgress || isatty(STDERR_FILENO));
    options.nJobs = DefaultJobs();
    if (!line.sJobs.empty())
    {
        const std::string &s = line.sJobs;
        bool bDigits = s.size() <= 4 && s.find_first_not_of("0123456789") == std::string::npos;
        options.nJobs = bDigits ? std::atoi(s.c_str()) : 0;
        if (options.nJobs < 1)
            return Usage("-j takes a number of files to work at once, from 1 to 9999, not \"" + s +
                         "\"");
    }
    if (!line.sFormat.empty())
    {
        options.sFormat = ParseFormat(line.sFormat);
        if (options.sFormat.empty())
            return Usage("--format takes " + FormatNames() + ", not \"" + line.sFormat + "\"");
        // One output format for every file: a write option it does not use is refused at once.
        std::string sWhy;
        if (!CheckWriteOptions(options.sFormat, &sWhy))
            return Usage(sWhy);
    }

    BATCHJOB job;
    job.pLine = &line;
    std::vector<std::string> files;
    std::string sError;
    if (!pOp)
    {
        // run FILE... -- STEP...
        size_t nFiles = line.nWordsBeforeDashes;
        if (nFiles == (size_t)-1 || nFiles < 2 || nFiles >= line.words.size())
            return Usage("usage: lumofx run --output-dir DIR [-j N] FILE... -- \"STEP\" [\"STEP\" "
                         "...]");
        if (!line.options.empty())
            return Usage("options of an operation go inside its step, for example \"convert "
                         "--bits 8\"");
        files.assign(line.words.begin() + 1, line.words.begin() + (long)nFiles);
        if (!ParseChain(line, nFiles, line.words.size(), &job.steps, &sError))
            return Usage(sError);
    }
    else
    {
        // OPERATION ARGS... FILE...: the operation's arguments first, then the files.
        std::string sName = pOp->pszName;
        if (sName == "clipboard")
            return Usage("clipboard has no batch");
        // An optional argument is there when its word is a number (levels' GAMMA).
        int32_t nArgs = pOp->nArgs - pOp->nOptionalArgs;
        while (nArgs < pOp->nArgs && (int32_t)line.words.size() > nArgs + 2 &&
               strtod(line.words[1 + nArgs].c_str(), nullptr) != 0.0)
            nArgs++;
        if ((int32_t)line.words.size() < nArgs + 2)
            return Usage("usage: lumofx " + sName + (*pOp->pszArgs ? " " : "") + pOp->pszArgs +
                         " --output-dir DIR [-j N] FILE...");
        std::vector<std::string> stepWords(line.words.begin(), line.words.begin() + 1 + nArgs);
        files.assign(line.words.begin() + 1 + nArgs, line.words.end());
        job.steps.resize(1);
        if (!ParseStep(stepWords, line.options, line.sBackground, &job.steps[0], &sError))
            return Usage(sError);
    }
    for (const std::string &sFile : files)
        if (sFile == "-")
            return Usage("a batch reads files, not standard input (\"-\")");
    for (const STEP &step : job.steps)
        if (step.pOp->bSecondImage && step.sSecond == "-")
            return Usage("a batch reads its second image from a file, not standard input");
    if (!options.sOutputDir.empty())
    {
        struct stat st;
        if (stat(options.sOutputDir.c_str(), &st) != 0 &&
            mkdir(options.sOutputDir.c_str(), 0777) != 0)
            return Error(EXIT_FILES, options.sOutputDir +
                                         ": cannot make the output folder: " + strerror(errno));
        if (stat(options.sOutputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Error(EXIT_FILES, options.sOutputDir + ": not a folder");
    }
    return RunBatch(options, files, RunBatchFile, &job);
}

// CommandClipboard: lumofx clipboard [--private] [--wait] put INPUT | [--private] get OUTPUT |
// [--private] --which.
int
CommandClipboard(const COMMANDLINE &line)
{
    const char *pszUsage = "usage: lumofx clipboard [--private] [--wait] put INPUT | lumofx "
                           "clipboard [--private] get OUTPUT | lumofx clipboard --which";
    CLIPBOARDOPTIONS clipboard;
    bool bWhich = false;
    for (const OPTIONWORD &option : line.options)
    {
        if (option.sName == "--private")
            clipboard.bPrivate = true;
        else if (option.sName == "--wait")
            clipboard.bWait = true;
        else if (option.sName == "--which")
            bWhich = true;
        else
            return Usage("clipboard takes no " + option.sName + " option");
    }
    ClipboardSetOptions(clipboard);
    std::string sError, sMessage;
    if (bWhich)
    {
        if (line.words.size() != 1)
            return Usage(pszUsage);
        int nStatus = ClipboardWhich(&sMessage);
        if (nStatus != EXIT_DONE)
            return Error(nStatus, sMessage);
        printf("%s\n", sMessage.c_str());
        return EXIT_DONE;
    }
    if (line.words.size() != 3 || (line.words[1] != "put" && line.words[1] != "get"))
        return Usage(pszUsage);
    bool bPut = line.words[1] == "put";
    if (clipboard.bWait && !bPut)
        return Usage("--wait goes with clipboard put");
    HGLOBAL hImage = nullptr;
    int nStatus = EXIT_DONE;
    if (bPut)
    {
        std::string format;
        hImage = ReadImageFile(line.words[2], ReadOptionsOf(line), &format, &sError);
        if (!hImage)
            return Error(CancelRequested() ? EXIT_CANCELLED : EXIT_FILES, sError);
        nStatus = ClipboardPut(hImage, &sMessage);
        GlobalFree(hImage);
        if (nStatus != EXIT_DONE)
            return Error(nStatus, "clipboard put: " + sMessage);
        Note(line, sMessage);
        return EXIT_DONE;
    }
    std::string format;
    if (!OutputFormat(line, line.words[2], &format, &sError))
        return Usage(sError);
    if (format.empty())
        format = "bmp";
    if (!CheckWriteOptions(format, &sError))
        return Usage(sError);
    nStatus = ClipboardGet(&hImage, &sMessage);
    if (nStatus != EXIT_DONE)
        return Error(nStatus, "clipboard get: " + sMessage);
    Note(line, sMessage);
    bool bCancelled = false;
    if (!WriteImageFile(line.words[2], hImage, format, &sError, &bCancelled))
        nStatus = bCancelled ? EXIT_CANCELLED : EXIT_FILES;
    GlobalFree(hImage);
    return nStatus == EXIT_DONE ? EXIT_DONE : Error(nStatus, sError);
}

// JsonString: s as a JSON string literal.
std::string
JsonString(const std::string &s)
{
    std::string sOut = "\"";
    for (unsigned char c : s)
    {
        if (c == '"' || c == '\\')
            sOut += std::string("\\") + (char)c;
        else if (c < 0x20)
        {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", c);
            sOut += sz;
        }
        else
            sOut += (char)c;
    }
    return sOut + "\"";
}

// Utf8Key: a text entry's key as UTF-8: as it is where it is UTF-8 already, else read as Latin-1
// (the keys of PNG text chunks), as the Python module decodes them.
std::string
Utf8Key(const char *pszKey)
{
    const unsigned char *p = (const unsigned char *)pszKey;
    bool bUtf8 = true;
    for (size_t i = 0; p[i] && bUtf8; i++)
    {
        int nMore = p[i] < 0x80             ? 0
                    : (p[i] & 0xE0) == 0xC0 ? 1
                    : (p[i] & 0xF0) == 0xE0 ? 2
                    : (p[i] & 0xF8) == 0xF0 ? 3
                                            : -1;
        bUtf8 = nMore >= 0 && (p[i] < 0x80 || p[i] >= 0xC2);
        for (int k = 1; bUtf8 && k <= nMore; k++)
            bUtf8 = (p[i + k] & 0xC0) == 0x80;
        if (bUtf8)
            i += nMore;
    }
    if (bUtf8)
        return pszKey;
    std::string s;
    for (size_t i = 0; p[i]; i++)
        if (p[i] < 0x80)
            s += (char)p[i];
        else
            s += {(char)(0xC0 | p[i] >> 6), (char)(0x80 | (p[i] & 0x3F))};
    return s;
}

const char *const g_apszTypeNames[] = {"mono",    "color16",   "gray16",    "color256",
                                       "gray256", "fullcolor", "highcolor", "truecolor"};

// CommandInfo: lumofx info [--json] FILE...: the library's information on each file.
int
CommandInfo(const COMMANDLINE &line)
{
    if (line.words.size() < 2)
        return Usage("usage: lumofx info [--json] FILE...");
    if (!line.options.empty())
        return Usage("info takes no " + line.options[0].sName + " option");
    int nStatus = EXIT_DONE;
    bool bFirst = true;
    if (line.bJson)
        printf("[");
    for (size_t i = 1; i < line.words.size(); i++)
    {
        const std::string &sPath = line.words[i];
        std::string sError;
        std::string format;
        LUMOIOIMAGE carried = {};
        // The alpha is kept as a plane: info flattens nothing and says what the file holds.
        READOPTIONS readOptions = ReadOptionsOf(line);
        readOptions.bKeepAlpha = true;
        HGLOBAL hImage = ReadImageFile(sPath, readOptions, &format, &sError, &carried);
        int32_t nFileBits = carried.nFileBits;
        int32_t nFileBitCount = carried.nFileBitCount;
        bool bFileAlpha = carried.bFileAlpha != 0;
        int32_t nFrames = carried.nFrames;
        LUMOIOFACTS facts = {};
        std::vector<std::string> textKeys;
        if (hImage)
        {
            carried.hDib = hImage; // for the density of its header
            LumoIoFacts(&carried, &facts);
            carried.hDib = nullptr;
            for (int32_t t = 0; carried.pTexts && t < carried.nTexts; t++)
                if (carried.pTexts[t].pszKey)
                    textKeys.push_back(Utf8Key(carried.pTexts[t].pszKey));
        }
        LumoIoFreeImage(&carried);
        if (!hImage)
        {
            Error(EXIT_FILES, sError);
            nStatus = CancelRequested() ? EXIT_CANCELLED : EXIT_FILES;
            if (CancelRequested())
                break;
            continue;
        }
        LumoImageInfoRec info = {0, 0, -1, 0, 0};
        if (!LumoImageInfo(hImage, &info))
        {
            Error(EXIT_REFUSED, DisplayName(sPath, false) + ": LumoImageInfo returned 0");
            if (nStatus == EXIT_DONE)
                nStatus = EXIT_REFUSED;
            GlobalFree(hImage);
            continue;
        }
        const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)GlobalLock(hImage);
        int32_t nBits = pbi->biBitCount;
        int32_t nColors = DibNumColors(pbi);
        bool bMasks = pbi->biCompression == BI_BITFIELDS;
        GlobalUnlock(hImage);
        std::string sKind = DescribeKind(hImage);
        const char *pszType =
            info.nType >= 0 && info.nType < 8 ? g_apszTypeNames[info.nType] : "unknown";
        std::string sName = DisplayName(sPath, false);
        // What the file says beyond its pixels, where it says it.
        auto Dpi = [](int32_t n100)
        {
            return std::to_string(n100 / 100) +
                   (n100 % 100 ? "." + std::to_string(n100 % 100 + 100).substr(1) : "");
        };
        bool bDensity = facts.nXDpi100 > 0 && facts.nYDpi100 > 0;
        const char *pszFrames = format == "tiff" ? "pages" : "frames";
        if (line.bJson)
        {
            auto JsonOrNull = [](const char *psz)
            { return *psz ? JsonString(psz) : std::string("null"); };
            std::string sKeys;
            for (const std::string &k : textKeys)
                sKeys += (sKeys.empty() ? "" : ", ") + JsonString(k);
            printf("%s\n  {\"file\": %s, \"format\": \"%s\", \"width\": %d, \"height\": %d, "
                   "\"bits\": %d, \"type\": %d, \"type_name\": \"%s\", \"colors\": %d, "
                   "\"bitfields\": %s, \"line_bytes\": %d, \"image_size\": %d, "
                   "\"file_bits\": %d, \"file_bits_per_sample\": %d, \"alpha\": %s, "
                   "\"frames\": %d, \"icc_description\": %s, \"icc_color_space\": %s, "
                   "\"orientation\": %s, \"density_dpi\": %s, \"date\": %s, \"text_keys\": [%s]}",
                   bFirst ? "" : ",", JsonString(sName).c_str(), format.c_str(), info.nWidth,
                   info.nHeight, nBits, info.nType, pszType, nColors, bMasks ? "true" : "false",
                   info.nLineBytes, info.nImageSize, nFileBitCount, nFileBits,
                   bFileAlpha ? "true" : "false", nFrames,
                   JsonOrNull(facts.szIccDescription).c_str(),
                   JsonOrNull(facts.szIccColourSpace).c_str(),
                   facts.nOrientation ? std::to_string(facts.nOrientation).c_str() : "null",
                   bDensity ? ("[" + Dpi(facts.nXDpi100) + ", " + Dpi(facts.nYDpi100) + "]").c_str()
                            : "null",
                   JsonOrNull(facts.szDate).c_str(), sKeys.c_str());
        }
        else
        {
            std::string sTable = nColors > 0 ? ", " + std::to_string(nColors) + " colours" : "";
            // The image holds at most 8 bits a sample; the file's own depth where it differs.
            std::string sFileBits;
            if (nFileBits > 0 && nFileBits != (nBits <= 8 ? nBits : 8))
                sFileBits = ", " + std::to_string(nFileBits) + " bits per sample in the file";
            // Its bits per pixel where they differ and more than one sample makes a pixel.
            if (nFileBitCount > 0 && nFileBitCount != nBits && nFileBitCount != nFileBits)
                sFileBits +=
                    sFileBits.empty()
                        ? ", " + std::to_string(nFileBitCount) + " bits per pixel in the file"
                        : " (" + std::to_string(nFileBitCount) + " bits per pixel)";
            if (bFileAlpha)
                sFileBits += ", with an alpha channel";
            std::string sMore;
            if (nFrames > 1)
                sMore += ", " + std::to_string(nFrames) + " " + pszFrames + " (the first read)";
            if (facts.szIccColourSpace[0])
                sMore +=
                    std::string(", ICC profile ") +
                    (facts.szIccDescription[0] ? "\"" + std::string(facts.szIccDescription) + "\" "
                                               : "") +
                    "(" + facts.szIccColourSpace + ")";
            if (facts.nOrientation)
                sMore += ", EXIF orientation " + std::to_string(facts.nOrientation);
            if (bDensity)
                sMore += ", " +
                         (facts.nXDpi100 == facts.nYDpi100
                              ? Dpi(facts.nXDpi100)
                              : Dpi(facts.nXDpi100) + " x " + Dpi(facts.nYDpi100)) +
                         " dpi";
            if (facts.szDate[0])
                sMore += std::string(", dated ") + facts.szDate;
            for (size_t k = 0; k < textKeys.size(); k++)
                sMore += (k == 0 ? ", text: " : ", ") + textKeys[k];
            printf("%s: %s, %d x %d, %s (type %d, %s)%s%s%s, %d bytes per row, %d bytes of "
                   "pixels%s\n",
                   sName.c_str(), FormatTitle(format).c_str(), info.nWidth, info.nHeight,
                   sKind.c_str(), info.nType, pszType, sTable.c_str(), bMasks ? ", bitfields" : "",
                   sFileBits.c_str(), info.nLineBytes, info.nImageSize, sMore.c_str());
        }
        bFirst = false;
        GlobalFree(hImage);
    }
    if (line.bJson)
        printf("%s]\n", bFirst ? "" : "\n");
    fflush(stdout);
    return nStatus;
}

} // namespace

int
main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    COMMANDLINE line;
    std::string sError;
    if (!SplitWords(args, false, &line, &sError))
        return Usage(sError);
    if (line.bVersion)
    {
        printf("lumofx %s\n", LUMOFX_VERSION);
        return EXIT_DONE;
    }
    if (line.bFormats)
    {
        PrintFormats(stdout);
        return EXIT_DONE;
    }
    if (line.words.empty() || (line.words[0] == "help" && line.words.size() == 1))
    {
        if (line.bHelp || !line.words.empty())
        {
            PrintGeneralHelp(stdout);
            return EXIT_DONE;
        }
        PrintGeneralHelp(stderr);
        return EXIT_USAGE;
    }
    std::string sCommand = line.words[0];
    if (sCommand == "help")
    {
        sCommand = line.words[1];
        line.bHelp = true;
    }
    const OPDEF *pOp = FindOperation(sCommand);
    if (line.bHelp)
    {
        if (pOp)
            PrintOperationHelp(pOp);
        else
            PrintGeneralHelp(stdout);
        return EXIT_DONE;
    }
    if (sCommand != "run" && sCommand != "info" && !pOp)
        return Usage("\"" + sCommand + "\" is not an operation");
    if (sCommand != "info")
        TakeGifOptions(&line, sCommand == "run" ? nullptr : pOp);
    bool bBatch = !line.sOutputDir.empty() || line.bInPlace;
    if (!bBatch && (!line.sJobs.empty() || !line.sSuffix.empty() || line.bSkipExisting))
        return Usage("-j, --suffix and --skip-existing go with a batch: give --output-dir DIR "
                     "(or --in-place)");
    if (bBatch && sCommand == "info")
        return Usage("info has no batch: lumofx info FILE... reads them all");

    if (!line.sMaxPixels.empty())
    {
        // A whole number of at least 1 (at most 2^40: more than any side limit allows).
        const std::string &s = line.sMaxPixels;
        bool bDigits =
            !s.empty() && s.size() <= 13 && s.find_first_not_of("0123456789") == std::string::npos;
        long long n = bDigits ? std::strtoll(s.c_str(), nullptr, 10) : 0;
        if (n < 1 || n > (1LL << 40))
            return Usage("--max-pixels takes a whole number of pixels from 1 to 2^40, not \"" + s +
                         "\"");
        line.nMaxPixels = n;
    }
    // --quality 1-100 and --compression 0-9, for the writers of lossy formats and PNG.
    WRITEOPTIONS writeOptions;
    struct
    {
        const std::string &sValue;
        const char *pszName;
        int32_t nLow, nHigh;
        int32_t *pnOut;
    } aLevels[] = {{line.sQuality, "--quality", 1, 100, &writeOptions.nQuality},
                   {line.sCompression, "--compression", 0, 9, &writeOptions.nCompression}};
    for (const auto &level : aLevels)
    {
        if (level.sValue.empty())
            continue;
        const std::string &s = level.sValue;
        bool bDigits = s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos;
        int32_t n = bDigits ? (int32_t)std::strtol(s.c_str(), nullptr, 10) : -1;
        if (n < level.nLow || n > level.nHigh)
            return Usage(std::string(level.pszName) + " takes a whole number from " +
                         std::to_string(level.nLow) + " to " + std::to_string(level.nHigh) +
                         ", not \"" + s + "\"");
        *level.pnOut = n;
    }
    if (!line.sGifBits.empty())
    {
        const std::string &s = line.sGifBits;
        if (s != "1" && s != "4" && s != "8")
            return Usage("--bits for a GIF output takes 1, 4 or 8 (the palette's depth), not \"" +
                         s + "\"");
        writeOptions.nPaletteBits = s[0] - '0';
    }
    writeOptions.bLossless = line.bLossless;
    writeOptions.bNoDither = line.bGifNoDither;
    writeOptions.bQuiet = line.bQuiet;
    SetWriteOptions(writeOptions);
    InstallProgress(!line.bQuiet && (line.bProgress || isatty(STDERR_FILENO)));
    int nStatus;
    if (bBatch)
        nStatus = CommandBatch(line, sCommand == "run" ? nullptr : pOp);
    else if (sCommand == "run")
        nStatus = CommandRun(line);
    else if (sCommand == "info")
        nStatus = CommandInfo(line);
    else if (std::string(pOp->pszName) == "clipboard")
        nStatus = CommandClipboard(line);
    else
        nStatus = CommandOperation(line, pOp);
    ClearProgressLine();
    return nStatus;
}
