// The calling thread's last error: the code and message that LumoFxLastError reports.
//
// Index:
//   RecordError     a code and a fixed message (NULL: the code's own message)
//   RecordErrorF    a code and a printf-formatted message
//   RecordSuccess   LUMO_ERR_NONE, for a call that succeeded
//   LastErrorCode   the code recorded last on this thread
//
// The store is thread-local and fixed in size: recording costs a few stores, so every export may
// record on every return. It never allocates, except on Windows once per thread (a block of the
// DLL's own per-thread storage, win32/threadstate.h); should that fail, nothing is recorded and
// the thread's code reads LUMO_ERR_MEMORY.
#ifndef LUMOFX_FRAME_LASTERROR_H
#define LUMOFX_FRAME_LASTERROR_H

#include <stdint.h>

// Longest message kept, with its NUL; longer ones are truncated.
const int32_t LASTERROR_MESSAGE_BYTES = 256;

// RecordError: records nCode with a copy of pszMessage (NULL or empty: the code's own message).
void RecordError(int32_t nCode, const char *pszMessage);

// RecordErrorF: records nCode with a message formatted as by snprintf.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void
RecordErrorF(int32_t nCode, const char *pszFormat, ...);

// RecordSuccess: records LUMO_ERR_NONE.
void RecordSuccess();

// LastErrorCode: the code recorded last on the calling thread (LUMO_ERR_NONE before any).
int32_t LastErrorCode();

#endif // LUMOFX_FRAME_LASTERROR_H
