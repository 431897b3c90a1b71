// The packed-DIB model that every operation shares: the rules of dibrules.h (stride, table
// length, masks, the block check, header writer), the check that every export makes on a caller's
// block before it trusts the header, the view of a locked image, pixel access at 1, 4, 8 and 24
// bits, and the work-block helpers. The call frame built on them is callframe.h.
//
// Index:
//   (dibrules.h)         DibStride, DibTableEntries, DibMaskBytes, DibBlockFault, WriteDibHeader
//   CheckDibBlock        whether a block holds a whole image of the data model (DibBlockFault)
//   LockCallerBlock      lock a caller's block, the failure recorded
//   LockDib, UnlockDib   lock and check a caller's image, fill a DIBVIEW
//   AllocWorkBlock       a zero-filled movable block, locked
//   AllocRawWorkBlock    the same, not zeroed
//   FreeWorkBlock, FreeWorkBlocks   unlock and free such a block (or several)
//   LoadColorTable       256 colours with black past the end of the image's table
//   GetIndex1/4, OrIndex1/4  pixel access at 1 and 4 bits
//   ProgressPercent      (100 x i) / n without 32-bit overflow
#ifndef LUMOFX_FRAME_DIB_H
#define LUMOFX_FRAME_DIB_H

#include "lumobase.h"
#include "lumofx.h"
#include "lumoplatform.h"
#include "dibrules.h"

#include <stdint.h>
#include <string.h>

#include <initializer_list>

// What a caller's image is, once locked and checked. Every pointer is into the locked block.
struct DIBVIEW
{
    BYTE *pBlock;              // first byte of the block
    BITMAPINFOHEADER *pHeader; // == pBlock
    RGBQUAD *pColors;          // colour table, after the header and any masks
    BYTE *pBits;               // memory row 0 (the bottom row)
    SIZE_T nBlockBytes;        // GlobalSize of the block
    int32_t nWidth;            // biWidth
    int32_t nHeight;           // biHeight
    int32_t nBitCount;         // biBitCount
    int32_t nColors;           // DibNumColors
    int32_t nStride;           // bytes per row
    int32_t nHeaderBytes;      // header + masks + colour table: where the rows start
    int64_t nImageBytes;       // nHeight x nStride
};

// Results of LockDib.
const int32_t DIB_LOCKED = 1;
const int32_t DIB_NOT_LOCKABLE = 0;
const int32_t DIB_REFUSED = -1;

// ProgressPercent: (100 x i) / n with truncating division, in 64 bits so that tall images do not
// overflow; n must be above 0.
inline int32_t
ProgressPercent(int64_t i, int64_t n)
{
    return (int32_t)((100 * i) / n);
}

// CheckDibBlock: true when the nBlockBytes at pBlock hold a whole image of the data model
// (DibBlockFault of dibrules.h finds no fault). The operations trust the header, so this is where
// a short block or a lying header is stopped.
inline bool
CheckDibBlock(const BYTE *pBlock, SIZE_T nBlockBytes)
{
    return DibBlockFault(pBlock, nBlockBytes) == nullptr;
}

// LockCallerBlock: locks a caller's block. Returns its address, or NULL with the reason recorded
// as the last error: LUMO_ERR_HANDLE for 0 or a handle that is not a live block, LUMO_ERR_LOCK
// when a live block's lock fails.
BYTE *LockCallerBlock(HGLOBAL hDib);

// LockDib: locks hDib, checks it with CheckDibBlock and describes it in *pView. Returns
// DIB_LOCKED (block left locked: call UnlockDib), DIB_NOT_LOCKABLE (0 handle or lock failed) or
// DIB_REFUSED (block unlocked again); a failure is recorded as the last error (lasterror.h).
int32_t LockDib(HGLOBAL hDib, DIBVIEW *pView);

// UnlockDib: unlocks a block that LockDib locked.
void UnlockDib(HGLOBAL hDib);

// DescribeDib: fills *pView from a block already checked by CheckDibBlock.
void DescribeDib(BYTE *pBlock, SIZE_T nBlockBytes, DIBVIEW *pView);

// AllocWorkBlock: a new zero-filled GMEM_MOVEABLE block of nBytes, locked, its address in
// *ppMem. Returns 0 (and nothing stays allocated, the failure recorded as LUMO_ERR_MEMORY) when
// nBytes passes DIB_MAX_BYTES, or the block cannot be allocated or locked. A large block is zeroed
// by the threads in force.
HGLOBAL AllocWorkBlock(int64_t nBytes, BYTE **ppMem);

// AllocRawWorkBlock: as AllocWorkBlock, its bytes not zeroed: for work that writes every byte.
HGLOBAL AllocRawWorkBlock(int64_t nBytes, BYTE **ppMem);

// FreeWorkBlock: unlocks and frees a block from AllocWorkBlock; 0 is ignored.
void FreeWorkBlock(HGLOBAL hBlock);

// FreeWorkBlocks: FreeWorkBlock on each block of the list, in its order.
inline void
FreeWorkBlocks(std::initializer_list<HGLOBAL> ahBlocks)
{
    for (HGLOBAL hBlock : ahBlocks)
        FreeWorkBlock(hBlock);
}

// LoadColorTable: copies the image's nColors table entries into aTable and makes the rest of the
// 256 black (0, 0, 0, 0), so that an index past the end of the table reads as black.
void LoadColorTable(const DIBVIEW *pView, RGBQUAD aTable[256]);

// Pixel x of a 1- or 4-bit row.
inline int32_t
GetIndex1(const BYTE *pRow, int32_t x)
{
    return (pRow[x >> 3] >> (7 - (x & 7))) & 1;
}

inline int32_t
GetIndex4(const BYTE *pRow, int32_t x)
{
    return (x & 1) ? (pRow[x >> 1] & 0x0F) : (pRow[x >> 1] >> 4);
}

// OR pixel x of a zeroed 1- or 4-bit row.
inline void
OrIndex1(BYTE *pRow, int32_t x, int32_t nIndex)
{
    pRow[x >> 3] |= (BYTE)((nIndex & 1) << (7 - (x & 7)));
}

inline void
OrIndex4(BYTE *pRow, int32_t x, int32_t nIndex)
{
    pRow[x >> 1] |= (x & 1) ? (BYTE)(nIndex & 0x0F) : (BYTE)((nIndex & 0x0F) << 4);
}

// GetIndex: pixel x of a 1-, 4- or 8-bit row.
inline int32_t
GetIndex(const BYTE *pRow, int32_t x, int32_t nBitCount)
{
    switch (nBitCount)
    {
    case 1:
        return GetIndex1(pRow, x);
    case 4:
        return GetIndex4(pRow, x);
    default:
        return pRow[x];
    }
}

#endif // LUMOFX_FRAME_DIB_H
