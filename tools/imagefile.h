// Image files for the lumofx command, through liblumoio: reading a file (or standard input) into
// a movable block that the library takes, and writing a block to a file through a temporary file
// beside it, or to standard output, with the progress bar and Ctrl-C hooked into both.
#ifndef LUMOFX_TOOLS_IMAGEFILE_H
#define LUMOFX_TOOLS_IMAGEFILE_H

#include "lumoio.h"
#include "lumoplatform.h"

#include <cstdint>
#include <cstdio>
#include <string>

// How files are read: the background of flattened transparency, whether notices are shown, the
// pixel limit (0: the library's default).
struct READOPTIONS
{
    BYTE nRed = 255, nGreen = 255, nBlue = 255;
    bool bQuiet = false;
    int64_t nMaxPixels = 0;
    bool bAutoOrient = false;  // apply a JPEG's EXIF orientation
    bool bKeepAlpha = false;   // with a carried record: the alpha goes to its plane, unflattened
    bool bToSrgb = false;      // colours of an embedded profile turned into sRGB
    bool bStrip = false;       // with a carried record: no metadata kept (none is written)
    bool bOnlyProfile = false; // with a carried record: the ICC profile alone is kept
    int32_t nReduceWidth = 0, nReduceHeight = 0; // a JPEG may be decoded reduced to this
    std::string sWriteFormat; // the format the image goes to, sides past its own refused from the
                              // header; "": none
};

// How files are written: the quality of lossy formats (0: not given, the format's default), the
// PNG compression level (-1: not given, 6), WebP lossless at a quality, the palette depth and the
// dithering of an image of more than 8 bits written as GIF (0: 8 bits), and whether notes show.
struct WRITEOPTIONS
{
    int32_t nQuality = 0;
    int32_t nCompression = -1;
    bool bLossless = false;
    int32_t nPaletteBits = 0;
    bool bNoDither = false;
    bool bQuiet = false;
};

// SetWriteOptions: the options every following WriteImageFile uses (the command's --quality,
// --compression, --lossless, --bits and --no-dither for GIF, --quiet).
void SetWriteOptions(const WRITEOPTIONS &options);

// CheckWriteOptions: whether every write option given is one that format sFormat uses; false with
// *pError naming the option and the formats that take it ("--quality is used by JPEG and WebP
// output, not PNG").
bool CheckWriteOptions(const std::string &sFormat, std::string *pError);

// PrintFormats: the formats the file library reads and writes, a few lines each, to f.
void PrintFormats(FILE *f);

// FindFormat: the file library's number of the format named sFormat ("png"), its description in
// *pFormat; -1 where it has none of that name.
int32_t FindFormat(const std::string &sFormat, LUMOIOFORMAT *pFormat);

// FormatTitle: how messages name a format ("BMP", "PNG") given its name ("bmp", "png").
std::string FormatTitle(const std::string &sFormat);

// FormatFromName: the format that a file name's extension asks for, or "".
std::string FormatFromName(const std::string &sPath);

// ParseFormat: the format named by a --format value, or "".
std::string ParseFormat(const std::string &sName);

// FormatNames: the names --format takes, "bmp|png|jpeg|tiff|gif|webp".
std::string FormatNames();

// FormatExtension: the first extension of a format (".png"), or "".
std::string FormatExtension(const std::string &sFormat);

// FormatExtensions: the first extension of each written format, ".bmp, .png, ... or .webp".
std::string FormatExtensions();

// DisplayName: how messages name a path ("standard input" / "standard output" for "-").
std::string DisplayName(const std::string &sPath, bool bOutput);

// ReadImageFile: reads sPath ("-": standard input) into a new unlocked movable block holding a
// packed DIB; *pFormat gets the file's format name. With pCarried, what the file carries beside
// the image goes there (hDib 0): its ICC profile, EXIF, text, nFileBits and, with
// options.bKeepAlpha, its alpha plane; the caller frees it with LumoIoFreeImage. Returns 0 with
// *pError set to one line naming the file and the reason (also after Ctrl-C, with
// CancelRequested() true). Notices go to standard error unless options.bQuiet.
HGLOBAL ReadImageFile(const std::string &sPath, const READOPTIONS &options, std::string *pFormat,
                      std::string *pError, LUMOIOIMAGE *pCarried = nullptr);

// FormatHoldsAlpha: whether files of format sFormat are written with an alpha plane.
bool FormatHoldsAlpha(const std::string &sFormat);

// WriteImageFile: encodes the image of hDib (left as it is) in format sFormat and writes it to
// sPath ("-": standard output). A file is written to a temporary file beside it and renamed into
// place, so that a failure or a cancel never leaves part of a file. Returns false with *pError
// set; *pbCancelled is set when a cancel arrived before the rename. pCarried (its hDib unused):
// the alpha plane and metadata written with the image where the format holds them.
bool WriteImageFile(const std::string &sPath, HGLOBAL hDib, const std::string &sFormat,
                    std::string *pError, bool *pbCancelled, const LUMOIOIMAGE *pCarried = nullptr);

#endif // LUMOFX_TOOLS_IMAGEFILE_H
