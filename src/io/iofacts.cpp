// What a read record says of its picture beyond the pixels: the ICC profile's description and
// data colour space, and the text values of EXIF entries, for LumoIoFacts.

#include "iocodec.h"

#include <cstring>

namespace
{
// AppendUtf8: code point c appended to *ps in UTF-8.
void
AppendUtf8(std::string *ps, uint32_t c)
{
    if (c < 0x80)
        *ps += (char)c;
    else if (c < 0x800)
        *ps += {(char)(0xC0 | c >> 6), (char)(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
        *ps += {(char)(0xE0 | c >> 12), (char)(0x80 | (c >> 6 & 0x3F)), (char)(0x80 | (c & 0x3F))};
    else
        *ps += {(char)(0xF0 | c >> 18), (char)(0x80 | (c >> 12 & 0x3F)),
                (char)(0x80 | (c >> 6 & 0x3F)), (char)(0x80 | (c & 0x3F))};
}

// Utf16BeToUtf8: the nUnits UTF-16BE code units at p as UTF-8, up to the first NUL (an unpaired
// surrogate becomes U+FFFD).
std::string
Utf16BeToUtf8(const BYTE *p, size_t nUnits)
{
    std::string s;
    for (size_t i = 0; i < nUnits; i++)
    {
        uint32_t c = GetU16(p + 2 * i, false);
        if (c == 0)
            break;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < nUnits)
        {
            uint32_t d = GetU16(p + 2 * i + 2, false);
            if (d >= 0xDC00 && d < 0xE000)
            {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                i++;
            }
            else
                c = 0xFFFD;
        }
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        AppendUtf8(&s, c);
    }
    return s;
}

// DescriptionOfTag: the text of a 'desc' tag of nBytes at p: the ASCII of a textDescriptionType
// (ICC version 2), or the English record (else the first) of a multiLocalizedUnicodeType
// (version 4) as UTF-8; "" for anything else.
std::string
DescriptionOfTag(const BYTE *p, size_t nBytes)
{
    if (nBytes >= 12 && memcmp(p, "desc", 4) == 0)
    {
        size_t nCount = GetU32(p + 8, false);
        nCount = nCount < nBytes - 12 ? nCount : nBytes - 12;
        return std::string((const char *)p + 12, strnlen((const char *)p + 12, nCount));
    }
    if (nBytes >= 16 && memcmp(p, "mluc", 4) == 0)
    {
        size_t nRecords = GetU32(p + 8, false), nRecordBytes = GetU32(p + 12, false);
        if (nRecords == 0 || nRecordBytes < 12 || nRecords > (nBytes - 16) / nRecordBytes)
            return "";
        size_t nChosen = 0;
        for (size_t i = 0; i < nRecords; i++)
            if (memcmp(p + 16 + i * nRecordBytes, "en", 2) == 0)
            {
                nChosen = i;
                break;
            }
        const BYTE *pRecord = p + 16 + nChosen * nRecordBytes;
        size_t nLength = GetU32(pRecord + 4, false), nOffset = GetU32(pRecord + 8, false);
        if (nOffset > nBytes || nLength > nBytes - nOffset)
            return "";
        return Utf16BeToUtf8(p + nOffset, nLength / 2);
    }
    return "";
}
} // namespace

// IccFacts: see iocodec.h.
void
IccFacts(const std::vector<BYTE> &icc, std::string *pDescription, std::string *pColourSpace)
{
    pDescription->clear();
    pColourSpace->clear();
    const BYTE *p = icc.data();
    size_t n = icc.size();
    if (n < 132)
        return;
    for (int i = 16; i < 20 && p[i] > ' ' && p[i] < 0x7F; i++)
        *pColourSpace += (char)p[i];
    size_t nTags = GetU32(p + 128, false);
    for (size_t i = 0; i < nTags && i < (n - 132) / 12; i++)
    {
        const BYTE *pTag = p + 132 + 12 * i;
        size_t nOffset = GetU32(pTag + 4, false), nBytes = GetU32(pTag + 8, false);
        if (memcmp(pTag, "desc", 4) == 0 && nOffset <= n && nBytes <= n - nOffset)
        {
            *pDescription = DescriptionOfTag(p + nOffset, nBytes);
            return;
        }
    }
}

// ExifText: see iocodec.h.
std::string
ExifText(const std::vector<BYTE> &exif, uint32_t nTag, bool bInExifDirectory)
{
    EXIFENTRY entry;
    if (!ExifFind(exif, nTag, bInExifDirectory, &entry) || entry.nType != 2)
        return "";
    const char *p = (const char *)exif.data() + entry.nValueOffset;
    std::string s(p, strnlen(p, entry.nCount));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}
