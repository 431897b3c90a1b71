// Per-thread state of a DLL that hosts may load and unload any number of times. Each THREADSLOT
// is one TLS index of this module, taken on its first use; a thread's block of it is zero-filled
// on that thread's first use, freed when the thread ends (DLL_THREAD_DETACH) and, with the index,
// when the module unloads (DLL_PROCESS_DETACH), whether or not the threads that used it are still
// alive. The compiler's thread_local keeps its TLS index and every live thread's block past an
// unload, so the libraries use these instead on Windows.
//
// Index:
//   THREADSLOT          one kind of per-thread block (THREADSLOT_INIT(TYPE))
//   ThreadBlock         the calling thread's block of a slot
//   ReleaseThreadBlocks the calling thread's blocks, at DLL_THREAD_DETACH
//   ReleaseThreadSlots  every block and index, at DLL_PROCESS_DETACH
//   ReleaseModuleMemory the same and the C++ runtime's own pool, at DLL_PROCESS_DETACH
#ifndef LUMO_WIN32_THREADSTATE_H
#define LUMO_WIN32_THREADSTATE_H

#ifdef _WIN32

#include <windows.h>

#include <stddef.h>

struct THREADSLOT
{
    INIT_ONCE once;
    DWORD nIndex;      // TLS_OUT_OF_INDEXES until taken (or when none was left)
    size_t nBytes;     // size of each thread's block
    THREADSLOT *pNext; // the module's slots, for the unload
};

#define THREADSLOT_INIT(TYPE)                                                                      \
    {                                                                                              \
        INIT_ONCE_STATIC_INIT, TLS_OUT_OF_INDEXES, sizeof(TYPE), nullptr                           \
    }

// ThreadBlock: the calling thread's zero-filled block of pSlot, made on first use; NULL when no
// TLS index or memory could be had, or once the module is unloading. The block stays the
// thread's until it ends or the module unloads.
void *ThreadBlock(THREADSLOT *pSlot);

// ReleaseThreadBlocks: frees the calling thread's blocks of every slot (DLL_THREAD_DETACH).
void ReleaseThreadBlocks();

// ReleaseThreadSlots: frees every thread's blocks and gives the TLS indexes back
// (DLL_PROCESS_DETACH of FreeLibrary); ThreadBlock returns NULL from then on.
void ReleaseThreadSlots();

// ReleaseModuleMemory: at the DLL_PROCESS_DETACH of FreeLibrary, what the statically linked C++
// runtime keeps for the module's lifetime and would otherwise leave behind: its per-thread
// storage (ReleaseThreadSlots) and the emergency pool of exception objects (about 19 KB).
void ReleaseModuleMemory();

#endif // _WIN32

#endif // LUMO_WIN32_THREADSTATE_H
