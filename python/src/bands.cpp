// The Python binding, bands: the binding's own few threads for the conversions between arrays
// and blocks, started once and asleep between calls. The library's pool is not exported, and
// starting threads for every call cost about a tenth of a large conversion.

#include "binding.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace
{

// Bands per thread of a conversion, claimed as threads come free: the calling thread works until
// nearly the end, and uneven threads even out.
const int64_t BANDS_PER_THREAD = 4;
// How long the calling thread, its bands done, waits running for the others' before it sleeps.
const int64_t WAIT_RUNNING_US = 200;

// BANDSET: the threads and the one job they share. The set is made once and never destroyed (at
// exit no thread may wait on a lock that goes away); a child process made by fork starts a new
// set, since its parent's threads are not in it.
struct BANDSET
{
    std::mutex busy;  // held by the caller whose job runs
    std::mutex mutex; // guards the fields below
    std::condition_variable cvWork, cvDone;
    int64_t nWorkers = 0;
    uint64_t nPosted = 0; // jobs posted, so that a worker sees a new one
    bool bOpen = false;   // the job takes workers
    int64_t nInside = 0;  // workers inside the job
    BANDPROC *pfnBand = nullptr;
    void *pContext = nullptr;
    int64_t nRows = 0, nBands = 0;
    std::atomic<int64_t> nNext{0}, nDone{0};
};

BANDSET *g_pBands = nullptr;
pid_t g_nBandsPid = 0;
std::mutex g_bandsMade;

// Bands: the set of this process, made on first use.
BANDSET *
Bands()
{
    std::lock_guard<std::mutex> lock(g_bandsMade);
    if (!g_pBands || g_nBandsPid != getpid())
    {
        g_pBands = new BANDSET(); // a parent's set is left as it is: its threads are not here
        g_nBandsPid = getpid();
    }
    return g_pBands;
}

// RunClaimed: runs the job's bands that this thread claims until none is left; true when it
// finished the last one.
bool
RunClaimed(BANDSET *pSet, BANDPROC *pfnBand, void *pContext, int64_t nRows, int64_t nBands)
{
    bool bLast = false;
    for (int64_t i = pSet->nNext.fetch_add(1); i < nBands; i = pSet->nNext.fetch_add(1))
    {
        pfnBand(pContext, nRows * i / nBands, nRows * (i + 1) / nBands);
        bLast = pSet->nDone.fetch_add(1) + 1 == nBands;
    }
    return bLast;
}

// WorkerLoop: a thread of the set: sleeps until a job is posted, joins it while it is open.
void
WorkerLoop(BANDSET *pSet)
{
    std::unique_lock<std::mutex> lock(pSet->mutex);
    uint64_t nSeen = pSet->nPosted;
    for (;;)
    {
        pSet->cvWork.wait(lock, [&]() { return pSet->nPosted != nSeen; });
        nSeen = pSet->nPosted;
        if (!pSet->bOpen)
            continue;
        pSet->nInside++;
        BANDPROC *pfnBand = pSet->pfnBand;
        void *pContext = pSet->pContext;
        int64_t nRows = pSet->nRows, nBands = pSet->nBands;
        lock.unlock();
        bool bLast = RunClaimed(pSet, pfnBand, pContext, nRows, nBands);
        lock.lock();
        pSet->nInside--;
        if (bLast || pSet->nInside == 0)
            pSet->cvDone.notify_all();
    }
}

} // namespace

// RunBands: see binding.h.
void
RunBands(int64_t nRows, int64_t nThreads, BANDPROC *pfnBand, void *pContext)
{
    BANDSET *pSet = Bands();
    std::unique_lock<std::mutex> busy(pSet->busy, std::try_to_lock);
    if (!busy.owns_lock())
    {
        // Another Python thread converts: its threads are busy, and so is this one.
        pfnBand(pContext, 0, nRows);
        return;
    }
    std::unique_lock<std::mutex> lock(pSet->mutex);
    while (pSet->nWorkers < nThreads - 1)
    {
        try
        {
            std::thread(WorkerLoop, pSet).detach();
            pSet->nWorkers++;
        }
        catch (...)
        {
            break; // fewer threads: the bands are claimed by those there are
        }
    }
    pSet->pfnBand = pfnBand;
    pSet->pContext = pContext;
    int64_t nBands = std::min(nRows, BANDS_PER_THREAD * nThreads);
    pSet->nRows = nRows;
    pSet->nBands = nBands;
    pSet->nNext.store(0);
    pSet->nDone.store(0);
    pSet->bOpen = true;
    pSet->nPosted++;
    lock.unlock();
    for (int64_t i = 1; i < nThreads; i++) // the workers the bands need; the others sleep on
        pSet->cvWork.notify_one();
    RunClaimed(pSet, pfnBand, pContext, nRows, nBands);
    // The last bands are short: wait for them running, so that the library's idle workers,
    // which keep spinning while the thread that gave them their last job does not run, see
    // this thread at work and sleep.
    auto start = std::chrono::steady_clock::now();
    while (pSet->nDone.load() < nBands &&
           std::chrono::steady_clock::now() - start < std::chrono::microseconds(WAIT_RUNNING_US))
        std::this_thread::yield();
    lock.lock();
    pSet->bOpen = false;
    // Every band done, and no worker still inside (one may have claimed nothing yet).
    pSet->cvDone.wait(lock, [&]() { return pSet->nDone.load() == nBands && pSet->nInside == 0; });
}
