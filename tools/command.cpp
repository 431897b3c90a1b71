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
//
// Files of the command: command.cpp (main and the commands that run steps: one operation, run,
// batches, clipboard), cmdline.cpp (options, messages, reading and output format), help.cpp (the
// help texts), info.cpp (info), optable.cpp, opparse.cpp and opapply.cpp (the operations: their
// table, the parsing of a step and its call of the library), imagefile.cpp (files through
// liblumoio), batch.cpp (batches), clipboard.cpp, progress.cpp (the bar and Ctrl-C).

#include "batch.h"
#include "clipboard.h"
#include "cmdline.h"
#include "imagefile.h"
#include "operations.h"
#include "progress.h"

#include "api/operations.h"
#include "lumofx.h"

#include <cstdlib>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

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
