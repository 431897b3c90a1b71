// lumofx-scene: draws the sample scene of the demo, a colourful 24-bit picture made here so that
// the project ships no image of anyone else's: gradients, shapes, fine detail and noise, the
// things on which depth conversion, resizing, filters and effects show what they do.
//
//   lumofx-scene [--size WIDTHxHEIGHT] OUTPUT.png|OUTPUT.bmp|-

#include "dibrules.h"
#include "lumoio.h"

#include <unistd.h>
#include <vector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The scene's canvas: 24-bit rows, memory row 0 at the bottom, drawn in picture coordinates.
struct CANVAS
{
    int32_t nWidth, nHeight;
    int64_t nStride;
    BYTE *pBits;
};

// Plot: sets pixel (x, y), y from the top of the picture, clamping each channel; outside: nothing.
void
Plot(CANVAS *pCanvas, int32_t x, int32_t y, int32_t r, int32_t g, int32_t b)
{
    if (x < 0 || y < 0 || x >= pCanvas->nWidth || y >= pCanvas->nHeight)
        return;
    BYTE *p = pCanvas->pBits + (int64_t)(pCanvas->nHeight - 1 - y) * pCanvas->nStride + 3 * x;
    p[0] = (BYTE)std::clamp(b, 0, 255);
    p[1] = (BYTE)std::clamp(g, 0, 255);
    p[2] = (BYTE)std::clamp(r, 0, 255);
}

// Hue: a fully saturated colour of hue h (0 ... 1) into r, g, b.
void
Hue(double h, int32_t *r, int32_t *g, int32_t *b)
{
    double f = (h - std::floor(h)) * 6.0;
    int i = (int)f;
    double t = f - i;
    int32_t up = (int32_t)(255 * t), down = (int32_t)(255 * (1 - t));
    int32_t aR[] = {255, down, 0, 0, up, 255}, aG[] = {up, 255, 255, down, 0, 0},
            aB[] = {0, 0, up, 255, 255, down};
    *r = aR[i % 6];
    *g = aG[i % 6];
    *b = aB[i % 6];
}

// DrawScene: the whole picture, scaled to the canvas.
void
DrawScene(CANVAS *c)
{
    int32_t w = c->nWidth, h = c->nHeight;
    uint32_t nSeed = 12345;
    auto Random = [&nSeed]()
    {
        nSeed = nSeed * 1103515245u + 12345u;
        return (nSeed >> 16) & 0x7FFF;
    };
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++)
        {
            // Sky: deep blue at the top to warm orange at the horizon.
            double t = (double)y / h;
            Plot(c, x, y, (int32_t)(30 + 220 * t), (int32_t)(60 + 110 * t),
                 (int32_t)(160 - 100 * t));
        }
    // A rainbow band across the middle.
    for (int32_t y = h * 45 / 100; y < h * 55 / 100; y++)
        for (int32_t x = 0; x < w; x++)
        {
            int32_t r, g, b;
            Hue((double)x / w, &r, &g, &b);
            Plot(c, x, y, r, g, b);
        }
    // Discs in the primaries and a soft-edged sun.
    struct DISC
    {
        double cx, cy, radius;
        int32_t r, g, b;
    };
    const DISC aDiscs[] = {{0.15, 0.25, 0.12, 220, 30, 40},
                           {0.32, 0.28, 0.09, 40, 200, 70},
                           {0.47, 0.22, 0.07, 40, 80, 230},
                           {0.85, 0.18, 0.10, 255, 230, 90}};
    // PaintDisc: each pixel of the disc of radius rad around (cx, cy) by Paint(x, y, its distance
    // from the centre).
    auto PaintDisc = [](double cx, double cy, double rad, auto Paint)
    {
        for (int32_t y = (int32_t)(cy - rad); y <= (int32_t)(cy + rad); y++)
            for (int32_t x = (int32_t)(cx - rad); x <= (int32_t)(cx + rad); x++)
            {
                double dist = std::hypot(x - cx, y - cy);
                if (dist <= rad)
                    Paint(x, y, dist);
            }
    };
    for (const DISC &d : aDiscs)
    {
        double rad = d.radius * std::min(w, h) * 1.6;
        PaintDisc(d.cx * w, d.cy * h, rad,
                  [&](int32_t x, int32_t y, double dist)
                  {
                      double shade = 1.0 - 0.45 * dist / rad;
                      Plot(c, x, y, (int32_t)(d.r * shade), (int32_t)(d.g * shade),
                           (int32_t)(d.b * shade));
                  });
    }
    // Concentric rings: fine detail that resizing and blurring change visibly.
    PaintDisc(0.80 * w, 0.78 * h, 0.2 * std::min(w, h),
              [&](int32_t x, int32_t y, double dist)
              {
                  int32_t v = (int32_t)(127.5 + 127.5 * std::cos(dist * dist / 18.0));
                  Plot(c, x, y, v, v, 255 - v / 2);
              });
    // Checkerboards of 1 and 4 pixels, and diagonal stripes.
    for (int32_t y = h * 62 / 100; y < h * 92 / 100; y++)
        for (int32_t x = w * 4 / 100; x < w * 20 / 100; x++)
        {
            bool bOn = ((x + y) & 1) != 0;
            Plot(c, x, y, bOn ? 250 : 10, bOn ? 250 : 10, bOn ? 250 : 10);
        }
    for (int32_t y = h * 62 / 100; y < h * 92 / 100; y++)
        for (int32_t x = w * 22 / 100; x < w * 38 / 100; x++)
        {
            bool bOn = (((x / 4) + (y / 4)) & 1) != 0;
            Plot(c, x, y, bOn ? 200 : 20, bOn ? 40 : 20, bOn ? 160 : 60);
        }
    for (int32_t y = h * 62 / 100; y < h * 92 / 100; y++)
        for (int32_t x = w * 40 / 100; x < w * 56 / 100; x++)
        {
            bool bOn = ((x + y) / 3) % 2 == 0;
            Plot(c, x, y, bOn ? 255 : 0, bOn ? 140 : 90, bOn ? 0 : 40);
        }
    // A triangle with a colour gradient.
    for (int32_t y = h * 60 / 100; y < h * 95 / 100; y++)
    {
        double t = (double)(y - h * 60 / 100) / (h * 35 / 100);
        int32_t nHalf = (int32_t)(t * w * 0.07);
        int32_t cx = w * 64 / 100;
        for (int32_t x = cx - nHalf; x <= cx + nHalf; x++)
            Plot(c, x, y, (int32_t)(255 * t), 200, (int32_t)(255 * (1 - t)));
    }
    // Noise: a patch of random colours and a band of grain over the sky.
    for (int32_t y = h * 5 / 100; y < h * 20 / 100; y++)
        for (int32_t x = w * 58 / 100; x < w * 72 / 100; x++)
            Plot(c, x, y, (int32_t)(Random() & 255), (int32_t)(Random() & 255),
                 (int32_t)(Random() & 255));
    for (int32_t y = h * 30 / 100; y < h * 44 / 100; y++)
        for (int32_t x = 0; x < w; x++)
        {
            const BYTE *p = c->pBits + (int64_t)(h - 1 - y) * c->nStride + 3 * x;
            int32_t n = (int32_t)(Random() % 41) - 20;
            Plot(c, x, y, p[2] + n, p[1] + n, p[0] + n);
        }
    // A grey ramp along the bottom edge.
    for (int32_t y = h * 96 / 100; y < h; y++)
        for (int32_t x = 0; x < w; x++)
        {
            int32_t v = x * 255 / std::max(1, w - 1);
            Plot(c, x, y, v, v, v);
        }
}

} // namespace

int
main(int argc, char **argv)
{
    int32_t w = 480, h = 320;
    std::string sOutput;
    for (int i = 1; i < argc; i++)
    {
        std::string s = argv[i];
        if (s == "--size" && i + 1 < argc)
        {
            if (sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 8 || h < 8 || w > 8192 || h > 8192)
            {
                fprintf(stderr, "lumofx-scene: --size takes WIDTHxHEIGHT, 8 to 8192 a side\n");
                return 2;
            }
        }
        else if (s == "--help" || s == "-h")
        {
            printf("Usage: lumofx-scene [--size WIDTHxHEIGHT] OUTPUT.png|OUTPUT.bmp|-\n"
                   "Draws the demo's sample scene (default 480x320); \"-\" writes a BMP to "
                   "standard output.\n");
            return 0;
        }
        else if (sOutput.empty())
            sOutput = s;
        else
        {
            fprintf(stderr, "lumofx-scene: unexpected argument %s\n", s.c_str());
            return 2;
        }
    }
    if (sOutput.empty())
    {
        fprintf(stderr, "Usage: lumofx-scene [--size WIDTHxHEIGHT] OUTPUT.png|OUTPUT.bmp|-\n");
        return 2;
    }

    int64_t nStride = DibStride64(24, w);
    std::vector<BYTE> dib((size_t)(DIB_HEADER_BYTES + nStride * h), 0);
    BITMAPINFOHEADER bi;
    WriteDibHeader(&bi, w, h, 24);
    bi.biXPelsPerMeter = 2835;
    bi.biYPelsPerMeter = 2835;
    memcpy(dib.data(), &bi, sizeof(bi));
    CANVAS canvas = {w, h, nStride, dib.data() + DIB_HEADER_BYTES};
    DrawScene(&canvas);

    // Written through liblumoio: the format follows the name (standard output gets PNG when the
    // name is "-" and BMP is not asked for).
    LUMOIOIMAGE image = {};
    image.hDib = GlobalAlloc(GMEM_MOVEABLE, dib.size());
    BYTE *pBlock = image.hDib ? (BYTE *)GlobalLock(image.hDib) : nullptr;
    if (!pBlock)
    {
        fprintf(stderr, "lumofx-scene: not enough memory\n");
        return 1;
    }
    memcpy(pBlock, dib.data(), dib.size());
    GlobalUnlock(image.hDib);
    std::vector<BYTE>().swap(dib);
    int32_t bOk = sOutput == "-" ? LumoIoWriteFd(&image, STDOUT_FILENO, "png", nullptr)
                                 : LumoIoWriteFile(&image, sOutput.c_str(), nullptr, nullptr);
    if (!bOk)
    {
        char szWhy[256];
        LumoFxLastError(szWhy, sizeof(szWhy));
        fprintf(stderr, "lumofx-scene: cannot write %s: %s\n", sOutput.c_str(), szWhy);
        LumoIoFreeImage(&image);
        return 3;
    }
    LumoIoFreeImage(&image);
    return 0;
}
