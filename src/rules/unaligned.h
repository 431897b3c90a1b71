// Unaligned words of a byte row: the row kernels read and write pixels a 32- or 64-bit word at a
// time at any byte offset. memcpy of a fixed size compiles to one load or store.
//
// Index:
//   LoadWord, StoreWord   a word of the type asked for (or given) at any address, native order
#ifndef LUMOFX_RULES_UNALIGNED_H
#define LUMOFX_RULES_UNALIGNED_H

#include <string.h>

// LoadWord: the sizeof(WORDTYPE) bytes at p as one value.
template <typename WORDTYPE>
inline WORDTYPE
LoadWord(const void *p)
{
    WORDTYPE v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// StoreWord: v into the sizeof(v) bytes at p.
template <typename WORDTYPE>
inline void
StoreWord(void *p, WORDTYPE v)
{
    memcpy(p, &v, sizeof(v));
}

#endif
