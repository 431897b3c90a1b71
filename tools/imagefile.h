// Image files for the lumofx command: reading a BMP or PNG file (or standard input) into a
// movable block that the library takes, and writing a block to a file through a temporary file
// beside it, or to standard output.
#ifndef LUMOFX_TOOLS_IMAGEFILE_H
#define LUMOFX_TOOLS_IMAGEFILE_H

#include "imagecodec.h"

#include <string>

enum class IMAGEFORMAT
{
    None,
    Bmp,
    Png
};

// How files are read: the background of flattened transparency, whether notices are shown.
struct READOPTIONS
{
    BACKGROUND background;
    bool bQuiet = false;
};

// FormatName: "BMP" or "PNG".
const char *FormatName(IMAGEFORMAT format);

// FormatFromName: the format that a file name's extension asks for (.bmp, .dib, .png), or None.
IMAGEFORMAT FormatFromName(const std::string &sPath);

// ParseFormat: the format named by a --format value (bmp, png), or None.
IMAGEFORMAT ParseFormat(const std::string &sName);

// DisplayName: how messages name a path ("standard input" / "standard output" for "-").
std::string DisplayName(const std::string &sPath, bool bOutput);

// ReadImageFile: reads sPath ("-": standard input) into a new unlocked movable block holding a
// packed DIB; *pFormat gets the file's format. Returns 0 with *pError set to one line naming the
// file and the reason. Notices go to standard error unless options.bQuiet.
HGLOBAL ReadImageFile(const std::string &sPath, const READOPTIONS &options, IMAGEFORMAT *pFormat,
                      std::string *pError);

// WriteImageFile: encodes the image of hDib (left as it is) in format and writes it to sPath
// ("-": standard output). A file is written to a temporary file beside it and renamed into
// place, so that a failure or a cancel never leaves part of a file. Returns false with *pError
// set; *pbCancelled is set when a cancel arrived before the rename.
bool WriteImageFile(const std::string &sPath, HGLOBAL hDib, IMAGEFORMAT format, std::string *pError,
                    bool *pbCancelled);

#endif // LUMOFX_TOOLS_IMAGEFILE_H
