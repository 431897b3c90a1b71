// The rows of operations.inc as one table, for the C++ front ends of the library (the command,
// the Python module): what each export takes and returns, the command's operation that calls it,
// what that operation does to an alpha plane and what makes a refused image acceptable.
#ifndef LUMOFX_API_OPERATIONS_H
#define LUMOFX_API_OPERATIONS_H

#include <cstddef>
#include <cstdint>

// Result conventions (the RESULT column).
enum LUMORESULT
{
    LUMO_RESULT_INPLACE,   // 1 or 0, the image rewritten on 1
    LUMO_RESULT_REPLACING, // a new handle with the input(s) freed, or the caller's handle
    LUMO_RESULT_CREATING,  // a new handle or 0, the input untouched
    LUMO_RESULT_QUERY,     // 1 or 0, the input untouched
    LUMO_RESULT_PUT,       // 1 or 0, a copy handed to the clipboard
    LUMO_RESULT_STATE      // no image: the library's settings
};

// What an operation does to an alpha plane (the ALPHA column).
enum LUMOALPHA
{
    LUMO_ALPHA_MOVES,    // the same step runs on the plane (geometry, copies)
    LUMO_ALPHA_STAYS,    // the plane is left as it was (tone and colour)
    LUMO_ALPHA_FLATTENS, // the plane is flattened onto the background first
    LUMO_ALPHA_NONE      // no operation of the command
};

// What makes a refused image one that the export takes (the HINT column); each front end words
// it in its own terms.
enum LUMOHINT
{
    LUMO_HINT_NONE,
    LUMO_HINT_TO24,        // a conversion to 24 bits
    LUMO_HINT_GRAY,        // a greyscale conversion (to an 8-bit grey image)
    LUMO_HINT_TO24_OR_GRAY // either
};

// One row of operations.inc.
struct LUMOOPERATION
{
    int32_t nOrdinal;
    const char *pszExport;
    const char *pszArgs; // argument letters: h image, w window, p progress, i integer, d double,
                         // a address
    LUMORESULT nResult;
    const char *pszCommand; // "" when no operation of the command calls the export
    const char *pszSynopsis;
    int32_t nArgs;
    LUMOALPHA nAlpha;
    LUMOHINT nHint;
};

inline constexpr LUMOOPERATION g_aLumoOperations[] = {
#define LUMO_OPERATION(nOrdinal, Name, szArgs, RESULT, szCommand, szSynopsis, nArgs, ALPHA, HINT)  \
    {nOrdinal,        #Name,      szArgs, LUMO_RESULT_##RESULT,                                    \
     szCommand,       szSynopsis, nArgs,  LUMO_ALPHA_##ALPHA,                                      \
     LUMO_HINT_##HINT},
#include "operations.inc"
};

inline constexpr size_t LUMO_OPERATION_COUNT =
    sizeof(g_aLumoOperations) / sizeof(g_aLumoOperations[0]);

// TakesTwoImages: whether the export's first two arguments are images (overlay, add).
inline constexpr bool
TakesTwoImages(const LUMOOPERATION &row)
{
    return row.pszArgs[0] == 'h' && row.pszArgs[1] == 'h';
}

#endif // LUMOFX_API_OPERATIONS_H
