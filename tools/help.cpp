// The help texts of lumofx: the synopsis of each operation (UsageOf), the command's own help
// (PrintGeneralHelp) and an operation's (PrintOperationHelp).

#include "cmdline.h"

#include <cctype>

// The project version, from the build (cmake/LumoFxInstall.cmake).
const char *const LUMOFX_VERSION = LUMOFX_VERSION_STRING;

// UsageOf: the synopsis line of an operation.
std::string
UsageOf(const OPDEF *pOp)
{
    // The name is copied into a std::string so that the == tests below compare characters, not
    // pointers. CommandOperation prints the result as its usage error when the word count is
    // wrong, so the text has to match the word order it accepts.
    std::string sName = pOp->pszName;
    // Written out because the general form would put the arguments before INPUT, while here the
    // colour image comes first and the map second. The order has to agree with bInputFirst, by
    // which CommandOperation picks the input word.
    if (sName == "overlay")
        return "lumofx overlay COLOUR MAP OUTPUT";
    // Also outside the general form: the two images stand together ahead of the numbers, and
    // --background is shown because it colours the canvas.
    if (sName == "add")
        return "lumofx add FIRST SECOND X Y [--background R,G,B] OUTPUT";
    // Clipboard has several forms and no INPUT OUTPUT pair. CommandClipboard holds the same text
    // in its own pszUsage, so a change to one needs the same change to the other.
    if (sName == "clipboard")
        return "lumofx clipboard [--private] [--wait] put INPUT | lumofx clipboard [--private] get "
               "OUTPUT | lumofx clipboard --which";
    std::string s = "lumofx " + sName;
    // pszArgs must not be null; an empty string means no arguments, and the test then avoids a
    // double space. An operation "negate" with empty pszArgs gives "lumofx negate INPUT OUTPUT".
    if (*pOp->pszArgs)
        s += std::string(" ") + pOp->pszArgs;
    // Arguments before INPUT is the order CommandOperation reads when bInputFirst is false. An
    // operation that takes its input first needs a case of its own above.
    return s + " INPUT OUTPUT";
}

// PrintGeneralHelp: the help of the command as a whole, every operation on one line.
void
PrintGeneralHelp(FILE *f)
{
    // main passes stdout when help was asked for and stderr when the command line had no words, so
    // everything here has to go to f.
    fprintf(f, "lumofx %s: image operations of the LumoFx library on image files.\n\n",
            LUMOFX_VERSION);
    fprintf(f, "Usage:\n"
               "  lumofx OPERATION [OPTIONS] INPUT OUTPUT\n"
               "  lumofx run INPUT \"STEP\" [\"STEP\" ...] OUTPUT\n"
               "  lumofx info [--json] FILE...\n"
               "  lumofx OPERATION [ARGS] --output-dir DIR [-j N] FILE...\n"
               "  lumofx run --output-dir DIR [-j N] FILE... -- \"STEP\" [\"STEP\" ...]\n"
               "  lumofx OPERATION --help\n\n"
               "Operations:\n");
    // The table ends at the row whose pszName is null. A new row is listed without a change here.
    // The string from UsageOf lives until the fprintf call ends, so its c_str() stays valid.
    for (const OPDEF *p = Operations(); p->pszName; p++)
        fprintf(f, "  %s\n      %s\n", UsageOf(p).c_str(), p->pszSummary);
    // main dispatches run and info by name, so their entries are written by hand in the layout of
    // the loop above.
    fprintf(f, "  %s\n      %s\n", "lumofx run INPUT \"STEP\" ... OUTPUT",
            "apply the steps in order to one image in memory");
    fprintf(f, "  %s\n      %s\n", "lumofx info [--json] FILE...",
            "size, kind and row geometry (LumoImageInfo)");
    // This whole literal is a format string, so a percent sign is doubled: "resize 50%%" prints as
    // "resize 50%". The ranges and exit statuses are plain text that nothing ties to the code; for
    // example, 1-100 and 0-9 repeat the limits of aLevels in main and must change with them.
    fprintf(f,
            "\nFiles: BMP (every common header, RLE, bitfields), PNG, JPEG, TIFF, GIF and WebP,\n"
            "known by their content. \"-\" reads standard input or writes standard output. The\n"
            "output format follows the file name (.bmp, .png, .jpg, .tif, .gif, .webp) or\n"
            "--format. Outputs are written to a temporary file and renamed into place. An\n"
            "option the output format does not use (--quality for PNG) is refused.\n\n"
            "Options:\n"
            "  --format NAME        the output format, whatever the name (--formats lists them)\n"
            "  --formats            the file formats, what each reads and writes\n"
            "  --quality N          JPEG quality, 1-100 (default 90); WebP: lossy at quality N\n"
            "                       (without it WebP is lossless)\n"
            "  --lossless           WebP: lossless even with --quality (which then sets effort)\n"
            "  --compression N      PNG compression level, 0-9 (default 6)\n"
            "  --bits 1|4|8         GIF output of a deeper image: the adaptive palette's depth\n"
            "                       (default 8; an operation's own --bits stays its own)\n"
            "  --no-dither          GIF output of a deeper image: no error diffusion\n"
            "  --auto-orient        turn a JPEG as its EXIF orientation says (else a note)\n"
            "  --to-srgb            turn colours described by an embedded RGB or grey profile\n"
            "                       into sRGB (the output carries the sRGB profile)\n"
            "  --strip              write no metadata (profile, EXIF, XMP, text)\n"
            "  --max-pixels N       refuse images of more than N pixels before reading them\n"
            "                       (default 268435456, 2^28)\n"
            "  --background R,G,B   colour under transparent pixels and the canvas of add\n"
            "                       (default 255,255,255)\n"
            "  --filter NAME        resize, thumbnail, rotate: nearest, box, triangle,\n"
            "                       catmull-rom, mitchell, lanczos3\n"
            "  --fit fill|inside|cover  resize into a box keeping the aspect ratio (or not)\n"
            "  --gravity center     crop a box centred\n"
            "  --sigma S            blur, sharpen: the Gaussian's sigma in pixels\n"
            "  --amount A           sharpen: percent of the difference (100)\n"
            "  --threshold T        sharpen: differences below T stay (0)\n"
            "  --keep-metadata      thumbnail: keep EXIF, XMP and text, not only the profile\n"
            "  --progress           draw the progress bar on standard error even when it is not\n"
            "                       a terminal\n"
            "  -q, --quiet          no progress bar and no notes (reading, working, writing)\n"
            "  --json               info: print JSON\n"
            "  -h, --help           this text; after an operation, its own help\n"
            "  --version            the version\n\n"
            "Batches (a batch is any command with --output-dir or --in-place):\n"
            "  --output-dir DIR     write each file's output to DIR, named after the input\n"
            "  -j, --jobs N         files worked at once (default: the processors available)\n"
            "  --suffix TEXT        added to each output's name before the extension\n"
            "  --in-place           let an output replace its input\n"
            "  --skip-existing      leave files whose output already exists\n"
            "  A failed file gets a line of its own and the others go on; a summary follows;\n"
            "  the status is 0 only when every file succeeded. Ctrl-C writes no partial file.\n\n"
            "A step of run is an operation with its arguments in one word, for example \"rotate\n"
            "cw\", \"resize 50%%\", \"convert --bits 8 --adaptive\", \"overlay MAP\", \"add SECOND "
            "X Y\".\n"
            "Ctrl-C cancels the running operation; nothing is written.\n\n"
            "Exit status: 0 done; 1 the library refused or failed the operation; 2 usage;\n"
            "3 an input or output file problem; 130 cancelled.\n\n"
            "Examples:\n"
            "  lumofx rotate cw photo.png turned.png\n"
            "  lumofx run photo.png \"rotate cw\" gray \"resize 50%%\" small.png\n"
            "  lumofx convert --bits 8 --adaptive - out.bmp < photo.png\n"
            "  lumofx info --json *.bmp\n"
            "  lumofx negate --output-dir out -j 4 a.png b.png\n"
            "  lumofx run --output-dir small *.png -- \"rotate cw\" \"resize 50%%\"\n");
}

// PrintOperationHelp: the help of one operation: synopsis, arguments, options, an example.
void
PrintOperationHelp(const OPDEF *pOp)
{
    // Capitalised in a copy, since the general help prints the same pszSummary unchanged.
    std::string sSummary = pOp->pszSummary;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // With an empty summary, [0] is the terminator and stays zero.
    sSummary[0] = (char)toupper((unsigned char)sSummary[0]);
    // The full stop is added here, so a summary is stored without one. pszHelp goes through %s, so
    // its percent signs are not doubled, unlike those in the general help.
    printf("Usage: %s\n\n%s.\n\n%s", UsageOf(pOp).c_str(), sSummary.c_str(), pOp->pszHelp);
    // The chain example uses the name and pszArgs instead of UsageOf, because a step leaves out
    // INPUT and OUTPUT. With empty pszArgs only the name stands between the quotes.
    printf("\nCommon options: --format %s, --quality N, --lossless, --compression N,\n"
           "--background R,G,B, --progress, --quiet.\n"
           "In a chain: lumofx run INPUT \"%s%s%s\" OUTPUT\n",
           FormatNames().c_str(), pOp->pszName, *pOp->pszArgs ? " " : "", pOp->pszArgs);
}
