// The worker pool and the loop runner of pool.h, and the exports LumoFxSetThreads and
// LumoFxGetThreads.
//
// One pool serves every calling thread. A loop posts a job on the pool's list and works its bands
// itself; idle workers join the first job that has bands left, up to the job's thread count less
// one. A job lives on its caller's stack and leaves the list before its caller returns, after the
// last worker inside it has left. The pool grows, one worker at a time, when a loop asks for more
// threads than it has.
//
// Natively the workers are std::threads, waiting on a pthread condition when idle; the library's
// unload (or the process's exit) stops and joins them. A forked child has no workers: it forgets
// the parent's, and its loops start new ones. On Windows the workers are Windows threads that hold
// a reference to the module they run in and leave through FreeLibraryAndExitThread after two
// seconds without work: nothing is joined inside DllMain, and a FreeLibrary while workers are
// alive takes the module away only when the last one has left. The locks there are slim
// reader/writer locks and condition variables, which need no clean-up at unload.
//
// Index:
//   BANDSTATE, POOL, POOLJOB   a band, the pool and one loop's job (lock and clock: poolsync.h)
//   ParseCount, AffinityThreads, EnsureInit   the count in force
//   SpinUntil, SpinWhilePosterWaits, NoteJobPosted   how long idle threads spin before they sleep
//   RunBands             a thread working bands of a job
//   WorkerMain           an idle worker's loop
//   StartWorkers         grows the pool
//   RunSerial, RunThreaded, RunUnitLoop   the loop runner
//   ThreadsInForce, SetSplitMinBytes, PlanLoopThreads   the count and the split of a loop
//   LumoFxSetThreads, LumoFxGetThreads    the exports
// The large copies and clears split over the threads are in splitbytes.cpp.

#include "pool.h"
#include "lasterror.h"
#include "poolsync.h"

#include "lumobase.h"
#include "lumofx.h"
#include "lumoplatform.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <thread>
#endif

namespace
{

// The states of a band, in POOLJOB::aState.
enum BANDSTATE : uint8_t
{
    BAND_TODO,
    BAND_DONE,
    BAND_FAILED
};

// Bands per thread of a loop: enough to even out bands of unequal cost, few enough that claiming
// and reporting them costs nothing next to their work.
const int32_t BANDS_PER_THREAD = 8;
const int32_t MAX_BANDS = 1024;

// How long a worker that ran out of work, and a caller waiting for a band, watch for more before
// they sleep. The short spin: a wake-up through the kernel costs tens of microseconds, more than a
// small image's whole band, and the loops of one call follow one another closely. While calls
// come in a stream (the last pause between jobs longer than the short spin was at most
// SPIN_STREAM_MAX_NANOSECONDS), the spin is twice that pause, at most the maximum: waking a dozen
// sleeping workers costs 0.1-0.5 ms on a virtual machine, as much as a large image's whole
// threaded pass. A worker with no band spins past the short spin only while the thread that
// posted the last job is not running (natively: its processor time, looked at every
// SPIN_CALLER_LOOK_NANOSECONDS, grows by less than half the time passed): a running poster is in
// serial work of its own (a conversion, a codec, the host's code), which spinning workers only
// slow down, so they sleep. On Windows a worker with no band spins the short spin only. Past the
// short spin a spinning thread yields at each look at the clock, so that other runnable threads
// on its processor go first.
const int64_t SPIN_SHORT_NANOSECONDS = 100000;
const int64_t SPIN_STREAM_MAX_NANOSECONDS = 10000000;
const int64_t SPIN_CALLER_LOOK_NANOSECONDS = 50000;

#ifdef _WIN32
const DWORD WORKER_IDLE_MS = 2000;
// A worker's stack: its bands need a few kilobytes; the default reserve (1-2 MiB, the host
// program's) would let a 32-bit process of 1024 threads spend its whole address space on them.
const SIZE_T WORKER_STACK_BYTES = 256 * 1024;
#endif

// One loop in the pool: set up by its caller, read by the workers that join it.
struct POOLJOB
{
    const UNITLOOP *pLoop;
    int32_t nGroups;   // groups of nGrain units
    int32_t nBands;    // bands of groups
    int32_t nJoinable; // workers that may still join (the loop's threads less the caller)
    std::atomic<int32_t> nInside; // workers inside the job now (changed under the pool lock)
    int32_t nJoined;              // workers that joined, for their slots (under the pool lock)
    std::atomic<int32_t> nNextBand;
    std::atomic<bool> bStop;     // cancel or fault: claim no further band
    std::atomic<bool> bSleeping; // the caller sleeps on cvChanged
    POOLCOND cvChanged;          // a band finished or a worker left
    POOLJOB *pNext;              // the pool's list
    std::atomic<uint8_t> aState[MAX_BANDS];
};

struct POOL
{
    POOLMUTEX mutex = POOLMUTEX_INIT;
    POOLCOND cvWork = POOLCOND_INIT;    // a job was posted (or, natively, the pool stops)
    POOLJOB *pJobs = nullptr;           // jobs with bands to hand out
    int32_t nWorkers = 0;               // live workers
    int32_t nIdle = 0;                  // workers waiting for a job
    std::atomic<uint32_t> nPosted{0};   // jobs posted so far, for the workers that spin
    bool bInit = false;                 // the count in force is set (under the lock)
    std::atomic<bool> bInitDone{false}; // the same, for readers without the lock
    std::atomic<int32_t> nThreads{1};
    std::atomic<int64_t> nSplitMinBytes{SPLIT_MIN_BYTES_DEFAULT};
    std::atomic<bool> bQuit{false}; // natively: the library unloads
    int32_t nProcessors = 1;        // the processors this process may run on (set at init)
    int64_t nLastEndNs = 0;         // when the last job left the list (under the lock)
    std::atomic<int64_t> nSpinNs{SPIN_SHORT_NANOSECONDS}; // the spin in force
#ifndef _WIN32
    std::thread *apWorkers[THREADS_MAX] = {};
    std::atomic<clockid_t> posterClock{0}; // the processor-time clock of the last job's poster
    std::atomic<bool> bPosterClock{false}; // posterClock is set
#endif
};

// The pool is never destroyed: at unload nothing may wait on a lock that goes away.
POOL &
Pool()
{
    alignas(POOL) static unsigned char s_storage[sizeof(POOL)];
    static POOL *s_pPool = new (s_storage) POOL;
    return *s_pPool;
}

// SpinUntil: calls bReady() until it is true or nBudgetNs nanoseconds have passed (yielding at
// each look at the clock past nYieldAfterNs); its last answer.
template <typename READY>
bool
SpinUntil(int64_t nBudgetNs, READY bReady, int64_t nYieldAfterNs = SPIN_SHORT_NANOSECONDS)
{
    int64_t nStart = NowNs();
    for (int32_t i = 1;; i++)
    {
        if (bReady())
            return true;
        Pause();
        if ((i & 63) == 0)
        {
            int64_t nSpent = NowNs() - nStart;
            if (nSpent > nBudgetNs)
                return bReady();
            if (nSpent > nYieldAfterNs)
                YieldToRunnable();
        }
    }
}

// SpinWhilePosterWaits: after a worker's short spin, calls bReady() (yielding between looks) for
// the rest of the spin in force while the last job's poster is not running; its last answer.
// False at once on Windows, or where the poster's clock cannot be read.
template <typename READY>
bool
SpinWhilePosterWaits(POOL *pPool, READY bReady)
{
#ifdef _WIN32
    (void)pPool;
    (void)bReady;
    return false;
#else
    int64_t nBudgetNs = pPool->nSpinNs.load(std::memory_order_relaxed) - SPIN_SHORT_NANOSECONDS;
    if (nBudgetNs <= 0 || !pPool->bPosterClock.load())
        return false;
    clockid_t clock = pPool->posterClock.load();
    timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return false;
    int64_t nCpu = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    int64_t nStart = NowNs(), nLook = nStart;
    for (;;)
    {
        if (SpinUntil(SPIN_CALLER_LOOK_NANOSECONDS, bReady, 0))
            return true;
        int64_t nNow = NowNs();
        if (nNow - nStart > nBudgetNs || clock_gettime(clock, &ts) != 0)
            return bReady();
        int64_t nCpuNow = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        if (2 * (nCpuNow - nCpu) > nNow - nLook)
            return bReady(); // the poster runs: serial work of its own
        nCpu = nCpuNow;
        nLook = nNow;
    }
#endif
}

// NoteJobPosted: sets the spin in force as a job is posted at nNow. A pause since the last job
// longer than the short spin sets it: twice the pause (at most the maximum) when the pause was at
// most the maximum and the pool's threads do not outnumber the processors, else the short spin.
// Call with the pool locked.
void
NoteJobPosted(POOL *pPool, int32_t nThreads, int64_t nNow)
{
    int64_t nPause = nNow - pPool->nLastEndNs;
    int64_t nSpin = SPIN_SHORT_NANOSECONDS;
    if (nThreads <= pPool->nProcessors)
    {
        if (pPool->nLastEndNs == 0 || nPause <= SPIN_SHORT_NANOSECONDS)
            return; // a loop of the same call, or the first job: the spin stays
        if (nPause <= SPIN_STREAM_MAX_NANOSECONDS)
            nSpin = std::min(2 * nPause, SPIN_STREAM_MAX_NANOSECONDS);
    }
    pPool->nSpinNs.store(nSpin, std::memory_order_relaxed);
}

// ParseCount: the whole decimal number that pszText holds (blanks around it allowed) in *pnValue;
// false when it holds anything else or the number is outside 0 ... THREADS_MAX.
bool
ParseCount(const char *pszText, int64_t nMax, int64_t *pnValue)
{
    if (!pszText)
        return false;
    while (*pszText == ' ' || *pszText == '\t')
        pszText++;
    int64_t nValue = 0;
    int32_t nDigits = 0;
    for (; *pszText >= '0' && *pszText <= '9'; pszText++, nDigits++)
    {
        nValue = nValue * 10 + (*pszText - '0');
        if (nValue > nMax)
            return false;
    }
    while (*pszText == ' ' || *pszText == '\t')
        pszText++;
    if (nDigits == 0 || *pszText != '\0')
        return false;
    *pnValue = nValue;
    return true;
}

// AffinityThreads: the processors this process may run on, 1 to THREADS_MAX.
int32_t
AffinityThreads()
{
    int64_t nCount = 0;
#ifdef _WIN32
    DWORD_PTR nProcess = 0, nSystem = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &nProcess, &nSystem))
    {
        for (; nProcess; nProcess &= nProcess - 1)
            nCount++;
    }
#else
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        nCount = CPU_COUNT(&set);
    else
        nCount = std::thread::hardware_concurrency();
#endif
    if (nCount < 1)
        return 1;
    return nCount > THREADS_MAX ? THREADS_MAX : (int32_t)nCount;
}

// EnsureInit: sets the count in force from LUMOFX_THREADS (a number of 0 to THREADS_MAX; 0 or
// anything else: the affinity count) and the split threshold from LUMOFX_SPLIT_BYTES, once. Call
// with the pool locked.
void
EnsureInit(POOL *pPool)
{
    if (pPool->bInit)
        return;
    pPool->bInit = true;
    pPool->nProcessors = AffinityThreads();
    int64_t nValue = 0;
    if (ParseCount(getenv("LUMOFX_THREADS"), THREADS_MAX, &nValue) && nValue > 0)
        pPool->nThreads.store((int32_t)nValue);
    else
        pPool->nThreads.store(AffinityThreads());
    if (ParseCount(getenv("LUMOFX_SPLIT_BYTES"), INT64_MAX / 10, &nValue))
        pPool->nSplitMinBytes.store(nValue);
    pPool->bInitDone.store(true, std::memory_order_release);
}

// BandGroups: the first group of band b of a job.
int32_t
BandGroups(const POOLJOB *pJob, int32_t b)
{
    return (int32_t)((int64_t)b * pJob->nGroups / pJob->nBands);
}

// WorkBand: runs band b of a job with slot nSlot and records its state.
void
WorkBand(POOL *pPool, POOLJOB *pJob, int32_t b, int32_t nSlot)
{
    const UNITLOOP *pLoop = pJob->pLoop;
    int64_t nBegin = (int64_t)BandGroups(pJob, b) * pLoop->nGrain;
    int64_t nEnd = (int64_t)BandGroups(pJob, b + 1) * pLoop->nGrain;
    if (nEnd > pLoop->nUnits)
        nEnd = pLoop->nUnits;
    bool bDone = pLoop->pfnWork(pLoop->pContext, (int32_t)nBegin, (int32_t)nEnd, nSlot) != 0;
    // Sequentially consistent, as the caller's store to bSleeping: neither side may read the
    // other's flag before its own store is seen.
    pJob->aState[b].store(bDone ? BAND_DONE : BAND_FAILED);
    if (!bDone)
        pJob->bStop.store(true);
    // The caller sets bSleeping before it checks the states a last time and sleeps; whichever of
    // the two stores comes first, the other side sees it.
    if (pJob->bSleeping.load())
    {
        Lock(&pPool->mutex);
        WakeAll(&pJob->cvChanged);
        Unlock(&pPool->mutex);
    }
}

// RunBands: a worker's share of a job: bands claimed in order until none is left or the job stops.
void
RunBands(POOL *pPool, POOLJOB *pJob, int32_t nSlot)
{
    while (!pJob->bStop.load() && !pPool->bQuit.load())
    {
        int32_t b = pJob->nNextBand.fetch_add(1);
        if (b >= pJob->nBands)
            break;
        WorkBand(pPool, pJob, b, nSlot);
    }
}

// OpenJob: the first job of the list that a worker may join. Call with the pool locked.
POOLJOB *
OpenJob(POOL *pPool)
{
    for (POOLJOB *pJob = pPool->pJobs; pJob; pJob = pJob->pNext)
    {
        if (pJob->nJoinable > 0 && !pJob->bStop.load() && pJob->nNextBand.load() < pJob->nBands)
            return pJob;
    }
    return nullptr;
}

// WorkerLoop: joins jobs until the pool stops (natively) or, on Windows, until it has waited
// WORKER_IDLE_MS without work. Returns with the pool unlocked and the worker no longer counted.
void
WorkerLoop(POOL *pPool)
{
    Lock(&pPool->mutex);
    for (;;)
    {
        if (pPool->bQuit.load())
            break;
        POOLJOB *pJob = OpenJob(pPool);
        if (!pJob)
        {
            uint32_t nSeen = pPool->nPosted.load();
            Unlock(&pPool->mutex);
            auto posted = [pPool, nSeen]()
            { return pPool->nPosted.load() != nSeen || pPool->bQuit.load(); };
            bool bPosted =
                SpinUntil(SPIN_SHORT_NANOSECONDS, posted) || SpinWhilePosterWaits(pPool, posted);
            Lock(&pPool->mutex);
            // A post or the stop may have come between the spin and the lock, its wake-up lost:
            // look again under the lock before sleeping.
            if (bPosted || pPool->nPosted.load() != nSeen || pPool->bQuit.load())
                continue;
            pPool->nIdle++;
#ifdef _WIN32
            BOOL bWoken =
                SleepConditionVariableSRW(&pPool->cvWork, &pPool->mutex, WORKER_IDLE_MS, 0);
            pPool->nIdle--;
            if (!bWoken && !OpenJob(pPool))
                break;
#else
            Wait(&pPool->cvWork, &pPool->mutex);
            pPool->nIdle--;
#endif
            continue;
        }
        pJob->nJoinable--;
        pJob->nInside++;
        int32_t nSlot = 1 + pJob->nJoined++;
        Unlock(&pPool->mutex);
        RunBands(pPool, pJob, nSlot);
        Lock(&pPool->mutex);
        pJob->nInside--;
        WakeAll(&pJob->cvChanged);
    }
    pPool->nWorkers--;
    Unlock(&pPool->mutex);
}

#ifdef _WIN32
// WorkerMain: a Windows worker; pParam is the module reference it holds and gives back on leaving.
DWORD WINAPI
WorkerMain(LPVOID pParam)
{
    WorkerLoop(&Pool());
    FreeLibraryAndExitThread((HMODULE)pParam, 0);
    return 0;
}

// StartWorker: one more worker, holding a reference to this module. Call with the pool locked;
// false when the thread cannot be made.
bool
StartWorker(POOL *pPool)
{
    HMODULE hSelf = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void *)&WorkerMain,
                            &hSelf))
        return false;
    HANDLE hThread = CreateThread(nullptr, WORKER_STACK_BYTES, WorkerMain, hSelf,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!hThread)
    {
        FreeLibrary(hSelf);
        return false;
    }
    CloseHandle(hThread);
    pPool->nWorkers++;
    return true;
}
#else
// StartWorker: one more worker thread. Call with the pool locked; false when it cannot be made.
bool
StartWorker(POOL *pPool)
{
    int32_t i = 0;
    while (i < THREADS_MAX && pPool->apWorkers[i])
        i++;
    if (i == THREADS_MAX)
        return false;
    std::thread *pThread = nullptr;
    try
    {
        pThread = new std::thread(WorkerLoop, pPool);
    }
    catch (...)
    {
        return false;
    }
    pPool->apWorkers[i] = pThread;
    pPool->nWorkers++;
    return true;
}

// StopWorkers: tells every worker to leave and joins them; at the library's unload or the
// process's exit.
void
StopWorkers()
{
    POOL *pPool = &Pool();
    Lock(&pPool->mutex);
    pPool->bQuit.store(true);
    WakeAll(&pPool->cvWork);
    Unlock(&pPool->mutex);
    for (std::thread *&pThread : pPool->apWorkers)
    {
        if (!pThread)
            continue;
        pThread->join();
        delete pThread;
        pThread = nullptr;
    }
}

struct POOLREAPER
{
    ~POOLREAPER()
    {
        StopWorkers();
    }
} g_reaper;

// Around fork: the pool's lock is held across it, so that the child's copy is consistent; the
// child has none of the parent's workers or jobs and forgets them (their thread objects are left
// behind, unjoined).
void
BeforeFork()
{
    Lock(&Pool().mutex);
}

void
AfterForkParent()
{
    Unlock(&Pool().mutex);
}

void
AfterForkChild()
{
    POOL *pPool = &Pool();
    for (std::thread *&pThread : pPool->apWorkers)
        pThread = nullptr;
    pPool->nWorkers = 0;
    pPool->nIdle = 0;
    pPool->pJobs = nullptr;
    Unlock(&pPool->mutex);
}

const int g_nForkHandlers = pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
#endif

#if defined(_WIN32) && !defined(_WIN64)
// FreeAddressSpace: on 32-bit Windows, the bytes of the address space that nothing reserves.
uint64_t
FreeAddressSpace()
{
    uint64_t nFree = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (BYTE *p = nullptr; VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi);)
    {
        if (mbi.State == MEM_FREE)
            nFree += mbi.RegionSize;
        BYTE *pNext = (BYTE *)mbi.BaseAddress + mbi.RegionSize;
        if (pNext <= p)
            break;
        p = pNext;
    }
    return nFree;
}
#endif

// StartWorkers: grows the pool to nWanted workers, as far as threads can be made. Call with the
// pool locked. On 32-bit Windows a growth spends at most a quarter of the address space free when
// it starts (the process has 2-4 GiB in all, under Wine often 0.5, and the images and their copies
// need the rest): what one worker takes (its stack, at least the system's least reservation, and
// the system's own per-thread blocks) is measured on the first one started.
void
StartWorkers(POOL *pPool, int32_t nWanted)
{
#if defined(_WIN32) && !defined(_WIN64)
    if (pPool->nWorkers < nWanted && !pPool->bQuit.load())
    {
        uint64_t nFreeBefore = FreeAddressSpace();
        if (!StartWorker(pPool))
            return;
        uint64_t nFreeAfter = FreeAddressSpace();
        uint64_t nCost = nFreeAfter < nFreeBefore ? nFreeBefore - nFreeAfter : 0;
        if (nCost < WORKER_STACK_BYTES)
            nCost = WORKER_STACK_BYTES;
        uint64_t nHeld = nFreeBefore / 4 / nCost;
        if (nHeld < 1)
            nHeld = 1;
        int32_t nMost = pPool->nWorkers - 1 + (int32_t)(nHeld < THREADS_MAX ? nHeld : THREADS_MAX);
        if (nWanted > nMost)
            nWanted = nMost;
    }
#endif
    while (pPool->nWorkers < nWanted && !pPool->bQuit.load())
    {
        if (!StartWorker(pPool))
            break;
    }
}

// ReportUnits: the reports of units [nFrom, nTo) in order. Returns false when one answered 0.
bool
ReportUnits(const UNITLOOP *pLoop, int32_t nFrom, int32_t nTo)
{
    if (!pLoop->pfnPercent)
        return true;
    for (int32_t i = nFrom; i < nTo; i++)
    {
        int32_t nPercent = pLoop->pfnPercent(pLoop->pContext, i);
        if (nPercent >= 0 && !PercentDlgProcess(nPercent))
            return false;
    }
    return true;
}

// RunSerial: the loop on the calling thread, group by group, each followed by its reports.
int32_t
RunSerial(const UNITLOOP *pLoop)
{
    int32_t nGrain = pLoop->nGrain > 0 ? pLoop->nGrain : 1;
    for (int32_t nBegin = 0; nBegin < pLoop->nUnits; nBegin += nGrain)
    {
        int32_t nEnd = pLoop->nUnits - nBegin > nGrain ? nBegin + nGrain : pLoop->nUnits;
        int32_t nResult = LOOP_DONE;
        if (!pLoop->pfnWork(pLoop->pContext, nBegin, nEnd, 0))
            nResult = LOOP_FAILED;
        else if (!ReportUnits(pLoop, nBegin, nEnd))
            nResult = LOOP_CANCELLED;
        if (nResult != LOOP_DONE)
        {
            int32_t nDone = nResult == LOOP_FAILED ? nBegin : nEnd;
            if (pLoop->pfnUndo && nDone > 0)
                pLoop->pfnUndo(pLoop->pContext, 0, nDone, 0);
            return nResult;
        }
    }
    return LOOP_DONE;
}

// RunThreaded: the loop in bands on the calling thread and up to nThreads - 1 workers; see
// RunUnitLoop.
int32_t
RunThreaded(const UNITLOOP *pLoop)
{
    POOL *pPool = &Pool();
    POOLJOB job;
    job.pLoop = pLoop;
    job.nGroups = (int32_t)(((int64_t)pLoop->nUnits + pLoop->nGrain - 1) / pLoop->nGrain);
    int64_t nBands = (int64_t)pLoop->nThreads * BANDS_PER_THREAD;
    nBands = nBands < MAX_BANDS ? nBands : MAX_BANDS;
    job.nBands = (int32_t)(nBands < job.nGroups ? nBands : job.nGroups);
    job.nJoinable = pLoop->nThreads - 1;
    job.nInside.store(0);
    job.nJoined = 0;
    job.nNextBand.store(0);
    job.bStop.store(false);
    job.bSleeping.store(false);
    InitCond(&job.cvChanged);
    for (int32_t b = 0; b < job.nBands; b++)
        job.aState[b].store(BAND_TODO, std::memory_order_relaxed);

    Lock(&pPool->mutex);
    StartWorkers(pPool, pLoop->nThreads - 1);
    job.pNext = pPool->pJobs;
    pPool->pJobs = &job;
    NoteJobPosted(pPool, pLoop->nThreads, NowNs());
#ifndef _WIN32
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0)
    {
        pPool->posterClock.store(clock);
        pPool->bPosterClock.store(true);
    }
#endif
    pPool->nPosted++;
    bool bWake = pPool->nIdle > 0;
    Unlock(&pPool->mutex);
    // Woken after the lock is released: woken under it, every sleeper would wake only to wait for
    // the lock and be woken again (the first worker joined after 0.2 ms instead of 0.05 on this
    // virtual machine). A worker that checks for jobs after the unlock sees this one; one that
    // checked before sleeps on cvWork and is woken here.
    if (bWake)
        WakeAll(&pPool->cvWork);

    // The calling thread works the next band whenever the reports have caught up with the
    // finished bands, and waits for the workers once no band is left to claim.
    int32_t nResult = LOOP_DONE;
    int32_t nReported = 0; // bands whose units have been reported
    while (nReported < job.nBands)
    {
        uint8_t nState = job.aState[nReported].load(std::memory_order_acquire);
        if (nState == BAND_DONE)
        {
            int32_t nFrom = BandGroups(&job, nReported) * pLoop->nGrain;
            int64_t nTo = (int64_t)BandGroups(&job, nReported + 1) * pLoop->nGrain;
            nReported++;
            if (!ReportUnits(pLoop, nFrom, (int32_t)(nTo < pLoop->nUnits ? nTo : pLoop->nUnits)))
            {
                nResult = LOOP_CANCELLED;
                break;
            }
            continue;
        }
        if (nState == BAND_FAILED)
        {
            nResult = LOOP_FAILED;
            break;
        }
        if (!job.bStop.load())
        {
            int32_t b = job.nNextBand.fetch_add(1);
            if (b < job.nBands)
            {
                WorkBand(pPool, &job, b, 0);
                continue;
            }
        }
        std::atomic<uint8_t> *pState = &job.aState[nReported];
        if (SpinUntil(pPool->nSpinNs.load(std::memory_order_relaxed),
                      [pState]() { return pState->load(std::memory_order_acquire) != BAND_TODO; }))
            continue;
        Lock(&pPool->mutex);
        job.bSleeping.store(true);
        while (pState->load() == BAND_TODO)
            Wait(&job.cvChanged, &pPool->mutex);
        job.bSleeping.store(false);
        Unlock(&pPool->mutex);
    }

    // Take the job off the list and wait for the workers still inside it.
    job.bStop.store(true);
    Lock(&pPool->mutex);
    for (POOLJOB **ppJob = &pPool->pJobs; *ppJob; ppJob = &(*ppJob)->pNext)
    {
        if (*ppJob == &job)
        {
            *ppJob = job.pNext;
            break;
        }
    }
    pPool->nLastEndNs = NowNs();
    while (job.nInside > 0)
    {
        Unlock(&pPool->mutex);
        SpinUntil(SPIN_SHORT_NANOSECONDS, [&job]() { return job.nInside.load() == 0; });
        Lock(&pPool->mutex);
        if (job.nInside > 0)
            Wait(&job.cvChanged, &pPool->mutex);
    }
    Unlock(&pPool->mutex);
    DestroyCond(&job.cvChanged);

    if (nResult != LOOP_DONE && pLoop->pfnUndo)
    {
        for (int32_t b = 0; b < job.nBands; b++)
        {
            if (job.aState[b].load(std::memory_order_acquire) != BAND_DONE)
                continue;
            int32_t nFrom = BandGroups(&job, b) * pLoop->nGrain;
            int64_t nTo = (int64_t)BandGroups(&job, b + 1) * pLoop->nGrain;
            pLoop->pfnUndo(pLoop->pContext, nFrom,
                           (int32_t)(nTo < pLoop->nUnits ? nTo : pLoop->nUnits), 0);
        }
    }
    return nResult;
}

} // namespace

int32_t
ThreadsInForce()
{
    POOL *pPool = &Pool();
    if (pPool->bInitDone.load(std::memory_order_acquire))
        return pPool->nThreads.load();
    Lock(&pPool->mutex);
    EnsureInit(pPool);
    int32_t nThreads = pPool->nThreads.load();
    Unlock(&pPool->mutex);
    return nThreads;
}

int64_t
SetSplitMinBytes(int64_t nBytes)
{
    POOL *pPool = &Pool();
    Lock(&pPool->mutex);
    EnsureInit(pPool);
    int64_t nOld = pPool->nSplitMinBytes.exchange(nBytes < 0 ? 0 : nBytes);
    Unlock(&pPool->mutex);
    return nOld;
}

int32_t
PlanLoopThreads(int64_t nUnits, int32_t nGrain, int64_t nWorkBytes)
{
    int32_t nThreads = ThreadsInForce();
    int64_t nSplitMinBytes = Pool().nSplitMinBytes.load();
    if (nThreads <= 1 || nUnits <= 0 || nWorkBytes < nSplitMinBytes)
        return 1;
    int64_t nGroups = (nUnits + (nGrain > 0 ? nGrain : 1) - 1) / (nGrain > 0 ? nGrain : 1);
    if (nGroups < 2)
        return 1;
    // Each thread gets at least THREAD_MIN_BYTES of work (unless every loop is split): past
    // that, more threads cost more in waking and waiting than they share out.
    if (nSplitMinBytes > 0)
    {
        int64_t nByWork = nWorkBytes / THREAD_MIN_BYTES;
        nByWork = nByWork < 2 ? 2 : nByWork;
        nThreads = nByWork < nThreads ? (int32_t)nByWork : nThreads;
    }
    return nGroups < nThreads ? (int32_t)nGroups : nThreads;
}

int32_t
RunUnitLoop(const UNITLOOP *pLoop)
{
    if (pLoop->nUnits <= 0)
        return LOOP_DONE;
    if (pLoop->nThreads <= 1 || pLoop->nGrain < 1 || pLoop->nUnits <= pLoop->nGrain)
        return RunSerial(pLoop);
    return RunThreaded(pLoop);
}

// LumoFxSetThreads: sets the thread count of the following calls: 1 to THREADS_MAX, or 0 for the
// processors this process may run on. Returns 1, or 0 (count unchanged) for a count outside
// 0 ... THREADS_MAX.
int32_t LUMOFX_CALL
LumoFxSetThreads(int32_t nThreads)
{
    if (nThreads < 0 || nThreads > THREADS_MAX)
    {
        RecordErrorF(LUMO_ERR_ARGUMENT, "nThreads must be 0 (as many as the processors) to %d",
                     (int)THREADS_MAX);
        return 0;
    }
    RecordSuccess();
    POOL *pPool = &Pool();
    int32_t nCount = nThreads == 0 ? AffinityThreads() : nThreads;
    Lock(&pPool->mutex);
    EnsureInit(pPool);
    pPool->nThreads.store(nCount);
    Unlock(&pPool->mutex);
    return 1;
}

// LumoFxGetThreads: the thread count in force, 1 to THREADS_MAX.
int32_t LUMOFX_CALL
LumoFxGetThreads(void)
{
    RecordSuccess();
    return ThreadsInForce();
}
