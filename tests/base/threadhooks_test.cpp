// LumoBase: per-thread progress hooks beside the process-wide ones.

#include "fixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{

// One thread's recorded dialog: opens, reports and closes that reached its hooks.
struct THREADLOG
{
    // Plain integers are enough: each log is written by the one thread that holds its hooks and is
    // read by another only after join.
    int32_t nOpens = 0, nCloses = 0;
    std::vector<int32_t> reports;
    int32_t nCancelAt = 0; // the k-th report (1-based) answers 0
};

int32_t LUMOBASE_CALL
LogOpen(void *pContext, LUMOPROGARG, LUMOPROGARG)
{
    ((THREADLOG *)pContext)->nOpens++;
    return 1;
}

int32_t LUMOBASE_CALL
LogProcess(void *pContext, int32_t nPercent)
{
    THREADLOG *pLog = (THREADLOG *)pContext;
    pLog->reports.push_back(nPercent);
    // The report is stored before the comparison, so the size is its 1-based number. With
    // nCancelAt at 0 nothing matches, because the size is at least 1 here, and the dialog is never
    // cancelled.
    return pLog->nCancelAt != (int32_t)pLog->reports.size();
}

void LUMOBASE_CALL
LogClose(void *pContext)
{
    ((THREADLOG *)pContext)->nCloses++;
}

LUMOPROGRESSHOOKS
HooksFor(THREADLOG *pLog)
{
    // The last member comes back as pContext in each callback, so the log has to outlive the time
    // the hooks are set.
    LUMOPROGRESSHOOKS hooks = {LogOpen, LogProcess, LogClose, pLog};
    return hooks;
}

// RunDialog: one dialog with reports 10, 20, 30 on the calling thread; the number of reports
// that did not cancel.
int32_t
RunDialog()
{
    // -1 marks a dialog that did not open, as distinct from 0, one that opened and was cancelled
    // at its first report.
    if (!PercentDlgOpen(0, 0))
        return -1;
    int32_t n = 0;
    for (int32_t nPercent : {10, 20, 30})
    {
        if (!PercentDlgProcess(nPercent))
            break;
        n++;
    }
    // Reached after a cancel as well, so each successful open is matched by one close.
    PercentDlgClose();
    return n;
}

TEST(ThreadHooks, EachThreadReachesItsOwnHooksAndOthersTheProcessWide)
{
    ProgressRecorder process; // the process-wide hooks
    THREADLOG logs[3];
    logs[1].nCancelAt = 2;
    int32_t results[3] = {};
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while the threads run. logs and results
    // are captured by reference and stay alive until the joins below.
    for (int i = 0; i < 3; i++)
        threads.emplace_back(
            [&, i]()
            {
                LUMOPROGRESSHOOKS hooks = HooksFor(&logs[i]);
                // Set from inside the new thread, since the hooks apply to the thread that makes
                // the call.
                EXPECT_TRUE(LumoBaseSetThreadProgressHooks(&hooks));
                results[i] = RunDialog();
                EXPECT_TRUE(LumoBaseSetThreadProgressHooks(nullptr));
            });
    // The joins must come before any log is read: they end the writes and make them visible to
    // this thread.
    for (std::thread &th : threads)
        th.join();
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(logs[i].nOpens, 1) << i;
        EXPECT_EQ(logs[i].nCloses, 1) << i;
    }
    EXPECT_EQ(results[0], 3);
    EXPECT_EQ(logs[0].reports, (std::vector<int32_t>{10, 20, 30}));
    // On thread 1 the report of 10 passes and that of 20 is answered with 0, so one report counts
    // as passed while two are recorded.
    EXPECT_EQ(results[1], 1) << "the second report cancelled on that thread only";
    EXPECT_EQ(logs[1].reports, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(process.nOpens, 0) << "threads with hooks of their own never reach the process's";

    // This thread has none: the process-wide hooks run its dialog.
    EXPECT_EQ(RunDialog(), 3);
    EXPECT_EQ(process.nOpens, 1);
    EXPECT_EQ(process.reports, (std::vector<int32_t>{10, 20, 30}));
}

TEST(ThreadHooks, RemovedHooksGiveTheProcessWideBackAndMembersLeftNullAreSilent)
{
    ProgressRecorder process;
    // A cancel at the first report makes the two sets of hooks easy to tell apart: RunDialog gives
    // 3 through the silent ones and 0 through the process-wide ones.
    process.nCancelAt = 1;
    LUMOPROGRESSHOOKS silent = {nullptr, nullptr, nullptr, nullptr};
    ASSERT_TRUE(LumoBaseSetThreadProgressHooks(&silent));
    EXPECT_EQ(RunDialog(), 3) << "silent thread hooks: opens, never cancels";
    EXPECT_EQ(process.nOpens, 0);
    ASSERT_TRUE(LumoBaseSetThreadProgressHooks(nullptr));
    EXPECT_EQ(RunDialog(), 0) << "the process-wide hooks again, which cancel at once";
    EXPECT_EQ(process.nOpens, 1);
    EXPECT_EQ(process.nCloses, 1);
}

TEST(ThreadHooks, RefusedWhileThisThreadsDialogIsOpen)
{
    THREADLOG first, second;
    LUMOPROGRESSHOOKS hooks = HooksFor(&first), other = HooksFor(&second);
    ASSERT_TRUE(LumoBaseSetThreadProgressHooks(&hooks));
    ASSERT_NE(PercentDlgOpen(0, 0), 0);
    // Both replacing and removing are refused while the dialog is open; otherwise its reports and
    // its close could go to hooks that never saw it open.
    EXPECT_FALSE(LumoBaseSetThreadProgressHooks(&other));
    EXPECT_FALSE(LumoBaseSetThreadProgressHooks(nullptr));
    EXPECT_NE(PercentDlgProcess(50), 0);
    PercentDlgClose();
    EXPECT_EQ(first.nOpens, 1);
    EXPECT_EQ(first.reports, (std::vector<int32_t>{50}));
    EXPECT_EQ(first.nCloses, 1) << "the dialog closes through the hooks that opened it";
    EXPECT_EQ(second.nOpens + second.nCloses, 0);
    // Accepted again once the dialog is closed. It also has to be done before the test ends,
    // because the hooks point to the local log of this function.
    EXPECT_TRUE(LumoBaseSetThreadProgressHooks(nullptr));
}

} // namespace
