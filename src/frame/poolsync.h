// The waiting primitives of the worker pool (pool.cpp), on Windows and natively: its lock and
// condition variables, the pause inside a spin, a yield of the processor and a monotonic clock.
//
// Index:
//   POOLMUTEX, POOLCOND, POOLMUTEX_INIT, POOLCOND_INIT   the lock and condition types
//   Lock, Unlock, Wait, WakeAll, InitCond, DestroyCond   their operations
//   Pause, YieldToRunnable, NowNs                        spinning and the clock
#ifndef LUMOFX_FRAME_POOLSYNC_H
#define LUMOFX_FRAME_POOLSYNC_H

#include "lumoplatform.h"

#include <stdint.h>

#include <chrono>

#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#endif

#ifdef _WIN32
typedef SRWLOCK POOLMUTEX;
typedef CONDITION_VARIABLE POOLCOND;
#define POOLMUTEX_INIT SRWLOCK_INIT
#define POOLCOND_INIT CONDITION_VARIABLE_INIT
#else
typedef pthread_mutex_t POOLMUTEX;
typedef pthread_cond_t POOLCOND;
#define POOLMUTEX_INIT PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#define POOLCOND_INIT PTHREAD_COND_INITIALIZER
#endif

#ifdef _WIN32
static inline void
Lock(POOLMUTEX *pMutex)
{
    AcquireSRWLockExclusive(pMutex);
}

static inline void
Unlock(POOLMUTEX *pMutex)
{
    ReleaseSRWLockExclusive(pMutex);
}

static inline void
Wait(POOLCOND *pCond, POOLMUTEX *pMutex)
{
    SleepConditionVariableSRW(pCond, pMutex, INFINITE, 0);
}

static inline void
WakeAll(POOLCOND *pCond)
{
    WakeAllConditionVariable(pCond);
}

static inline void
InitCond(POOLCOND *pCond)
{
    InitializeConditionVariable(pCond);
}

static inline void
DestroyCond(POOLCOND *)
{
}
#else
static inline void
Lock(POOLMUTEX *pMutex)
{
    pthread_mutex_lock(pMutex);
}

static inline void
Unlock(POOLMUTEX *pMutex)
{
    pthread_mutex_unlock(pMutex);
}

static inline void
Wait(POOLCOND *pCond, POOLMUTEX *pMutex)
{
    pthread_cond_wait(pCond, pMutex);
}

static inline void
WakeAll(POOLCOND *pCond)
{
    pthread_cond_broadcast(pCond);
}

static inline void
InitCond(POOLCOND *pCond)
{
    pthread_cond_init(pCond, nullptr);
}

static inline void
DestroyCond(POOLCOND *pCond)
{
    pthread_cond_destroy(pCond);
}
#endif

// Pause: a short wait inside a spin.
static inline void
Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// YieldToRunnable: lets another runnable thread have this processor, if one waits for it.
static inline void
YieldToRunnable()
{
#ifdef _WIN32
    SwitchToThread();
#else
    sched_yield();
#endif
}

// NowNs: a monotonic clock in nanoseconds.
static inline int64_t
NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#endif
