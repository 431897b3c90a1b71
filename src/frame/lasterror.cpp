// LumoFxLastError and LumoFxSetLastError: the calling thread's last error, and the internal
// routines with which the exports record it.

#include "lasterror.h"

#include "lumofx.h"
#ifdef _WIN32
#include "win32/threadstate.h"
#endif

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// One thread's last error. An empty szMessage stands for the code's own message, so that
// recording a success or a plain code is two stores.
struct LASTERROR
{
    int32_t nCode;
    char szMessage[LASTERROR_MESSAGE_BYTES];
};

#ifdef _WIN32
// A block of the module's own per-thread storage, given back when the DLL unloads.
THREADSLOT g_errorSlot = THREADSLOT_INIT(LASTERROR);
#else
// Zero-initialised and trivial: no constructor runs when a thread first touches it.
thread_local LASTERROR g_lastError;
#endif

// ThisThreadError: the calling thread's record; NULL on Windows when its block could not be made
// (memory is short), in which case nothing is recorded and LUMO_ERR_MEMORY is reported.
LASTERROR *
ThisThreadError()
{
#ifdef _WIN32
    return (LASTERROR *)ThreadBlock(&g_errorSlot);
#else
    return &g_lastError;
#endif
}

// The message of each code, when none more precise was recorded.
const char *const g_aszCodeMessages[] = {
    "no error",
    "the handle is 0, freed or not a memory block",
    "the block does not hold a whole image of the data model",
    "the operation does not take the image's depth",
    "an argument is outside its allowed range",
    "not enough memory",
    "a memory block could not be locked",
    "the progress dialog could not open",
    "cancelled",
    "the graphics device failed",
};

// CodeMessage: the fixed message of nCode ("unknown error" for a code outside LUMO_ERR_).
const char *
CodeMessage(int32_t nCode)
{
    const int32_t nCodes = (int32_t)(sizeof(g_aszCodeMessages) / sizeof(g_aszCodeMessages[0]));
    return nCode >= 0 && nCode < nCodes ? g_aszCodeMessages[nCode] : "unknown error";
}

} // namespace

// RecordError: nCode and a copy of pszMessage (truncated) as this thread's last error.
void
RecordError(int32_t nCode, const char *pszMessage)
{
    LASTERROR *pError = ThisThreadError();
    if (!pError)
        return;
    pError->nCode = nCode;
    pError->szMessage[0] = '\0';
    if (pszMessage)
    {
        size_t nLength = strnlen(pszMessage, LASTERROR_MESSAGE_BYTES - 1);
        memcpy(pError->szMessage, pszMessage, nLength);
        pError->szMessage[nLength] = '\0';
    }
}

// RecordErrorF: nCode and a formatted message (truncated) as this thread's last error.
void
RecordErrorF(int32_t nCode, const char *pszFormat, ...)
{
    LASTERROR *pError = ThisThreadError();
    if (!pError)
        return;
    pError->nCode = nCode;
    va_list args;
    va_start(args, pszFormat);
    int nWritten = vsnprintf(pError->szMessage, sizeof(pError->szMessage), pszFormat, args);
    va_end(args);
    if (nWritten < 0)
        pError->szMessage[0] = '\0';
    pError->szMessage[LASTERROR_MESSAGE_BYTES - 1] = '\0';
}

// RecordSuccess: LUMO_ERR_NONE as this thread's last error.
void
RecordSuccess()
{
    LASTERROR *pError = ThisThreadError();
    if (!pError)
        return;
    pError->nCode = LUMO_ERR_NONE;
    pError->szMessage[0] = '\0';
}

// LastErrorCode: the code recorded last on this thread.
int32_t
LastErrorCode()
{
    const LASTERROR *pError = ThisThreadError();
    return pError ? pError->nCode : LUMO_ERR_MEMORY;
}

// LumoFxLastError: this thread's last code; its message into pszMessage (nBytes, NUL-terminated,
// truncated) unless pszMessage is NULL or nBytes below 1.
int32_t LUMOFX_CALL
LumoFxLastError(char *pszMessage, int32_t nBytes)
{
    const LASTERROR *pError = ThisThreadError();
    int32_t nCode = pError ? pError->nCode : LUMO_ERR_MEMORY;
    if (pszMessage && nBytes > 0)
    {
        const char *pszText =
            pError && pError->szMessage[0] != '\0' ? pError->szMessage : CodeMessage(nCode);
        size_t nLength = strnlen(pszText, (size_t)nBytes - 1);
        memcpy(pszMessage, pszText, nLength);
        pszMessage[nLength] = '\0';
    }
    return nCode;
}

// LumoFxSetLastError: records nCode and pszMessage (NULL or empty: the code's own message) for
// this thread, as the exports do.
void LUMOFX_CALL
LumoFxSetLastError(int32_t nCode, const char *pszMessage)
{
    RecordError(nCode, pszMessage);
}
