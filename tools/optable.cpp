// The operations of the lumofx command, the table: one row per operation (name, arguments,
// options, help, its parser and its call), the aliases of the names, and the look-up.

#include "opsteps.h"

#include "lumofx.h"

namespace
{

// Designated initializers must follow the order in which OPDEF declares its fields. nArgs has to
// agree with what the row's parser reads: ParseRgb and ParseAdd use args[0] to args[2], so their
// rows say 3, and a smaller number would let them read past the end. Options are not counted,
// which is why convert has 0 although its synopsis shows --bits. An option is accepted only if its
// bit is in nOptions, so a new one needs its bit here as well as its name in ParseStep. pszArgs
// appears in usage messages.
const OPDEF g_aOperations[] = {
    {
        .pszName = "convert",
        .pszArgs = "--bits 1|4|8|24 [--adaptive] [--no-dither]",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = OPT_BITS | OPT_ADAPTIVE | OPT_NO_DITHER,
        .bSecondImage = false,
        .pszSummary = "change the colour depth (LumoConvertColor)",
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
        .pfnApply = ApplyConvert,
    },
    {
        .pszName = "to8",
        .pszArgs = "",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "to 8 bits, fixed palette, dithered (LumoBit24To8)",
        .pszHelp = "Converts to 8 bits with the 216-colour cube and error diffusion; shallower "
                   "images are\n"
                   "expanded to 8 bits with their own palette.\n"
                   "Example: lumofx to8 photo.png photo-8.bmp\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyTo8,
    },
    {
        .pszName = "to4",
        .pszArgs = "",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "to 4 bits, 16 standard colours, dithered (LumoBit8To4)",
        .pszHelp = "Converts to 4 bits with the 16 standard colours and error diffusion; a 1-bit "
                   "image is\n"
                   "expanded to 4 bits.\n"
                   "Example: lumofx to4 photo-8.bmp photo-16.png\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyTo4,
    },
    {
        .pszName = "rotate",
        .pszArgs = "180|ccw|cw|flip-vertical|flip-horizontal",
        .bInputFirst = false,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "turn a half or a quarter turn, or mirror (LumoRotation)",
        .pszHelp = "  180              half turn\n"
                   "  ccw (270, left)  quarter turn counter-clockwise\n"
                   "  cw (90, right)   quarter turn clockwise\n"
                   "  flip-vertical    top and bottom exchanged (vflip)\n"
                   "  flip-horizontal  left and right exchanged (hflip, mirror)\n"
                   "Takes 1-, 4-, 8- and 24-bit images.\n"
                   "Example: lumofx rotate cw scan.bmp scan-upright.png\n",
        .pfnParse = ParseRotate,
        .pfnApply = ApplyRotate,
    },
    {
        .pszName = "resize",
        .pszArgs = "WIDTHxHEIGHT|WIDTHx|xHEIGHT|PERCENT%",
        .bInputFirst = false,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "scale by nearest neighbour (LumoImageSize)",
        .pszHelp = "  WIDTHxHEIGHT  the new size in pixels, for example 640x480\n"
                   "  WIDTHx        the new width; the height keeps the aspect ratio (xHEIGHT: the "
                   "other way)\n"
                   "  PERCENT%      both sides scaled, for example 50%\n"
                   "Every result pixel is a copy of a source pixel; the palette is kept.\n"
                   "Example: lumofx resize 50% photo.png half.png\n",
        .pfnParse = ParseResize,
        .pfnApply = ApplyResize,
    },
    {
        .pszName = "negate",
        .pszArgs = "",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "the negative (LumoColorReverse)",
        .pszHelp =
            "Every colour value v becomes 255 - v; palette images have their palette inverted.\n"
            "Example: lumofx negate photo.png negative.png\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyNegate,
    },
    {
        .pszName = "bright",
        .pszArgs = "LEVEL",
        .bInputFirst = false,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "lighten or darken by a tone curve (LumoBright)",
        .pszHelp =
            "  LEVEL  a number: 1 lifts the dark and middle tones along a square-root curve, -1\n"
            "         presses them down, 0 leaves the image almost unchanged; beyond +-1 pushes "
            "further\n"
            "Example: lumofx bright 0.5 dark.png lighter.png\n",
        .pfnParse = ParseBright,
        .pfnApply = ApplyBright,
    },
    {
        .pszName = "rgb",
        .pszArgs = "R G B",
        .bInputFirst = false,
        .nArgs = 3,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "shift the red, green and blue channels (LumoRGB)",
        .pszHelp = "  R G B  whole numbers added to each channel, results clamped to 0 ... 255\n"
                   "Example: lumofx rgb 20 0 -20 photo.png warmer.png\n",
        .pfnParse = ParseRgb,
        .pfnApply = ApplyRgb,
    },
    {
        .pszName = "gray",
        .pszArgs = "",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "greyscale (LumoSetGray)",
        .pszHelp =
            "24-bit and 8-bit colour images become 8-bit grey images with 256 greys; a 4-bit "
            "colour\n"
            "image keeps its pixels and gets a grey palette. Grey images are written unchanged.\n"
            "Example: lumofx gray photo.png grey.png\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyGray,
    },
    {
        .pszName = "overlay",
        .pszArgs = "MAP",
        .bInputFirst = true,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = true,
        .pszSummary = "lighten or darken a colour image by a grey map (LumoColor24And8)",
        .pszHelp = "  COLOUR  a 24-bit colour image\n"
                   "  MAP     an 8-bit grey image, aligned at the top-left corner: dark greys "
                   "darken, light\n"
                   "          greys lighten, mid-grey leaves the colour alone\n"
                   "Example: lumofx overlay photo.png vignette.png result.png\n",
        .pfnParse = ParseSecond,
        .pfnApply = ApplyOverlay,
    },
    {
        .pszName = "mosaic",
        .pszArgs = "N",
        .bInputFirst = false,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "paint square blocks of N pixels (LumoMosaic)",
        .pszHelp = "  N  the side of each block in pixels, smaller than both sides of the image\n"
                   "Example: lumofx mosaic 8 face.png hidden.png\n",
        .pfnParse = ParseMosaic,
        .pfnApply = ApplyMosaic,
    },
    {
        .pszName = "emboss",
        .pszArgs = "",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "relief picture of a grey image (LumoEmboss)",
        .pszHelp =
            "Takes 8-bit grey images of at least 3 x 4 pixels (make one with `lumofx gray`).\n"
            "Example: lumofx run photo.png gray emboss relief.png\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyEmboss,
    },
    {
        .pszName = "filter",
        .pszArgs = "blur|blur-horizontal|blur-vertical|edge|laplacian",
        .bInputFirst = false,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "blur and edge filters (LumoFilter)",
        .pszHelp = "  blur             13-tap low-pass in both directions\n"
                   "  blur-horizontal  along the rows only (hblur); blur-vertical: along the "
                   "columns (vblur)\n"
                   "  edge             diagonal differences (Roberts cross)\n"
                   "  laplacian        4-neighbour Laplacian around mid-grey\n"
                   "Takes 24-bit colour and 8-bit grey images.\n"
                   "Example: lumofx filter blur photo.png soft.png\n",
        .pfnParse = ParseFilter,
        .pfnApply = ApplyFilter,
    },
    {
        .pszName = "add",
        .pszArgs = "SECOND X Y [--background R,G,B]",
        .bInputFirst = true,
        .nArgs = 3,
        .nOptions = OPT_BACKGROUND,
        .bSecondImage = true,
        .pszSummary = "place a second image on the first (LumoImageAdd)",
        .pszHelp =
            "  FIRST   drawn at the top-left corner of a canvas just large enough for both\n"
            "  SECOND  drawn over it with its top-left corner at X pixels right and Y pixels down\n"
            "  --background R,G,B  the colour of the canvas where neither image lies (default "
            "white)\n"
            "The result is a 24-bit image.\n"
            "Example: lumofx add photo.png logo.png 10 10 --background 0,0,0 branded.png\n",
        .pfnParse = ParseAdd,
        .pfnApply = ApplyAdd,
    },
    {
        .pszName = "copy",
        .pszArgs = "",
        .bInputFirst = false,
        .nArgs = 0,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary = "an exact copy (LumoCopy)",
        .pszHelp =
            "Writes the image unchanged; with a different output format, a format conversion.\n"
            "Example: lumofx copy scan.bmp scan.png\n",
        .pfnParse = ParseNothing,
        .pfnApply = ApplyCopy,
    },
    {
        .pszName = "clipboard",
        .pszArgs = "put|get",
        .bInputFirst = false,
        .nArgs = 1,
        .nOptions = 0,
        .bSecondImage = false,
        .pszSummary =
            "put an image on the clipboard or get it (LumoSetToClipBrd, LumoGetFromClipBrd)",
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
    // The word as typed. It must not equal the name of an operation: aliases are replaced before
    // the table is searched, so that operation could no longer be reached by its own name. A null
    // pointer here ends the list.
    const char *pszAlias;
    // Must be spelled exactly like the pszName of a row in g_aOperations. Nothing checks this when
    // the program is built; a wrong spelling would make FindOperation return nullptr, and
    // ParseStep would report the typed alias as not being an operation.
    const char *pszName;
};

// Every target here is the name of a table row and none is itself an alias. Case counts, so "Grey"
// is not found. An alias changes only the look-up: for "scale 50%" the step text keeps "scale",
// while a message about a wrong argument count uses "resize", the name in the row. Synonyms of
// arguments, such as "left" for rotate, are not listed here but in the parser's own tables.
const ALIAS g_aAliases[] = {{"grey", "gray"},     {"greyscale", "gray"},  {"grayscale", "gray"},
                            {"invert", "negate"}, {"negative", "negate"}, {"brightness", "bright"},
                            {"size", "resize"},   {"scale", "resize"},    {nullptr, nullptr}};

} // namespace

// Operations: see operations.h.
const OPDEF *
Operations()
{
    // Callers get the first row and walk on until pszName is null; there is no separate count, so
    // the empty last row must stay last. The array has static storage, so this pointer and the row
    // pointers kept in STEP::pOp stay valid for the whole run. FindOperation hands out pointers
    // into this same array.
    return g_aOperations;
}

// FindOperation: see operations.h.
const OPDEF *
FindOperation(const std::string &sName)
{
    // A copy is needed because an alias is replaced by its target in place, and sName belongs to
    // the caller, who still quotes it in messages. A name that is not an alias goes to the second
    // loop unchanged.
    std::string s = sName;
    // The loop does not stop at a match but goes on comparing with the new name. With the present
    // list that changes nothing, since no target is an alias. An alias that pointed to another
    // alias would be resolved only if the other one stood further down, so it is simpler to let
    // each row name the operation directly.
    for (const ALIAS *p = g_aAliases; p->pszAlias; p++)
        if (s == p->pszAlias)
            s = p->pszName;
    // The empty last row has a null pszName, which ends the search before a comparison with a null
    // pointer could happen. The first matching row wins, so names must be unique. For "size" the
    // first loop gives "resize", and this one passes convert, to8, to4 and rotate before it
    // returns the fifth row.
    for (const OPDEF *p = g_aOperations; p->pszName; p++)
        if (s == p->pszName)
            return p;
    // Reached for an unknown word and also for an empty one, since no row has an empty name.
    // Callers must test for it before using the row, as ParseStep does when it reports that the
    // word is not an operation.
    return nullptr;
}
