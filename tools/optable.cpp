// The operations of the lumofx command, the table: the command's part of each operation (options,
// help, its parser and its call) joined to the library's rows (src/api/operations.inc: the
// exports it calls, its arguments, what it does to an alpha plane), the aliases of the names, and
// the look-up.

#include "opsteps.h"

#include "api/operations.h"
#include "lumofx.h"

#include <cmath>
#include <cstring>

namespace
{

// The command's part of an operation; the rest comes from the library's rows.
struct COMMANDPART
{
    // JoinRows compares this byte for byte with a row's pszCommand, so a spelling that differs
    // even in case leaves the operation out of the command. A null name ends the walk over
    // g_aParts; an entry placed after the empty one would never be reached.
    const char *pszName;
    // Zero means that the operation accepts none of the OPT_ options, as with negate. JoinRows
    // copies the bits unchanged, so an option mentioned in pszHelp must also have its bit here.
    uint32_t nOptions;      // OPT_ bits accepted
    // JoinRows puts a space and the exports in brackets after this text, so it carries no full
    // stop or line break of its own.
    const char *pszSummary; // one line, without the exports (added from the rows)
    const char *pszHelp;    // arguments, options, what the library does, an example
    // Set in every named entry. Operations without arguments of their own use ParseNothing, and so
    // do blur and sharpen, whose values come from options.
    bool (*pfnParse)(const std::vector<std::string> &args, STEP *pStep, std::string *pError);
    // Gives the image that results, or nullptr on failure. Exports that return a handle are passed
    // straight through; those that only report success, such as LumoBright, are wrapped as "? h :
    // nullptr", so success hands back the same handle that came in. Each named entry sets either
    // this or pfnApply, not both.
    EXPORTCALL pfnCall = nullptr;  // the call of the export (see operations.h)
    // Only convert sets this. The function sees the step and the facts of the image before the
    // export is called, and by its return value it can end the step there.
    STEPCHECK pfnBefore = nullptr; // nullptr, or what runs before the call
    // to8 and to4 have their depth fixed here as 8 and 4. convert stores -1 because its depth is
    // known only once --bits has been parsed into the step. gray leaves this at 0 although its
    // result may change depth.
    int32_t nConversionBits = 0;   // a conversion's target depth (-1: --bits); 0: not a conversion
    // For steps that need more than one plain call: rotate, resize, thumbnail, crop, gray and
    // clipboard. Unlike pfnCall it takes a pointer to the image handle, so it can replace the
    // current image, and it returns an exit status with a message.
    STEPAPPLY pfnApply = nullptr;  // nullptr, or the whole step where it is none of the above
    // Set for convert, to8, to4, thumbnail and gray. An operation added with a result of another
    // depth needs to consider this flag, since the default is false.
    bool bNewHeader = false;       // a change of depth or colour: the pixel density is carried over
    // Counted from the end of the row's nArgs. levels sets 1, so its last argument, GAMMA, may be
    // missing while BLACK and WHITE are still required.
    int32_t nOptionalArgs = 0;     // step arguments that may be left out at the end
};

// In the order that the help shows them.
const COMMANDPART g_aParts[] = {
    {
        .pszName = "convert",
        .nOptions = OPT_BITS | OPT_ADAPTIVE | OPT_NO_DITHER,
        .pszSummary = "change the colour depth",
        .pszHelp =
            "  --bits N      target depth: 1, 4, 8 or 24 bits per pixel\n"
            "  --adaptive    build the palette from the image (median cut from 24 bits, "
            "popularity\n"
            "                from 8 bits) instead of the fixed palette (216-colour cube at 8 "
            "bits,\n"
            "                16 standard colours at 4 bits); 1 bit is always black and white\n"
            "  --no-dither   map every pixel to its nearest palette colour, without error "
            "diffusion\n"
            "Deeper targets keep every colour exactly. 16- and 32-bit images convert to 24 bits.\n"
            "--bits 24 also writes a 32-bit BMP, an RGBA or a 16-bit PNG (read as 24 bits) as a\n"
            "24-bit file, its transparency flattened onto --background.\n"
            "Example: lumofx convert --bits 8 --adaptive photo.png photo-256.png\n",
        .pfnParse = ParseConvert,
        .pfnCall =
            [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll) {
                // The step keeps two bools while the export takes integers, hence the explicit 1
                // and 0. They are stated positively (fixed palette, dither), the opposite sense of
                // the options --adaptive and --no-dither. The returned handle is passed on as it
                // is, null included.
                return LumoConvertColor(h, s->nBits, s->bFixedPalette ? 1 : 0, s->bDither ? 1 : 0,
                                        n, nAll);
            },
        .pfnBefore = BeforeConvert,
        .nConversionBits = -1,
        .bNewHeader = true,
    },
    {
        .pszName = "to8",
        .nOptions = 0,
        .pszSummary = "to 8 bits, fixed palette, dithered",
        .pszHelp = "Converts to 8 bits with the 216-colour cube and error diffusion; shallower "
                   "images are\n"
                   "expanded to 8 bits with their own palette.\n"
                   "Example: lumofx to8 photo.png photo-8.bmp\n",
        .pfnParse = ParseNothing,
        .pfnCall = [](STEP *, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoBit24To8(h, n, nAll); },
        .nConversionBits = 8,
        .bNewHeader = true,
    },
    {
        .pszName = "to4",
        .nOptions = 0,
        .pszSummary = "to 4 bits, 16 standard colours, dithered",
        .pszHelp = "Converts to 4 bits with the 16 standard colours and error diffusion; a 1-bit "
                   "image is\n"
                   "expanded to 4 bits.\n"
                   "Example: lumofx to4 photo-8.bmp photo-16.png\n",
        .pfnParse = ParseNothing,
        .pfnCall = [](STEP *, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoBit8To4(h, n, nAll); },
        .nConversionBits = 4,
        .bNewHeader = true,
    },
    {
        .pszName = "rotate",
        .nOptions = OPT_FILTER | OPT_BACKGROUND,
        .pszSummary = "turn by a half or a quarter turn, mirror, or turn by any angle",
        .pszHelp =
            "  180              half turn\n"
            "  ccw (270, left)  quarter turn counter-clockwise\n"
            "  cw (90, right)   quarter turn clockwise\n"
            "  flip-vertical    top and bottom exchanged (vflip)\n"
            "  flip-horizontal  left and right exchanged (hflip, mirror)\n"
            "  DEGREES          any angle, clockwise (negative: anticlockwise), for example "
            "12.5;\n"
            "                   the image grows to hold the turned one, the corners take\n"
            "                   --background R,G,B (white); --filter triangle (bilinear, the\n"
            "                   default) or catmull-rom (bicubic) samples it. Quarter and half\n"
            "                   turns are the named turns.\n"
            "Takes 1-, 4-, 8- and 24-bit images; a turn by an angle gives 24-bit colour (grey\n"
            "stays grey on a grey background).\n"
            "Example: lumofx rotate cw scan.bmp scan-upright.png\n"
            "Example: lumofx rotate 3.5 --background 0,0,0 scan.png straight.png\n",
        .pfnParse = ParseRotate,
        .pfnApply = ApplyRotate,
    },
    {
        .pszName = "resize",
        .nOptions = OPT_FILTER | OPT_FIT,
        .pszSummary = "scale, by nearest neighbour or by a filter (LumoResample with --filter)",
        .pszHelp =
            "  WIDTHxHEIGHT  the new size in pixels, for example 640x480\n"
            "  WIDTHx        the new width; the height keeps the aspect ratio (xHEIGHT: the "
            "other way)\n"
            "  PERCENT%      both sides scaled, for example 50%\n"
            "  --filter F    nearest (the default: every pixel a copy of a source pixel, the\n"
            "                palette kept), or box, triangle, catmull-rom, mitchell, lanczos3:\n"
            "                filtered resampling (LumoResample), widened when shrinking so\n"
            "                nothing aliases; palette images become 24-bit colour\n"
            "  --fit M       for WIDTHxHEIGHT: fill (the default: that size), inside (the\n"
            "                largest of the same aspect ratio inside it) or cover (the\n"
            "                smallest that covers it, the overflow cropped centred)\n"
            "Example: lumofx resize 50% photo.png half.png\n"
            "Example: lumofx resize 800x600 --fit inside --filter lanczos3 photo.jpg "
            "small.jpg\n",
        .pfnParse = ParseResize,
        .pfnApply = ApplyResize,
    },
    {
        .pszName = "thumbnail",
        .nOptions = OPT_FILTER | OPT_KEEP_METADATA,
        .pszSummary = "a thumbnail fitted inside a size",
        .pszHelp =
            "  SIZE             256 (a 256 x 256 box), 320x200, x256 (a height) or 256x (a "
            "width)\n"
            "  --keep-metadata  keep the file's EXIF, XMP and text (else only the profile)\n"
            "  --filter F       the resampling filter (lanczos3, the default; see resize)\n"
            "The image is fitted inside the box keeping its aspect ratio (never enlarged), a\n"
            "JPEG's EXIF orientation applied and its colours turned into sRGB from an "
            "embedded\n"
            "profile; a JPEG or WebP is decoded at a reduced scale first where the size allows.\n"
            "Example: lumofx thumbnail 256 photo.jpg thumb.jpg\n"
            "Example: lumofx thumbnail 256 --output-dir thumbs -j 8 *.jpg\n",
        .pfnParse = ParseThumbnail,
        .pfnApply = ApplyThumbnail,
        .bNewHeader = true,
    },
    {
        .pszName = "crop",
        .nOptions = OPT_GRAVITY,
        .pszSummary = "cut out a rectangle",
        .pszHelp =
            "  WIDTHxHEIGHT+X+Y   the rectangle whose top-left pixel is (X, Y) from the\n"
            "                     picture's top-left corner, for example 640x480+10+20\n"
            "  WIDTHxHEIGHT --gravity center   a box of that size centred\n"
            "Takes every depth; the palette is kept. A rectangle not wholly inside the image "
            "is\n"
            "refused.\n"
            "Example: lumofx crop 640x480+100+50 photo.png part.png\n",
        .pfnParse = ParseCrop,
        .pfnApply = ApplyCrop,
    },
    {
        .pszName = "negate",
        .nOptions = 0,
        .pszSummary = "the negative",
        .pszHelp =
            "Every colour value v becomes 255 - v; palette images have their palette inverted.\n"
            "Example: lumofx negate photo.png negative.png\n",
        .pfnParse = ParseNothing,
        .pfnCall = [](STEP *, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoColorReverse(h, n, nAll) ? h : nullptr; },
    },
    {
        .pszName = "bright",
        .nOptions = 0,
        .pszSummary = "lighten or darken by a tone curve",
        .pszHelp =
            "  LEVEL  a number: 1 lifts the dark and middle tones along a square-root curve, -1\n"
            "         presses them down, 0 leaves the image almost unchanged; beyond +-1 pushes "
            "further\n"
            "Example: lumofx bright 0.5 dark.png lighter.png\n",
        .pfnParse = ParseBright,
        .pfnCall = [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoBright(h, n, nAll, s->dLevel) ? h : nullptr; },
    },
    {
        .pszName = "levels",
        .nOptions = 0,
        .pszSummary = "input black and white points and a gamma",
        .pszHelp =
            "  BLACK WHITE  the input levels that become 0 and 255 (0 <= BLACK < WHITE <= 255)\n"
            "  GAMMA        the middle tones' gamma, 1 by default; above 1 lightens them\n"
            "Palette images have their palette changed.\n"
            "Example: lumofx levels 16 235 1.2 flat.png punchy.png\n",
        .pfnParse = ParseLevels,
        .pfnCall =
            [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        {
            // The export takes gamma as a whole number of hundredths: 1.2 becomes 120. Rounding
            // matters because many decimals have no exact binary form: 1.15 * 100 comes out just
            // under 115, and a bare cast would give 114 where lround gives 115. Digits beyond the
            // second decimal are lost. The black and white points are passed as whole levels.
            return LumoLevels(h, n, nAll, s->nBlack, s->nWhite,
                              (int32_t)std::lround(s->dGamma * 100))
                       ? h
                       : nullptr;
        },
        .nOptionalArgs = 1,
    },
    {
        .pszName = "rgb",
        .nOptions = 0,
        .pszSummary = "shift the red, green and blue channels",
        .pszHelp = "  R G B  whole numbers added to each channel, results clamped to 0 ... 255\n"
                   "Example: lumofx rgb 20 0 -20 photo.png warmer.png\n",
        .pfnParse = ParseRgb,
        .pfnCall = [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoRGB(h, n, nAll, s->nRed, s->nGreen, s->nBlue) ? h : nullptr; },
    },
    {
        .pszName = "gray",
        .nOptions = 0,
        .pszSummary = "greyscale",
        .pszHelp =
            "24-bit and 8-bit colour images become 8-bit grey images with 256 greys; a 4-bit "
            "colour\n"
            "image keeps its pixels and gets a grey palette. Grey images are written unchanged.\n"
            "Example: lumofx gray photo.png grey.png\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyGray,
        .bNewHeader = true,
    },
    {
        .pszName = "overlay",
        .nOptions = 0,
        .pszSummary = "lighten or darken a colour image by a grey map",
        .pszHelp = "  COLOUR  a 24-bit colour image\n"
                   "  MAP     an 8-bit grey image, aligned at the top-left corner: dark greys "
                   "darken, light\n"
                   "          greys lighten, mid-grey leaves the colour alone\n"
                   "Example: lumofx overlay photo.png vignette.png result.png\n",
        .pfnParse = ParseSecond,
        .pfnCall = [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoColor24And8(h, s->hSecond, n, nAll); },
    },
    {
        .pszName = "mosaic",
        .nOptions = 0,
        .pszSummary = "paint square blocks of N pixels",
        .pszHelp = "  N  the side of each block in pixels, smaller than both sides of the image\n"
                   "Example: lumofx mosaic 8 face.png hidden.png\n",
        .pfnParse = ParseMosaic,
        .pfnCall = [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoMosaic(h, n, nAll, s->nBlock) ? h : nullptr; },
    },
    {
        .pszName = "emboss",
        .nOptions = 0,
        .pszSummary = "relief picture of a grey image",
        .pszHelp =
            "Takes 8-bit grey images of at least 3 x 4 pixels (make one with `lumofx gray`).\n"
            "Example: lumofx run photo.png gray emboss relief.png\n",
        .pfnParse = ParseNothing,
        .pfnCall = [](STEP *, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoEmboss(h, n, nAll) ? h : nullptr; },
    },
    {
        .pszName = "filter",
        .nOptions = 0,
        .pszSummary = "blur and edge filters",
        .pszHelp = "  blur             13-tap low-pass in both directions\n"
                   "  blur-horizontal  along the rows only (hblur); blur-vertical: along the "
                   "columns (vblur)\n"
                   "  edge             diagonal differences (Roberts cross)\n"
                   "  laplacian        4-neighbour Laplacian around mid-grey\n"
                   "Takes 24-bit colour and 8-bit grey images.\n"
                   "Example: lumofx filter blur photo.png soft.png\n",
        .pfnParse = ParseFilter,
        .pfnCall = [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoFilter(h, n, nAll, s->nKind) ? h : nullptr; },
    },
    {
        .pszName = "blur",
        .nOptions = OPT_SIGMA,
        .pszSummary = "Gaussian blur",
        .pszHelp = "  --sigma S  the Gaussian's sigma in pixels (1 by default; 0.01 to 500), the "
                   "kernel\n"
                   "             cut at 3 sigma, the edges replicated\n"
                   "Takes 24-bit colour and 8-bit grey images.\n"
                   "Example: lumofx blur --sigma 2 photo.png soft.png\n",
        .pfnParse = ParseNothing,
        .pfnCall =
            [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll) {
                // Sigma goes to the export in hundredths of a pixel, so the documented range of
                // 0.01 to 500 becomes 1 to 50000. lround keeps a value such as 0.29, whose product
                // falls just below 29, from being cut to 28. A sigma of 1.234 is used as 1.23.
                return LumoGaussianBlur(h, n, nAll, (int32_t)std::lround(s->dSigma * 100))
                           ? h
                           : nullptr;
            },
    },
    {
        .pszName = "sharpen",
        .nOptions = OPT_SIGMA | OPT_AMOUNT | OPT_THRESHOLD,
        .pszSummary = "unsharp mask",
        .pszHelp = "  --sigma S      the blur's sigma in pixels (1 by default)\n"
                   "  --amount A     how far each sample moves from its blurred value, in "
                   "percent of\n"
                   "                 their difference (100 by default)\n"
                   "  --threshold T  samples nearer than T (0 ... 255) to their blurred value "
                   "stay (0)\n"
                   "Takes 24-bit colour and 8-bit grey images.\n"
                   "Example: lumofx sharpen --amount 150 --threshold 3 photo.png crisp.png\n",
        .pfnParse = ParseNothing,
        .pfnCall =
            [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        {
            // Only sigma is scaled to hundredths; the amount is already in percent and the
            // threshold in sample levels. With --amount 150 --threshold 3 and the default sigma of
            // 1, the call receives 100, 150 and 3.
            return LumoSharpen(h, n, nAll, (int32_t)std::lround(s->dSigma * 100), s->nAmount,
                               s->nThreshold)
                       ? h
                       : nullptr;
        },
    },
    {
        .pszName = "add",
        .nOptions = OPT_BACKGROUND,
        .pszSummary = "place a second image on the first",
        .pszHelp =
            "  FIRST   drawn at the top-left corner of a canvas just large enough for both\n"
            "  SECOND  drawn over it with its top-left corner at X pixels right and Y pixels down\n"
            "  --background R,G,B  the colour of the canvas where neither image lies (default "
            "white)\n"
            "The result is a 24-bit image.\n"
            "Example: lumofx add photo.png logo.png 10 10 --background 0,0,0 branded.png\n",
        .pfnParse = ParseAdd,
        .pfnCall = [](STEP *s, HGLOBAL h, int32_t n, int32_t nAll)
        { return LumoImageAdd(h, s->hSecond, s->x, s->y, s->nRed, s->nGreen, s->nBlue, n, nAll); },
    },
    {
        .pszName = "copy",
        .nOptions = 0,
        .pszSummary = "an exact copy",
        .pszHelp =
            "Writes the image unchanged; with a different output format, a format conversion.\n"
            "Example: lumofx copy scan.bmp scan.png\n",
        .pfnParse = ParseNothing,
        .pfnCall = [](STEP *, HGLOBAL h, int32_t n, int32_t nAll) { return LumoCopy(h, n, nAll); },
    },
    {
        .pszName = "clipboard",
        .nOptions = 0,
        .pszSummary = "put an image on the clipboard or get it",
        .pszHelp =
            "With a desktop (DISPLAY set and reachable) this is the desktop's clipboard: get "
            "takes\n"
            "image/png or image/bmp from any program; put offers both, served by a background "
            "process\n"
            "until another program takes the clipboard (--wait: in the foreground). Without one, "
            "or\n"
            "with --private, it is the library's own clipboard. --which says which is in use.\n"
            "In a chain, \"clipboard put\" copies the current image to the clipboard and "
            "\"clipboard\n"
            "get\" replaces it with the clipboard's image.\n"
            "Example: lumofx clipboard put photo.png\n",
        .pfnParse = ParseClipboard,
        .pfnApply = ApplyClipboard,
    },
    {}, // the end of the table: no name
};

// ALIAS: another name of an operation.
struct ALIAS
{
    // Compared exactly, case included. FindOperation tries aliases before real names, so an alias
    // spelled like an operation would hide that operation.
    const char *pszAlias;
    // Has to be the pszName of an entry in g_aParts; otherwise the alias is replaced by a name
    // that the look-up cannot find, and the result is nullptr.
    const char *pszName;
};

// The pair of null pointers ends the loop in FindOperation, so new aliases go before it. The order
// has no effect as long as no target is itself an alias, which holds for gray, negate, bright and
// resize.
const ALIAS g_aAliases[] = {{"grey", "gray"},     {"greyscale", "gray"},  {"grayscale", "gray"},
                            {"invert", "negate"}, {"negative", "negate"}, {"brightness", "bright"},
                            {"size", "resize"},   {"scale", "resize"},    {nullptr, nullptr}};

// JoinRows: the operations of the command: each part of g_aParts that the library's rows name,
// with the rows' arguments and exports; ends with a row whose pszName is nullptr. A row's
// operation without a part, or a part without a row, is not an operation of the command.
std::vector<OPDEF>
JoinRows()
{
    // Owns the joined summary texts, because OPDEF holds only a char pointer to each. It is static
    // so that the texts outlive this function. It is never cleared, so the function is meant to
    // run once: a second run would append past the reserved room and could move the strings that
    // the first table points to.
    static std::vector<std::string> summaries;
    std::vector<OPDEF> table;
    // Must come before the first push_back. If the vector grew, its strings would move, and the
    // pointers already taken with c_str() could dangle, short strings stored inside the object
    // being the plainest case. The count includes the empty end entry, so there is room for one
    // more than can be added.
    summaries.reserve(sizeof(g_aParts) / sizeof(g_aParts[0]));
    // The outer loop runs over the command's parts, so the result keeps the order of g_aParts
    // whatever the order of the library's rows.
    for (const COMMANDPART *pPart = g_aParts; pPart->pszName; pPart++)
    {
        // Value-initialised so that pRow starts as null, which the code below uses as the sign
        // that no row has matched yet.
        OPDEF op = {};
        std::string sExports;
        // Runs to the end without a break, since several rows may carry the same command name, one
        // for each export. The loop variable is a reference, so the address taken below is that of
        // the library's own element and not of a copy that ends with the iteration.
        for (const LUMOOPERATION &row : g_aLumoOperations)
        {
            // Both sides are C strings; comparing them with == would compare addresses instead of
            // text.
            if (strcmp(row.pszCommand, pPart->pszName) != 0)
                continue;
            // The first matching row stands for the operation: its synopsis, argument count and
            // image count are used below. Later rows of the same command add only their export
            // names, so the order of the library's rows matters here.
            if (!op.pRow)
                op.pRow = &row;
            // Builds a list with a comma between names but none in front: with rows for exports A
            // and B, the string is first "A", then "A, B". The conversion to std::string is needed
            // because two char pointers cannot be added.
            sExports += (sExports.empty() ? "" : ", ") + std::string(row.pszExport);
        }
        // Leaves before anything is stored, so a part without a row adds neither a summary nor a
        // table entry.
        if (!op.pRow)
            continue;
        // For example, "greyscale" with exports A and B becomes "greyscale (A, B)". The text is
        // stored before its address is taken further down.
        summaries.push_back(std::string(pPart->pszSummary) + " (" + sExports + ")");
        op.pszName = pPart->pszName;
        // The argument synopsis comes from the library's row, not from the command's part, so a
        // change to the arguments there also changes what the table shows, while pszHelp has to be
        // edited by hand.
        op.pszArgs = op.pRow->pszSynopsis;
        op.nArgs = op.pRow->nArgs;
        // Worked out from the row, so an entry in g_aParts does not state whether it takes two
        // images. overlay and add use the second one through hSecond in their calls.
        op.bSecondImage = TakesTwoImages(*op.pRow);
        // Follows bSecondImage here: the table sets no case in which one is true and the other
        // false.
        op.bInputFirst = op.bSecondImage;
        op.nOptions = pPart->nOptions;
        // Points into the string just added. It stays valid because the reserved vector does not
        // move its elements and nothing changes the strings afterwards.
        op.pszSummary = summaries.back().c_str();
        op.pszHelp = pPart->pszHelp;
        op.pfnParse = pPart->pfnParse;
        op.pfnCall = pPart->pfnCall;
        op.pfnBefore = pPart->pfnBefore;
        // The -1 of convert is copied as it stands, so a reader of the table has to treat it as
        // "take the depth from the step" and not as a depth.
        op.nConversionBits = pPart->nConversionBits;
        op.pfnApply = pPart->pfnApply;
        op.bNewHeader = pPart->bNewHeader;
        // Kept apart from nArgs, which still counts the optional ones; the fewest arguments
        // accepted is the difference of the two.
        op.nOptionalArgs = pPart->nOptionalArgs;
        // Stores a copy, so the table itself may grow and move freely: no pointer into it is taken
        // until it is complete.
        table.push_back(op);
    }
    // Callers get a bare pointer without a length, so this row with its null name is what stops
    // their loops. It has to be the last one added.
    table.push_back(OPDEF{});
    return table;
}

} // namespace

// Operations: see operations.h.
const OPDEF *
Operations()
{
    // Built on the first call and kept for the rest of the program. C++ runs the initialiser of a
    // local static once, even when several threads arrive together, which gives JoinRows the
    // single run that its summaries rely on.
    static const std::vector<OPDEF> table = JoinRows();
    // The vector is const and never resized, so this pointer and the rows found through it stay
    // valid between calls. The caller does not free them.
    return table.data();
}

// FindOperation: see operations.h.
const OPDEF *
FindOperation(const std::string &sName)
{
    // A copy, because an alias is replaced by its operation's name below while the caller's string
    // is const.
    std::string s = sName;
    // There is no break after a match, so the new name is compared with the remaining aliases too.
    // "greyscale" becomes "gray", which matches no later alias and goes on to the table; a name
    // that is no alias passes through unchanged.
    for (const ALIAS *p = g_aAliases; p->pszAlias; p++)
        if (s == p->pszAlias)
            s = p->pszName;
    // Searches the joined table and not g_aParts, so an operation without a row in the library is
    // not found even when its part or an alias exists. The comparison is by text, since s is a
    // std::string.
    for (const OPDEF *p = Operations(); p->pszName; p++)
        if (s == p->pszName)
            return p;
    // An unknown name is reported only by this null, without a message, so the caller has to test
    // for it before using the row.
    return nullptr;
}
