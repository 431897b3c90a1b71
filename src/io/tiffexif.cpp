// The EXIF directories of TIFF files: an EXIF block's directories as a tree (read from a block or
// from a TIFF file's own first directory and the EXIF and GPS directories it points to) and laid
// out again, in a block or appended to a TIFF file being written; and the ASCII tags that are
// carried as text entries. Every offset and count is checked against the bytes there are.
//
// Index:
//   g_aTiffTextTags                  the text tags and their shared keys
//   TypeBytes, ParseExifDir          a directory and those it points to, into the tree
//   EmitExifDir                      a directory of the tree appended to a block
//   ExifTreeOfBlock, ReadExifBlock   the tree of an EXIF block; the EXIF block of a TIFF file
//   LinkExifDirs                     the EXIF and GPS directories into a TIFF file written

#include "iocodec.h"

#include <tiffio.h>

#include <cstring>
#include <functional>

// g_aTiffTextTags: see iocodec.h.
const TIFFTEXTTAG g_aTiffTextTags[TIFF_TEXT_TAGS] = {
    {TIFFTAG_IMAGEDESCRIPTION, IOTEXT_DESCRIPTION, "ImageDescription"},
    {TIFFTAG_MAKE, IOTEXT_MAKE, "Make"},
    {TIFFTAG_MODEL, IOTEXT_MODEL, "Model"},
    {TIFFTAG_SOFTWARE, IOTEXT_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, IOTEXT_CREATION_TIME, "DateTime"},
    {TIFFTAG_ARTIST, IOTEXT_AUTHOR, "Artist"},
    {TIFFTAG_COPYRIGHT, IOTEXT_COPYRIGHT, "Copyright"},
};

namespace
{

// Tags of the first directory that the EXIF block holds besides the pointers to its own
// directories.
const uint16_t g_anExifFirstTags[] = {270, 271, 272, 274, 282, 283, 296, 305, 306, 315, 33432};
// Entries a directory of the EXIF block may have, and how deep its directories may nest.
const uint32_t EXIF_MAX_ENTRIES = 1000;
const int EXIF_MAX_DEPTH = 3;

// TypeBytes: bytes of one value of a TIFF field type; 0 for a type unknown.
uint32_t
TypeBytes(uint16_t nType)
{
    static const uint32_t s_anBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return nType < sizeof(s_anBytes) / sizeof(s_anBytes[0]) ? s_anBytes[nType] : 0;
}

// A reader of a classic TIFF's bytes: fnRead(offset, bytes, destination) is true when all were
// there.
using BYTESAT = std::function<bool(uint64_t, size_t, BYTE *)>;

// ParseExifDir: the directory at nOffset (and those it points to) into the tree; pnKeep, when
// given, lists the only tags kept besides the pointers. Returns its index, or -1 when it cannot
// be read.
int32_t
ParseExifDir(const BYTESAT &fnRead, uint64_t nOffset, int nDepth, const uint16_t *pnKeep,
             size_t nKeep, EXIFTREE *pTree)
{
    BYTE ab[12];
    if (nDepth > EXIF_MAX_DEPTH || pTree->dirs.size() > 16 || !fnRead(nOffset, 2, ab))
        return -1;
    uint32_t nEntries = GetU16(ab, pTree->bLittle);
    if (nEntries > EXIF_MAX_ENTRIES)
        return -1;
    int32_t nIndex = (int32_t)pTree->dirs.size();
    pTree->dirs.emplace_back();
    for (uint32_t i = 0; i < nEntries; i++)
    {
        if (!fnRead(nOffset + 2 + 12 * (uint64_t)i, 12, ab))
            return -1;
        EXIFNODE entry;
        entry.nTag = (uint16_t)GetU16(ab, pTree->bLittle);
        entry.nType = (uint16_t)GetU16(ab + 2, pTree->bLittle);
        entry.nCount = GetU32(ab + 4, pTree->bLittle);
        bool bPointer = entry.nTag == EXIF_IFD_TAG || entry.nTag == GPS_IFD_TAG ||
                        entry.nTag == INTEROP_IFD_TAG;
        bool bKept = bPointer || !pnKeep;
        for (size_t k = 0; k < nKeep && !bKept; k++)
            bKept = pnKeep[k] == entry.nTag;
        uint64_t nBytes = (uint64_t)TypeBytes(entry.nType) * entry.nCount;
        if (!bKept || nBytes == 0)
            continue;
        if (bPointer && (entry.nType == TIFF_LONG || entry.nType == TIFF_IFD) && entry.nCount == 1)
        {
            entry.nChild =
                ParseExifDir(fnRead, GetU32(ab + 8, pTree->bLittle), nDepth + 1, nullptr, 0, pTree);
            if (entry.nChild < 0)
                continue;
        }
        else
        {
            if (pTree->nBytes + nBytes > (uint64_t)LUMOIO_MAX_METADATA_BYTES)
                return -1;
            entry.value.resize((size_t)nBytes);
            if (nBytes <= 4)
                memcpy(entry.value.data(), ab + 8, (size_t)nBytes);
            else if (!fnRead(GetU32(ab + 8, pTree->bLittle), (size_t)nBytes, entry.value.data()))
                continue;
            pTree->nBytes += (size_t)nBytes;
        }
        pTree->dirs[(size_t)nIndex].push_back(std::move(entry));
    }
    return nIndex;
}

// EmitExifDir: directory nDir of the tree (and those it points to) appended to *pOut, whose
// byte 0 lies at nBase in the file; returns the directory's offset in the file.
uint32_t
EmitExifDir(const EXIFTREE &tree, int32_t nDir, uint64_t nBase, std::vector<BYTE> *pOut)
{
    const std::vector<EXIFNODE> &entries = tree.dirs[(size_t)nDir];
    if (pOut->size() % 2)
        pOut->push_back(0);
    size_t nAt = pOut->size();
    pOut->resize(nAt + 2 + 12 * entries.size() + 4, 0);
    PutU16(pOut->data() + nAt, (uint32_t)entries.size(), tree.bLittle);
    for (size_t i = 0; i < entries.size(); i++)
    {
        const EXIFNODE &e = entries[i];
        BYTE ab[12] = {};
        PutU16(ab, e.nTag, tree.bLittle);
        PutU16(ab + 2, e.nType, tree.bLittle);
        PutU32(ab + 4, e.nCount, tree.bLittle);
        if (e.nChild >= 0)
            PutU32(ab + 8, EmitExifDir(tree, e.nChild, nBase, pOut), tree.bLittle);
        else if (e.value.size() <= 4)
            memcpy(ab + 8, e.value.data(), e.value.size());
        else
        {
            if (pOut->size() % 2)
                pOut->push_back(0);
            PutU32(ab + 8, (uint32_t)(nBase + pOut->size()), tree.bLittle);
            pOut->insert(pOut->end(), e.value.begin(), e.value.end());
        }
        memcpy(pOut->data() + nAt + 2 + 12 * i, ab, 12);
    }
    return (uint32_t)(nBase + nAt);
}

} // namespace

// ExifTreeOfBlock: see iocodec.h.
bool
ExifTreeOfBlock(const std::vector<BYTE> &exif, EXIFTREE *pTree)
{
    if (exif.size() < 8 ||
        !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M')))
        return false;
    pTree->bLittle = exif[0] == 'I';
    if (GetU16(exif.data() + 2, pTree->bLittle) != 42)
        return false;
    BYTESAT fnRead = [&exif](uint64_t nAt, size_t n, BYTE *pDest)
    {
        if (nAt > exif.size() || exif.size() - nAt < n)
            return false;
        memcpy(pDest, exif.data() + nAt, n);
        return true;
    };
    uint32_t nFirst = GetU32(exif.data() + 4, pTree->bLittle);
    if (ParseExifDir(fnRead, nFirst, 0, nullptr, 0, pTree) != 0)
        return false;
    BYTE ab[4];
    size_t nNextAt = nFirst + 2 + 12 * (size_t)GetU16(exif.data() + nFirst, pTree->bLittle);
    pTree->bThumbnail = fnRead(nNextAt, 4, ab) && GetU32(ab, pTree->bLittle) != 0;
    return true;
}

// ReadExifBlock: see iocodec.h.
std::vector<BYTE>
ReadExifBlock(TIFFSTREAM *pStream)
{
    std::vector<BYTE> block;
    EXIFTREE tree;
    BYTESAT fnRead = [pStream](uint64_t nAt, size_t n, BYTE *pDest)
    { return TiffStreamBytesAt(pStream, nAt, n, pDest); };
    BYTE abHead[8];
    if (!fnRead(0, 8, abHead) || !(abHead[0] == 'I' || abHead[0] == 'M'))
        return block;
    tree.bLittle = abHead[0] == 'I';
    if (GetU16(abHead + 2, tree.bLittle) != 42) // BigTIFF
        return block;
    if (ParseExifDir(fnRead, GetU32(abHead + 4, tree.bLittle), 0, g_anExifFirstTags,
                     sizeof(g_anExifFirstTags) / sizeof(g_anExifFirstTags[0]), &tree) != 0)
        return block;
    bool bExif = false;
    for (const EXIFNODE &e : tree.dirs[0])
        bExif = bExif || (e.nChild >= 0 && e.nTag == EXIF_IFD_TAG);
    if (!bExif)
        return block;
    block = {abHead[0], abHead[1], 0, 0, 0, 0, 0, 0};
    PutU16(block.data() + 2, 42, tree.bLittle);
    PutU32(block.data() + 4, 8, tree.bLittle);
    EmitExifDir(tree, 0, 0, &block);
    if (block.size() > (size_t)LUMOIO_MAX_METADATA_BYTES)
        block.clear();
    return block;
}

// LinkExifDirs: see iocodec.h.
void
LinkExifDirs(const EXIFTREE &tree, std::vector<BYTE> *pOut)
{
    std::vector<BYTE> &out = *pOut;
    bool bLittle = tree.bLittle;
    if (out.size() < 8)
        return;
    uint32_t nIfd = GetU32(out.data() + 4, bLittle);
    if (nIfd > out.size() || out.size() - nIfd < 2)
        return;
    uint32_t nEntries = GetU16(out.data() + nIfd, bLittle);
    for (uint32_t i = 0; i < nEntries && nIfd + 2 + 12 * (i + 1) <= out.size(); i++)
    {
        size_t nAt = nIfd + 2 + 12 * (size_t)i;
        uint32_t nTag = GetU16(out.data() + nAt, bLittle);
        for (const EXIFNODE &e : tree.dirs[0])
            if (e.nChild >= 0 && e.nTag == nTag)
            {
                uint32_t nDir = EmitExifDir(tree, e.nChild, 0, &out);
                PutU32(out.data() + nAt + 8, nDir, bLittle);
            }
    }
}
