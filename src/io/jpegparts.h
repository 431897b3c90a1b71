// The two sides of the JPEG codec, reading (jpegcodec.cpp) and writing (jpegwrite.cpp), share the
// context record that libjpeg's callbacks reach and its error handlers. libjpeg's own types stay
// out of iocodec.h, which every other part of the file library includes.
#ifndef LUMOFX_IO_JPEGPARTS_H
#define LUMOFX_IO_JPEGPARTS_H

#include "iocodec.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

const size_t JPEG_INPUT_BYTES = 1 << 16;
const int JPEG_DEFAULT_QUALITY = 90;
// The data one marker holds (its length field counts itself).
const size_t JPEG_MARKER_BYTES = 65533;
// Signatures of the APP1 and APP2 markers that are carried.
const char JPEG_EXIF_SIGNATURE[] = "Exif\0"; // with the terminator: 6 bytes
const size_t JPEG_EXIF_SIGNATURE_BYTES = 6;
const char JPEG_XMP_SIGNATURE[] = "http://ns.adobe.com/xap/1.0/"; // and a NUL: 29 bytes
const size_t JPEG_XMP_SIGNATURE_BYTES = 29;
const char JPEG_ICC_SIGNATURE[] = "ICC_PROFILE"; // and a NUL, then sequence number and count
const size_t JPEG_ICC_SIGNATURE_BYTES = 12;

// One piece of an ICC profile: its sequence number and bytes.
struct ICCPIECE
{
    int nSequence;
    std::vector<BYTE> bytes;
};

// The state of one read or write, reachable from libjpeg's callbacks.
struct JPEGCONTEXT
{
    jpeg_error_mgr err; // first: libjpeg's error manager is the address of the context
    jmp_buf jump;
    char szMessage[JMSG_LENGTH_MAX] = {};
    IOSOURCE *pSource = nullptr;
    IOSINK *pSink = nullptr;
    jpeg_source_mgr src;
    jpeg_destination_mgr dest;
    BYTE abBuffer[JPEG_INPUT_BYTES];
    bool bTruncated = false;
    HGLOBAL hDib = nullptr; // reading: the destination, freed on failure
    BYTE *pDib = nullptr;   // locked
    std::vector<BYTE> row;  // a CMYK scanline, or a row being encoded, or a marker's bytes
    // Reading: what the carried markers held, and how much of the bound they took.
    IOMETADATA *pMeta = nullptr;
    std::vector<ICCPIECE> iccPieces;
    int nIccCount = 0;
    int64_t nKeptBytes = 0;
    bool bIccDropped = false;
    // Reading: libjpeg's warnings, the progress monitor and where it stands.
    int nWarnings = 0;
    jpeg_progress_mgr progress;
    bool bMultiScan = false;
    int32_t nInputPercent = 0;
    int nQuietCalls = 0;
    // Reading a multi-scan file from a stream: bytes read ahead, which libjpeg takes first.
    std::vector<BYTE> held;
};

// OnJpegError: libjpeg's error exit: keeps its message in the context and jumps back.
void OnJpegError(j_common_ptr cinfo);

// OnJpegMessage: libjpeg's trace messages are dropped; its warnings (corrupt data it decoded
// around) become notices of a read, the first JPEG_SHOWN_WARNINGS of them, and one past
// JPEG_MAX_WARNINGS refuses the file. An end of the file is seen through the source instead.
void OnJpegMessage(j_common_ptr cinfo, int nLevel);

// JpegErrorsOf: the context's error manager with these handlers, for cinfo.err.
jpeg_error_mgr *JpegErrorsOf(JPEGCONTEXT *pContext);

#endif // LUMOFX_IO_JPEGPARTS_H
