// The processor probe: LUMO_CPU_MASK keeps only the features it names.

#include "cpu.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// SetMask: sets LUMO_CPU_MASK to pszValue, or removes it for nullptr.
void
SetMask(const char *pszValue)
{
#ifdef _WIN32
    // On Windows an empty value removes the variable, which is how nullptr is served here.
    _putenv_s("LUMO_CPU_MASK", pszValue ? pszValue : "");
#else
    if (pszValue)
        setenv("LUMO_CPU_MASK", pszValue, 1);
    else
        unsetenv("LUMO_CPU_MASK");
#endif
}

TEST(Cpu, MaskKeepsOnlyTheFeaturesItNames)
{
    const char *pszBefore = getenv("LUMO_CPU_MASK");
    // Copied at once, because changing the environment may invalidate the pointer from getenv.
    std::string sBefore = pszBefore ? pszBefore : "";
    SetMask(nullptr);
    uint32_t nAll = ProbeCpu();
    EXPECT_EQ(nAll & ~(CPU_SSE2 | CPU_SSSE3 | CPU_AVX2 | CPU_AVX512VBMI | CPU_AVX512VNNI), 0u);
#if LUMO_CPU_SSE2
    EXPECT_NE(nAll & CPU_SSE2, 0u) << "SSE2 is the baseline of this build";
#endif
    const struct
    {
        const char *pszMask;
        uint32_t nKept;
    } aCases[] = {
        {"0", 0},
        {"1", CPU_SSE2},
        {"0x4", CPU_AVX2},
        {"6", CPU_SSSE3 | CPU_AVX2},
        {"8", CPU_AVX512VBMI},
        {"0xC", CPU_AVX2 | CPU_AVX512VBMI},
        {"16", CPU_AVX512VNNI},
        {"0xFFFFFFFF", CPU_SSE2 | CPU_SSSE3 | CPU_AVX2 | CPU_AVX512VBMI | CPU_AVX512VNNI}};
    for (const auto &c : aCases)
    {
        SetMask(c.pszMask);
        // The expected value is cut down to nAll, so the test holds on any processor: a mask can
        // take features away but never add one. "6" is 2 + 4 and keeps two features.
        EXPECT_EQ(ProbeCpu(), nAll & c.nKept) << c.pszMask;
    }
    // pszBefore is only compared with null here, to tell a variable that was unset from one with a
    // value.
    SetMask(pszBefore ? sBefore.c_str() : nullptr);
}

} // namespace
