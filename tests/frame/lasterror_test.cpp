// LumoFxLastError and LumoFxSetLastError: the per-thread store of the last error.

#include "lumofx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{

// LastMessage: the message LumoFxLastError gives with a buffer of nBytes; its code in *pCode.
std::string
LastMessage(int32_t *pCode, int32_t nBytes = 256)
{
    std::string buffer((size_t)nBytes, '\x7F');
    *pCode = LumoFxLastError(buffer.data(), nBytes);
    size_t nEnd = buffer.find('\0');
    EXPECT_NE(nEnd, std::string::npos) << "not NUL-terminated within " << nBytes << " bytes";
    return buffer.substr(0, nEnd);
}

TEST(LastError, EveryCodeKeepsItsOwnOrGivenMessage)
{
    struct
    {
        int32_t nCode;
        const char *pszGiven;
        const char *pszExpected;
    } cases[] = {
        {LUMO_ERR_NONE, nullptr, "no error"},
        {LUMO_ERR_HANDLE, nullptr, "the handle is 0, freed or not a memory block"},
        {LUMO_ERR_IMAGE, nullptr, "the block does not hold a whole image of the data model"},
        {LUMO_ERR_DEPTH, nullptr, "the operation does not take the image's depth"},
        {LUMO_ERR_ARGUMENT, nullptr, "an argument is outside its allowed range"},
        {LUMO_ERR_MEMORY, nullptr, "not enough memory"},
        {LUMO_ERR_LOCK, nullptr, "a memory block could not be locked"},
        {LUMO_ERR_DIALOG, nullptr, "the progress dialog could not open"},
        {LUMO_ERR_CANCELLED, "", "cancelled"},
        {LUMO_ERR_DEVICE, nullptr, "the graphics device failed"},
        {LUMO_ERR_ARGUMENT, "nBlock 0 is outside 1..64", "nBlock 0 is outside 1..64"},
        {LUMO_ERR_IMAGE, "truncated file", "truncated file"},
        {42, nullptr, "unknown error"},
        {-1, "host's own", "host's own"},
    };
    for (const auto &c : cases)
    {
        LumoFxSetLastError(c.nCode, c.pszGiven);
        int32_t nCode = -100;
        EXPECT_EQ(LastMessage(&nCode), c.pszExpected) << c.nCode;
        EXPECT_EQ(nCode, c.nCode);
        // Reading does not change it.
        EXPECT_EQ(LumoFxLastError(nullptr, 0), c.nCode);
    }
}

TEST(LastError, MessageIsTruncatedAndAlwaysTerminated)
{
    LumoFxSetLastError(LUMO_ERR_MEMORY, "abcdef");
    struct
    {
        int32_t nBytes;
        const char *pszExpected;
    } cases[] = {{1, ""}, {2, "a"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"}};
    for (const auto &c : cases)
    {
        int32_t nCode = 0;
        EXPECT_EQ(LastMessage(&nCode, c.nBytes), c.pszExpected) << c.nBytes;
        EXPECT_EQ(nCode, LUMO_ERR_MEMORY);
    }
    // No buffer, or no room: the code alone, nothing written.
    char sz[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(LumoFxLastError(nullptr, 100), LUMO_ERR_MEMORY);
    EXPECT_EQ(LumoFxLastError(sz, 0), LUMO_ERR_MEMORY);
    EXPECT_EQ(LumoFxLastError(sz, -5), LUMO_ERR_MEMORY);
    EXPECT_EQ(std::string(sz, 4), "xyzw");

    // A message longer than the store keeps its first 255 characters.
    std::string long1000(1000, 'm');
    LumoFxSetLastError(LUMO_ERR_ARGUMENT, long1000.c_str());
    int32_t nCode = 0;
    EXPECT_EQ(LastMessage(&nCode, 2000), std::string(255, 'm'));
}

TEST(LastError, EachThreadSeesItsOwn)
{
    LumoFxSetLastError(LUMO_ERR_DEPTH, "main thread");
    int32_t nFreshCode = -1, nOtherCode = -1;
    std::string other;
    std::thread worker(
        [&]()
        {
            nFreshCode = LumoFxLastError(nullptr, 0);
            LumoFxSetLastError(LUMO_ERR_DEVICE, "worker thread");
            other = LastMessage(&nOtherCode);
        });
    worker.join();
    EXPECT_EQ(nFreshCode, LUMO_ERR_NONE) << "a new thread starts with no error";
    EXPECT_EQ(nOtherCode, LUMO_ERR_DEVICE);
    EXPECT_EQ(other, "worker thread");
    int32_t nCode = 0;
    EXPECT_EQ(LastMessage(&nCode), "main thread");
    EXPECT_EQ(nCode, LUMO_ERR_DEPTH);
}

} // namespace
