// The inside of liblumoio: the codec table, the reading context (IOSOURCE) and the writing
// context (IOSINK) that every codec uses, and the helpers that keep the limits in one place.
//
// How to add a format. Write src/io/<name>codec.cpp with a read routine
// `bool ReadXxx(IOSOURCE *pSource, IOREADRESULT *pResult)` and, if the format is written, a
// write routine `bool WriteXxx(IOSINK *pSink, const IOWRITEJOB &job)`, declare the three with
// IO_CODEC_ROUTINES below, and add one row to g_aCodecs in src/io/iocodecs.cpp (name, title,
// extensions, sniff, read, write, what it carries, one-line descriptions naming the fields and
// flags of LUMOIOOPTIONS, whose front-end words src/api/frontwords.h gives); the public functions,
// the command (--format, --formats, output names) and the Python module pick the row up from
// there. A codec of more than one file shares its declarations in a section of this header (JPEG,
// whose shared context holds libjpeg's records, in jpegparts.h). A read routine:
//   - takes its first bytes from the source after the sniff matched: the source still starts at
//     byte 0 (SourcePeek looked without consuming);
//   - streams: SourceRead/SourceReadExact/SourceSkip through the file; a library that pulls
//     bytes gets them from a callback over SourceRead. A format that needs random access (TIFF)
//     asks SourceMemory (the bytes of a memory source) or SourceSeekable/SourceSeek (a regular
//     file) and, for a pipe, SourceSlurp (reads the rest into memory up to a bound);
//   - checks the pixel limit with CheckImageSize from the header before it allocates anything,
//     then gets the destination with AllocDibBlock and decodes straight into it, band by band
//     (no second copy of the image);
//   - calls SourceProgress(pSource, nRowsDone, nRows) between bands (and in the library's row
//     callback): it answers false once the host cancelled, and the routine then returns false;
//   - refuses with SourceFail(pSource, LUMO_ERR_..., "why"); on any false return it frees what
//     it allocated (the result's blocks included) before returning;
//   - reports harmless faults with SourceNotice; puts an alpha plane in pResult->hAlpha (when
//     KeepAlpha) and metadata in pResult->meta (when KeepMetadata), each piece of metadata at
//     most LUMOIO_MAX_METADATA_BYTES; skips ancillary data it does not carry without holding it.
// A write routine gets the locked DIB (its shape already checked), writes through SinkWrite,
// calls SinkProgress between bands, and writes what job.pMeta / job.pAlpha hold when its format
// can (else it adds a notice saying what was not carried).
//
// Index:
//   IOTEXTENTRY, IOMETADATA, IOREADRESULT, IOSOURCE, IOSINK, IOWRITEJOB   the records
//   IOCARRY_*, IOCODEC, Codecs, FindCodec, CodecOfPath, SideLimitText      the codec table
//   ConvertToSrgb                                                           ICC profiles to sRGB
//   ---- reading: Source* (iosource.cpp), CheckImageSize, AllocDibBlock, Blend, GetU16 ...
//   ---- writing: Sink* (iosource.cpp)
//   ---- the codecs: Sniff*, Read*, Write* of each format
//   ---- BMP's, PNG's and TIFF's parts shared between the files of one codec
//   ---- rows and EXIF (iorows.cpp), facts (iofacts.cpp), the drivers (lumoio.cpp)
#ifndef LUMOFX_IO_IOCODEC_H
#define LUMOFX_IO_IOCODEC_H

#include "dibbytes.h"
#include "lumoio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a file carries besides its pixels, as bytes.
struct IOTEXTENTRY
{
    std::string sKey;
    std::vector<BYTE> value;
    std::string sLanguage;       // an international entry's language tag; "" when none
    std::string sTranslatedKey;  // its key in that language (UTF-8); "" when none
    bool bInternational = false; // read from (or to be written as) an entry with these fields
};

// TextEntry: a plain (not international) text entry of nBytes at pValue under sKey.
inline IOTEXTENTRY
TextEntry(const std::string &sKey, const void *pValue, size_t nBytes)
{
    IOTEXTENTRY entry;
    entry.sKey = sKey;
    entry.value.assign((const BYTE *)pValue, (const BYTE *)pValue + nBytes);
    return entry;
}

// Keys of text entries that stand for the same item in every format.
const char *const IOTEXT_COMMENT = "Comment"; // JPEG COM, GIF comment extension
const char *const IOTEXT_DESCRIPTION = "Description";
const char *const IOTEXT_MAKE = "Make";
const char *const IOTEXT_MODEL = "Model";
const char *const IOTEXT_SOFTWARE = "Software";
const char *const IOTEXT_AUTHOR = "Author";
const char *const IOTEXT_COPYRIGHT = "Copyright";
const char *const IOTEXT_CREATION_TIME = "Creation Time";

struct IOMETADATA
{
    std::vector<BYTE> icc;
    std::vector<BYTE> exif;
    std::vector<BYTE> xmp;
    std::vector<IOTEXTENTRY> texts;
    LUMOIOCOLOURINFO colour = {}; // sRGB / gamma / chromaticities; zero: not stated
};

// What a read gives: the image block (unlocked, the caller's), the alpha plane, metadata.
struct IOREADRESULT
{
    HGLOBAL hDib = nullptr;
    HGLOBAL hAlpha = nullptr;
    int32_t nFileBits = 8;     // bits per sample in the file
    int32_t nFileBitCount = 0; // bits per pixel in the file; 0: the image's
    bool bFileAlpha = false;   // the file's pixels carry transparency (kept or flattened)
    int32_t nFrames = 0;       // frames or pages in the file; 0: one
    IOMETADATA meta;
};

// The reading context: a memory buffer, a regular file or a stream (pipe, terminal, socket),
// with a read-ahead buffer for file descriptors, the options, the first error and the notices.
struct IOSOURCE
{
    // The bytes: pMemory/nMemory for memory, fd otherwise.
    const BYTE *pMemory = nullptr;
    size_t nMemory = 0;
    int fd = -1;
    bool bSeekable = false;   // a regular file: SourceSeek works, nSize is known
    int64_t nSize = -1;       // total bytes when known (memory, regular file), else -1
    int64_t nOffset = 0;      // bytes consumed
    int64_t nBase = 0;        // a regular file: its position when reading began
    std::vector<BYTE> buffer; // read-ahead of an fd source
    size_t nBufferStart = 0, nBufferEnd = 0;
    bool bEnd = false; // the fd has reached its end

    LUMOIOOPTIONS options = {};
    int64_t nMaxPixels = LUMOIO_DEFAULT_MAX_PIXELS;
    int32_t nLastPercent = -1;

    int32_t nError = LUMO_ERR_NONE;
    int nErrno = 0; // the system's error code of a refused file operation, else 0
    std::string sError;
    std::vector<std::string> notices;
};

// Bytes an fd sink collects before it writes them: a library that writes a chunk a byte at a
// time costs one write() per SINK_BUFFER_BYTES.
const size_t SINK_BUFFER_BYTES = 256 << 10;

// The writing context: a file descriptor (written through a buffer that SinkFlush empties) or a
// byte vector (tests, memory targets).
struct IOSINK
{
    int fd = -1;
    std::vector<BYTE> *pBytes = nullptr;
    std::vector<BYTE> buffer; // an fd sink's bytes not yet written
    LUMOIOOPTIONS options = {};
    int32_t nLastPercent = -1;
    int32_t nError = LUMO_ERR_NONE;
    int nErrno = 0; // the system's error code of a refused file operation, else 0
    std::string sError;
    std::vector<std::string> notices;
};

// What a write routine writes: the locked DIB and its shape, the alpha plane and metadata to
// carry (NULL: none).
struct IOWRITEJOB
{
    const BYTE *pDib;
    DIBSHAPE shape;
    const BYTE *pAlpha; // a locked 8-bit grey DIB of the same size, or NULL
    DIBSHAPE alphaShape;
    const IOMETADATA *pMeta;
};

// What a format carries (IOCODEC::fCarries).
const uint32_t IOCARRY_ALPHA = 1u << 0;
const uint32_t IOCARRY_ICC = 1u << 1;
const uint32_t IOCARRY_EXIF = 1u << 2;
const uint32_t IOCARRY_TEXT = 1u << 3;
const uint32_t IOCARRY_XMP = 1u << 4;
const uint32_t IOCARRY_COLOURINFO = 1u << 5; // sRGB / gamma / chromaticities
const uint32_t IOCARRY_DENSITY = 1u << 6;    // the header's pixels per metre
const uint32_t IOCARRY_GREY = 1u << 7;       // an image of the grey ramp is written as grey
const uint32_t IOCARRY_GREYALPHA = 1u << 8;  // ... and so is one with an alpha plane

// One row of the codec table.
struct IOCODEC
{
    const char *pszName;       // "png": lower case, the name a write takes
    const char *pszTitle;      // "PNG": how messages name it
    const char *pszExtensions; // ".png" or ".bmp .dib": names that mean this format
    const char *pszAliases;    // other names of it ("dib"), space-separated; may be ""
    size_t nSniffBytes;        // bytes pfnSniff looks at
    bool (*pfnSniff)(const BYTE *pHead, size_t nHead); // nHead may be short near the end
    bool (*pfnRead)(IOSOURCE *pSource, IOREADRESULT *pResult);
    bool (*pfnWrite)(IOSINK *pSink, const IOWRITEJOB &job); // NULL: not written
    uint32_t fCarries;
    const char *pszReads;  // what reading takes, as LumoIoFormat gives it
    const char *pszWrites; // what writing makes; NULL when not written
    int64_t nMaxSide;      // writing: the largest width and height the format (as its library
                           // writes it) holds; 0: none below the library's own
};

// Codecs: the table (iocodecs.cpp), ending with a row whose pszName is NULL.
const IOCODEC *Codecs();

// FindCodec: the row whose name or alias is sName (any case), or NULL.
const IOCODEC *FindCodec(const std::string &sName);

// CodecOfPath: the row whose extension the last component of sPath has, or NULL.
const IOCODEC *CodecOfPath(const std::string &sPath);

// SideLimitText: why pCodec cannot write an image of nWidth x nHeight ("PNG holds at most 1000000
// pixels a side; this image is 256 x 1048576"), or "" when its sides are within the format's.
std::string SideLimitText(const IOCODEC *pCodec, int64_t nWidth, int64_t nHeight);

// ConvertToSrgb (srgb.cpp): the pixels (or colour table) of pResult->hDib, described by the ICC
// profile in pResult->meta.icc, turned into sRGB in place, the profile replaced by the sRGB one;
// nothing changes without a profile. Without LUMOIO_KEEP_METADATA every other piece of metadata is
// dropped. False with the source's error set when the profile cannot be used.
bool ConvertToSrgb(IOSOURCE *pSource, IOREADRESULT *pResult);

// ---- reading ---------------------------------------------------------------------------------

// Bytes SourcePeek may look at in one call; more than any sniff needs.
const size_t IO_PEEK_MAX = 4096;

// InitMemorySource / InitFdSource: a context over the bytes or the descriptor, with options
// (NULL: defaults) copied in.
void InitMemorySource(IOSOURCE *pSource, const void *pData, size_t nBytes,
                      const LUMOIOOPTIONS *pOptions);
void InitFdSource(IOSOURCE *pSource, int fd, const LUMOIOOPTIONS *pOptions);

// SourceFail: records nCode and sWhy as the source's error (the first one stays) and returns
// false, so that a check reads `return SourceFail(...)`.
bool SourceFail(IOSOURCE *pSource, int32_t nCode, const std::string &sWhy);
// SourceSystemFail: SourceFail with LUMO_ERR_ARGUMENT for a file operation the system refused
// with nErrno: the message is pszWhat, ": " and the system's reason; nErrno is kept for errno.
bool SourceSystemFail(IOSOURCE *pSource, const char *pszWhat, int nErrno);

// SourceNotice: a harmless fault of the file, for the host.
void SourceNotice(IOSOURCE *pSource, const std::string &sNotice);

// SourcePeek: up to nBytes (at most IO_PEEK_MAX) of the next bytes into *ppHead without
// consuming them; returns how many there are (fewer only at the end). 0 and an error on failure.
size_t SourcePeek(IOSOURCE *pSource, size_t nBytes, const BYTE **ppHead);

// SourceRead: up to nBytes into pDest; returns how many were read (fewer only at the end or on
// an error, which is recorded: check pSource->nError).
size_t SourceRead(IOSOURCE *pSource, void *pDest, size_t nBytes);

// SourceReadExact: exactly nBytes, or false with an error naming sWhat ("its info header") as
// where the file is truncated.
bool SourceReadExact(IOSOURCE *pSource, void *pDest, size_t nBytes, const char *pszWhat);

// SourceSkip: consumes nBytes without keeping them (a seek on a regular file); false when the
// file ends first (no error recorded: the caller says what was cut) or on a read error.
bool SourceSkip(IOSOURCE *pSource, int64_t nBytes);

// SourceRemaining: bytes left when the size is known, else -1.
int64_t SourceRemaining(const IOSOURCE *pSource);

// SourceMemory: for a memory source, all its bytes and their count; NULL otherwise.
const BYTE *SourceMemory(const IOSOURCE *pSource, size_t *pnBytes);

// SourceSeek: for a seekable source (memory or a regular file), moves to byte nOffset of the
// file; false otherwise.
bool SourceSeek(IOSOURCE *pSource, int64_t nOffset);

// SourceSlurp: the rest of the source into *pBytes, up to nMaxBytes (more refuses with
// LUMO_ERR_IMAGE); for formats that need random access on a stream.
bool SourceSlurp(IOSOURCE *pSource, int64_t nMaxBytes, std::vector<BYTE> *pBytes);

// SourceProgress: reports nDone of nTotal (rows, bands) to the host when the percentage
// changes; false, with LUMO_ERR_CANCELLED recorded, once the host cancelled.
bool SourceProgress(IOSOURCE *pSource, int64_t nDone, int64_t nTotal);

// KeepAlpha, KeepMetadata: whether the host asked for the alpha plane and the metadata (or a
// conversion to sRGB, which reads the ICC profile).
bool KeepAlpha(const IOSOURCE *pSource);
bool KeepMetadata(const IOSOURCE *pSource);

// CheckImageSize: refuses (LUMO_ERR_IMAGE, message naming the limit) an image of nWidth x
// nHeight whose packed DIB of nBitCount bits with nTableEntries colours would pass a limit: a
// side of at least 1 and at most CODEC_MAX_SIDE, the pixel limit, CODEC_MAX_DIB_BYTES, and the
// sides of the format the host will write it in (LUMOIO_FOR_FORMAT).
bool CheckImageSize(IOSOURCE *pSource, int64_t nWidth, int64_t nHeight, int64_t nBitCount,
                    int64_t nTableEntries, int64_t nMaskBytes);

// AllocDibBlock: a new zero-filled movable block for a packed DIB of that shape (checked with
// CheckImageSize first) and nExtraBytes of room after its rows (for a decoder that lays rows out
// wider first; the caller cuts the block afterwards), its 40-byte header written (biClrUsed from
// nTableEntries when shorter than the depth's table, densities 0); *ppBlock gets it locked and
// *pShape its layout. 0 with an error on failure. Zero-filled pages of a large block cost no
// memory until rows are written.
HGLOBAL AllocDibBlock(IOSOURCE *pSource, int64_t nWidth, int64_t nHeight, int64_t nBitCount,
                      int64_t nTableEntries, bool bBitfields, int64_t nExtraBytes, BYTE **ppBlock,
                      DIBSHAPE *pShape);

// AllocGreyBlock: AllocDibBlock for an 8-bit image whose table is the grey ramp 0 ... 255: an
// alpha plane (0 transparent, 255 opaque) or a grey image.
HGLOBAL AllocGreyBlock(IOSOURCE *pSource, int64_t nWidth, int64_t nHeight, BYTE **ppBlock,
                       DIBSHAPE *pShape);

// Blend: a channel value with alpha nAlpha (0 ... 255) over the background value, rounded.
inline BYTE
Blend(int32_t nValue, int32_t nAlpha, int32_t nBackground)
{
    return (BYTE)((nValue * nAlpha + nBackground * (255 - nAlpha) + 127) / 255);
}

// Sample16To8: a 16-bit sample (0 ... 65535) as 8 bits, v / 257 rounded: the rule of every
// codec that reduces 16-bit samples (libpng's png_set_scale_16 computes the same).
inline BYTE
Sample16To8(uint32_t nValue)
{
    return (BYTE)((nValue + 128) / 257);
}

// GetU16, GetU32: a 16- or 32-bit value at p in either byte order (bLittle: least significant
// byte first), as TIFF and EXIF store them.
inline uint32_t
GetU16(const BYTE *p, bool bLittle)
{
    return bLittle ? (uint32_t)p[0] | (uint32_t)p[1] << 8 : (uint32_t)p[0] << 8 | p[1];
}

inline uint32_t
GetU32(const BYTE *p, bool bLittle)
{
    return bLittle ? GetU16(p, true) | GetU16(p + 2, true) << 16
                   : GetU16(p, false) << 16 | GetU16(p + 2, false);
}

// PutU16, PutU32: v stored at p in that byte order.
inline void
PutU16(BYTE *p, uint32_t v, bool bLittle)
{
    p[bLittle ? 0 : 1] = (BYTE)v;
    p[bLittle ? 1 : 0] = (BYTE)(v >> 8);
}

inline void
PutU32(BYTE *p, uint32_t v, bool bLittle)
{
    PutU16(p + (bLittle ? 0 : 2), v & 0xFFFF, bLittle);
    PutU16(p + (bLittle ? 2 : 0), v >> 16, bLittle);
}

// ---- writing ---------------------------------------------------------------------------------

// SinkFail: records an error (the first stays) and returns false.
bool SinkFail(IOSINK *pSink, int32_t nCode, const std::string &sWhy);
// SinkSystemFail: the same as SourceSystemFail for a sink.
bool SinkSystemFail(IOSINK *pSink, const char *pszWhat, int nErrno);

// SinkWrite: nBytes to the sink (an fd sink may keep them in its buffer until SinkFlush); false
// with an error (the system's reason) on failure.
bool SinkWrite(IOSINK *pSink, const void *pData, size_t nBytes);

// SinkFlush: writes out what an fd sink's buffer holds; false with an error on failure.
bool SinkFlush(IOSINK *pSink);

// SinkProgress: as SourceProgress, for writing.
bool SinkProgress(IOSINK *pSink, int64_t nDone, int64_t nTotal);

// ---- the codecs --------------------------------------------------------------------------------

// SniffXxx, ReadXxx and WriteXxx of each format, as "How to add a format" above describes them.
#define IO_CODEC_ROUTINES(Name)                                                                    \
    bool Sniff##Name(const BYTE *pHead, size_t nHead);                                             \
    bool Read##Name(IOSOURCE *pSource, IOREADRESULT *pResult);                                     \
    bool Write##Name(IOSINK *pSink, const IOWRITEJOB &job);
IO_CODEC_ROUTINES(Bmp)
IO_CODEC_ROUTINES(Png)
IO_CODEC_ROUTINES(Jpeg)
IO_CODEC_ROUTINES(Tiff)
IO_CODEC_ROUTINES(Gif)
IO_CODEC_ROUTINES(Webp)
#undef IO_CODEC_ROUTINES

// ---- BMP's parts (bmpcodec.cpp, bmppixels.cpp, bmpwrite.cpp) ------------------------------------

// Bytes of the BITMAPFILEHEADER in front of the DIB.
const int64_t FILE_HEADER_BYTES = 14;

// Compressions as the reader tells them apart (the OS/2 header gives 3 and 4 other meanings).
enum BMPCOMPRESSION
{
    BMP_RGB,
    BMP_RLE8,
    BMP_RLE4,
    BMP_BITFIELDS,
    BMP_ALPHABITFIELDS,
    BMP_JPEG,
    BMP_PNG,
    BMP_HUFFMAN,
    BMP_RLE24,
    BMP_OTHER
};

// What the file's headers say, widened to 64 bits.
struct BMPHEADER
{
    int64_t nHeaderBytes;
    int64_t nOffBits;
    int64_t nWidth;
    int64_t nHeight; // negative: top-down rows
    int64_t nPlanes;
    int64_t nBitCount;
    uint32_t nRawCompression;
    BMPCOMPRESSION compression;
    int64_t nSizeImage;
    int32_t nXPelsPerMeter;
    int32_t nYPelsPerMeter;
    int64_t nClrUsed;
    bool bCore;          // 12-byte header: 3-byte colour entries, 16-bit sizes
    bool bMasksInHeader; // 52-, 56-, 108- and 124-byte headers hold the masks
    uint32_t aMasks[4];  // red, green, blue, alpha
};

// The pixel data of the file as a stream: first what the prefix holds past the pixel offset, then
// the source.
struct BMPPIXELS
{
    IOSOURCE *pSource;
    const BYTE *pPrefix; // prefix bytes at and after the pixel offset
    size_t nPrefix;
    int64_t nRead; // pixel bytes taken so far
};

// Rows of a band of uncompressed pixels read in one call: about this many bytes.
const int64_t BMP_BAND_BYTES = 1 << 20;

// BmpBandRows: rows of nRowBytes each that make a band of about BMP_BAND_BYTES; at least 1.
inline int64_t
BmpBandRows(int64_t nRowBytes)
{
    int64_t nRows = BMP_BAND_BYTES / nRowBytes;
    return nRows < 1 ? 1 : nRows;
}

// CopyBmpRows: uncompressed rows of the file straight into the DIB's rows, turned bottom-up, 2-bit
// pixels widened to 4 bits, band by band with a progress report between bands. The last row may
// lack its padding. The caller has checked, where the file's length is known, that it holds the
// rows.
bool CopyBmpRows(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nDstStride,
                 IOSOURCE *pOut);

// SplitBmpRows32: the 32-bit rows of the file, band by band, into the 24-bit DIB rows at pBits
// (channels under the header's masks scaled to 8 bits; BI_RGB: blue, green, red, an unused byte)
// and, when pAlpha is given, the channel under the alpha mask into the 8-bit rows at pAlpha,
// turned bottom-up, with a progress report between bands. The caller has checked, where the
// file's length is known, that it holds the rows.
bool SplitBmpRows32(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nDstStride,
                    BYTE *pAlpha, int64_t nAlphaStride, IOSOURCE *pOut);

// FinishBmpAlpha: after SplitBmpRows32 filled the alpha plane: an alpha of 0 everywhere (a writer
// that set the mask and never the channel) reads as opaque; otherwise the plane is kept for the
// host when it asked for it, or the colours are flattened onto the background. Returns whether the
// plane is kept; when not, the caller frees it. *pbAny: whether the file has any alpha.
bool FinishBmpAlpha(BYTE *pBits, int64_t nDstStride, const BYTE *pAlpha, int64_t nAlphaStride,
                    int64_t w, int64_t h, IOSOURCE *pOut, bool *pbAny);

// DecodeBmpRle: BI_RLE8 or BI_RLE4 data to the end of the file into the DIB's zero-filled rows,
// with a progress report as rows are finished. A run or a move past the image, or data that
// ends before the end-of-bitmap code, refuses the file. Pixels that the data skips keep index 0.
bool DecodeBmpRle(BMPPIXELS *pPixels, const BMPHEADER &header, BYTE *pBits, int64_t nStride,
                  IOSOURCE *pOut);

// CheckBmpIndices: a notice when pixels name entries past the colour table (they show as black).
void CheckBmpIndices(const BYTE *pBits, int64_t nStride, int64_t w, int64_t h, int64_t nBitCount,
                     int64_t nEntries, IOSOURCE *pOut);

// ---- PNG's image data (pngidat.cpp) -------------------------------------------------------------

// How the DIB's pixels lie in the PNG written.
enum PNGLAYOUT
{
    LAYOUT_PALETTE,   // indices as they lie in the DIB
    LAYOUT_GREY,      // an image of the grey ramp: its bytes
    LAYOUT_GREYALPHA, // ... with the alpha plane: grey, alpha
    LAYOUT_RGB,       // red, green, blue
    LAYOUT_RGBA       // red, green, blue, alpha
};

// WritePngImageData: the image's rows filtered and deflated at nLevel into IDAT chunks, then IEND,
// with a progress report per band of rows. Palette rows are not filtered; at levels 1 and 2 every
// row takes the Up filter (cheap, and the best single filter on pictures); at 3 and above each row
// takes the filter that libpng's adaptive choice would. The zlib stream has a 32 KiB window, memory
// level 8 and the default strategy (Z_FILTERED, libpng's choice for filtered rows, made the demo
// scene 14% larger at level 6 for no gain in time). Returns false with *pError set (zlib's failure)
// or with the sink's error (a write, a cancel).
bool WritePngImageData(IOSINK *pSink, const IOWRITEJOB &job, PNGLAYOUT layout, int32_t nLevel,
                       std::string *pError);

// ---- TIFF's parts (tiffcodec.cpp, tiffread.cpp, tiffexif.cpp, tiffwrite.cpp) ------------------

typedef struct tiff TIFF; // libtiff's handle, as tiffio.h declares it

// A TIFF stream: the source (read through SourceSeek/SourceRead, or memory), or a growing byte
// vector being written.
struct TIFFSTREAM
{
    IOSOURCE *pSource = nullptr;
    const BYTE *pMemory = nullptr; // reading from memory
    size_t nMemory = 0;
    std::vector<BYTE> *pOut = nullptr; // writing
    int64_t nAt = 0;
    std::string sError; // libtiff's last error message
};

// OpenTiffStream: libtiff over the stream in pszMode ("rm" to read, "wl" or "wb" to write
// little- or big-endian); until CloseTiffStream, libtiff's messages on this thread go to
// pStream->sError. NULL when libtiff refuses (its message in pStream->sError).
TIFF *OpenTiffStream(TIFFSTREAM *pStream, const char *pszMode);

// CloseTiffStream: closes tif (NULL: nothing to close) and stops keeping libtiff's messages.
void CloseTiffStream(TIFF *tif);

// TiffStreamBytesAt: the nBytes at byte nAt of the stream into pDest; false when not all are
// there.
bool TiffStreamBytesAt(TIFFSTREAM *pStream, uint64_t nAt, size_t nBytes, BYTE *pDest);

// PlainTiffReason: libtiff's last message as a reader of the file would put it (libtiff counts
// rows from 4294967295 before the first and names its own routines).
std::string PlainTiffReason(const TIFFSTREAM *pStream);

// ReadTiffPage: the current directory of tif into *pResult. False with the source's error set
// and nothing left allocated.
bool ReadTiffPage(TIFF *tif, IOSOURCE *pSource, TIFFSTREAM *pStream, IOREADRESULT *pResult);

// The ASCII tags carried as text entries, under the keys every format shares.
struct TIFFTEXTTAG
{
    uint32_t nTag;
    const char *pszKey;
    const char *pszTagName; // also taken as the key when writing
};
const size_t TIFF_TEXT_TAGS = 7;
extern const TIFFTEXTTAG g_aTiffTextTags[TIFF_TEXT_TAGS];

// Tags of the EXIF block's first directory that the TIFF writer looks at.
const uint16_t EXIF_IFD_TAG = 34665, GPS_IFD_TAG = 34853, INTEROP_IFD_TAG = 40965;
const uint16_t ORIENTATION_TAG = 274;

// One entry of a directory of an EXIF block: its value's bytes in the block's byte order, or the
// directory it points to.
struct EXIFNODE
{
    uint16_t nTag = 0, nType = 0;
    uint32_t nCount = 0;
    std::vector<BYTE> value;
    int32_t nChild = -1; // index of the directory pointed to
};

// An EXIF block's directories as a tree (directory 0 the first).
struct EXIFTREE
{
    bool bLittle = true;
    std::vector<std::vector<EXIFNODE>> dirs;
    size_t nBytes = 0;       // of values, against LUMOIO_MAX_METADATA_BYTES
    bool bThumbnail = false; // the first directory links a second (a thumbnail's)
};

// ExifTreeOfBlock: the directories of an EXIF block (TIFF header first). False when it has none
// that can be read.
bool ExifTreeOfBlock(const std::vector<BYTE> &exif, EXIFTREE *pTree);

// ReadExifBlock: the EXIF block of a classic TIFF file read through the stream: the descriptive
// tags and orientation of its first directory and the EXIF and GPS directories it points to,
// laid out as an EXIF block in the file's byte order. Empty when the file has no EXIF directory.
std::vector<BYTE> ReadExifBlock(TIFFSTREAM *pStream);

// LinkExifDirs: the EXIF and GPS directories of the tree appended to the classic TIFF file in
// *pOut (written in the tree's byte order), and the pointers to them in its first directory set.
void LinkExifDirs(const EXIFTREE &tree, std::vector<BYTE> *pOut);

// ---- rows and EXIF for the encoders (iorows.cpp) -----------------------------------------------

// FinishRead: the one clean-up of a reader: unlocks the image's block (pDib: its address while
// locked, else NULL) and the alpha plane's (pAlpha likewise); then, when bOk, hands hDib and
// hAlpha to *pResult, else frees both. Returns bOk.
bool FinishRead(bool bOk, HGLOBAL hDib, const BYTE *pDib, HGLOBAL hAlpha, const BYTE *pAlpha,
                IOREADRESULT *pResult);

// GetBgrRowAnyDepth: memory row y of any DIB of the model as 3 x nWidth bytes blue, green, red
// (palette indices looked up, past the table black).
void GetBgrRowAnyDepth(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pBgr);

// AlphaRowOf: memory row y of the job's alpha plane (job.pAlpha must be set).
inline const BYTE *
AlphaRowOf(const IOWRITEJOB &job, int64_t y)
{
    return job.pAlpha + job.alphaShape.nBitsOffset + y * job.alphaShape.nStride;
}

// AddAlphaInPlace: the nWidth pixels of 3 bytes at pPixels (blue, green, red) spread in place to
// 4 bytes each, the alpha byte of pAlpha last, from the end so that no pixel is overwritten before
// it moves; bRgb puts red first (red, green, blue, alpha), else blue, green, red, alpha.
void AddAlphaInPlace(BYTE *pPixels, int64_t nWidth, const BYTE *pAlpha, bool bRgb);

// GetIndexRow: memory row y of a 1-, 4- or 8-bit DIB as one index byte per pixel.
void GetIndexRow(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pIndices);

// IsGreyDib: an 8-bit DIB whose 256 entries are the grey ramp 0 ... 255.
bool IsGreyDib(const BYTE *pDib, const DIBSHAPE &shape);

// An entry of an EXIF directory: its type (2 ASCII, 3 SHORT, ...), count, the offset of its
// value in the block (checked to lie within it) and the block's byte order.
struct EXIFENTRY
{
    uint32_t nType = 0, nCount = 0;
    size_t nValueOffset = 0;
    bool bLittle = false;
};

// ExifFind: the entry of nTag in the first directory of an EXIF block (TIFF header first) or,
// with bInExifDirectory, in the EXIF directory the first one points to (tag 0x8769). False when
// there is none or the block is damaged.
bool ExifFind(const std::vector<BYTE> &exif, uint32_t nTag, bool bInExifDirectory,
              EXIFENTRY *pEntry);

// ExifOrientation: the orientation (1-8) of an EXIF block (TIFF header first) from its first
// directory, or 0 when it has none; *pnValueOffset (may be NULL) gets where its value lies.
int32_t ExifOrientation(const std::vector<BYTE> &exif, size_t *pnValueOffset);

// SetExifOrientation: rewrites the orientation of an EXIF block that has one.
void SetExifOrientation(std::vector<BYTE> *pExif, int32_t nOrientation);

// ApplyExifOrientation: applies EXIF orientation nOrientation (2-8) to the image of *phDib with
// the library's own turns and mirrors. False with the source's error set (the image then stays as
// it was).
bool ApplyExifOrientation(IOSOURCE *pSource, HGLOBAL *phDib, int32_t nOrientation);

// ---- what a record says beyond the pixels (iofacts.cpp) ----------------------------------------

// IccFacts: the description (UTF-8) and data colour space ("RGB", "GRAY", ...) of an ICC
// profile; each "" where the profile does not say or is damaged.
void IccFacts(const std::vector<BYTE> &icc, std::string *pDescription, std::string *pColourSpace);

// ExifText: the text of an ASCII entry of an EXIF block (see ExifFind), trailing spaces dropped;
// "" when there is none.
std::string ExifText(const std::vector<BYTE> &exif, uint32_t nTag, bool bInExifDirectory);

// ---- the drivers (lumoio.cpp) ------------------------------------------------------------------

// ReadImage: sniffs the source, reads it with its codec, applies LUMO_NORMALIZE_TO24. Returns
// true with *pResult filled and *ppCodec set (the caller owns the result's blocks), or false
// with the source's error set and nothing left allocated.
bool ReadImage(IOSOURCE *pSource, IOREADRESULT *pResult, const IOCODEC **ppCodec);

// FreeReadResult: frees the blocks of a result and clears it.
void FreeReadResult(IOREADRESULT *pResult);

// WriteImage: locks hDib (and hAlpha), checks them and writes them with the codec to the sink.
bool WriteImage(IOSINK *pSink, const IOCODEC *pCodec, HGLOBAL hDib, HGLOBAL hAlpha,
                const IOMETADATA *pMeta);

#endif // LUMOFX_IO_IOCODEC_H
