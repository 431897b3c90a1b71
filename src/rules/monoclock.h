// The monotonic clock of the native waits and idle limits (the clipboard stand-in's lock wait,
// the block cache's idle release, the desktop clipboard's transfers): milliseconds since an
// unspecified start, never going back.
//
// Index:
//   MonotonicMs   CLOCK_MONOTONIC in whole milliseconds
#ifndef LUMOFX_RULES_MONOCLOCK_H
#define LUMOFX_RULES_MONOCLOCK_H

#include <stdint.h>
#include <time.h>

// MonotonicMs: the monotonic clock in milliseconds (truncated).
inline int64_t
MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#endif
