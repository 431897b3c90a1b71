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
    {"",
     "(LUMOIO_AUTO_ORIENT applies it)",
     {"(--auto-orient applies it)", "(auto_orient=True applies it)"}},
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
