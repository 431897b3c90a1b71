/* lumoio-probe: reads one image file (or standard input, "-") through liblumoio's public
 * functions, as a host would, and says what came of it. The hostile-input tests run it as a child
 * process to measure the library's peak memory and time on its own.
 *
 *   lumoio-probe [--max-pixels N] [--metadata] FILE|-
 *
 * Prints "read W x H, B bits" (exit 0), or "refused CODE: MESSAGE" (exit 3), or "cancelled"
 * (exit 130, after SIGINT: the progress callback answers 0). */
#include "lumoio.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t g_bCancel = 0;

static void
OnInterrupt(int nSignal)
{
    (void)nSignal;
    g_bCancel = 1;
}

/* OnProgress: the first report is announced on standard error; 0 (cancel) after SIGINT. */
static int32_t
OnProgress(void *pContext, int32_t nPercent)
{
    int *pbAnnounced = (int *)pContext;
    if (!*pbAnnounced)
    {
        fprintf(stderr, "progress %d\n", (int)nPercent);
        *pbAnnounced = 1;
    }
    return g_bCancel ? 0 : 1;
}

int
main(int argc, char **argv)
{
    LUMOIOOPTIONS options;
    LUMOIOIMAGE image;
    struct sigaction action;
    int bAnnounced = 0, i;
    const char *pszPath = NULL;
    memset(&options, 0, sizeof(options));
    for (i = 1; i < argc; i++)
    {
        if (strcmp(argv[i], "--max-pixels") == 0 && i + 1 < argc)
            options.nMaxPixels = strtoll(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--metadata") == 0)
            options.fFlags |= LUMOIO_KEEP_METADATA;
        else
            pszPath = argv[i];
    }
    if (!pszPath)
    {
        fprintf(stderr, "usage: lumoio-probe [--max-pixels N] [--metadata] FILE|-\n");
        return 2;
    }
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, NULL); /* no SA_RESTART: a blocked read returns */
    options.pfnProgress = OnProgress;
    options.pContext = &bAnnounced;
    if (!(strcmp(pszPath, "-") == 0 ? LumoIoReadFd(0, &options, &image)
                                    : LumoIoReadFile(pszPath, &options, &image)))
    {
        char szWhy[256];
        int32_t nCode = LumoFxLastError(szWhy, sizeof(szWhy));
        if (nCode == LUMO_ERR_CANCELLED)
        {
            printf("cancelled\n");
            return 130;
        }
        printf("refused %d: %s\n", (int)nCode, szWhy);
        return 3;
    }
    {
        LumoImageInfoRec info;
        LumoImageInfo(image.hDib, &info);
        printf("read %d x %d, %d bits, %d text entries\n", (int)info.nWidth, (int)info.nHeight,
               (int)image.nFileBits, (int)image.nTexts);
    }
    LumoIoFreeImage(&image);
    return 0;
}
