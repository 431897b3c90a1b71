// The entry point of LumoFx.dll: the per-thread storage of the library (the last error) given back
// as threads end and when the library is unloaded while the process goes on.

#ifdef _WIN32

#include "win32/threadstate.h"

extern "C" BOOL WINAPI
DllMain(HINSTANCE, DWORD dwReason, LPVOID pReserved)
{
    if (dwReason == DLL_THREAD_DETACH)
        ReleaseThreadBlocks();
    else if (dwReason == DLL_PROCESS_DETACH && pReserved == NULL)
        ReleaseModuleMemory();
    return TRUE;
}

#endif // _WIN32
