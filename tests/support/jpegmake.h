// Test support: JPEG files made to order with libjpeg in memory (baseline or progressive, grey or
// colour, with a scan script of many scans), and edits of their bytes (a bigger frame, markers
// inserted after the start of the image).
#ifndef LUMOFX_TESTS_JPEGMAKE_H
#define LUMOFX_TESTS_JPEGMAKE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace jpegmake
{

using Bytes = std::vector<uint8_t>;

// How MakeJpeg makes its file.
struct JPEGSPEC
{
    int nWidth = 64, nHeight = 48;
    int nComponents = 3; // 1: grey
    bool bProgressive = false;
    bool bManyScans = false; // every coefficient of every component in its own scans, each
                             // refined bit by bit: 704 scans a component, none of them bogus
    bool bSubsample = true;  // colour: 2 x 2 chroma subsampling, else none (4:4:4)
};

// MakeJpeg: the bytes of the JPEG a spec describes, of smooth gradients.
inline Bytes
MakeJpeg(const JPEGSPEC &s)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *pOut = nullptr;
    unsigned long nOut = 0;
    jpeg_mem_dest(&cinfo, &pOut, &nOut);
    cinfo.image_width = (JDIMENSION)s.nWidth;
    cinfo.image_height = (JDIMENSION)s.nHeight;
    cinfo.input_components = s.nComponents;
    cinfo.in_color_space = s.nComponents == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (s.nComponents == 3 && !s.bSubsample)
        for (int i = 0; i < 3; i++)
            cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
    std::vector<jpeg_scan_info> scans;
    if (s.bManyScans)
    {
        const int nTop = 10; // the largest successive-approximation shift libjpeg takes
        for (int c = 0; c < s.nComponents; c++)
            for (int k = 0; k < 64; k++)
                for (int a = nTop; a >= 0; a--)
                {
                    jpeg_scan_info scan = {};
                    scan.comps_in_scan = 1;
                    scan.component_index[0] = c;
                    scan.Ss = scan.Se = k;
                    scan.Ah = a == nTop ? 0 : a + 1;
                    scan.Al = a;
                    scans.push_back(scan);
                }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = (int)scans.size();
    }
    else if (s.bProgressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row((size_t)s.nWidth * s.nComponents);
    while (cinfo.next_scanline < cinfo.image_height)
    {
        int y = (int)cinfo.next_scanline;
        for (int x = 0; x < s.nWidth; x++)
            for (int c = 0; c < s.nComponents; c++)
                row[(size_t)x * s.nComponents + c] =
                    (JSAMPLE)((x * 255 / s.nWidth + y * 3 + c * 70) % 256);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(pOut, pOut + nOut);
    jpeg_destroy_compress(&cinfo);
    free(pOut);
    return bytes;
}

// WithFrameSize: the file with the width and height of its frame (SOF) replaced.
inline Bytes
WithFrameSize(Bytes b, uint16_t nWidth, uint16_t nHeight)
{
    for (size_t i = 2; i + 9 < b.size(); i++)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2))
        {
            b[i + 5] = (uint8_t)(nHeight >> 8);
            b[i + 6] = (uint8_t)nHeight;
            b[i + 7] = (uint8_t)(nWidth >> 8);
            b[i + 8] = (uint8_t)nWidth;
            break;
        }
    return b;
}

// Marker: the bytes of a marker segment with a signature and data.
inline Bytes
Marker(uint8_t nMarker, const Bytes &data)
{
    size_t n = data.size() + 2;
    Bytes b = {0xFF, nMarker, (uint8_t)(n >> 8), (uint8_t)n};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// WithMarkersAfterStart: the file with the markers inserted right after its start of image.
inline Bytes
WithMarkersAfterStart(const Bytes &file, const std::vector<Bytes> &markers)
{
    Bytes b(file.begin(), file.begin() + 2);
    for (const Bytes &m : markers)
        b.insert(b.end(), m.begin(), m.end());
    b.insert(b.end(), file.begin() + 2, file.end());
    return b;
}

} // namespace jpegmake

#endif // LUMOFX_TESTS_JPEGMAKE_H
