// What the format tests share: a picture in plain RGB rows, a file read through LumoIoReadMemory,
// a GIF's first frame as giflib decodes it, and the scenes the files are made from.
#ifndef LUMOFX_TESTS_IO_FORMATREAD_H
#define LUMOFX_TESTS_IO_FORMATREAD_H

#include "iobytes.h"
#include "toolfixture.h"

#include "lumoio.h"

#include <gif_lib.h>

#include <string>
#include <vector>

namespace formatread
{

using namespace toolfixture;

// A picture in plain RGB rows, top row first.
struct RGBPICTURE
{
    int32_t w = 0, h = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB
    uint32_t At(int32_t x, int32_t y) const
    {
        return rgb[(size_t)y * w + x];
    }
};

// PictureOfDib: the colours of a DIB in bytes.
inline RGBPICTURE
PictureOfDib(const Bytes &dib)
{
    RGBPICTURE p;
    DIBGEOMETRY g = GeometryOf(dib);
    p.w = g.w;
    p.h = g.h;
    for (int32_t y = 0; y < g.h; y++)
        for (int32_t x = 0; x < g.w; x++)
            p.rgb.push_back(RgbAt(dib, x, y));
    return p;
}

// Read: the bytes of a file through LumoIoReadMemory with fFlags; the DIB's bytes (empty on
// refusal, with *psWhy set).
inline Bytes
Read(const Bytes &file, int32_t fFlags = 0, std::string *psWhy = nullptr,
     LUMOIOIMAGE *pKeep = nullptr)
{
    LUMOIOOPTIONS options = {};
    options.fFlags = fFlags;
    LUMOIOIMAGE image;
    if (!LumoIoReadMemory(file.data(), file.size(), &options, &image))
    {
        char sz[256];
        LumoFxLastError(sz, sizeof(sz));
        if (psWhy)
            *psWhy = sz;
        return Bytes();
    }
    Bytes dib = BlockContents(image.hDib);
    if (pKeep)
        *pKeep = image;
    else
        LumoIoFreeImage(&image);
    return dib;
}

// DecodeGifWithGiflib: the first frame of a GIF file as giflib decodes it.
inline RGBPICTURE
DecodeGifWithGiflib(const std::string &sPath)
{
    RGBPICTURE p;
    int nError = 0;
    GifFileType *gif = DGifOpenFileName(sPath.c_str(), &nError);
    if (!gif)
        return p;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0)
    {
        const SavedImage &frame = gif->SavedImages[0];
        const ColorMapObject *pMap =
            frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
        p.w = frame.ImageDesc.Width;
        p.h = frame.ImageDesc.Height;
        for (int i = 0; i < p.w * p.h; i++)
        {
            const GifColorType &c = pMap->Colors[frame.RasterBits[i]];
            p.rgb.push_back((uint32_t)c.Red << 16 | (uint32_t)c.Green << 8 | c.Blue);
        }
    }
    DGifCloseFile(gif, &nError);
    return p;
}

// Scene: a 67 x 45 24-bit BMP of smooth gradients and hard edges (odd sizes: every row padded,
// chroma subsampling meets a ragged edge).
inline BMPFILESPEC
Scene()
{
    BMPFILESPEC s;
    s.nWidth = 67;
    s.nHeight = 45;
    s.pixel = [](int32_t x, int32_t y)
    {
        uint32_t r = (uint32_t)(x * 255 / 66), g = (uint32_t)(y * 255 / 44);
        uint32_t b = ((x / 8 + y / 8) % 2) ? 220u : 30u;
        return r << 16 | g << 8 | b;
    };
    return s;
}

// PaletteScene: the same size at nBits bits with a table of 2^nBits colours.
inline BMPFILESPEC
PaletteScene(int32_t nBits)
{
    BMPFILESPEC s;
    s.nWidth = 67;
    s.nHeight = 45;
    s.nBits = nBits;
    for (int32_t i = 0; i < (1 << nBits); i++)
        s.palette.push_back((uint32_t)(i * 37 % 256) << 16 | (uint32_t)(i * 91 % 256) << 8 |
                            (uint32_t)(255 - i));
    s.pixel = [nBits](int32_t x, int32_t y) { return (uint32_t)((x * 3 + y * 5) % (1 << nBits)); };
    return s;
}

} // namespace formatread

#endif
