// The desktop clipboard's names (MIME targets) of the file library's formats, shared by the
// lumofx command and the Python module so both ask for the same targets in the same order:
// lossless formats first, each target only when liblumoio reads its format.
#ifndef LUMO_CLIPTARGETS_H
#define LUMO_CLIPTARGETS_H

#include "lumoio.h"

#include <string.h>
#include <vector>

struct CLIPFORMATTARGETS
{
    const char *pszFormat;   // a format name of liblumoio
    const char *apszMime[4]; // the clipboard targets that name it
};

inline const CLIPFORMATTARGETS CLIP_FORMAT_TARGETS[] = {
    {"png", {"image/png"}},
    {"bmp", {"image/bmp", "image/x-bmp", "image/x-MS-bmp", "image/x-win-bitmap"}},
    {"tiff", {"image/tiff"}},
    {"webp", {"image/webp"}},
    {"gif", {"image/gif"}},
    {"jpeg", {"image/jpeg"}},
};

// ClipboardReadTargets: the clipboard targets of every format that the file library reads
// (LumoIoFormat), in the order of CLIP_FORMAT_TARGETS. The strings are static.
inline std::vector<const char *>
ClipboardReadTargets()
{
    std::vector<const char *> targets;
    for (const CLIPFORMATTARGETS &f : CLIP_FORMAT_TARGETS)
    {
        bool bReads = false;
        LUMOIOFORMAT format;
        for (int32_t i = 0; LumoIoFormat(i, &format); i++)
            bReads = bReads || (strcmp(format.pszName, f.pszFormat) == 0 && format.pszReads);
        for (const char *pszMime : f.apszMime)
            if (bReads && pszMime)
                targets.push_back(pszMime);
    }
    return targets;
}

#endif
