// Progress and cancel for the lumofx command: a progress bar on standard error, drawn through
// the progress hooks of LumoBase, and Ctrl-C, which sets a flag that makes the next progress
// report answer "cancel".
#ifndef LUMOFX_TOOLS_PROGRESS_H
#define LUMOFX_TOOLS_PROGRESS_H

#include <cstdint>
#include <string>

// InstallProgress: installs the SIGINT handler and the LumoBase progress hooks; bShowBar draws
// the bar on standard error.
void InstallProgress(bool bShowBar);

// SetProgressLabel: the words shown before the bar of the next operation.
void SetProgressLabel(const std::string &sLabel);

// ReportFileProgress: reading or writing a file has reached nPercent: the bar shows it under the
// label last set. Returns false once Ctrl-C has arrived (the file is then given up).
bool ReportFileProgress(int nPercent);

// CancelRequested: whether Ctrl-C (SIGINT) has arrived.
bool CancelRequested();

// ClearProgressLine: removes a bar left on the line, before a message is printed.
void ClearProgressLine();

// BarCells: a bar of nCells characters, the first nFull of them '#' and the rest '.'.
std::string BarCells(int nFull, int nCells);

// OverwriteLine: writes pszLine (nLength characters) on standard error over the line of *pnWidth
// characters drawn last, padded so that nothing of that line shows; *pnWidth becomes nLength.
void OverwriteLine(const char *pszLine, int nLength, int *pnWidth);

// EraseLine: blanks the line of *pnWidth characters drawn last (0: none, nothing is written) and
// returns to its start; *pnWidth becomes 0.
void EraseLine(int *pnWidth);

#endif // LUMOFX_TOOLS_PROGRESS_H
