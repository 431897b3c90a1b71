/* resample_inproc.c: in-process timings of LumoResample and of vips' resize, and of
 * LumoGaussianBlur, LumoSharpen and vips' gaussblur, on the same picture,
 * timed as ../shared/peerbench times its rows: the input loaded once, then REPS + 1 calls, each on
 * a fresh copy of the input (the copy not timed), the first a warm-up, the median of the others.
 *
 *   resample_inproc RAW WIDTH HEIGHT REPS
 *
 * RAW holds WIDTH x HEIGHT pixels of red, green, blue bytes, top row first (resample_peers.py
 * writes it). Prints one line a job: "tool job milliseconds". LUMOFX_THREADS and
 * VIPS_CONCURRENCY set each one's threads.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vips/vips.h>

#include "lumofx.h"
#include "lumoplatform.h"

static double
Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int
CompareDoubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* The jobs: the result size as a fraction of the source's. */
static const struct
{
    const char *pszJob;
    int nNum, nDen;
} JOBS[] = {{"lanczos3_quarter", 1, 4}, {"lanczos3_half", 1, 2}, {"lanczos3_double", 2, 1}};

int
main(int argc, char **argv)
{
    if (argc != 5 || VIPS_INIT(argv[0]))
    {
        fprintf(stderr, "usage: resample_inproc RAW WIDTH HEIGHT REPS\n");
        return 2;
    }
    int w = atoi(argv[2]), h = atoi(argv[3]), nReps = atoi(argv[4]);
    size_t nRgb = (size_t)w * h * 3;
    unsigned char *pRgb = malloc(nRgb);
    FILE *f = fopen(argv[1], "rb");
    if (!pRgb || !f || fread(pRgb, 1, nRgb, f) != nRgb)
    {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    /* The packed DIB: bottom-up rows of blue, green, red. */
    int nStride = (w * 3 + 3) & ~3;
    size_t nDib = 40 + (size_t)nStride * h;
    unsigned char *pDib = calloc(1, nDib);
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pDib;
    pbi->biSize = 40;
    pbi->biWidth = w;
    pbi->biHeight = h;
    pbi->biPlanes = 1;
    pbi->biBitCount = 24;
    pbi->biSizeImage = (DWORD)(nStride * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
        {
            const unsigned char *s = pRgb + ((size_t)y * w + x) * 3;
            unsigned char *d = pDib + 40 + (size_t)(h - 1 - y) * nStride + 3 * x;
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    double *pTimes = malloc(sizeof(double) * (nReps + 1));
    /* The blur of sigma 2 and the unsharp mask (sigma 2, amount 100%, threshold 0), in place. */
    for (int nJob = 0; nJob < 2; nJob++)
    {
        for (int r = 0; r <= nReps; r++)
        {
            HGLOBAL hIn = GlobalAlloc(GMEM_MOVEABLE, nDib);
            memcpy(GlobalLock(hIn), pDib, nDib);
            GlobalUnlock(hIn);
            double t0 = Now();
            int32_t bDone = nJob == 0 ? LumoGaussianBlur(hIn, 0, 0, 200)
                                      : LumoSharpen(hIn, 0, 0, 200, 100, 0);
            pTimes[r] = Now() - t0;
            GlobalFree(hIn);
            if (!bDone)
            {
                fprintf(stderr, "the blur failed\n");
                return 1;
            }
        }
        qsort(pTimes + 1, nReps, sizeof(double), CompareDoubles);
        printf("lumofx %s %.3f\n", nJob == 0 ? "gaussian_sigma2" : "unsharp_sigma2",
               1000 * pTimes[1 + nReps / 2]);
    }
    for (int r = 0; r <= nReps; r++)
    {
        VipsImage *pIn = vips_image_new_from_memory_copy(pRgb, nRgb, w, h, 3, VIPS_FORMAT_UCHAR);
        VipsImage *pOut = NULL;
        double t0 = Now();
        size_t nOut = 0;
        void *pMem = NULL;
        if (!vips_gaussblur(pIn, &pOut, 2.0, NULL))
            pMem = vips_image_write_to_memory(pOut, &nOut);
        pTimes[r] = Now() - t0;
        if (!pMem)
        {
            fprintf(stderr, "vips_gaussblur failed: %s\n", vips_error_buffer());
            return 1;
        }
        g_free(pMem);
        g_object_unref(pOut);
        g_object_unref(pIn);
    }
    qsort(pTimes + 1, nReps, sizeof(double), CompareDoubles);
    printf("vips gaussian_sigma2 %.3f\n", 1000 * pTimes[1 + nReps / 2]);
    for (size_t j = 0; j < sizeof(JOBS) / sizeof(JOBS[0]); j++)
    {
        int W = w * JOBS[j].nNum / JOBS[j].nDen, H = h * JOBS[j].nNum / JOBS[j].nDen;
        for (int r = 0; r <= nReps; r++)
        {
            HGLOBAL hIn = GlobalAlloc(GMEM_MOVEABLE, nDib);
            memcpy(GlobalLock(hIn), pDib, nDib);
            GlobalUnlock(hIn);
            double t0 = Now();
            HGLOBAL hOut = LumoResample(hIn, 0, 0, W, H, LUMO_RESAMPLE_LANCZOS3);
            pTimes[r] = Now() - t0;
            if (hOut == hIn)
            {
                fprintf(stderr, "LumoResample failed\n");
                return 1;
            }
            GlobalFree(hOut);
        }
        qsort(pTimes + 1, nReps, sizeof(double), CompareDoubles);
        printf("lumofx %s %.3f\n", JOBS[j].pszJob, 1000 * pTimes[1 + nReps / 2]);
        double dScale = (double)JOBS[j].nNum / JOBS[j].nDen;
        for (int r = 0; r <= nReps; r++)
        {
            VipsImage *pIn = vips_image_new_from_memory_copy(pRgb, nRgb, w, h, 3, VIPS_FORMAT_UCHAR);
            VipsImage *pOut = NULL;
            double t0 = Now();
            size_t nOut = 0;
            void *pMem = NULL;
            if (!vips_resize(pIn, &pOut, dScale, "kernel", VIPS_KERNEL_LANCZOS3, NULL))
                pMem = vips_image_write_to_memory(pOut, &nOut);
            pTimes[r] = Now() - t0;
            if (!pMem || nOut != (size_t)W * H * 3)
            {
                fprintf(stderr, "vips_resize failed: %s\n", vips_error_buffer());
                return 1;
            }
            g_free(pMem);
            g_object_unref(pOut);
            g_object_unref(pIn);
        }
        qsort(pTimes + 1, nReps, sizeof(double), CompareDoubles);
        printf("vips %s %.3f\n", JOBS[j].pszJob, 1000 * pTimes[1 + nReps / 2]);
        fflush(stdout);
    }
    return 0;
}
