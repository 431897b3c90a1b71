// Batches of the lumofx command: one operation or chain over many files, several files at a time,
// each in a process of its own, with a progress bar over the files and a summary at the end.
#ifndef LUMOFX_TOOLS_BATCH_H
#define LUMOFX_TOOLS_BATCH_H

#include <string>
#include <vector>

// How a batch runs and where its outputs go.
struct BATCHOPTIONS
{
    std::string sOutputDir; // "": beside each input (only with bInPlace)
    std::string sSuffix;    // added to the input's name before the extension
    std::string sFormat;    // output format name ("png"); "": the input's extension decides
    bool bInPlace = false;  // an output may replace its input
    bool bSkipExisting = false;
    bool bShowBar = false;
    bool bQuiet = false;
    int nJobs = 1; // files worked at the same time
};

// Runs one file: reads sInput, writes sOutput; returns an exit status (operations.h). Called in
// a child process, whose standard error goes to the batch.
typedef int (*PFNBATCHFILE)(void *pContext, const std::string &sInput, const std::string &sOutput);

// BatchOutputName: the output of sInput under options, or "" with *pError set (no extension to
// take the format from).
std::string BatchOutputName(const BATCHOPTIONS &options, const std::string &sInput,
                            std::string *pError);

// DefaultJobs: the number of processors this process may run on (at least 1).
int DefaultJobs();

// RunBatch: runs pfnFile on every file, options.nJobs at a time, each in a forked child. Failures
// are reported one line each (file and reason) while the others go on; a summary follows. Ctrl-C
// stops the batch: running files are cancelled (nothing of them is written), finished ones stay.
// First, temporaries of the file library's writes that a killed run left in the output folders
// (this user's, unchanged for 5 minutes) are removed, with a note unless options.bQuiet.
// Returns EXIT_DONE when every file was written or skipped, EXIT_CANCELLED after Ctrl-C, else the
// highest exit status of the failed files.
int RunBatch(const BATCHOPTIONS &options, const std::vector<std::string> &files,
             PFNBATCHFILE pfnFile, void *pContext);

#endif // LUMOFX_TOOLS_BATCH_H
