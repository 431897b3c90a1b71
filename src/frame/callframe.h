// The call frame that every export runs in: the caller's image locked once and checked, the
// operation's own accept test, the progress dialog, the operation's work, and the result by the
// export's convention (in place, replacing, creating). The order of the checks is declared by each
// export (FRAMEPLAN), not written out again.
//
// An operation file then reads: its kernels, an accept test and a work routine, and an export of a
// few lines that hands them to one of the runners below. Each runner reaches the operation's work
// through RunFrame, the one place where an operation's row loop is run.
//
// Index:
//   FRAMESTATUS          why a frame or a work routine stopped (FRAME_OK when it did not)
//   FRAMEORDER           where the lock and the accept test stand relative to the dialog
//   FRAMEPLAN            an export's order, whether it opens a dialog, its argument checks
//   IMAGELOCK            guard: a caller's image locked and checked for the guard's lifetime
//   WORKBLOCK            guard: a zero-filled work block, freed unless Release() hands it over
//   AcceptAny            the accept test of exports that test nothing beyond the block check
//   RunFrame             lock, accept, dialog, work, close: the frame of one input
//   RunInPlace           in place, the work writing the caller's block and undoing on failure
//   RunInPlaceWithCopy   in place through a work copy committed only once it is complete
//   RunInPlaceWithRawCopy  the same, the work copy not zeroed (work that writes every byte)
//   CommitWorkCopy       the default commit: the whole work copy over the start of the block
//   RunReplacing         a new block replaces the caller's, freed once the new one exists
//   RunCreating          a new block, the caller's left as it was
//   RunReplacingTwo      two inputs, both freed once the new block exists
//   RecordFrameStatus    the calling thread's last error from a frame's status
//
// Every runner records the call's outcome as the calling thread's last error (LumoFxLastError):
// LUMO_ERR_NONE on success, else the code of its FRAMESTATUS with the message recorded where the
// refusal was found (the block check's rule, for one) or one made from the plan's texts.
#ifndef LUMOFX_FRAME_CALLFRAME_H
#define LUMOFX_FRAME_CALLFRAME_H

#include "dib.h"
#include "lasterror.h"
#include "pool.h"

// Why a frame stopped. Every refusal and failure point of the runners returns its own value, so
// that a caller can tell them apart; the exports' results stay those of their conventions.
enum FRAMESTATUS : int32_t
{
    FRAME_OK = 0,
    FRAME_HANDLE,    // a handle of 0
    FRAME_IMAGE,     // the block check or the operation's image test refused the image
    FRAME_DEPTH,     // a depth the operation has no kernels for
    FRAME_ARGUMENT,  // an argument out of range (mode, size, block, position, level, kind)
    FRAME_MEMORY,    // a work or result block could not be allocated or locked
    FRAME_LOCK,      // the caller's block could not be locked
    FRAME_DIALOG,    // PercentDlgOpen returned 0
    FRAME_CANCELLED, // PercentDlgProcess returned 0
    FRAME_DEVICE,    // the graphics device failed (the device route)
};

// A status is the LUMO_ERR_ code of the same failure.
static_assert(FRAME_HANDLE == LUMO_ERR_HANDLE && FRAME_IMAGE == LUMO_ERR_IMAGE &&
                  FRAME_DEPTH == LUMO_ERR_DEPTH && FRAME_ARGUMENT == LUMO_ERR_ARGUMENT &&
                  FRAME_MEMORY == LUMO_ERR_MEMORY && FRAME_LOCK == LUMO_ERR_LOCK &&
                  FRAME_DIALOG == LUMO_ERR_DIALOG && FRAME_CANCELLED == LUMO_ERR_CANCELLED &&
                  FRAME_DEVICE == LUMO_ERR_DEVICE,
              "FRAMESTATUS values are the LUMO_ERR_ codes");

// Where the lock and the accept test stand.
enum FRAMEORDER : int32_t
{
    // Argument checks, handle, lock and accept test, then the dialog: a refusal opens no dialog.
    FRAME_CHECK_THEN_DIALOG,
    // Handle, dialog, then argument checks, lock and accept test: only a handle of 0 is refused
    // before the dialog opens (LumoCopy, LumoImageSize).
    FRAME_DIALOG_THEN_CHECK,
};

// How one export runs its frame, and the texts its refusals are reported with (NULL: a plain
// message of the code).
struct FRAMEPLAN
{
    FRAMEORDER nOrder;
    bool bDialog;                      // opens the progress dialog (false: the device route)
    FRAMESTATUS nArguments;            // the export's checks of arguments that need no image
    const char *pszDepths = nullptr;   // FRAME_DEPTH: the depths it takes ("1-, 4-, 8- and 24-bit")
    const char *pszArgument = nullptr; // FRAME_ARGUMENT: which argument, and its allowed range
    const char *pszImage = nullptr;    // FRAME_IMAGE from its own test: the image it takes
};

// RecordFrameStatus: records nStatus as the calling thread's last error: LUMO_ERR_NONE for
// FRAME_OK; a message recorded during the call with the same code is kept; else one made from the
// plan's texts (and the depth of pView, when given, for FRAME_DEPTH).
void RecordFrameStatus(const FRAMEPLAN &plan, FRAMESTATUS nStatus, const DIBVIEW *pView);

// IMAGELOCK: a caller's image, locked and checked by Lock and unlocked when the guard goes (or
// by Unlock). view describes the block while it is locked.
struct IMAGELOCK
{
    HGLOBAL hDib = nullptr; // the locked block, or 0
    DIBVIEW view = {};

    IMAGELOCK() = default;
    IMAGELOCK(const IMAGELOCK &) = delete;
    IMAGELOCK &operator=(const IMAGELOCK &) = delete;
    ~IMAGELOCK()
    {
        Unlock();
    }

    // Lock: locks and checks h. FRAME_OK (locked), FRAME_HANDLE (h is 0 or not a live block),
    // FRAME_LOCK (the lock of a live block failed) or FRAME_IMAGE (the block check refused it;
    // the block is unlocked again). A failure is recorded as the last error with its reason.
    FRAMESTATUS
    Lock(HGLOBAL h)
    {
        if (!h)
        {
            RecordError(LUMO_ERR_HANDLE, "the handle is 0");
            return FRAME_HANDLE;
        }
        switch (LockDib(h, &view))
        {
        case DIB_LOCKED:
            hDib = h;
            return FRAME_OK;
        case DIB_REFUSED:
            return FRAME_IMAGE;
        default:
            return LastErrorCode() == LUMO_ERR_HANDLE ? FRAME_HANDLE : FRAME_LOCK;
        }
    }

    void Unlock()
    {
        if (hDib)
            UnlockDib(hDib);
        hDib = nullptr;
    }
};

// WORKBLOCK: a zero-filled movable block (AllocRaw: not zeroed), locked at pMem while the guard
// holds it; freed when the guard goes unless Release() has handed it over.
struct WORKBLOCK
{
    HGLOBAL hBlock = nullptr;
    BYTE *pMem = nullptr;

    WORKBLOCK() = default;
    WORKBLOCK(const WORKBLOCK &) = delete;
    WORKBLOCK &operator=(const WORKBLOCK &) = delete;
    ~WORKBLOCK()
    {
        Free();
    }

    // Alloc: a new block of nBytes (the one held before is freed); false when it cannot be had.
    bool Alloc(int64_t nBytes)
    {
        Free();
        hBlock = AllocWorkBlock(nBytes, &pMem);
        return hBlock != nullptr;
    }

    // AllocRaw: as Alloc, the bytes not zeroed: for work that writes every byte of the block.
    bool AllocRaw(int64_t nBytes)
    {
        Free();
        hBlock = AllocRawWorkBlock(nBytes, &pMem);
        return hBlock != nullptr;
    }

    // Release: the block unlocked and handed to the caller, who owns it from now on.
    HGLOBAL
    Release()
    {
        HGLOBAL h = hBlock;
        if (h)
            GlobalUnlock(h);
        hBlock = nullptr;
        pMem = nullptr;
        return h;
    }

    void Free()
    {
        FreeWorkBlock(hBlock);
        hBlock = nullptr;
        pMem = nullptr;
    }
};

// AcceptAny: the accept test of an export that tests nothing beyond the block check.
inline FRAMESTATUS
AcceptAny(const DIBVIEW &)
{
    return FRAME_OK;
}

// RunFrame: the frame of one input. Makes the checks in the order of the plan (the lock only when
// image does not hold a lock already), opens the dialog, runs work(view) and closes the dialog
// exactly once when it was opened. The image stays locked in image for the caller's commit.
// accept(const DIBVIEW &) and work(DIBVIEW &) return a FRAMESTATUS; so does RunFrame.
template <typename ACCEPT, typename WORK>
FRAMESTATUS
RunFrame(const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
         IMAGELOCK &image, ACCEPT &&accept, WORK &&work)
{
    FRAMESTATUS nStatus = FRAME_OK;
    bool bOpen = false;
    if (plan.nOrder == FRAME_CHECK_THEN_DIALOG)
    {
        nStatus = plan.nArguments;
        if (nStatus == FRAME_OK && !image.hDib)
            nStatus = image.Lock(hDib);
        if (nStatus == FRAME_OK)
            nStatus = accept(image.view);
        if (nStatus == FRAME_OK && plan.bDialog)
        {
            bOpen = PercentDlgOpen(nProg1, nProg2) != 0;
            nStatus = bOpen ? FRAME_OK : FRAME_DIALOG;
        }
    }
    else
    {
        nStatus = hDib ? FRAME_OK : FRAME_HANDLE;
        if (nStatus == FRAME_OK && plan.bDialog)
        {
            bOpen = PercentDlgOpen(nProg1, nProg2) != 0;
            nStatus = bOpen ? FRAME_OK : FRAME_DIALOG;
        }
        if (nStatus == FRAME_OK)
            nStatus = plan.nArguments;
        if (nStatus == FRAME_OK && !image.hDib)
            nStatus = image.Lock(hDib);
        if (nStatus == FRAME_OK)
            nStatus = accept(image.view);
    }
    // The operation's work: its row loop runs here, on the locked image.
    if (nStatus == FRAME_OK)
        nStatus = work(image.view);
    if (bOpen)
        PercentDlgClose();
    RecordFrameStatus(plan, nStatus, image.hDib ? &image.view : nullptr);
    return nStatus;
}

// RunInPlace: an in-place export whose work(DIBVIEW &) writes the caller's block directly and
// puts back what it has written before it returns a failure. 1 when done, else 0.
template <typename ACCEPT, typename WORK>
int32_t
RunInPlace(const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
           ACCEPT &&accept, WORK &&work)
{
    IMAGELOCK image;
    RecordSuccess();
    return RunFrame(plan, hDib, nProg1, nProg2, image, accept, work) == FRAME_OK ? 1 : 0;
}

// CommitWorkCopy: the default commit of RunInPlaceWithCopy: the nWorkBytes of the work copy
// (header, colour table and whatever rows it holds) over the start of the caller's block, split
// over the threads in force when it is large.
inline void
CommitWorkCopy(const DIBVIEW &view, const BYTE *pWork, int64_t nWorkBytes)
{
    CopyBytesSplit(view.pBlock, pWork, (size_t)nWorkBytes);
}

// RunInPlaceThroughCopy: the runner of RunInPlaceWithCopy and RunInPlaceWithRawCopy: the work
// copy zero-filled, or (bRaw) left as the allocator gives it beyond the header and table.
template <typename ACCEPT, typename WORKBYTES, typename WORK, typename COMMIT>
int32_t
RunInPlaceThroughCopy(bool bRaw, const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1,
                      LUMOPROGARG nProg2, ACCEPT &&accept, WORKBYTES &&workBytes, WORK &&work,
                      COMMIT &&commit)
{
    IMAGELOCK image;
    WORKBLOCK copy;
    RecordSuccess();
    FRAMESTATUS nStatus =
        RunFrame(plan, hDib, nProg1, nProg2, image, accept,
                 [&](DIBVIEW &view)
                 {
                     int64_t nWorkBytes = workBytes(view);
                     if (!(bRaw ? copy.AllocRaw(nWorkBytes) : copy.Alloc(nWorkBytes)))
                         return FRAME_MEMORY;
                     memcpy(copy.pMem, view.pBlock, (size_t)view.nHeaderBytes);
                     FRAMESTATUS nDone = work(view, copy.pMem);
                     if (nDone == FRAME_OK)
                         commit(view, copy.pMem, nWorkBytes);
                     return nDone;
                 });
    return nStatus == FRAME_OK ? 1 : 0;
}

// RunInPlaceWithCopy: an in-place export that builds its result in a work copy: a zero-filled
// block of workBytes(view) bytes holding a copy of the header and colour table. work(view, pWork)
// fills it; only when it returns FRAME_OK does commit(view, pWork, nWorkBytes) write it over the
// caller's image. The work copy is freed on every path. 1 when done, else 0.
template <typename ACCEPT, typename WORKBYTES, typename WORK, typename COMMIT>
int32_t
RunInPlaceWithCopy(const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                   ACCEPT &&accept, WORKBYTES &&workBytes, WORK &&work, COMMIT &&commit)
{
    return RunInPlaceThroughCopy(false, plan, hDib, nProg1, nProg2, accept, workBytes, work,
                                 commit);
}

// RunInPlaceWithRawCopy: as RunInPlaceWithCopy, the work copy not zeroed beyond the header and
// table: for work that writes every byte after them (row padding included) whenever it returns
// FRAME_OK. What a cancelled or failed work leaves in the copy is never committed.
template <typename ACCEPT, typename WORKBYTES, typename WORK, typename COMMIT>
int32_t
RunInPlaceWithRawCopy(const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
                      ACCEPT &&accept, WORKBYTES &&workBytes, WORK &&work, COMMIT &&commit)
{
    return RunInPlaceThroughCopy(true, plan, hDib, nProg1, nProg2, accept, workBytes, work, commit);
}

// RunReplacing: a replacing export. work(view, &hResult) makes the new image, unlocked, in
// hResult, or leaves hResult 0 when it has changed the caller's image in place instead (the 4-bit
// path of LumoSetGray). On FRAME_OK the caller's block is freed behind a new one and the new
// handle returned; otherwise, and for an in-place result, hDib comes back (0 for a handle of 0).
// pImage, where given, is the caller's lock, which may already hold hDib (LumoConvertColor looks
// at the depth first); else the runner locks hDib itself.
template <typename ACCEPT, typename WORK>
HGLOBAL
RunReplacing(const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
             ACCEPT &&accept, WORK &&work, IMAGELOCK *pImage = nullptr)
{
    IMAGELOCK ownLock;
    IMAGELOCK &image = pImage ? *pImage : ownLock;
    HGLOBAL hResult = nullptr;
    RecordSuccess();
    FRAMESTATUS nStatus = RunFrame(plan, hDib, nProg1, nProg2, image, accept,
                                   [&](DIBVIEW &view) { return work(view, &hResult); });
    image.Unlock();
    if (nStatus != FRAME_OK || !hResult)
        return hDib;
    GlobalFree(hDib);
    return hResult;
}

// RunCreating: a creating export. work(view, &hResult) makes the new image, unlocked; the new
// handle on FRAME_OK, else 0. The caller's block stays as it was and the caller's.
template <typename ACCEPT, typename WORK>
HGLOBAL
RunCreating(const FRAMEPLAN &plan, HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2,
            ACCEPT &&accept, WORK &&work)
{
    HGLOBAL hResult = nullptr;
    IMAGELOCK image;
    RecordSuccess();
    FRAMESTATUS nStatus = RunFrame(plan, hDib, nProg1, nProg2, image, accept,
                                   [&](DIBVIEW &view) { return work(view, &hResult); });
    return nStatus == FRAME_OK ? hResult : nullptr;
}

// RunReplacingTwo: a replacing export of two images (hSecond may be hFirst: the block is then
// locked twice and freed once). Both are locked, accept(first, second) tested, the dialog opened,
// work(first, second, &hResult) run. On FRAME_OK both inputs are freed and the new handle
// returned; otherwise hFirst comes back, both inputs as they were. The plan's order must be
// FRAME_CHECK_THEN_DIALOG.
template <typename ACCEPT, typename WORK>
HGLOBAL
RunReplacingTwo(const FRAMEPLAN &plan, HGLOBAL hFirst, HGLOBAL hSecond, LUMOPROGARG nProg1,
                LUMOPROGARG nProg2, ACCEPT &&accept, WORK &&work)
{
    IMAGELOCK first, second;
    HGLOBAL hResult = nullptr;
    RecordSuccess();
    FRAMESTATUS nStatus = plan.nArguments;
    if (nStatus == FRAME_OK)
        nStatus = first.Lock(hFirst);
    if (nStatus == FRAME_OK)
        nStatus = second.Lock(hSecond);
    FRAMEPLAN one = plan;
    one.nOrder = FRAME_CHECK_THEN_DIALOG;
    one.nArguments = nStatus;
    nStatus = RunFrame(
        one, hFirst, nProg1, nProg2, first,
        [&](const DIBVIEW &view) { return accept(view, second.view); },
        [&](DIBVIEW &view) { return work(view, second.view, &hResult); });
    second.Unlock();
    first.Unlock();
    if (nStatus != FRAME_OK || !hResult)
        return hFirst;
    GlobalFree(hFirst);
    if (hSecond != hFirst)
        GlobalFree(hSecond);
    return hResult;
}

#endif // LUMOFX_FRAME_CALLFRAME_H
