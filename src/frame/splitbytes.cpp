// The large copies and clears of the library split over the threads in force (pool.h):
// CopyBytesSplit and ZeroBytesSplit.
//
// Index:
//   SplitBytes                          a byte range in 64 KiB pieces over the threads
//   CopyBytesSplit, ZeroBytesSplit      memcpy and memset to 0 through it

#include "pool.h"
#include "vecstore.h"

#include "lumoplatform.h"

#include <string.h>

namespace
{

const int32_t SPLIT_PIECE_BYTES = 64 << 10;

// SplitBytes: piece(nFrom, nTo) over the byte ranges of nBytes in SPLIT_PIECE_BYTES pieces, on
// the threads in force when the size gains from it, else once over the whole range; no reports.
template <typename PIECE>
void
SplitBytes(size_t nBytes, PIECE &&piece)
{
    if (nBytes == 0) // no piece at all: the pointers of an empty range may be null
        return;
    int64_t nPieces = ((int64_t)nBytes + SPLIT_PIECE_BYTES - 1) / SPLIT_PIECE_BYTES;
    int32_t nThreads = PlanLoopThreads(nPieces, 1, (int64_t)nBytes);
    if (nThreads <= 1 || nPieces > INT32_MAX)
    {
        piece((size_t)0, nBytes);
        return;
    }
    ForEachBand((int32_t)nPieces, 1, nThreads,
                [&](int32_t nBegin, int32_t nEnd, int32_t)
                {
                    size_t nFrom = (size_t)nBegin * SPLIT_PIECE_BYTES;
                    size_t nTo = (size_t)nEnd * SPLIT_PIECE_BYTES;
                    piece(nFrom, nTo < nBytes ? nTo : nBytes);
                    return true;
                },
                NoProgress());
}

} // namespace

void
CopyBytesSplit(void *pDst, const void *pSrc, size_t nBytes)
{
    // A large copy is written once and not read back by the copier: past the cache.
    bool bStream = UseStream((int64_t)nBytes);
    SplitBytes(nBytes,
               [&](size_t nFrom, size_t nTo)
               {
                   CopyRow((BYTE *)pDst + nFrom, (const BYTE *)pSrc + nFrom, nTo - nFrom, bStream);
                   StreamFence(bStream);
               });
}

void
ZeroBytesSplit(void *pDst, size_t nBytes)
{
    SplitBytes(nBytes,
               [&](size_t nFrom, size_t nTo) { memset((BYTE *)pDst + nFrom, 0, nTo - nFrom); });
}
