/*
 * lumoio.h: image files in and out of LumoFx's movable blocks (library liblumoio).
 *
 * Reading makes a new unlocked movable block holding a packed DIB of the library's model: a
 * 40-byte BITMAPINFOHEADER, the masks of a 16/32-bit BI_BITFIELDS image, the colour table and
 * bottom-up rows padded to 4 bytes. The format is told by the file's first bytes, never by its
 * name. Writing chooses the format by the name given (or the file name's extension) and writes
 * through a temporary file beside the target that is renamed into place, so a failed or
 * cancelled write never leaves part of a file.
 *
 * Limits: an image of more than nMaxPixels pixels (default LUMOIO_DEFAULT_MAX_PIXELS, 2^28) is
 * refused from its header, before anything is allocated; so is an image whose packed DIB would
 * pass 2^31 - 1 bytes, more than 2^20 pixels a side, or rows the file cannot hold.
 *
 * Every function records the calling thread's last error (LumoFxLastError of lumofx.h): on
 * success LUMO_ERR_NONE; on failure one code and one short English message:
 *   LUMO_ERR_IMAGE     the file is not an image this library reads (unknown format, damaged,
 *                      truncated, a depth or compression it does not take, past a limit), or
 *                      the block to write is not a packed DIB of the model
 *   LUMO_ERR_ARGUMENT  a NULL or empty path or buffer, an unknown format name, or a file that
 *                      cannot be opened, read or written (the message gives the system's reason)
 *   LUMO_ERR_HANDLE    the block to write is 0 or freed
 *   LUMO_ERR_MEMORY    the image's block could not be allocated
 *   LUMO_ERR_LOCK      a block could not be locked
 *   LUMO_ERR_CANCELLED the progress callback answered 0
 *   LUMO_ERR_DEVICE    LUMO_NORMALIZE_TO24 was asked and the device conversion failed
 * When a file could not be opened, read or written, errno holds the system's error code after
 * the call (ENOENT, EACCES, ENOSPC, ...; EISDIR for a directory); after every other failure it
 * is 0 or as the host left it, so a host that sets errno to 0 first tells the two apart.
 */
#ifndef LUMOIO_H
#define LUMOIO_H

#include "lumofx.h"

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define LUMOIO_API
#else
#define LUMOIO_API __attribute__((visibility("default")))
#endif

/* Flags of reading (fFlags), with LUMO_NORMALIZE_TO24 of lumofx.h (16/32-bit to 24-bit). */
#define LUMOIO_KEEP_ALPHA 2 /* LumoIoRead*: an alpha channel also goes to hAlpha */
#define LUMOIO_KEEP_METADATA                                                                       \
    4                        /* LumoIoRead*: the ICC profile, EXIF, XMP, text and the colour       \
                                chunks are kept */
#define LUMOIO_AUTO_ORIENT 8 /* LumoIoRead*: a JPEG's EXIF orientation is applied */
/* LumoIoRead*: the image is to be written in the format of index nIndex (LumoIoFormat): a width
   or height past what that format holds is refused from the header, before any pixel is read.
   The index takes bits 24-30 of fFlags. */
#define LUMOIO_FOR_FORMAT(nIndex) ((int32_t)(((nIndex) + 1) & 0x7F) << 24)
/* Flags of writing (fFlags). */
#define LUMOIO_LOSSLESS                                                                            \
    16 /* LumoIoWrite*: WebP is written lossless even when nQuality is given (nQuality then sets   \
          the effort) */
#define LUMOIO_NO_DITHER                                                                           \
    32 /* LumoIoWrite*: an image of more than 8 bits written as GIF is mapped to its palette       \
          without error diffusion */
/* LumoIoRead*: pixels described by an embedded RGB or grey ICC profile are turned into sRGB
   (LittleCMS, relative colorimetric) and the image then carries the sRGB profile instead; an
   image without a profile is taken as sRGB already. A profile that cannot be used fails the
   read (LUMO_ERR_IMAGE, with its reason). Without LUMOIO_KEEP_METADATA the profile is the only
   metadata kept. */
#define LUMOIO_TO_SRGB 64

#define LUMOIO_DEFAULT_MAX_PIXELS ((int64_t)1 << 28)
/* Largest ICC profile, EXIF block, XMP packet or text entry kept; a larger one is skipped with a
 * notice. */
#define LUMOIO_MAX_METADATA_BYTES (16 << 20)

#ifdef __cplusplus
extern "C"
{
#endif

    /* Progress of a read or write: called once per band of rows with 0 ... 100, in order; an
       answer of 0 cancels (the call fails with LUMO_ERR_CANCELLED and nothing is kept or
       written). Also called when a blocking read or write is interrupted by a signal. */
    typedef int32_t (*LUMOIOPROGRESSPROC)(void *pContext, int32_t nPercent);
    /* A harmless fault of the file and how it was read ("its 2-bit pixels are widened ..."). */
    typedef void (*LUMOIONOTICEPROC)(void *pContext, const char *pszNotice);

    /* How to read or write; zero-filled means the defaults. */
    typedef struct LUMOIOOPTIONS
    {
        int32_t fFlags;      /* reading: LUMO_NORMALIZE_TO24 | LUMOIO_KEEP_ALPHA |
                                LUMOIO_KEEP_METADATA | LUMOIO_AUTO_ORIENT; writing:
                                LUMOIO_LOSSLESS | LUMOIO_NO_DITHER */
        int64_t nMaxPixels;  /* reading: the pixel limit; 0: LUMOIO_DEFAULT_MAX_PIXELS */
        int32_t bBackground; /* 1: transparency is flattened onto nRed, nGreen, nBlue; 0: white */
        uint8_t nRed, nGreen, nBlue;
        uint8_t nPaletteBits;    /* writing GIF: the adaptive palette's depth, 1, 4 or 8 (0: 8); a
                                    deeper image is reduced to it */
        int32_t bSetCompression; /* writing PNG: 1: nCompression (0-9) is used; 0: level 6 */
        int32_t nCompression;
        int32_t nQuality; /* writing: JPEG quality 1-100 (0: 90); WebP: 1-100 writes lossy at that
                             quality, 0 lossless */
        LUMOIOPROGRESSPROC pfnProgress;
        LUMOIONOTICEPROC pfnNotice;
        void *pContext; /* passed to both callbacks */
        /* reading: a JPEG or WebP may be decoded at a reduced scale (1/8 ... 7/8) whose size is
           still at least nReduceWidth x nReduceHeight; 0 and 0: full size */
        int32_t nReduceWidth, nReduceHeight;
    } LUMOIOOPTIONS;

    /* One text entry a file carries: a key and its bytes (UTF-8 where the format says so).
       Well-known keys name the same item in every format: "Comment" (a JPEG COM marker, a GIF
       comment), "Description", "Make", "Model", "Software", "Author", "Copyright",
       "Creation Time" (a TIFF's descriptive tags). */
    typedef struct LUMOIOTEXT
    {
        char *pszKey;
        uint8_t *pValue;
        size_t nValueBytes;
        char *pszLanguage;      /* an international entry's language tag ("en-GB"), or NULL */
        char *pszTranslatedKey; /* its key in that language (UTF-8), or NULL */
    } LUMOIOTEXT;

    /* How a file says its colours are meant, besides an ICC profile (zero: not said). */
    typedef struct LUMOIOCOLOURINFO
    {
        int32_t bSrgb; /* 1: the pixels are sRGB, with nSrgbIntent (0-3) */
        int32_t nSrgbIntent;
        uint32_t nGamma;             /* the file gamma x 100000 (45455 for 1/2.2); 0: not given */
        int32_t bChromaticities;     /* 1: aChromaticities holds white, red, green, blue x and y */
        uint32_t aChromaticities[8]; /* each x 100000 */
    } LUMOIOCOLOURINFO;

    /* An image with what its file carries. Filled by LumoIoRead*, freed by LumoIoFreeImage;
       a host may also fill one itself to write (pointers are only read). */
    typedef struct LUMOIOIMAGE
    {
        HGLOBAL hDib;      /* the image: a packed DIB of the model */
        HGLOBAL hAlpha;    /* 0, or an 8-bit grey DIB of the same size: 255 opaque */
        char szFormat[16]; /* reading: the file's format name, lower case ("bmp", "png") */
        int32_t nFileBits; /* reading: the file's bits per sample (16 for a 16-bit PNG) */
        uint8_t *pIcc;     /* ICC profile bytes, or NULL */
        size_t nIccBytes;
        uint8_t *pExif; /* EXIF (TIFF header first), or NULL */
        size_t nExifBytes;
        LUMOIOTEXT *pTexts;
        int32_t nTexts;
        int32_t nFileBitCount; /* reading: the file's bits per pixel (32 for a 32-bit BMP, 64
                                  for a 16-bit RGBA PNG) */
        int32_t bFileAlpha;    /* reading: 1 when the file's pixels carry transparency, whether
                                  it was kept as hAlpha or flattened */
        uint8_t *pXmp;         /* an XMP packet (UTF-8 XML), or NULL */
        size_t nXmpBytes;
        LUMOIOCOLOURINFO colour; /* sRGB, gamma and chromaticities the file states */
        int32_t nFrames; /* reading: the frames (GIF, WebP) or pages (TIFF) the file holds, of
                            which the first is read; 1 for the other formats */
    } LUMOIOIMAGE;

    /* What a read record says of its picture beyond the pixels, for display (LumoIoFacts). */
    typedef struct LUMOIOFACTS
    {
        char szIccDescription[256]; /* the ICC profile's description (UTF-8), or "" */
        char szIccColourSpace[8];   /* its data colour space ("RGB", "GRAY", "CMYK", "Lab"), or
                                       "" without a profile */
        int32_t nOrientation;       /* the EXIF orientation, 1-8; 0: not given */
        char szDate[32]; /* when it was taken or made: EXIF DateTimeOriginal, else DateTime, else
                            the "Creation Time" text ("2024:05:01 12:30:00"), or "" */
        int32_t nXDpi100, nYDpi100; /* the density in dots per inch x 100 (the image's header),
                                       0: not given */
    } LUMOIOFACTS;

    /* One format the library knows. */
    typedef struct LUMOIOFORMAT
    {
        const char *pszName;       /* "png": the name LumoWriteImageFile takes */
        const char *pszTitle;      /* "PNG" */
        const char *pszExtensions; /* ".png", ".bmp .dib": space-separated, lower case */
        const char *pszReads;      /* what reading takes, one line; NULL: not read */
        const char *pszWrites;     /* what writing makes, one line; NULL: not written */
    } LUMOIOFORMAT;

    /* LumoReadImageFile: reads the image file at pszPath into a new unlocked movable block;
       fFlags takes LUMO_NORMALIZE_TO24. Returns 0 on failure (LumoFxLastError says why). */
    LUMOIO_API HGLOBAL LumoReadImageFile(const char *pszPath, int32_t fFlags);

    /* LumoReadImageMemory: the same for the nBytes at pData (left as they are). */
    LUMOIO_API HGLOBAL LumoReadImageMemory(const void *pData, size_t nBytes, int32_t fFlags);

    /* LumoWriteImageFile: writes the image of hDib (left as it is) to pszPath in the format
       pszFormat names ("bmp", "png", ...; NULL: the one pszPath's extension names). Returns 1,
       or 0 on failure with nothing written. */
    LUMOIO_API int32_t LumoWriteImageFile(HGLOBAL hDib, const char *pszPath, const char *pszFormat);

    /* LumoIoReadFile, LumoIoReadFd, LumoIoReadMemory: read with options (NULL: defaults) into
       *pImage (filled; free it with LumoIoFreeImage). LumoIoReadFd reads from fd's position to
       its end (a pipe is streamed; fd is not closed). Return 1, or 0 with *pImage zeroed. */
    LUMOIO_API int32_t LumoIoReadFile(const char *pszPath, const LUMOIOOPTIONS *pOptions,
                                      LUMOIOIMAGE *pImage);
    LUMOIO_API int32_t LumoIoReadFd(int fd, const LUMOIOOPTIONS *pOptions, LUMOIOIMAGE *pImage);
    LUMOIO_API int32_t LumoIoReadMemory(const void *pData, size_t nBytes,
                                        const LUMOIOOPTIONS *pOptions, LUMOIOIMAGE *pImage);

    /* LumoIoWriteFile, LumoIoWriteFd: write pImage->hDib (with its alpha and metadata where the
       format holds them) in format pszFormat (NULL: by pszPath's extension; LumoIoWriteFd needs
       a name). LumoIoWriteFile writes through a temporary file and a rename; a symbolic link is
       written through to its target, and a file replaced keeps its permission bits (and its
       owner and group where the process may set them). Return 1, or 0. */
    LUMOIO_API int32_t LumoIoWriteFile(const LUMOIOIMAGE *pImage, const char *pszPath,
                                       const char *pszFormat, const LUMOIOOPTIONS *pOptions);
    LUMOIO_API int32_t LumoIoWriteFd(const LUMOIOIMAGE *pImage, int fd, const char *pszFormat,
                                     const LUMOIOOPTIONS *pOptions);

    /* LumoIoWriteMemory: writes as LumoIoWriteFd does (pszFormat required) into a new buffer:
     *ppData (free it with LumoIoFreeMemory) and *pnBytes. Returns 1, or 0 with *ppData NULL. */
    LUMOIO_API int32_t LumoIoWriteMemory(const LUMOIOIMAGE *pImage, const char *pszFormat,
                                         const LUMOIOOPTIONS *pOptions, void **ppData,
                                         size_t *pnBytes);

    /* LumoIoFreeMemory: frees a buffer of LumoIoWriteMemory (NULL: nothing). */
    LUMOIO_API void LumoIoFreeMemory(void *pData);

    /* LumoIoFreeImage: frees the blocks and bytes of *pImage that are not 0/NULL and zeroes it.
       Set hDib to 0 first to keep the image. */
    LUMOIO_API void LumoIoFreeImage(LUMOIOIMAGE *pImage);

    /* LumoIoFacts: fills *pFacts (zeroed first) from the ICC profile, EXIF and text of *pImage
       and the density of its image. Returns 1, or 0 (nothing filled) for a NULL argument. */
    LUMOIO_API int32_t LumoIoFacts(const LUMOIOIMAGE *pImage, LUMOIOFACTS *pFacts);

    /* LumoIoFormat: the nIndex-th format (0, 1, ...) into *pFormat; 0 past the last. */
    LUMOIO_API int32_t LumoIoFormat(int32_t nIndex, LUMOIOFORMAT *pFormat);

    /* LumoIoFormatOfPath: the format name ("png") that the extension of a path's last
       component stands for (".png", ".PNG", ".dib"); NULL when none. */
    LUMOIO_API const char *LumoIoFormatOfPath(const char *pszPath);

    /* LumoIoFormatByName: the format name that a name given by a user stands for ("PNG" and
       "png" give "png", "dib" gives "bmp"); NULL when none. */
    LUMOIO_API const char *LumoIoFormatByName(const char *pszName);

#ifdef __cplusplus
}
#endif

#endif /* LUMOIO_H */
