// LumoCopy: an independent copy of an image, made under the progress dialog.

#include "callframe.h"
#include "pool.h"
#include "vecstore.h"

namespace
{

// CopyWork: a new block holding the locked image src byte for byte (header, masks, table, rows
// with padding), reporting after each row, unlocked in *phResult. FRAME_OK when complete; no new
// block survives a failure and src is never written.
FRAMESTATUS
CopyWork(const DIBVIEW &src, HGLOBAL *phResult)
{
    WORKBLOCK copy;
    // Header and rows with their padding are all copied: no byte needs zeroing first.
    if (!copy.AllocRaw(src.nHeaderBytes + src.nImageBytes))
        return FRAME_MEMORY;
    memcpy(copy.pMem, src.pBlock, (size_t)src.nHeaderBytes);
    // The rows in bands over the threads in force, reported one by one.
    int32_t nThreads = PlanLoopThreads(src.nHeight, 1, src.nImageBytes);
    bool bStream = UseStream(src.nImageBytes);
    int32_t nDone = ForEachBand(
        src.nHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            size_t nOffset = (size_t)src.nHeaderBytes + (size_t)nBegin * (size_t)src.nStride;
            CopyRow(copy.pMem + nOffset, src.pBlock + nOffset,
                    (size_t)(nEnd - nBegin) * (size_t)src.nStride, bStream);
            StreamFence(bStream);
            return true;
        },
        ProgressOfRow(src.nHeight));
    if (nDone != LOOP_DONE)
        return FRAME_CANCELLED;
    *phResult = copy.Release();
    return FRAME_OK;
}

} // namespace

// LumoCopy: a new image equal to hDib, or 0; hDib stays the caller's and unchanged. Only a handle
// of 0 is refused before the dialog opens.
HGLOBAL LUMOFX_CALL
LumoCopy(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    FRAMEPLAN plan = {FRAME_DIALOG_THEN_CHECK, true, FRAME_OK};
    return RunCreating(plan, hDib, nProg1, nProg2, AcceptAny, CopyWork);
}
