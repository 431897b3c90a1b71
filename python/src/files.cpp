// The Python binding, files: reading and writing image files through liblumoio, with what a
// file carries besides its pixels.

#include "binding.h"

#ifdef LUMO_HAVE_IO
// ForEachText: fn(i, text) for each text entry of the record, in its order.
template <typename FN>
void
ForEachText(const CARRIED &c, FN fn)
{
    // The null test sits in the loop condition, so a record without a text array gives no calls
    // whatever nTexts says. The index i is the link between the two users of this walk:
    // "languages" uses it as its key, and it is also the position of the same entry in the list
    // that "texts" builds.
    for (int32_t i = 0; c.image.pTexts && i < c.image.nTexts; i++)
        fn(i, c.image.pTexts[i]);
}

// RegisterFiles: see binding.h.
void
RegisterFiles(py::module_ &m)
{
    // One default shared by _read and _write: progress is None unless given.
    const py::arg_v none("progress", py::none());
    m.def(
        "_read",
        [](const py::object &source, const std::vector<int64_t> &bg, py::object progress,
           bool bAutoOrient, int64_t nMaxPixels, int32_t nCarry, bool bToSrgb, int32_t nReduce,
           bool bOnlyProfile) -> py::object
        {
            BACKGROUND b = BackgroundOf(bg);
            std::string sPath;
            // Declared at this level so that the buffer view lasts until the lambda returns. The
            // read uses data.ptr after the branch below has ended, while the interpreter lock is
            // released, and the view keeps the exporter's memory in place.
            py::buffer_info data;
            // bytes: a path (os.fsencode); anything else with a buffer: the file's bytes.
            bool bPath = PyBytes_Check(source.ptr());
            // A bytes object has a buffer too, so this test has to come first. The consequence for
            // callers is that a file's contents must arrive as a bytearray, memoryview or other
            // buffer: as plain bytes they would be opened as a path.
            if (bPath)
                sPath = source.cast<std::string>();
            else
                data = py::reinterpret_borrow<py::buffer>(source).request();
            // The reader gets the path through c_str(), where a NUL would end it early and name a
            // different file. Contents in memory carry their own length and may hold zero bytes,
            // so only paths are tested.
            if (bPath && sPath.find('\0') != std::string::npos)
                throw py::value_error("a path holds no NUL character");
            // Zeroed before the call, because the cleanup lambda passes it to LumoIoFreeImage even
            // when the read failed before filling anything in.
            LUMOIOIMAGE image = {};
            int nErrno = 0;
            try
            {
                // The first lambda does the read and the second one frees what it left behind when
                // RunCall raises. After a normal return the image is still whole and is handed
                // over below. Both work on plain C++ values, since the first runs without the
                // interpreter lock.
                RunCall(
                    progress, bPath ? "LumoIoReadFile" : "LumoIoReadMemory",
                    [&](LUMOIOPROGRESSPROC pfnProgress, void *pContext)
                    {
                        LUMOIOOPTIONS options = {};
                        options.fFlags = bAutoOrient ? LUMOIO_AUTO_ORIENT : 0;
                        // carry has steps: 0 asks for the pixels alone, 1 adds the metadata, 2
                        // adds the alpha plane as well. only_profile takes away just the metadata
                        // flag, so carry=2 with only_profile asks for the alpha plane without
                        // KEEP_METADATA, and a record is still returned.
                        if (nCarry > 0 && !bOnlyProfile)
                            options.fFlags |= LUMOIO_KEEP_METADATA;
                        if (nCarry > 1)
                            options.fFlags |= LUMOIO_KEEP_ALPHA;
                        if (bToSrgb)
                            options.fFlags |= LUMOIO_TO_SRGB;
                        // One number bounds both sides; the default of 0 leaves both fields as the
                        // zeroed options had them.
                        options.nReduceWidth = options.nReduceHeight = nReduce;
                        options.nMaxPixels = nMaxPixels;
                        options.bBackground = 1;
                        options.nRed = (uint8_t)b.nRed;
                        options.nGreen = (uint8_t)b.nGreen;
                        options.nBlue = (uint8_t)b.nBlue;
                        options.pfnProgress = pfnProgress;
                        options.pContext = pContext;
                        // Cleared so that a value left by some earlier call is not reported as the
                        // reason this read failed.
                        errno = 0;
                        // size counts elements, not bytes, hence the product with itemsize: a
                        // buffer of 100 two-byte items is read as 200 bytes.
                        bool bRead =
                            bPath ? LumoIoReadFile(sPath.c_str(), &options, &image) != 0
                                  : LumoIoReadMemory(data.ptr, (size_t)(data.size * data.itemsize),
                                                     &options, &image) != 0;
                        // Copied at once, before the work RunCall does after the lambda can change
                        // errno. It stays 0 when the failure had no system error behind it.
                        nErrno = bRead ? 0 : errno;
                        return bRead;
                    },
                    [&]() { LumoIoFreeImage(&image); });
            }
            catch (py::error_already_set &e)
            {
                // Contents in memory have no path to name, so their error goes on unchanged. For a
                // path, RaiseForFile has to leave by an exception: a return would run on into the
                // code below with an image that has already been freed.
                if (!bPath)
                    throw;
                RaiseForFile(e, py::reinterpret_borrow<py::bytes>(source), nErrno);
            }
            // The pixel block changes owner here. Clearing hDib keeps LumoIoFreeImage, or the
            // record made further down, from holding a block that the Dib will free.
            HGLOBAL h = image.hDib;
            image.hDib = nullptr;
            py::object dib = py::cast(std::make_unique<DIB>(h));
            // Without carry the caller gets the bare Dib and the rest of the image is freed. With
            // carry the result is a pair, and LumoIoFreeImage must not be called, because the
            // record then holds the same pointers.
            if (nCarry <= 0)
            {
                LumoIoFreeImage(&image);
                return dib;
            }
            auto pCarried = std::make_unique<CARRIED>();
            pCarried->image = image; // the record's bytes and plane are its now
            return py::make_tuple(dib, py::cast(std::move(pCarried)));
        },
        py::arg("source"), py::arg("background"), none, py::arg("auto_orient") = false,
        py::arg("max_pixels") = 0, py::arg("carry") = 0, py::arg("to_srgb") = false,
        py::arg("reduce") = 0, py::arg("only_profile") = false);
    m.def(
        "_write",
        [](const py::object &image, const py::bytes &path, py::object format, py::object progress,
           int32_t nQuality, int32_t nCompression, const CARRIED *pCarried, bool bLossless,
           int32_t nPaletteBits, bool bDither)
        {
            // Copied into a C++ string so that the write, which runs without the interpreter lock,
            // touches no Python object.
            std::string sPath = path;
            // A Dib, or a numpy view of a whole block: encoded from the block itself, which the
            // writer only reads (the view, an argument, keeps it alive).
            HGLOBAL h = nullptr;
            if (py::isinstance<py::array>(image))
                h = ViewedBlock(py::reinterpret_borrow<py::array>(image));
            else
                h = Taken(image.cast<DIB &>());
            // ViewedBlock gives null for an array that is not a view of a whole block, such as a
            // slice; it has no header of its own to encode from.
            if (!h)
                throw py::value_error("an array written directly views a whole result block");
            // None becomes the empty string, which is passed to the writer as a null pointer
            // below, so format=None and format="" mean the same.
            std::string sFormat =
                format.is_none() ? std::string() : py::str(format).cast<std::string>();
            if (sPath.find('\0') != std::string::npos || sFormat.find('\0') != std::string::npos)
                throw py::value_error("a path or format holds no NUL character");
            // 0 is the default and means that no palette depth was asked for. The test runs on the
            // full int because the option field is one byte: 257 would otherwise turn into 1 and
            // be accepted.
            if (nPaletteBits != 0 && nPaletteBits != 1 && nPaletteBits != 4 && nPaletteBits != 8)
                throw py::value_error("palette_bits is 1, 4 or 8, not " +
                                      std::to_string(nPaletteBits));
            int nErrno = 0;
            try
            {
                // The write borrows the block and the record's pointers and creates nothing to be
                // freed, so the cleanup lambda is empty and the caller's image survives a failure.
                RunCall(
                    progress, "LumoIoWriteFile",
                    [&](LUMOIOPROGRESSPROC pfnProgress, void *pContext)
                    {
                        LUMOIOIMAGE image = {};
                        if (pCarried)
                            image = pCarried->image; // pointers only: the record keeps its bytes
                        // Set after the record was copied in, since that copy would overwrite it.
                        // The record itself keeps its own hDib, as only the local struct is
                        // changed.
                        image.hDib = h;
                        LUMOIOOPTIONS options = {};
                        options.nQuality = nQuality;
                        // dither is passed the other way round: the default of true sets no flag,
                        // and dither=False sets LUMOIO_NO_DITHER.
                        options.fFlags =
                            (bLossless ? LUMOIO_LOSSLESS : 0) | (bDither ? 0 : LUMOIO_NO_DITHER);
                        options.nPaletteBits = (uint8_t)nPaletteBits;
                        // 0 is a level that can be asked for, so a separate flag says whether one
                        // was given; the default of -1 leaves the flag at 0.
                        if (nCompression >= 0)
                        {
                            options.bSetCompression = 1;
                            options.nCompression = nCompression;
                        }
                        options.pfnProgress = pfnProgress;
                        options.pContext = pContext;
                        errno = 0;
                        bool bWritten = LumoIoWriteFile(&image, sPath.c_str(),
                                                        sFormat.empty() ? nullptr : sFormat.c_str(),
                                                        &options) != 0;
                        // Saved for RaiseForFile in the handler below, in the same way as for a
                        // read.
                        nErrno = bWritten ? 0 : errno;
                        return bWritten;
                    },
                    []() {});
            }
            catch (py::error_already_set &e)
            {
                RaiseForFile(e, path, nErrno);
            }
        },
        py::arg("dib"), py::arg("path"), py::arg("format"), none, py::arg("quality") = 0,
        py::arg("compression") = -1, py::arg("carried") = nullptr, py::arg("lossless") = false,
        py::arg("palette_bits") = 0, py::arg("dither") = true);
    // A record from _read owns everything the file carried except the pixels, whose handle was
    // taken out. _write and facts therefore work on a copy of the struct with an image's handle
    // put in for the one call.
    py::class_<CARRIED>(m, "_Carried",
                        "What a file read with _read(carry=1 or 2) carries besides its image: the "
                        "alpha plane (carry=2), ICC profile, EXIF and text, for _write(carried=).")
        .def(py::init(&NewCarried), py::arg("alpha"), py::arg("icc"), py::arg("exif"),
             py::arg("texts"), py::arg("xmp") = "",
             py::arg("languages") = std::map<size_t, std::pair<std::string, std::string>>(),
             py::arg("srgb") = -1, py::arg("gamma") = 0,
             py::arg("chromaticities") = std::vector<uint32_t>(),
             "A record to write with an image: alpha (a Dib, taken, or None), the ICC profile, "
             "EXIF and XMP bytes (b\"\": none), texts as [(key, value)] bytes, languages as "
             "{index: (language, translated key)}, the sRGB intent (-1: none), gamma x 100000 "
             "(0: none), chromaticities (8 numbers x 100000, or []).")
        .def_property_readonly(
            "xmp", [](const CARRIED &c) { return BytesOrNone(c.image.pXmp, c.image.nXmpBytes); },
            "The XMP packet's bytes, or None.")
        .def_property_readonly(
            "languages",
            [](const CARRIED &c)
            {
                // Entries with neither part are left out, and a missing half becomes empty bytes.
                // With three texts of which only the last has a language, "de", the result is {2:
                // (b"de", b"")}.
                py::dict languages;
                ForEachText(
                    c,
                    [&](int32_t i, const LUMOIOTEXT &text)
                    {
                        if (text.pszLanguage || text.pszTranslatedKey)
                            languages[py::int_(i)] = py::make_tuple(
                                py::bytes(text.pszLanguage ? text.pszLanguage : ""),
                                py::bytes(text.pszTranslatedKey ? text.pszTranslatedKey : ""));
                    });
                return languages;
            },
            "The language tag and translated key of the international text entries, as "
            "{index in texts: (language, translated key)} bytes.")
        .def_property_readonly(
            "colour",
            [](const CARRIED &c)
            {
                // The three parts are independent of each other. The sRGB intent needs its own
                // flag because 0 is a valid intent, while a gamma of 0 itself means none. A file
                // that states only a gamma of 45455 gives (None, 45455, None).
                const LUMOIOCOLOURINFO &k = c.image.colour;
                py::object chromaticities = py::none();
                if (k.bChromaticities)
                {
                    py::list values;
                    for (uint32_t v : k.aChromaticities)
                        values.append(v);
                    chromaticities = py::tuple(values);
                }
                return py::make_tuple(k.bSrgb ? py::object(py::int_(k.nSrgbIntent)) : py::none(),
                                      k.nGamma ? py::object(py::int_(k.nGamma)) : py::none(),
                                      chromaticities);
            },
            "The colour statement: (sRGB intent or None, gamma x 100000 or None, the 8 "
            "chromaticities x 100000 or None).")
        .def_property_readonly(
            "icc", [](const CARRIED &c) { return BytesOrNone(c.image.pIcc, c.image.nIccBytes); },
            "The ICC profile's bytes, or None.")
        .def_property_readonly(
            "exif", [](const CARRIED &c) { return BytesOrNone(c.image.pExif, c.image.nExifBytes); },
            "The EXIF block (TIFF header first), or None.")
        .def_property_readonly(
            "texts",
            [](const CARRIED &c)
            {
                py::list texts;
                ForEachText(c,
                            [&](int32_t, const LUMOIOTEXT &text)
                            {
                                // The value is built with its length because it may hold zero
                                // bytes; the key is an ordinary C string. A null value counts as
                                // length 0, so nValueBytes is not applied to a null pointer.
                                texts.append(
                                    py::make_tuple(py::bytes(text.pszKey ? text.pszKey : ""),
                                                   py::bytes((const char *)text.pValue,
                                                             text.pValue ? text.nValueBytes : 0)));
                            });
                return texts;
            },
            "The text entries as [(key, value)] bytes, in the file's order.")
        .def_property_readonly(
            "format",
            [](const CARRIED &c) {
                // The length is bounded by the array, so a name that fills szFormat without a
                // terminator is not read past its end.
                return std::string(c.image.szFormat,
                                   strnlen(c.image.szFormat, sizeof(c.image.szFormat)));
            },
            "The format name of the file read (\"png\"), or \"\" for a record made here.")
        .def(
            "take_alpha",
            [](CARRIED &c) -> py::object
            {
                if (!c.image.hAlpha)
                    return py::none();
                HGLOBAL h = c.image.hAlpha;
                // The record lets go of the plane before the Dib takes it, so the block has one
                // owner. A second call returns None, and a later write with this record has no
                // plane unless put_alpha supplies one.
                c.image.hAlpha = nullptr;
                return py::cast(std::make_unique<DIB>(h));
            },
            "The alpha plane as an 8-bit grey Dib (now the caller's), or None.")
        .def(
            "put_alpha",
            [](CARRIED &c, DIB &alpha)
            {
                // This check comes before the old plane is freed, so a refused Dib leaves the
                // record as it was.
                Taken(alpha); // raises when the Dib was handed on already
                if (c.image.hAlpha)
                    GlobalFree(c.image.hAlpha);
                // Take moves the block out of the Python object, which can no longer be used as an
                // image; the record now frees it.
                c.image.hAlpha = alpha.Take();
            },
            py::arg("alpha"), "Takes the Dib as the alpha plane written with the image.")
        .def_property_readonly(
            "file_bits", [](const CARRIED &c) { return c.image.nFileBitCount; },
            "The file's bits per pixel (32 for a 32-bit BMP, 64 for a 16-bit RGBA PNG).")
        .def_property_readonly(
            "file_alpha", [](const CARRIED &c) { return c.image.bFileAlpha != 0; },
            "Whether the file's pixels carry transparency (kept or flattened).")
        .def_property_readonly(
            "file_bits_per_sample", [](const CARRIED &c) { return c.image.nFileBits; },
            "The file's bits per sample (16 for a 16-bit PNG).")
        .def_property_readonly(
            "frames", [](const CARRIED &c) { return c.image.nFrames; },
            "The frames (GIF, WebP) or pages (TIFF) the file holds; 1 for the other formats.")
        .def(
            "facts",
            [](const CARRIED &c, DIB &dib)
            {
                LUMOIOIMAGE image = c.image; // pointers only: the record keeps its bytes
                // The Dib is only lent for the query and stays the caller's.
                image.hDib = Taken(dib);
                LUMOIOFACTS facts;
                LumoIoFacts(&image, &facts);
                // An empty string in the facts stands for "not said". Both branches are made
                // py::object because the conditional needs one common type.
                auto TextOrNone = [](const char *psz) -> py::object
                { return *psz ? py::object(py::str(psz)) : py::object(py::none()); };
                py::dict d;
                d["icc_description"] = TextOrNone(facts.szIccDescription);
                d["icc_color_space"] = TextOrNone(facts.szIccColourSpace);
                d["orientation"] =
                    facts.nOrientation ? py::object(py::int_(facts.nOrientation)) : py::none();
                // The values are hundredths of a dpi, so 7200 and 7200 give (72.0, 72.0). Both
                // must be above 0; if one is missing the whole entry is None.
                d["density_dpi"] =
                    facts.nXDpi100 > 0 && facts.nYDpi100 > 0
                        ? py::object(py::make_tuple(facts.nXDpi100 / 100.0, facts.nYDpi100 / 100.0))
                        : py::object(py::none());
                d["date"] = TextOrNone(facts.szDate);
                return d;
            },
            py::arg("dib"),
            "What the record and the image's header say beyond the pixels (LumoIoFacts): "
            "icc_description, icc_color_space, orientation, density_dpi, date; None where not "
            "said.");
    m.def(
        "_format_holds_alpha",
        [](const std::string &sName)
        {
            // An unknown name gives null, which keeps the loop below from starting, so the answer
            // is False and not an error.
            const char *pszName = LumoIoFormatByName(sName.c_str());
            LUMOIOFORMAT format;
            // Walks the format table until LumoIoFormat refuses the index. The answer hangs on
            // wording: pszWrites must contain the words "alpha plane", so rephrasing that text in
            // the table changes what this function returns.
            for (int32_t i = 0; pszName && LumoIoFormat(i, &format); i++)
                if (strcmp(format.pszName, pszName) == 0)
                    return format.pszWrites && strstr(format.pszWrites, "alpha plane") != nullptr;
            return false;
        },
        py::arg("name"), "Whether files of the format are written with an alpha plane.");
}
#endif
