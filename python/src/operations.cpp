// The Python binding, operations: the exports, each called by its result convention, and the
// library's list of them.

#include "binding.h"

// ---- the exports ------------------------------------------------------------------------------

// Int32: v as an int32_t; raises ValueError beyond it.
int32_t
Int32(int64_t v, const char *pszWhat)
{
    // Compared while still 64 bits wide, because the cast would wrap quietly: 4294967297 would
    // become 1. pszWhat begins the message, so the caller learns which argument was out of range.
    if (v < INT32_MIN || v > INT32_MAX)
        throw py::value_error(std::string(pszWhat) + " must fit 32 bits");
    return (int32_t)v;
}

// HeaderOf: the depth and the pixels per metre of an image's header (0s when the block is not
// an image the binding reads).
void
HeaderOf(HGLOBAL h, int32_t *pnBits, LONG *pnX, LONG *pnY)
{
    *pnBits = 0;
    *pnX = *pnY = 0;
    // A block that cannot be locked or that ShapeOf turns down leaves the zeros set above. Nothing
    // is raised and the reason in sWhy is dropped, so callers must treat depth 0 as "not known".
    LOCKED lock(h);
    DIBPARTS shape;
    std::string sWhy;
    if (!lock.p || !ShapeOf(lock.p, (int64_t)GlobalSize(h), &shape, &sWhy))
        return;
    // Points into the locked block, so it is valid only while lock lives, that is until this
    // function returns.
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)lock.p;
    *pnBits = pbi->biBitCount;
    *pnX = pbi->biXPelsPerMeter;
    *pnY = pbi->biYPelsPerMeter;
}

// KeepDensity: the pixels per metre of the image before a depth or colour step, written into
// the header the step made.
void
KeepDensity(DIB &result, LONG nX, LONG nY)
{
    // Two zeros mean that there was no density to carry over, and the header the step made is left
    // alone. If just one of them is 0, both are written, the zero included.
    LOCKED lock(result.hDib);
    if (!lock.p || (nX == 0 && nY == 0))
        return;
    ((BITMAPINFOHEADER *)lock.p)->biXPelsPerMeter = nX;
    ((BITMAPINFOHEADER *)lock.p)->biYPelsPerMeter = nY;
}

// DepthStep: a depth conversion to nTarget bits through the replacing export fn, as the command
// runs it: an image already of that depth is given back unchanged, and the result keeps the
// image's pixel density.
template <typename FN>
std::unique_ptr<DIB>
DepthStep(DIB &dib, int32_t nTarget, const py::object &progress, const char *pszExport, FN fn)
{
    int32_t nBits = 0;
    LONG nX = 0, nY = 0;
    // Read before the conversion, because the export replaces the block and the old header goes
    // with it.
    HeaderOf(Taken(dib), &nBits, &nX, &nY);
    // The same block moves into a new Dib without a copy, and the export is not called. An
    // unreadable header gives depth 0, which equals no target, so such a block goes on to the
    // export.
    if (nBits == nTarget)
        return std::make_unique<DIB>(dib.Take());
    std::unique_ptr<DIB> result = Replacing(dib, nullptr, progress, pszExport, fn);
    KeepDensity(*result, nX, nY);
    return result;
}

// Converts to 1, 4, 8 or 24 bits by way of DepthStep. An image already at nBits comes back
// unchanged, so bAdaptive and bDither have no effect on it: an 8-bit image converted to 8 bits
// keeps its colour table.
std::unique_ptr<DIB>
Convert(DIB &dib, int32_t nBits, bool bAdaptive, bool bDither, const py::object &progress)
{
    if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 24)
        throw py::value_error("bits must be 1, 4, 8 or 24, not " + std::to_string(nBits));
    // The adaptive choice is passed inverted, 0 for true and 1 for false, while dither goes
    // through as 1 for true.
    return DepthStep(
        dib, nBits, progress, "LumoConvertColor",
        [&](HGLOBAL h, HGLOBAL)
        { return LumoConvertColor(h, nBits, bAdaptive ? 0 : 1, bDither ? 1 : 0, 0, 0); });
}

// Gray: LumoSetGray replaces 24- and 8-bit colour images, gives a 4-bit colour image a grey
// table in place and leaves grey images (and 1-bit ones) as they are; a 1-bit image with
// colours is refused, as the command refuses it.
std::unique_ptr<DIB>
Gray(DIB &dib, const py::object &progress)
{
    // The image is examined before the call because the returned handle does not tell enough by
    // itself: the same handle can mean a grey image left alone, a 4-bit table changed in place, or
    // a colour image that was not converted.
    HGLOBAL h = Taken(dib);
    int32_t nBits = 0;
    bool bGrayTable = false;
    {
        // The inner scope ends the lock before LumoSetGray is given the block, which it may
        // replace.
        LOCKED lock(h);
        if (lock.p && GlobalSize(h) >= 40)
        {
            const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)lock.p;
            nBits = pbi->biBitCount;
            int32_t nColors = DibNumColors(pbi);
            // The table is read only if it lies wholly inside the block. For 8 bits with 256
            // colours that is 40 + 4 * 256 = 1064 bytes; a shorter block counts as not grey and
            // the loop below does not touch it.
            bGrayTable = nBits <= 8 && 40 + 4 * (int64_t)nColors <= (int64_t)GlobalSize(h);
            const RGBQUAD *pTable = (const RGBQUAD *)(lock.p + 40);
            // Grey means that red, green and blue are equal in every entry; the first entry that
            // differs ends the loop.
            for (int32_t i = 0; bGrayTable && i < nColors; i++)
                bGrayTable = pTable[i].rgbRed == pTable[i].rgbGreen &&
                             pTable[i].rgbGreen == pTable[i].rgbBlue;
        }
    }
    // Raised before the export runs, so the Dib still holds its image. A black and red 1-bit image
    // is refused here, while a black and white one goes on and comes back unchanged.
    if (nBits == 1 && !bGrayTable)
        RaiseError(LUMO_ERR_DEPTH, "LumoSetGray leaves 1-bit images as they are, and this one "
                                   "has colours: convert it to 8 bits first");
    // Depth 1 needs no look at the table here, since 1-bit images with colours have been refused
    // above.
    bool bUnchanged = nBits == 1 || ((nBits == 4 || nBits == 8) && bGrayTable);
    int32_t nHeaderBits = 0;
    LONG nX = 0, nY = 0;
    // The density has to be saved now: if a new image is made, the old header is gone after the
    // call.
    HeaderOf(h, &nHeaderBits, &nX, &nY);
    HGLOBAL hResult = nullptr;
    RunCall(
        progress, "LumoSetGray",
        [&]()
        {
            hResult = LumoSetGray(h, 0, 0);
            if (hResult && hResult != h)
                return true; // a new image; the caller's block is gone
            // For an image that needs no work, getting the same handle back is the success; null
            // is a failure.
            if (bUnchanged)
                return hResult == h;
            if (nBits == 4 && hResult == h)
            {
                // The handle cannot show whether the table was changed in place, so the image is
                // asked for its type: only a 4-bit grey one counts as done.
                LumoImageInfoRec info = {0, 0, -1, 0, 0};
                return LumoImageInfo(h, &info) && info.nType == LUMO_TYPE_GRAY16;
            }
            // Reached by colour images that should have been replaced. The same handle or null
            // here means that no grey image was made, so the call is reported as failed.
            return hResult && hResult != h;
        },
        [&]()
        {
            // Runs when RunCall raises. If a new image was made, it is freed and the Dib lets go
            // of its old block, which the export has already consumed; keeping the handle would
            // free it twice. When the handle is still h, the Dib keeps its image.
            if (hResult != h)
            {
                GlobalFree(hResult);
                dib.Take();
            }
        });
    // The Dib passed in gives up its handle either way. For a new image the old handle is just
    // dropped, being dead already; for an unchanged or in-place result the same block moves into
    // the returned Dib, with its density still in the header.
    if (hResult != h)
        dib.Take();
    else
        return std::make_unique<DIB>(dib.Take());
    std::unique_ptr<DIB> result = std::make_unique<DIB>(hResult);
    KeepDensity(*result, nX, nY);
    return result;
}

// Both sides are checked for the 32-bit range and then for at least 1, so a bad size raises
// ValueError while the Dib still owns its image.
std::unique_ptr<DIB>
Resize(DIB &dib, int64_t nWidth, int64_t nHeight, const py::object &progress)
{
    int32_t w = Int32(nWidth, "the width"), hgt = Int32(nHeight, "the height");
    if (w < 1 || hgt < 1)
        throw py::value_error("the new size must be at least 1 x 1, not " + std::to_string(w) +
                              " x " + std::to_string(hgt));
    return Replacing(dib, nullptr, progress, "LumoImageSize",
                     [&](HGLOBAL h, HGLOBAL) { return LumoImageSize(h, 0, 0, w, hgt); });
}

// ResizeTarget: the size that a resize by percent or by one side gives a w x h image, rounded as
// the command rounds it.
py::tuple
ResizeTarget(int64_t w, int64_t h, double dPercent, int64_t nWidth, int64_t nHeight)
{
    // A percentage above 0 wins over the sides. Halves round away from zero and neither side falls
    // below 1: 1000 x 333 at 50 percent gives 500 x 167, and 1000 x 2 at 10 percent gives 100 x 1.
    if (dPercent > 0)
        return py::make_tuple(std::max<int64_t>(1, std::llround((double)w * dPercent / 100.0)),
                              std::max<int64_t>(1, std::llround((double)h * dPercent / 100.0)));
    // A side of 0 is worked out from the other one and the image's proportions: 640 x 480 with a
    // height of 240 gives a width of 320. The image's own w and h are divisors here and below, so
    // they must not be 0.
    if (nWidth == 0)
        nWidth = std::max<int64_t>(1, std::llround((double)nHeight * w / h));
    if (nHeight == 0)
        nHeight = std::max<int64_t>(1, std::llround((double)nWidth * h / w));
    // When both sides were given they are returned as they came, without regard to proportions.
    return py::make_tuple(nWidth, nHeight);
}

// A query: the Dib keeps its block. The sizes and the type come from LumoImageInfo, while the
// depth, colour count and bitfields flag are read from the header itself.
py::dict
Info(DIB &dib)
{
    HGLOBAL h = Taken(dib);
    // The type starts at -1, which is outside the name table and would read as "unknown" if it
    // were not filled in.
    LumoImageInfoRec info = {0, 0, -1, 0, 0};
    if (!LumoImageInfo(h, &info))
        RaiseLastError("LumoImageInfo");
    // Indexed by the type number, so the order is fixed: type 2 is "gray16". A further type needs
    // its name at the end here and a higher bound in the test below.
    static const char *const apszNames[] = {"mono",    "color16",   "gray16",    "color256",
                                            "gray256", "fullcolor", "highcolor", "truecolor"};
    LOCKED lock(h);
    // Null when the block cannot be locked; the entries taken from the header then fall back to 0
    // or False.
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)lock.p;
    py::dict d;
    d["width"] = info.nWidth;
    d["height"] = info.nHeight;
    d["bits"] = pbi ? (int)pbi->biBitCount : 0;
    d["type"] = info.nType;
    d["type_name"] = info.nType >= 0 && info.nType < 8 ? apszNames[info.nType] : "unknown";
    d["colors"] = pbi ? DibNumColors(pbi) : 0;
    d["bitfields"] = pbi && pbi->biCompression == BI_BITFIELDS;
    d["line_bytes"] = info.nLineBytes;
    d["image_size"] = info.nImageSize;
    return d;
}

// The depth steps that take only the image: the binding's name, the depth and the export.
struct DEPTHSTEP
{
    // The name under which the function appears in the Python module.
    const char *pszName;
    // DepthStep compares this with the image's own depth to decide whether to skip the export, so
    // it must be the depth that the export produces.
    int32_t nTarget;
    const char *pszExport;
    // A replacing export: it returns the handle of the result. The two further arguments are
    // passed as 0.
    HGLOBAL(LUMOFX_CALL *pfnExport)(HGLOBAL, LUMOPROGARG, LUMOPROGARG);
};

// A new row is enough to register another function. The registered lambdas keep references to
// these rows, so the table must live as long as the module does; a table local to the registering
// function would leave them dangling.
const DEPTHSTEP g_aDepthSteps[] = {{"_to8", 8, "LumoBit24To8", LumoBit24To8},
                                   {"_to4", 4, "LumoBit8To4", LumoBit8To4}};

// The in-place exports that take only the image: the binding's name and the export.
struct IMAGEONLY
{
    const char *pszName;
    const char *pszExport;
    // An in-place export: it returns a status and no handle, since the image stays in its block.
    int32_t(LUMOFX_CALL *pfnExport)(HGLOBAL, LUMOPROGARG, LUMOPROGARG);
};

// Referenced by the registered lambdas in the same way as the depth steps, so it needs static
// lifetime too.
const IMAGEONLY g_aInPlaceImageOnly[] = {{"_negate", "LumoColorReverse", LumoColorReverse},
                                         {"_emboss", "LumoEmboss", LumoEmboss}};

// RegisterOperations: see binding.h.
void
RegisterOperations(py::module_ &m)
{
    m.def("_resize_target", &ResizeTarget);

    // Shared by the functions below that take a progress argument; it makes None the default.
    const py::arg_v none("progress", py::none());
    for (const DEPTHSTEP &step : g_aDepthSteps)
        m.def(
            step.pszName,
            [&step](DIB &d, py::object p)
            {
                // The inner lambda ignores its second handle, which is there for the exports that
                // take two images.
                return DepthStep(d, step.nTarget, p, step.pszExport,
                                 [&](HGLOBAL h, HGLOBAL) { return step.pfnExport(h, 0, 0); });
            },
            py::arg("dib"), none);
    for (const IMAGEONLY &op : g_aInPlaceImageOnly)
        m.def(
            op.pszName,
            [&op](DIB &d, py::object p) {
                return InPlace(d, p, op.pszExport,
                               [&](HGLOBAL h) { return op.pfnExport(h, 0, 0); });
            },
            py::arg("dib"), none);
    m.def(
        "_convert",
        [](DIB &d, int32_t b, bool a, bool di, py::object p) { return Convert(d, b, a, di, p); },
        py::arg("dib"), py::arg("bits"), py::arg("adaptive"), py::arg("dither"), none);
    m.def(
        "_rotate",
        [](DIB &d, int32_t nMode, py::object p)
        {
            // The lambda handed to Replacing runs with the interpreter lock released, so it may
            // use only plain values such as nMode and no Python object. The same holds for the
            // other export lambdas here.
            return Replacing(d, nullptr, p, "LumoRotation",
                             [&](HGLOBAL h, HGLOBAL) { return LumoRotation(h, 0, 0, nMode); });
        },
        py::arg("dib"), py::arg("mode"), none);
    m.def("_resize", &Resize, py::arg("dib"), py::arg("width"), py::arg("height"), none);
    m.def(
        "_resample",
        [](DIB &d, int64_t w, int64_t h, int32_t nFilter, py::object p)
        {
            // Only the 32-bit range is tested here; unlike in Resize, a size below 1 is passed on
            // to LumoResample.
            int32_t nW = Int32(w, "the width"), nH = Int32(h, "the height");
            return Replacing(d, nullptr, p, "LumoResample",
                             [&](HGLOBAL hIn, HGLOBAL)
                             { return LumoResample(hIn, 0, 0, nW, nH, nFilter); });
        },
        py::arg("dib"), py::arg("width"), py::arg("height"), py::arg("filter"), none);
    m.def(
        "_crop",
        [](DIB &d, int64_t x, int64_t y, int64_t w, int64_t h)
        {
            // Left and top may be negative as far as this check goes; it only keeps the four
            // values from wrapping. LumoCrop has no progress arguments, so the function offers
            // none and passes None on.
            int32_t nX = Int32(x, "left"), nY = Int32(y, "top"), nW = Int32(w, "the width"),
                    nH = Int32(h, "the height");
            return Replacing(d, nullptr, py::none(), "LumoCrop",
                             [&](HGLOBAL hIn, HGLOBAL) { return LumoCrop(hIn, nX, nY, nW, nH); });
        },
        py::arg("dib"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"));
    m.def(
        "_rotate_angle",
        [](DIB &d, int64_t nHundredths, const std::vector<int64_t> &bg, int32_t nFilter,
           py::object p)
        {
            // The background and the angle are converted before Replacing is given the Dib, so an
            // angle beyond 32 bits raises while the image is still untouched.
            BACKGROUND b = BackgroundOf(bg);
            int32_t n = Int32(nHundredths, "the angle");
            return Replacing(
                d, nullptr, p, "LumoRotateAngle",
                [&](HGLOBAL hIn, HGLOBAL)
                { return LumoRotateAngle(hIn, 0, 0, n, RGB(b.nRed, b.nGreen, b.nBlue), nFilter); });
        },
        py::arg("dib"), py::arg("hundredths"), py::arg("background"), py::arg("filter"), none);
    m.def(
        "_gaussian_blur",
        [](DIB &d, int32_t nSigma, py::object p)
        {
            return InPlace(d, p, "LumoGaussianBlur",
                           [&](HGLOBAL h) { return LumoGaussianBlur(h, 0, 0, nSigma); });
        },
        py::arg("dib"), py::arg("sigma_hundredths"), none);
    m.def(
        "_sharpen",
        [](DIB &d, int32_t nSigma, int32_t nAmount, int32_t nThreshold, py::object p)
        {
            return InPlace(d, p, "LumoSharpen",
                           [&](HGLOBAL h)
                           { return LumoSharpen(h, 0, 0, nSigma, nAmount, nThreshold); });
        },
        py::arg("dib"), py::arg("sigma_hundredths"), py::arg("amount"), py::arg("threshold"), none);
    m.def(
        "_levels",
        [](DIB &d, int32_t nBlack, int32_t nWhite, int32_t nGamma, py::object p)
        {
            return InPlace(d, p, "LumoLevels",
                           [&](HGLOBAL h) { return LumoLevels(h, 0, 0, nBlack, nWhite, nGamma); });
        },
        py::arg("dib"), py::arg("black"), py::arg("white"), py::arg("gamma_hundredths"), none);
    m.def(
        "_bright",
        [](DIB &d, double dLevel, py::object p)
        {
            // Stops NaN as well as both infinities before they reach the pixel arithmetic.
            if (!std::isfinite(dLevel))
                throw py::value_error("level must be a finite number");
            return InPlace(d, p, "LumoBright",
                           [&](HGLOBAL h) { return LumoBright(h, 0, 0, dLevel); });
        },
        py::arg("dib"), py::arg("level"), none);
    m.def(
        "_rgb",
        [](DIB &d, int64_t r, int64_t g, int64_t b, py::object p)
        {
            // Negative amounts pass, as the check covers the signed 32-bit range; each channel has
            // its own name in the message.
            int32_t nR = Int32(r, "red"), nG = Int32(g, "green"), nB = Int32(b, "blue");
            return InPlace(d, p, "LumoRGB",
                           [&](HGLOBAL h) { return LumoRGB(h, 0, 0, nR, nG, nB); });
        },
        py::arg("dib"), py::arg("red"), py::arg("green"), py::arg("blue"), none);
    m.def("_gray", &Gray, py::arg("dib"), none);
    m.def(
        "_overlay",
        [](DIB &d, DIB &map, py::object p)
        {
            // Compares the objects, not the pixels: one Dib given twice would hand the same block
            // to the export as both image and map. Two separate Dibs with equal contents are
            // accepted.
            if (&d == &map)
                throw py::value_error("the image and the map must be two images");
            return Replacing(d, &map, p, "LumoColor24And8",
                             [](HGLOBAL h, HGLOBAL hMap)
                             { return LumoColor24And8(h, hMap, 0, 0); });
        },
        py::arg("dib"), py::arg("map"), none);
    m.def(
        "_mosaic",
        [](DIB &d, int64_t nBlock, py::object p)
        {
            // Tested at 64 bits, which makes the cast in the call below lossless. A size above
            // INT32_MAX gets the same message as one below 1.
            if (nBlock < 1 || nBlock > INT32_MAX)
                throw py::value_error("the block size must be 1 or more pixels");
            return InPlace(d, p, "LumoMosaic",
                           [&](HGLOBAL h) { return LumoMosaic(h, 0, 0, (int32_t)nBlock); });
        },
        py::arg("dib"), py::arg("block"), none);
    m.def(
        "_filter",
        [](DIB &d, int32_t nKind, py::object p) {
            return InPlace(d, p, "LumoFilter",
                           [&](HGLOBAL h) { return LumoFilter(h, 0, 0, nKind); });
        },
        py::arg("dib"), py::arg("kind"), none);
    m.def(
        "_add",
        [](DIB &d, DIB &second, int64_t x, int64_t y, const std::vector<int64_t> &bg, py::object p)
        {
            // As with the overlay, a single Dib cannot serve as both inputs; a copy of it can.
            if (&d == &second)
                throw py::value_error("the two images must be two images");
            BACKGROUND b = BackgroundOf(bg);
            // The position is signed, so an offset such as -20 passes this check and goes to
            // LumoImageAdd.
            int32_t nX = Int32(x, "x"), nY = Int32(y, "y");
            return Replacing(
                d, &second, p, "LumoImageAdd",
                [&](HGLOBAL h, HGLOBAL h2)
                { return LumoImageAdd(h, h2, nX, nY, b.nRed, b.nGreen, b.nBlue, 0, 0); });
        },
        py::arg("dib"), py::arg("second"), py::arg("x"), py::arg("y"), py::arg("background"), none);
    m.def(
        "_copy",
        [](DIB &d, py::object p)
        {
            // The source is only borrowed and its Dib stays usable, unlike with the replacing
            // operations.
            HGLOBAL h = Taken(d);
            HGLOBAL hCopy = nullptr;
            // If RunCall raises after the copy was made, the cleanup frees the copy alone; h still
            // belongs to the Dib passed in.
            RunCall(
                p, "LumoCopy",
                [&]()
                {
                    hCopy = LumoCopy(h, 0, 0);
                    return hCopy != nullptr;
                },
                [&]() { GlobalFree(hCopy); });
            return std::make_unique<DIB>(hCopy);
        },
        py::arg("dib"), none);
    m.def("_info", &Info, py::arg("dib"));
    // The library's list of exports (src/api/operations.inc): one dictionary a row, for the
    // batch runner's operations and the checks of the stubs and documents.
    m.def("_operations",
          []()
          {
              // Indexed directly by the row's nResult, without a bounds check, so the words must
              // stay in the order of those values, and a new kind of result needs its word added
              // here.
              static const char *const apszResults[] = {"inplace", "replacing", "creating",
                                                        "query",   "put",       "state"};
              // The same rule holds for nAlpha: its value 0 reads as "moves" and 3 as "none".
              static const char *const apszAlpha[] = {"moves", "stays", "flattens", "none"};
              py::list rows;
              for (const LUMOOPERATION &row : g_aLumoOperations)
              {
                  py::dict d;
                  d["ordinal"] = row.nOrdinal;
                  d["export"] = row.pszExport;
                  // Worked out from the argument string: an export takes an image when its first
                  // argument is coded 'h'.
                  d["takes_image"] = row.pszArgs[0] == 'h';
                  d["result"] = apszResults[row.nResult];
                  d["command"] = row.pszCommand;
                  d["args"] = row.nArgs;
                  d["alpha"] = apszAlpha[row.nAlpha];
                  rows.append(d);
              }
              return rows;
          });
}
