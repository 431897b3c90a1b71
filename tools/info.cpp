// lumofx info [--json] FILE...: what the library and the file library say of each file, as
// text or as JSON (CommandInfo), with the JSON and UTF-8 helpers it needs.

#include "cmdline.h"
#include "progress.h"

#include "lumobase.h"
#include "lumofx.h"

namespace
{

// JsonString: s as a JSON string literal.
std::string
JsonString(const std::string &s)
{
    // Works byte by byte: the quote, the backslash and control bytes below 0x20 are escaped, and
    // the rest is copied. Bytes of 0x80 and above pass through unchanged, so the output is UTF-8
    // only where s is.
    std::string sOut = "\"";
    // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative, pass the
    // test for being below 0x20 and be escaped as a control character.
    for (unsigned char c : s)
    {
        if (c == '"' || c == '\\')
            sOut += std::string("\\") + (char)c;
        else if (c < 0x20)
        {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", c);
            sOut += sz;
        }
        else
            sOut += (char)c;
    }
    return sOut + "\"";
}

// Utf8Key: a text entry's key as UTF-8: as it is where it is UTF-8 already, else read as Latin-1
// (the keys of PNG text chunks), as the Python module decodes them.
std::string
Utf8Key(const char *pszKey)
{
    const unsigned char *p = (const unsigned char *)pszKey;
    bool bUtf8 = true;
    // One pass per character: the lead byte gives the number of continuation bytes, and the first
    // byte that does not fit ends the scan.
    for (size_t i = 0; p[i] && bUtf8; i++)
    {
        int nMore = p[i] < 0x80             ? 0
                    : (p[i] & 0xE0) == 0xC0 ? 1
                    : (p[i] & 0xF0) == 0xE0 ? 2
                    : (p[i] & 0xF8) == 0xF0 ? 3
                                            : -1;
        // 0xC0 and 0xC1 look like two-byte leads but could only encode ASCII in overlong form, so
        // leads below 0xC2 are rejected. A stray continuation byte already has nMore -1.
        bUtf8 = nMore >= 0 && (p[i] < 0x80 || p[i] >= 0xC2);
        // A key cut short inside a character is not read past its end: the terminator 0 fails the
        // 10xxxxxx test and stops the loop.
        for (int k = 1; bUtf8 && k <= nMore; k++)
            bUtf8 = (p[i + k] & 0xC0) == 0x80;
        // Moves to the character's last byte; the loop's own i++ then reaches the next lead.
        if (bUtf8)
            i += nMore;
    }
    if (bUtf8)
        return pszKey;
    std::string s;
    // A Latin-1 byte is its own code point, so 0x80 and above take exactly two UTF-8 bytes: 0xE9
    // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    for (size_t i = 0; p[i]; i++)
        if (p[i] < 0x80)
            s += (char)p[i];
        else
            s += {(char)(0xC0 | p[i] >> 6), (char)(0x80 | (p[i] & 0x3F))};
    return s;
}

// Indexed by LumoImageInfoRec::nType, so the order is fixed by the type numbers; a name added here
// also needs the bound of 8 in CommandInfo raised.
const char *const g_apszTypeNames[] = {"mono",    "color16",   "gray16",    "color256",
                                       "gray256", "fullcolor", "highcolor", "truecolor"};

} // namespace

// CommandInfo: lumofx info [--json] FILE...: the library's information on each file.
int
CommandInfo(const COMMANDLINE &line)
{
    // Files start at words[1], so a single word means that no file was given.
    if (line.words.size() < 2)
        return Usage("usage: lumofx info [--json] FILE...");
    if (!line.options.empty())
        return Usage("info takes no " + line.options[0].sName + " option");
    // The exit status of the whole run. A file that cannot be read sets it even over an earlier
    // refusal, while a refusal by LumoImageInfo sets it only if nothing has failed yet.
    int nStatus = EXIT_DONE;
    // Stays true until a record has been printed, not merely until a file has been tried, so a
    // failed first file leaves no stray comma in the JSON.
    bool bFirst = true;
    if (line.bJson)
        printf("[");
    for (size_t i = 1; i < line.words.size(); i++)
    {
        const std::string &sPath = line.words[i];
        std::string sError;
        std::string format;
        // Zeroed because ReadImageFile fills it only on success; after a failure the copies and
        // the freeing below work on an empty record.
        LUMOIOIMAGE carried = {};
        // The alpha is kept as a plane: info flattens nothing and says what the file holds.
        READOPTIONS readOptions = ReadOptionsOf(line);
        readOptions.bKeepAlpha = true;
        HGLOBAL hImage = ReadImageFile(sPath, readOptions, &format, &sError, &carried);
        // Copied out now because carried is freed before anything is printed.
        int32_t nFileBits = carried.nFileBits;
        int32_t nFileBitCount = carried.nFileBitCount;
        bool bFileAlpha = carried.bFileAlpha != 0;
        int32_t nFrames = carried.nFrames;
        LUMOIOFACTS facts = {};
        std::vector<std::string> textKeys;
        if (hImage)
        {
            carried.hDib = hImage; // for the density of its header
            LumoIoFacts(&carried, &facts);
            // Taken back before LumoIoFreeImage, so that the block stays with this loop, which
            // still reads it and frees it with GlobalFree.
            carried.hDib = nullptr;
            // The keys are copied into strings of their own, since the entries go with carried;
            // entries without a key are skipped.
            for (int32_t t = 0; carried.pTexts && t < carried.nTexts; t++)
                if (carried.pTexts[t].pszKey)
                    textKeys.push_back(Utf8Key(carried.pTexts[t].pszKey));
        }
        LumoIoFreeImage(&carried);
        if (!hImage)
        {
            Error(EXIT_FILES, sError);
            nStatus = CancelRequested() ? EXIT_CANCELLED : EXIT_FILES;
            // Ctrl-C also arrives as a failed read. Leaving the loop rather than the function
            // still closes the JSON array.
            if (CancelRequested())
                break;
            continue;
        }
        LumoImageInfoRec info = {0, 0, -1, 0, 0};
        if (!LumoImageInfo(hImage, &info))
        {
            Error(EXIT_REFUSED, DisplayName(sPath, false) + ": LumoImageInfo returned 0");
            if (nStatus == EXIT_DONE)
                nStatus = EXIT_REFUSED;
            GlobalFree(hImage);
            continue;
        }
        // The header is read only while the block is locked, so the values needed later are copied
        // before the unlock.
        const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)GlobalLock(hImage);
        int32_t nBits = pbi->biBitCount;
        int32_t nColors = DibNumColors(pbi);
        bool bMasks = pbi->biCompression == BI_BITFIELDS;
        GlobalUnlock(hImage);
        std::string sKind = DescribeKind(hImage);
        const char *pszType =
            info.nType >= 0 && info.nType < 8 ? g_apszTypeNames[info.nType] : "unknown";
        std::string sName = DisplayName(sPath, false);
        // What the file says beyond its pixels, where it says it.
        auto Dpi = [](int32_t n100)
        {
            // Hundredths of a dpi as text, the fraction left out when it is zero. Adding 100 and
            // dropping the first digit keeps a leading zero: 30005 gives "300" and "105" cut to
            // "05", so 300.05; 7200 gives 72.
            return std::to_string(n100 / 100) +
                   (n100 % 100 ? "." + std::to_string(n100 % 100 + 100).substr(1) : "");
        };
        bool bDensity = facts.nXDpi100 > 0 && facts.nYDpi100 > 0;
        const char *pszFrames = format == "tiff" ? "pages" : "frames";
        if (line.bJson)
        {
            auto JsonOrNull = [](const char *psz)
            { return *psz ? JsonString(psz) : std::string("null"); };
            std::string sKeys;
            for (const std::string &k : textKeys)
                sKeys += (sKeys.empty() ? "" : ", ") + JsonString(k);
            // The comma goes before each record but the first. "file_bits" is nFileBitCount, the
            // bits per pixel, and "file_bits_per_sample" is nFileBits. The temporary strings
            // behind the c_str() calls live until printf returns, so they must stay inside this
            // one expression.
            printf("%s\n  {\"file\": %s, \"format\": \"%s\", \"width\": %d, \"height\": %d, "
                   "\"bits\": %d, \"type\": %d, \"type_name\": \"%s\", \"colors\": %d, "
                   "\"bitfields\": %s, \"line_bytes\": %d, \"image_size\": %d, "
                   "\"file_bits\": %d, \"file_bits_per_sample\": %d, \"alpha\": %s, "
                   "\"frames\": %d, \"icc_description\": %s, \"icc_color_space\": %s, "
                   "\"orientation\": %s, \"density_dpi\": %s, \"date\": %s, \"text_keys\": [%s]}",
                   bFirst ? "" : ",", JsonString(sName).c_str(), format.c_str(), info.nWidth,
                   info.nHeight, nBits, info.nType, pszType, nColors, bMasks ? "true" : "false",
                   info.nLineBytes, info.nImageSize, nFileBitCount, nFileBits,
                   bFileAlpha ? "true" : "false", nFrames,
                   JsonOrNull(facts.szIccDescription).c_str(),
                   JsonOrNull(facts.szIccColourSpace).c_str(),
                   facts.nOrientation ? std::to_string(facts.nOrientation).c_str() : "null",
                   bDensity ? ("[" + Dpi(facts.nXDpi100) + ", " + Dpi(facts.nYDpi100) + "]").c_str()
                            : "null",
                   JsonOrNull(facts.szDate).c_str(), sKeys.c_str());
        }
        else
        {
            std::string sTable = nColors > 0 ? ", " + std::to_string(nColors) + " colours" : "";
            // The image holds at most 8 bits a sample; the file's own depth where it differs.
            std::string sFileBits;
            // For a file of 16 bits a sample and 48 a pixel read as a 24-bit image, 16 differs
            // from 8 and 48 from both 24 and 16: "16 bits per sample in the file (48 bits per
            // pixel)". With 8 and 32, only "32 bits per pixel in the file" is added.
            if (nFileBits > 0 && nFileBits != (nBits <= 8 ? nBits : 8))
                sFileBits = ", " + std::to_string(nFileBits) + " bits per sample in the file";
            // Its bits per pixel where they differ and more than one sample makes a pixel.
            if (nFileBitCount > 0 && nFileBitCount != nBits && nFileBitCount != nFileBits)
                sFileBits +=
                    sFileBits.empty()
                        ? ", " + std::to_string(nFileBitCount) + " bits per pixel in the file"
                        : " (" + std::to_string(nFileBitCount) + " bits per pixel)";
            if (bFileAlpha)
                sFileBits += ", with an alpha channel";
            std::string sMore;
            if (nFrames > 1)
                sMore += ", " + std::to_string(nFrames) + " " + pszFrames + " (the first read)";
            // The colour space decides whether a profile is mentioned at all; the description is
            // optional and quoted before it.
            if (facts.szIccColourSpace[0])
                sMore +=
                    std::string(", ICC profile ") +
                    (facts.szIccDescription[0] ? "\"" + std::string(facts.szIccDescription) + "\" "
                                               : "") +
                    "(" + facts.szIccColourSpace + ")";
            if (facts.nOrientation)
                sMore += ", EXIF orientation " + std::to_string(facts.nOrientation);
            if (bDensity)
                sMore += ", " +
                         (facts.nXDpi100 == facts.nYDpi100
                              ? Dpi(facts.nXDpi100)
                              : Dpi(facts.nXDpi100) + " x " + Dpi(facts.nYDpi100)) +
                         " dpi";
            if (facts.szDate[0])
                sMore += std::string(", dated ") + facts.szDate;
            for (size_t k = 0; k < textKeys.size(); k++)
                sMore += (k == 0 ? ", text: " : ", ") + textKeys[k];
            printf("%s: %s, %d x %d, %s (type %d, %s)%s%s%s, %d bytes per row, %d bytes of "
                   "pixels%s\n",
                   sName.c_str(), FormatTitle(format).c_str(), info.nWidth, info.nHeight,
                   sKind.c_str(), info.nType, pszType, sTable.c_str(), bMasks ? ", bitfields" : "",
                   sFileBits.c_str(), info.nLineBytes, info.nImageSize, sMore.c_str());
        }
        bFirst = false;
        GlobalFree(hImage);
    }
    // With no record printed the output is "[]" on one line; otherwise the bracket goes on a line
    // of its own.
    if (line.bJson)
        printf("%s]\n", bFirst ? "" : "\n");
    fflush(stdout);
    return nStatus;
}
