// The desktop clipboard of the lumofx command over X11, against xclip and against owners that
// misbehave, each test on an Xvfb display of its own that it starts and stops. Skipped with a
// message where Xvfb or xclip is missing.

#include "../tools/toolfixture.h"
#include "clipboard_dir.h"

#ifdef LUMO_HAVE_XCLIP

#include "lumoxclip.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace toolfixture;

namespace
{

// FindProgram: the path of a program on PATH, or "".
std::string
FindProgram(const std::string &sName)
{
    const char *pszPath = getenv("PATH");
    std::string sPath = pszPath ? pszPath : "/usr/bin:/bin";
    size_t nStart = 0;
    while (nStart <= sPath.size())
    {
        size_t nEnd = sPath.find(':', nStart);
        if (nEnd == std::string::npos)
            nEnd = sPath.size();
        std::string sCandidate = sPath.substr(nStart, nEnd - nStart) + "/" + sName;
        if (access(sCandidate.c_str(), X_OK) == 0)
            return sCandidate;
        nStart = nEnd + 1;
    }
    return "";
}

// Spawn: starts argv[0] (a path) with standard input from sIn, standard output to sOut and
// standard error to sErr ("" for /dev/null); returns its process id.
pid_t
Spawn(const std::vector<std::string> &args, const std::string &sIn = "",
      const std::string &sOut = "", const std::string &sErr = "")
{
    pid_t nPid = fork();
    if (nPid == 0)
    {
        int fdIn = open(sIn.empty() ? "/dev/null" : sIn.c_str(), O_RDONLY);
        int fdOut = sOut.empty() ? open("/dev/null", O_WRONLY)
                                 : open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdNull = sErr.empty() ? open("/dev/null", O_WRONLY)
                                  : open(sErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdNull, 2);
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (std::string &s : copy)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return nPid;
}

// Finish: waits up to dSeconds for a child, then kills it; its exit status, or -1.
int
Finish(pid_t nPid, double dSeconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            kill(nPid, SIGKILL);
            waitpid(nPid, &nStatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Stop: kills a child we started and reaps it.
void
Stop(pid_t nPid)
{
    if (nPid <= 0)
        return;
    kill(nPid, SIGTERM);
    if (Finish(nPid, 5) == -1)
        kill(nPid, SIGKILL);
}

// IsRunning: whether a process (not necessarily our child) still runs: not gone, not a zombie.
bool
IsRunning(pid_t nPid)
{
    std::ifstream f("/proc/" + std::to_string(nPid) + "/stat");
    std::string sStat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t n = sStat.rfind(')');
    return n != std::string::npos && n + 2 < sStat.size() && sStat[n + 2] != 'Z';
}

// XVFB: an Xvfb server on a display number of its own choosing (-displayfd; -noreset, so that
// it does not restart, refusing connections, each time its last client leaves), named by DISPLAY
// for the object's lifetime; stopped by its process id afterwards.
struct XVFB
{
    pid_t nPid = -1;
    std::string sDisplay;
    EnvOverride display{"DISPLAY", nullptr};

    XVFB()
    {
        std::string sXvfb = FindProgram("Xvfb");
        int aPipe[2];
        if (sXvfb.empty() || pipe(aPipe) != 0)
            return;
        nPid = fork();
        if (nPid == 0)
        {
            close(aPipe[0]);
            int fdNull = open("/dev/null", O_RDWR);
            dup2(fdNull, 0);
            dup2(fdNull, 1);
            dup2(fdNull, 2);
            std::string sFd = std::to_string(aPipe[1]);
            execl(sXvfb.c_str(), "Xvfb", "-displayfd", sFd.c_str(), "-nolisten", "tcp", "-noreset",
                  "-screen", "0", "320x240x24", (char *)nullptr);
            _exit(127);
        }
        close(aPipe[1]);
        std::string sNumber;
        struct pollfd pfd = {aPipe[0], POLLIN, 0};
        while (sNumber.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0)
        {
            char c[16];
            ssize_t k = read(aPipe[0], c, sizeof(c));
            if (k <= 0)
                break;
            sNumber.append(c, (size_t)k);
        }
        close(aPipe[0]);
        if (sNumber.find('\n') == std::string::npos)
            return;
        sDisplay = ":" + sNumber.substr(0, sNumber.find('\n'));
        setenv("DISPLAY", sDisplay.c_str(), 1);
    }
    ~XVFB()
    {
        Stop(nPid);
    }
    bool Ready() const
    {
        return !sDisplay.empty();
    }
};

// CurrentOwner: the window that holds CLIPBOARD on $DISPLAY (0: none or no display).
uint32_t
CurrentOwner()
{
    xcb_connection_t *pConn = xcb_connect(nullptr, nullptr);
    uint32_t owner = 0;
    if (!xcb_connection_has_error(pConn))
    {
        xcb_intern_atom_reply_t *pAtom =
            xcb_intern_atom_reply(pConn, xcb_intern_atom(pConn, 0, 9, "CLIPBOARD"), nullptr);
        if (pAtom)
        {
            xcb_get_selection_owner_reply_t *pOwner = xcb_get_selection_owner_reply(
                pConn, xcb_get_selection_owner(pConn, pAtom->atom), nullptr);
            owner = pOwner ? pOwner->owner : 0;
            free(pOwner);
        }
        free(pAtom);
    }
    xcb_disconnect(pConn);
    return owner;
}

// WaitUntil: polls a condition for up to dSeconds.
bool
WaitUntil(const std::function<bool()> &done, double dSeconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// ServerPid: the process id in the command's notice "process N serves it", or -1.
pid_t
ServerPid(const std::string &sErr)
{
    size_t n = sErr.find("process ");
    return n == std::string::npos ? -1 : (pid_t)atoi(sErr.c_str() + n + 8);
}

class DesktopClipboard : public ::testing::Test
{
protected:
    TEMPDIR dir;
    std::string sXclip;
    std::unique_ptr<XVFB> pXvfb;
    std::vector<pid_t> children; // stopped at the end

    void SetUp() override
    {
        if (getenv("LUMO_CPU_MASK"))
            GTEST_SKIP() << "the desktop clipboard uses no kernel of the library: it is tested "
                            "once, not again with the vector kernels switched off";
        sXclip = FindProgram("xclip");
        if (FindProgram("Xvfb").empty() || sXclip.empty())
            GTEST_SKIP() << "Xvfb or xclip is not installed (Debian: xvfb, xclip): the desktop "
                            "clipboard is not tested";
        pXvfb = std::make_unique<XVFB>();
        ASSERT_TRUE(pXvfb->Ready()) << "Xvfb did not start";
    }
    void TearDown() override
    {
        for (pid_t nPid : children)
            Stop(nPid);
        pXvfb.reset();
    }
    std::string Path(const std::string &sName)
    {
        return dir / sName;
    }
    // XclipPut: xclip holds the file in the foreground (-quiet) as target; returns once it
    // owns the clipboard.
    void XclipPut(const std::string &sTarget, const std::string &sFile)
    {
        uint32_t before = CurrentOwner();
        pid_t nXclip =
            Spawn({sXclip, "-quiet", "-selection", "clipboard", "-t", sTarget, "-i", sFile}, sFile,
                  "", Path("xclip-err"));
        children.push_back(nXclip);
        bool bTaken = WaitUntil([&]() { return CurrentOwner() != 0 && CurrentOwner() != before; });
        Bytes err = ReadFile(Path("xclip-err"));
        ASSERT_TRUE(bTaken) << "xclip did not take the clipboard (running: " << IsRunning(nXclip)
                            << ", owner before " << before << ", now " << CurrentOwner()
                            << "): " << std::string(err.begin(), err.end());
    }
    // XclipGet: what xclip reads from the clipboard as target; its exit status in *pnStatus.
    Bytes XclipGet(const std::string &sTarget, int *pnStatus = nullptr)
    {
        std::string sOut = Path("xclip-out");
        int nStatus =
            Finish(Spawn({sXclip, "-selection", "clipboard", "-t", sTarget, "-o"}, "", sOut), 60);
        if (pnStatus)
            *pnStatus = nStatus;
        return ReadFile(sOut);
    }
    // Reference: the BMP file that `lumofx copy` makes of an image file.
    Bytes Reference(const std::string &sFile)
    {
        std::string sRef = Path("ref-" + std::to_string(children.size()) + ".bmp");
        RUNRESULT r = RunTool({"copy", "-q", sFile, sRef});
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        return ReadFile(sRef);
    }
};

PNGSPEC
ScenePng()
{
    PNGSPEC spec;
    spec.nWidth = 37;
    spec.nHeight = 23;
    spec.samples = [](int x, int y) {
        return std::vector<uint16_t>{(uint16_t)(x * 7), (uint16_t)(y * 11), (uint16_t)(x ^ y)};
    };
    return spec;
}

} // namespace

// Another program puts an image, and we get exactly its pixels: as image/png, as image/bmp, and
// a large one (8000 x 6000, 24 MB of PNG) that travels in INCR chunks.
TEST_F(DesktopClipboard, AnotherProgramPutsAndWeGetThePixels)
{
    WriteFile(Path("scene.png"), MakePngFile(ScenePng()));
    WriteFile(Path("scene.bmp"), MakeBmpFile(HashedColour24(29, 17)));
    std::string sScene = std::string(LUMOFX_TOOL_PATH) + "-scene";
    ASSERT_EQ(Finish(Spawn({sScene, "--size", "8000x6000", Path("big.png")})), 0);
    ASSERT_GT(ReadFile(Path("big.png")).size(), (size_t)16 << 20) << "larger than any request";
    struct CASE
    {
        const char *pszTarget;
        const char *pszFile;
        const char *pszOut;
    };
    const CASE aCases[] = {
        {"image/png", "scene.png", "out.bmp"},
        {"image/bmp", "scene.bmp", "out.png"},
        {"image/png", "big.png", "big-out.bmp"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(std::string(c.pszTarget) + " " + c.pszFile);
        XclipPut(c.pszTarget, Path(c.pszFile));
        RUNRESULT r = RunTool({"clipboard", "get", Path(c.pszOut)});
        ASSERT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_EQ(Reference(Path(c.pszOut)), Reference(Path(c.pszFile)));
    }
    // The module alone (as the Python module calls it): the same bytes, and a transfer past
    // its byte limit refused as it arrives.
    const char *apszTargets[] = {"image/jpeg", "image/png"};
    LUMOXCLIPDATA data;
    char szMessage[256];
    ASSERT_EQ(
        LumoXClipGet(apszTargets, 2, 0, 0, nullptr, nullptr, &data, szMessage, sizeof(szMessage)),
        LUMOXCLIP_OK)
        << szMessage;
    EXPECT_STREQ(data.szTarget, "image/png");
    EXPECT_EQ(Bytes(data.pBytes, data.pBytes + data.nBytes), ReadFile(Path("big.png")));
    LumoXClipFree(&data);
    EXPECT_EQ(data.pBytes, nullptr);
    EXPECT_EQ(LumoXClipGet(apszTargets, 2, 1 << 20, 0, nullptr, nullptr, &data, szMessage,
                           sizeof(szMessage)),
              LUMOXCLIP_FAILED);
    EXPECT_TRUE(Contains(szMessage, "passes the limit of 1048576 bytes")) << szMessage;
    EXPECT_EQ(data.pBytes, nullptr);

    RUNRESULT r = RunTool({"clipboard", "--which"});
    EXPECT_TRUE(Contains(r.sOut, "desktop clipboard: the CLIPBOARD selection of X display " +
                                     pXvfb->sDisplay))
        << r.sOut;
}

// We put an image and another program gets it: TARGETS lists image/png and image/bmp, both
// decode to the same pixels (the BMP is the file header and the packed DIB, byte for byte what
// `lumofx copy` writes), a large image is served in INCR chunks, and the background server keeps
// serving after the command has exited, until xclip takes the clipboard.
TEST_F(DesktopClipboard, WePutAndAnotherProgramGetsIt)
{
    WriteFile(Path("scene.png"), MakePngFile(ScenePng()));
    Bytes ref = Reference(Path("scene.png"));
    RUNRESULT r = RunTool({"clipboard", "put", Path("scene.png")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    pid_t nServer = ServerPid(r.sErr);
    ASSERT_GT(nServer, 0) << r.sErr;
    EXPECT_TRUE(IsRunning(nServer)) << "the server outlives the command";

    std::string sTargets;
    Bytes targets = XclipGet("TARGETS");
    sTargets.assign(targets.begin(), targets.end());
    EXPECT_TRUE(Contains(sTargets, "image/png")) << sTargets;
    EXPECT_TRUE(Contains(sTargets, "image/bmp")) << sTargets;
    int nStatus = -1;
    WriteFile(Path("got.png"), XclipGet("image/png", &nStatus));
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(Reference(Path("got.png")), ref);
    EXPECT_EQ(XclipGet("image/bmp", &nStatus), ref);
    EXPECT_EQ(nStatus, 0);
    EXPECT_TRUE(IsRunning(nServer)) << "still serving after three pastes";

    // Another program takes the clipboard: the server exits.
    WriteFile(Path("text.txt"), Bytes{'h', 'i'});
    XclipPut("UTF8_STRING", Path("text.txt"));
    EXPECT_TRUE(WaitUntil([&]() { return !IsRunning(nServer); })) << "the server did not exit";

    // A large image, served in INCR chunks.
    std::string sScene = std::string(LUMOFX_TOOL_PATH) + "-scene";
    ASSERT_EQ(Finish(Spawn({sScene, "--size", "8000x6000", Path("big.png")})), 0);
    r = RunTool({"clipboard", "put", Path("big.png")});
    ASSERT_EQ(r.nStatus, 0) << r.sErr;
    nServer = ServerPid(r.sErr);
    EXPECT_EQ(XclipGet("image/bmp"), Reference(Path("big.png")));

    // --wait serves in the foreground until another program takes the clipboard.
    RUNRESULT waited;
    std::thread waiter(
        [&]() {
            waited = RunTool({"clipboard", "--wait", "put", Path("scene.png")});
        });
    EXPECT_TRUE(WaitUntil([&]() { return !IsRunning(nServer); })) << "--wait took the clipboard";
    EXPECT_EQ(XclipGet("image/bmp"), ref);
    XclipPut("UTF8_STRING", Path("text.txt"));
    waiter.join();
    EXPECT_EQ(waited.nStatus, 0) << waited.sErr;
    EXPECT_TRUE(Contains(waited.sErr, "another program took the desktop clipboard")) << waited.sErr;
}

// A clipboard that holds no image, or is empty: status 3, a clear message, nothing written.
TEST_F(DesktopClipboard, NoImageIsStatus3WithAClearMessage)
{
    RUNRESULT r = RunTool({"clipboard", "get", Path("out.png")});
    EXPECT_EQ(r.nStatus, 3);
    EXPECT_TRUE(Contains(r.sErr, "the desktop clipboard is empty")) << r.sErr;
    WriteFile(Path("text.txt"), Bytes{'h', 'e', 'l', 'l', 'o'});
    XclipPut("UTF8_STRING", Path("text.txt"));
    r = RunTool({"clipboard", "get", Path("out.png")});
    EXPECT_EQ(r.nStatus, 3);
    EXPECT_TRUE(Contains(r.sErr, "holds no image (it offers UTF8_STRING)")) << r.sErr;
    EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
    // Bytes offered as an image that are not one are refused by the file reader.
    XclipPut("image/png", Path("text.txt"));
    r = RunTool({"clipboard", "get", Path("out.png")});
    EXPECT_EQ(r.nStatus, 3);
    EXPECT_TRUE(Contains(r.sErr, "image/png data cannot be read")) << r.sErr;
    EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
}

namespace
{

// How a misbehaving owner of the clipboard answers a request for image/png.
enum class ROGUE
{
    Silent,    // never answers
    Stalls,    // announces INCR, sends one chunk, then nothing
    DiesInIncr // announces INCR, sends one chunk, then exits
};

// RunRogueOwner: a child process that owns CLIPBOARD, offers image/png in TARGETS and answers as
// mode says; writes one byte to fdReady once it owns the clipboard. Never returns.
[[noreturn]] void
RunRogueOwner(ROGUE mode, int fdReady)
{
    xcb_connection_t *pConn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(pConn))
        _exit(1);
    xcb_screen_t *pScreen = xcb_setup_roots_iterator(xcb_get_setup(pConn)).data;
    xcb_window_t window = xcb_generate_id(pConn);
    xcb_create_window(pConn, XCB_COPY_FROM_PARENT, window, pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    auto atom = [&](const char *pszName)
    {
        xcb_intern_atom_reply_t *p = xcb_intern_atom_reply(
            pConn, xcb_intern_atom(pConn, 0, (uint16_t)strlen(pszName), pszName), nullptr);
        xcb_atom_t a = p->atom;
        free(p);
        return a;
    };
    xcb_atom_t clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), png = atom("image/png"),
               incr = atom("INCR"), atomType = atom("ATOM");
    xcb_set_selection_owner(pConn, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(pConn);
    (void)!write(fdReady, "r", 1);
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    int nChunks = 0;
    while (xcb_generic_event_t *pEvent = xcb_wait_for_event(pConn))
    {
        uint8_t nType = pEvent->response_type & 0x7F;
        if (nType == XCB_SELECTION_REQUEST)
        {
            xcb_selection_request_event_t *pRequest = (xcb_selection_request_event_t *)pEvent;
            xcb_selection_notify_event_t notify = {};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = pRequest->time;
            notify.requestor = pRequest->requestor;
            notify.selection = pRequest->selection;
            notify.target = pRequest->target;
            notify.property = pRequest->property;
            bool bAnswer = true;
            if (pRequest->target == targets)
            {
                xcb_atom_t aList[2] = {targets, png};
                xcb_change_property(pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor,
                                    pRequest->property, atomType, 32, 2, aList);
            }
            else if (pRequest->target == png && mode == ROGUE::Silent)
                bAnswer = false;
            else if (pRequest->target == png)
            {
                uint32_t nMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(pConn, pRequest->requestor, XCB_CW_EVENT_MASK, &nMask);
                uint32_t nSize = 1 << 20;
                xcb_change_property(pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor,
                                    pRequest->property, incr, 32, 1, &nSize);
                requestor = pRequest->requestor;
                property = pRequest->property;
            }
            else
                notify.property = XCB_ATOM_NONE;
            if (bAnswer)
                xcb_send_event(pConn, 0, pRequest->requestor, 0, (const char *)&notify);
        }
        else if (nType == XCB_PROPERTY_NOTIFY)
        {
            xcb_property_notify_event_t *pProperty = (xcb_property_notify_event_t *)pEvent;
            if (pProperty->window == requestor && pProperty->atom == property &&
                pProperty->state == XCB_PROPERTY_DELETE)
            {
                if (nChunks++ == 0)
                {
                    static const uint8_t aChunk[1000] = {0x89, 'P', 'N', 'G'};
                    xcb_change_property(pConn, XCB_PROP_MODE_REPLACE, requestor, property, png, 8,
                                        sizeof(aChunk), aChunk);
                }
                else if (mode == ROGUE::DiesInIncr)
                    _exit(0);
            }
        }
        free(pEvent);
        xcb_flush(pConn);
    }
    _exit(0);
}

} // namespace

// Owners that never answer, stop in mid-transfer or die in it: the command gives up within its
// time limit (LUMOFX_CLIPBOARD_TIMEOUT, here 1 s) with status 3 and a message that says which,
// and writes nothing.
TEST_F(DesktopClipboard, MisbehavingOwnersEndWithAClearMessage)
{
    EnvOverride timeout("LUMOFX_CLIPBOARD_TIMEOUT", "1");
    struct CASE
    {
        ROGUE mode;
        const char *pszWhy;
    };
    const CASE aCases[] = {
        {ROGUE::Silent, "did not answer for 1000 ms"},
        {ROGUE::Stalls, "stopped sending in mid-transfer for 1000 ms (1000 bytes"},
        {ROGUE::DiesInIncr, "went away or gave it up in mid-transfer (1000 bytes"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszWhy);
        int aReady[2];
        ASSERT_EQ(pipe(aReady), 0);
        pid_t nOwner = fork();
        if (nOwner == 0)
            RunRogueOwner(c.mode, aReady[1]);
        children.push_back(nOwner);
        char ch = 0;
        ASSERT_EQ(read(aReady[0], &ch, 1), 1);
        close(aReady[0]);
        close(aReady[1]);
        auto start = std::chrono::steady_clock::now();
        RUNRESULT r = RunTool({"clipboard", "get", Path("out.png")});
        double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.nStatus, 3) << r.sErr;
        EXPECT_TRUE(Contains(r.sErr, c.pszWhy)) << r.sErr;
        EXPECT_LT(dSeconds, 8.0);
        EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
        Stop(nOwner);
    }
}

// Without a desktop (no DISPLAY, or one that cannot be reached) the command keeps the private
// clipboard and says which one it uses; --private forces it with a desktop.
TEST(DesktopClipboardChoice, NoDesktopKeepsThePrivateClipboard)
{
    TEMPDIR dir;
    EnvOverride clip("LUMO_CLIPBOARD_DIR", dir.sPath.c_str());
    chmod(dir.sPath.c_str(), 0700);
    BMPFILESPEC spec = HashedColour24(4, 3);
    WriteFile(dir / "in.bmp", MakeBmpFile(spec));
    {
        EnvOverride display("DISPLAY", nullptr);
        RUNRESULT r = RunTool({"clipboard", "--which"});
        EXPECT_EQ(r.nStatus, 0);
        EXPECT_TRUE(Contains(r.sOut, "private clipboard in " + dir.sPath)) << r.sOut;
        EXPECT_TRUE(Contains(r.sOut, "DISPLAY is not set")) << r.sOut;
        r = RunTool({"clipboard", "put", dir / "in.bmp"});
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_EQ(r.sErr, "");
    }
    {
        // A display number with no server behind it.
        int nDisplay = 4000;
        while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(nDisplay)))
            nDisplay++;
        std::string sDisplay = ":" + std::to_string(nDisplay);
        EnvOverride display("DISPLAY", sDisplay.c_str());
        RUNRESULT r = RunTool({"clipboard", "get", dir / "out.bmp"});
        EXPECT_EQ(r.nStatus, 0) << r.sErr;
        EXPECT_TRUE(Contains(r.sErr, "the X display " + sDisplay +
                                         " cannot be reached: using the private clipboard"))
            << r.sErr;
        EXPECT_EQ(ReadFile(dir / "out.bmp"), ReadFile(dir / "in.bmp"));
    }
    XVFB xvfb;
    if (!xvfb.Ready())
        GTEST_SKIP() << "Xvfb is not installed: --private with a desktop is not tested";
    RUNRESULT r = RunTool({"clipboard", "--private", "--which"});
    EXPECT_TRUE(Contains(r.sOut, "private clipboard in " + dir.sPath)) << r.sOut;
    r = RunTool({"clipboard", "--which"});
    EXPECT_TRUE(Contains(r.sOut, "desktop clipboard")) << r.sOut;
    r = RunTool({"clipboard", "--private", "get", dir / "again.bmp"});
    EXPECT_EQ(r.nStatus, 0) << r.sErr;
    EXPECT_EQ(CurrentOwner(), 0u) << "the desktop clipboard was not touched";
}

#endif // LUMO_HAVE_XCLIP
