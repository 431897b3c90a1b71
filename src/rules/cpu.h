// The processor probe that every vector kernel is chosen by, header-only so that LumoBase and the
// platform layer use it too (each library keeps one cached probe of its own).
//
// Which kernels exist:
//   LUMO_CPU_SSE2   ...Sse2 kernels are compiled: GCC or Clang on x86 with SSE2 as the target's
//                   baseline. That is every x86-64 build and the 32-bit DLLs, which are built with
//                   -msse2 -mfpmath=sse (they need an SSE2 processor anyway).
//   LUMO_CPU_X86    ...Ssse3 and ...Avx2 kernels are compiled, with target attributes, wherever
//                   the compiler is GCC or Clang on x86. The 32-bit DLL takes them as well: they
//                   are integer kernels whose results are the plain kernels' to the bit, and the
//                   run-time probe decides on the processor the DLL runs on.
// Both are 0 when the build sets LUMO_NO_SIMD (CMake option LUMO_SIMD=OFF): only the plain
// kernels are compiled then.
//
// Which kernels run: CpuFeatures() probes the processor once; LUMO_CPU_MASK in the environment
// (a number, decimal or 0x-hex, of CPU_ bits) keeps only the features it names, so that
// LUMO_CPU_MASK=0 runs every plain kernel. Each kernel has one chooser that asks CpuHasSse2,
// CpuHasSsse3, CpuHasAvx2, CpuHasAvx512Vbmi or CpuHasAvx512Vnni.
#ifndef LUMOFX_RULES_CPU_H
#define LUMOFX_RULES_CPU_H

#include <stdint.h>
#include <stdlib.h>

#if !defined(LUMO_NO_SIMD) && (defined(__x86_64__) || defined(__i386__)) &&                        \
    (defined(__GNUC__) || defined(__clang__))
#define LUMO_CPU_X86 1
#else
#define LUMO_CPU_X86 0
#endif

#if LUMO_CPU_X86 && defined(__SSE2__)
#define LUMO_CPU_SSE2 1
#else
#define LUMO_CPU_SSE2 0
#endif

// Feature bits of CpuFeatures and LUMO_CPU_MASK.
const uint32_t CPU_SSE2 = 1;
const uint32_t CPU_SSSE3 = 2;
const uint32_t CPU_AVX2 = 4;
// AVX-512 F, BW and VBMI together (the byte permutes over 64 bytes), with the operating system
// saving the AVX-512 registers.
const uint32_t CPU_AVX512VBMI = 8;
// AVX-512 F, BW and VNNI together (the byte dot products), with the registers saved likewise.
const uint32_t CPU_AVX512VNNI = 16;

// ProbeCpu: the features of this processor that compiled kernels can use, less those that
// LUMO_CPU_MASK leaves out.
inline uint32_t
ProbeCpu()
{
    uint32_t nFeatures = 0;
#if LUMO_CPU_X86
    __builtin_cpu_init();
#if LUMO_CPU_SSE2
    if (__builtin_cpu_supports("sse2"))
        nFeatures |= CPU_SSE2;
#endif
    if (__builtin_cpu_supports("ssse3"))
        nFeatures |= CPU_SSSE3;
    if (__builtin_cpu_supports("avx2"))
        nFeatures |= CPU_AVX2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        nFeatures |= CPU_AVX512VBMI;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni"))
        nFeatures |= CPU_AVX512VNNI;
#endif
    const char *pszMask = getenv("LUMO_CPU_MASK");
    if (pszMask && *pszMask)
        nFeatures &= (uint32_t)strtoul(pszMask, nullptr, 0);
    return nFeatures;
}

// CpuFeatures: ProbeCpu, asked once.
inline uint32_t
CpuFeatures()
{
    static const uint32_t nFeatures = ProbeCpu();
    return nFeatures;
}

// CpuHasFeature: whether the features in force include FEATURE (one CPU_ bit).
template <uint32_t FEATURE>
inline bool
CpuHasFeature()
{
    return (CpuFeatures() & FEATURE) != 0;
}

// The choosers' questions, one per feature.
inline constexpr auto CpuHasSse2 = CpuHasFeature<CPU_SSE2>;
inline constexpr auto CpuHasSsse3 = CpuHasFeature<CPU_SSSE3>;
inline constexpr auto CpuHasAvx2 = CpuHasFeature<CPU_AVX2>;
inline constexpr auto CpuHasAvx512Vbmi = CpuHasFeature<CPU_AVX512VBMI>;
inline constexpr auto CpuHasAvx512Vnni = CpuHasFeature<CPU_AVX512VNNI>;

#endif // LUMOFX_RULES_CPU_H
