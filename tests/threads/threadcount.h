// Test support for the threaded library: a fixture whose parameter is the thread count, with every
// loop split however small (the split threshold 0), and the counts the tests run at.
#ifndef LUMOFX_TESTS_THREADCOUNT_H
#define LUMOFX_TESTS_THREADCOUNT_H

#include "pool.h"

#include "lumofx.h"

#include <gtest/gtest.h>

// The thread counts every threaded test runs at: one (today's code), two, three (bands that do not
// divide evenly) and eight (more threads than most small images have bands).
inline const int32_t THREAD_COUNTS[] = {1, 2, 3, 8};

// ScopedThreads: the thread count and split threshold for its lifetime, restored afterwards.
class ScopedThreads
{
public:
    explicit ScopedThreads(int32_t nThreads, int64_t nSplitMinBytes = 0)
        : m_nOldThreads(LumoFxGetThreads()), m_nOldSplit(SetSplitMinBytes(nSplitMinBytes))
    {
        EXPECT_EQ(LumoFxSetThreads(nThreads), 1);
    }
    ~ScopedThreads()
    {
        LumoFxSetThreads(m_nOldThreads);
        SetSplitMinBytes(m_nOldSplit);
    }
    ScopedThreads(const ScopedThreads &) = delete;
    ScopedThreads &operator=(const ScopedThreads &) = delete;

private:
    int32_t m_nOldThreads;
    int64_t m_nOldSplit;
};

// ThreadCountTest: a test run once per count of THREAD_COUNTS (GetParam()), every loop split.
class ThreadCountTest : public ::testing::TestWithParam<int32_t>
{
protected:
    void SetUp() override
    {
        m_pThreads = new ScopedThreads(GetParam());
    }
    void TearDown() override
    {
        delete m_pThreads;
    }

private:
    ScopedThreads *m_pThreads = nullptr;
};

#define INSTANTIATE_THREAD_COUNTS(Suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(Threads, Suite, ::testing::ValuesIn(THREAD_COUNTS),                   \
                             [](const ::testing::TestParamInfo<int32_t> &info)                     \
                             { return "x" + std::to_string(info.param); })

#endif // LUMOFX_TESTS_THREADCOUNT_H
