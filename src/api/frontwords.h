// The names that the library's messages give what a caller passes (the parameters of the exports,
// the fields and flags of liblumoio's records), with the words of each front end for them: the
// lumofx command names its options, the Python module its keyword arguments. One table, so that a
// message says the same thing to each caller in the caller's own terms.
//
// Index:
//   LUMOFRONTEND, LUMOWORDS, g_aLumoWords   the front ends and the table
//   InFrontTerms                            a library message in a front end's words
#ifndef LUMOFX_API_FRONTWORDS_H
#define LUMOFX_API_FRONTWORDS_H

#include <cstring>
#include <string>

enum LUMOFRONTEND
{
    LUMO_FRONT_COMMAND,
    LUMO_FRONT_PYTHON
};

// One phrase of the library's messages: the export whose messages use it ("": every message, the
// file library's included), the library's words, and each front end's (by LUMOFRONTEND).
struct LUMOWORDS
{
    const char *pszExport;
    const char *pszLibrary;
    const char *apszFront[2];
};

// Longer phrases before the shorter ones they contain.
inline constexpr LUMOWORDS g_aLumoWords[] = {
    {"", "(nMaxPixels raises it)", {"(--max-pixels raises it)", "(max_pixels= raises it)"}},
    {"",
     "(bBackground with nRed, nGreen, nBlue sets the colour)",
     {"(--background R,G,B sets the colour)", "(background= sets the colour)"}},
    {"", "LUMOIO_AUTO_ORIENT", {"--auto-orient", "auto_orient=True"}},
    // What the file formats read and write (LumoIoFormat), and how a GIF's colours were reduced.
    {"", "nQuality 1-100", {"--quality 1-100", "quality=1-100"}},
    {"", "nPaletteBits 1, 4 or 8", {"--bits 1|4|8", "palette_bits=1, 4 or 8"}},
    {"", "LUMOIO_NO_DITHER", {"--no-dither", "dither=False"}},
    {"", "LUMOIO_LOSSLESS", {"--lossless", "lossless=True"}},
    {"",
     "(as LumoConvertColor(hDib, 1, 1, 1, 0, 0) reduces it)",
     {"(as convert --bits 1)", "(as lumofx.convert(image, 1))"}},
    {"",
     "(as LumoConvertColor(hDib, 1, 1, 0, 0, 0) reduces it)",
     {"(as convert --bits 1 --no-dither)", "(as lumofx.convert(image, 1, dither=False))"}},
    {"",
     "(as LumoConvertColor(hDib, 4, 0, 1, 0, 0) reduces it)",
     {"(as convert --bits 4 --adaptive)", "(as lumofx.convert(image, 4, adaptive=True))"}},
    {"",
     "(as LumoConvertColor(hDib, 4, 0, 0, 0, 0) reduces it)",
     {"(as convert --bits 4 --adaptive --no-dither)",
      "(as lumofx.convert(image, 4, adaptive=True, dither=False))"}},
    {"",
     "(as LumoConvertColor(hDib, 8, 0, 1, 0, 0) reduces it)",
     {"(as convert --bits 8 --adaptive)", "(as lumofx.convert(image, 8, adaptive=True))"}},
    {"",
     "(as LumoConvertColor(hDib, 8, 0, 0, 0, 0) reduces it)",
     {"(as convert --bits 8 --adaptive --no-dither)",
      "(as lumofx.convert(image, 8, adaptive=True, dither=False))"}},
    {"LumoMosaic", "nBlock", {"the block size N", "block"}},
    {"LumoImageSize",
     "nWidth and nHeight",
     {"the width and the height", "the width and the height"}},
    {"LumoImageSize", "nWidth", {"the width", "the width"}},
    {"LumoRotation",
     "nMode must be ROTATE_180 (0) to FLIP_HORIZONTAL (4)",
     {"the turn must be 180, ccw, cw, flip-vertical or flip-horizontal",
      "how must be one of lumofx.ROTATIONS"}},
    {"LumoFilter",
     "nKind must be FILTER_BLUR (0) to FILTER_LAPLACIAN (4)",
     {"the kind must be blur, blur-horizontal, blur-vertical, edge or laplacian",
      "kind must be one of lumofx.FILTERS"}},
    {"LumoResample",
     "nWidth and nHeight must be 1 or more, nFilter LUMO_RESAMPLE_BOX (1) to "
     "LUMO_RESAMPLE_LANCZOS3 (5)",
     {"the width and the height must be 1 or more, --filter box, triangle, catmull-rom, mitchell "
      "or lanczos3",
      "the width and the height must be 1 or more, filter one of lumofx.RESAMPLE_FILTERS"}},
    {"LumoCrop",
     "x and y must be 0 or more, nWidth and nHeight 1 or more",
     {"X and Y must be 0 or more, WIDTH and HEIGHT 1 or more",
      "the box must have 0 <= left < right and 0 <= top < bottom"}},
    {"LumoRotateAngle",
     "nFilter must be LUMO_RESAMPLE_TRIANGLE (2) or LUMO_RESAMPLE_CATMULLROM (3)",
     {"--filter must be triangle or catmull-rom",
      "filter must be \"triangle\" or \"catmull-rom\""}},
    {"LumoGaussianBlur",
     "nSigmaHundredths must be 1 to 50000",
     {"--sigma must be 0.01 to 500", "sigma must be 0.01 to 500"}},
    {"LumoSharpen",
     "nSigmaHundredths must be 1 to 50000, nAmountPercent 0 to 10000 and nThreshold 0 to 255",
     {"--sigma must be 0.01 to 500, --amount 0 to 10000 and --threshold 0 to 255",
      "sigma must be 0.01 to 500, amount 0 to 10000 and threshold 0 to 255"}},
    {"LumoLevels",
     "nBlack and nWhite must satisfy 0 <= nBlack < nWhite <= 255, and nGammaHundredths must be 1 "
     "to 100000",
     {"BLACK and WHITE must satisfy 0 <= BLACK < WHITE <= 255, and GAMMA must be 0.01 to 1000",
      "black and white must satisfy 0 <= black < white <= 255, and gamma must be 0.01 to 1000"}},
};

// InFrontTerms: sMessage, which pszExport (or the file library) recorded, with the library's
// phrases of g_aLumoWords replaced by nFront's.
inline std::string
InFrontTerms(const char *pszExport, std::string sMessage, LUMOFRONTEND nFront)
{
    for (const LUMOWORDS &words : g_aLumoWords)
    {
        if (*words.pszExport && strcmp(words.pszExport, pszExport) != 0)
            continue;
        const char *pszFront = words.apszFront[nFront];
        for (size_t n = sMessage.find(words.pszLibrary); n != std::string::npos;
             n = sMessage.find(words.pszLibrary, n + strlen(pszFront)))
            sMessage.replace(n, strlen(words.pszLibrary), pszFront);
    }
    return sMessage;
}

#endif // LUMOFX_API_FRONTWORDS_H
