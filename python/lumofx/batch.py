"""Batches of lumofx on Dask's distributed scheduler: one task per file, on many machines.

    python3 -m lumofx.batch (--scheduler ADDRESS | --local N) OPERATION ARGS... --output-dir DIR FILE...
    python3 -m lumofx.batch (--scheduler ADDRESS | --local N) run --output-dir DIR FILE... -- STEP...

The operation, its arguments and the batch options (--output-dir, --suffix, --format, --in-place,
--skip-existing, --background, --bits, --adaptive, --no-dither, --quality, --compression,
--lossless, --auto-orient, --max-pixels) are those of the command's batch
(``lumofx OPERATION ARGS... --output-dir DIR FILE...``), and so are the output names and bytes:
each task reads its file through the module's file functions (with what the file carries: ICC
profile, EXIF, text and, where the command keeps it, the alpha plane), runs the steps through the
module and writes a temporary file beside the output that is renamed into place. A task
that runs again after its worker was lost writes the same bytes under the same name, and first
removes what the lost run may have left half-written. See docs/batch.md.
"""

import glob
import os
import sys
import time
import uuid

import lumofx
from lumofx import _lumofx as _c

USAGE = """usage: python3 -m lumofx.batch (--scheduler ADDRESS | --local N) OPERATION ARGS... --output-dir DIR FILE...
       python3 -m lumofx.batch (--scheduler ADDRESS | --local N) run --output-dir DIR FILE... -- "STEP"...
options: --output-dir DIR, --suffix TEXT, --format NAME, --in-place, --skip-existing,
         --background R,G,B, --quality N (1-100), --compression N (0-9), --lossless,
         --auto-orient, --max-pixels N, --quiet; operation options as the command's (--bits N,
         --adaptive, --no-dither; outside convert, --bits 1|4|8 and --no-dither for a GIF output)"""

# The operations that a batch runs (those of the command that take an image) with their arguments
# as the command counts them, from the library's list of exports.
_ROWS = [row for row in _c._operations() if row["command"] and row["takes_image"]]
ARGS = {row["command"]: row["args"] for row in _ROWS}
ALIASES = {"grey": "gray"}
STEP_OPTIONS = {"--bits": True, "--adaptive": False, "--no-dither": False, "--background": True,
                "--filter": True, "--fit": True, "--gravity": True, "--sigma": True,
                "--amount": True, "--threshold": True, "--keep-metadata": False}
# The step options each operation takes besides --background (the command's table).
OPERATION_OPTIONS = {"convert": ("--bits", "--adaptive", "--no-dither"),
                     "resize": ("--filter", "--fit"), "thumbnail": ("--filter", "--keep-metadata"),
                     "rotate": ("--filter",), "crop": ("--gravity",), "blur": ("--sigma",),
                     "sharpen": ("--sigma", "--amount", "--threshold")}
# Step arguments that may be left out at the end (levels' GAMMA).
OPTIONAL_ARGS = {"levels": 1}
BATCH_OPTIONS = {"--scheduler": True, "--local": True, "--output-dir": True, "--suffix": True,
                 "--format": True, "--in-place": False, "--skip-existing": False, "--quiet": False,
                 "-q": False, "--progress": False, "-j": True, "--jobs": True,
                 "--quality": True, "--compression": True, "--lossless": False,
                 "--auto-orient": False, "--max-pixels": True}

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_CANCELLED = 0, 1, 2, 130
# The write options and the formats that use them, as the command checks them.
WRITE_USES = (("--quality", ("jpeg", "webp"), ""), ("--compression", ("png",), ""),
              ("--lossless", ("webp",), ""),
              ("--bits", ("gif",), " (and by convert, as its own option)"),
              ("--no-dither", ("gif",), " (and by convert, as its own option)"))
TITLES = {"bmp": "BMP", "png": "PNG", "jpeg": "JPEG", "tiff": "TIFF", "gif": "GIF", "webp": "WebP"}
NAMES = {"jpg": "jpeg", "tif": "tiff", "dib": "bmp"}


def check_write_options(given, fmt):
    """The command's refusal of a write option (among given) that format fmt does not use, as a
    message; None when every one is used."""
    fmt = NAMES.get(fmt.lower(), fmt.lower())
    for name, takers, also in WRITE_USES:
        if name in given and fmt and fmt not in takers:
            used = " and ".join(TITLES[t] for t in takers)
            return f"{name} is used by {used} output only{also}, not by {TITLES.get(fmt, fmt)}"
    return None


# How the steps treat an alpha plane, as in the command: these run on it as on the colour, these
# leave it as it was; the others flatten it.
ALPHA_MOVES = tuple(row["command"] for row in _ROWS if row["alpha"] == "moves")
ALPHA_STAYS = tuple(row["command"] for row in _ROWS if row["alpha"] == "stays")


def _in_command_terms(message):
    """A message of the module in the command's words (--max-pixels for max_pixels=), as the
    command's batch says it: the phrases of the library's table of front-end words that every
    message may hold (those of one export only name its arguments)."""
    for export, _library, command, python in _c._front_words():
        if not export:
            message = message.replace(python, command)
    return message


class UsageError(Exception):
    pass


def _is_option(word):
    return len(word) >= 2 and word[0] == "-" and not (word[1].isdigit() or word[1] == ".")


def split_words(words, allowed):
    """(plain words, {option: value}, index of "--" among the plain words or None)."""
    plain, options, dashes = [], {}, None
    i = 0
    while i < len(words):
        word = words[i]
        i += 1
        if dashes is not None or not _is_option(word):
            plain.append(word)
            continue
        if word == "--":
            dashes = len(plain)
            continue
        name, eq, value = word.partition("=")
        if name not in allowed:
            raise UsageError(f"unknown option {name}")
        if allowed[name] and not eq:
            if i >= len(words):
                raise UsageError(f"{name} needs a value")
            value = words[i]
            i += 1
        elif not allowed[name] and eq:
            raise UsageError(f"{name} takes no value")
        options[name] = value if allowed[name] else True
    return plain, options, dashes


def parse_step(words, options, background):
    """A step as (name, arguments, options) for run_step; raises UsageError."""
    if not words:
        raise UsageError("an empty step")
    name = ALIASES.get(words[0], words[0])
    if name not in ARGS:
        raise UsageError(f'"{words[0]}" is not an operation that a batch runs')
    if not ARGS[name] - OPTIONAL_ARGS.get(name, 0) <= len(words) - 1 <= ARGS[name]:
        raise UsageError(f"{name} takes {ARGS[name]} argument(s), not {len(words) - 1}")
    step = {"name": name, "args": list(words[1:]), "background": options.get("--background", background),
            "options": {k: v for k, v in options.items() if k != "--background"}}
    foreign = [o for o in step["options"] if o not in OPERATION_OPTIONS.get(name, ())]
    if foreign:
        raise UsageError(f"{name} takes no {'/'.join(foreign)} option")
    if name == "convert":
        if "--bits" not in options:
            raise UsageError("convert needs --bits 1|4|8|24")
        step["bits"] = int(options["--bits"])
        step["adaptive"] = "--adaptive" in options
        step["dither"] = "--no-dither" not in options
    return step


def _background(text):
    parts = text.split(",")
    if len(parts) != 3 or not all(p.strip().isdigit() and int(p) <= 255 for p in parts):
        raise UsageError(f'--background takes R,G,B (0 to 255 each), not "{text}"')
    return tuple(int(p) for p in parts)


def run_step(step, dib, background, read_options=None):
    """One step on a lumofx.Dib; a new Dib. read_options: keywords of lumofx.read for a second
    image (auto_orient, max_pixels)."""
    read_options = read_options or {}
    name, args = step["name"], step["args"]
    if name == "convert":
        return lumofx.convert(dib, step["bits"], step["adaptive"], step["dither"], background=background)
    options = step.get("options", {})
    if name == "resize":
        return lumofx.resize(dib, args[0], filter=options.get("--filter", "nearest"),
                             fit=options.get("--fit", "fill"), background=background)
    if name == "thumbnail":
        return lumofx.thumbnail(dib, args[0], filter=options.get("--filter", "lanczos3"),
                                background=background)
    if name == "rotate":
        if args[0] in lumofx.ROTATIONS:
            return lumofx.rotate(dib, args[0], background=background)
        # The command's angles turn clockwise.
        return lumofx.rotate_angle(dib, -float(args[0]), background=_background(step["background"]),
                                   filter=options.get("--filter", "triangle"))
    if name == "crop":
        size, _, at = args[0].partition("+")
        w, _, h = size.lower().partition("x")
        w, h = int(w), int(h)
        if "--gravity" in options:
            info = lumofx.info(dib)
            x, y = (info["width"] - w) // 2, (info["height"] - h) // 2
        else:
            x, _, y = at.partition("+")
            x, y = int(x), int(y)
        return lumofx.crop(dib, (x, y, x + w, y + h), background=background)
    if name == "blur":
        return lumofx.blur(dib, float(options.get("--sigma", 1.0)), background=background)
    if name == "sharpen":
        return lumofx.sharpen(dib, float(options.get("--sigma", 1.0)), int(options.get("--amount", 100)),
                              int(options.get("--threshold", 0)), background=background)
    if name == "levels":
        return lumofx.levels(dib, int(args[0]), int(args[1]), float(args[2]) if len(args) > 2 else 1.0,
                             background=background)
    if name == "filter":
        return lumofx.filter(dib, args[0], background=background)
    if name == "bright":
        return lumofx.bright(dib, float(args[0]), background=background)
    if name == "rgb":
        return lumofx.rgb(dib, *(int(a) for a in args), background=background)
    if name == "mosaic":
        return lumofx.mosaic(dib, int(args[0]), background=background)
    if name == "overlay":
        second = lumofx.read(args[0], "dib", background=background, **read_options)
        return lumofx.overlay(dib, second, background=background)
    if name == "add":
        bg = _background(step["background"])
        second = lumofx.read(args[0], "dib", background=background, **read_options)
        return lumofx.add(dib, second, int(args[1]), int(args[2]), background=bg)
    return getattr(lumofx, name)(dib, background=background)


def output_name(path, output_dir, suffix, fmt):
    """The output of path, as the command's batch names it; None when no format can be told."""
    folder, name = os.path.split(path)
    stem, ext = os.path.splitext(name)
    if fmt:
        ext = {"bmp": ".bmp", "png": ".png", "jpeg": ".jpg", "jpg": ".jpg", "tiff": ".tif",
               "tif": ".tif", "gif": ".gif", "webp": ".webp"}.get(fmt.lower(), "." + fmt.lower())
    if not ext:
        return None
    return os.path.join(output_dir if output_dir else folder, stem + suffix + ext)


def _remove_leftovers(output):
    """Removes temporary files that a lost run of this task left beside output."""
    folder, name = os.path.split(output)
    pattern = os.path.join(glob.escape(folder or "."), ".lumofx-" + glob.escape(name[:200]) + ".??????")
    for leftover in glob.glob(pattern):
        try:
            os.remove(leftover)
        except OSError:
            pass


def process_file(job):
    """One task: (input, "done" | "failed" | "skipped", reason). Never raises."""
    source, output = job["input"], job["output"]
    try:
        if job["skip_existing"] and os.path.exists(output):
            return source, "skipped", ""
        if not job["in_place"] and os.path.exists(output) and os.path.samefile(source, output):
            return source, "failed", "its output is the input itself; give --in-place to replace it"
        if job.get("threads"):
            lumofx.set_threads(job["threads"])
        background = job["background"]
        read_options = {"auto_orient": job.get("auto_orient", False),
                        "max_pixels": job.get("max_pixels", 0)}
        # As the command: the ICC profile, EXIF and text go with the image; the alpha plane too
        # when every step keeps it and the output format holds it (geometry steps and copy run on
        # the plane as on the colour), else the reader flattens it onto the background.
        fmt = job["format"] or os.path.splitext(output)[1][1:]
        why = check_write_options(job.get("write_options", ()), fmt)
        if why:
            return source, "failed", why
        # A turn by an angle flattens it (its corners take the background).
        keep_alpha = _c._format_holds_alpha(fmt) and all(
            (step["name"] in ALPHA_MOVES or step["name"] in ALPHA_STAYS)
            and not (step["name"] == "rotate" and step["args"][0] not in lumofx.ROTATIONS)
            for step in job["steps"])
        # As the command: a thumbnail reads a JPEG reduced, upright, in sRGB, and keeps only the
        # profile unless --keep-metadata.
        first = job["steps"][0] if job["steps"] else {"name": ""}
        thumb = first["name"] == "thumbnail"
        reduce = max(lumofx._parse_box_size(first["args"][0])) if thumb else 0
        dib, carried = _c._read(os.fsencode(source), list(background), None,
                                auto_orient=bool(read_options["auto_orient"]) or thumb,
                                max_pixels=read_options["max_pixels"], carry=2 if keep_alpha else 1,
                                to_srgb=thumb or bool(job.get("to_srgb")), reduce=reduce,
                                only_profile=thumb and "--keep-metadata" not in first.get("options", {}))
        # As the command: convert --bits 24 of a file that was not plain 24-bit colour but reads
        # as 24 bits (32-bit BMP, RGBA or 16-bit PNG) is the reading itself, until a conversion.
        file_deeper = carried.file_bits > 0 and (carried.file_bits != 24 or carried.file_alpha)
        for step in job["steps"]:
            if (step["name"] == "convert" and step["bits"] == 24 and file_deeper
                    and _c._info(dib)["bits"] == 24):
                file_deeper = False
                continue
            if step["name"] == "convert":
                file_deeper = False
            dib = run_step(step, dib, background, read_options)
            alpha = carried.take_alpha() if step["name"] in ALPHA_MOVES else None
            if alpha is not None:
                carried.put_alpha(run_step(step, alpha, background, read_options))
        _remove_leftovers(output)
        quality, compression = job.get("quality"), job.get("compression")
        _c._write(dib, os.fsencode(output), job["format"] or None, None, quality=quality or 0,
                  compression=-1 if compression is None else compression, carried=carried,
                  lossless=job.get("lossless", False), palette_bits=job.get("palette_bits", 0),
                  dither=job.get("dither", True))
        return source, "done", ""
    except Exception as error:  # every failure is the file's, reported by name
        reason = _in_command_terms(str(error)) or type(error).__name__
        return source, "failed", reason


def parse(argv):
    """The command line: (scheduler address or None, local workers or 0, jobs, quiet)."""
    allowed = dict(BATCH_OPTIONS)
    allowed.update(STEP_OPTIONS)
    plain, options, dashes = split_words(argv, allowed)
    if ("--scheduler" in options) == ("--local" in options):
        raise UsageError("give --scheduler ADDRESS or --local N (one of them)")
    local = 0
    if "--local" in options:
        if not options["--local"].isdigit() or int(options["--local"]) < 1:
            raise UsageError(f'--local takes a number of worker processes, not "{options["--local"]}"')
        local = int(options["--local"])
    if not options.get("--output-dir") and "--in-place" not in options:
        raise UsageError("give --output-dir DIR (or --in-place)")
    if not plain:
        raise UsageError("no operation")
    background_text = options.get("--background", "255,255,255")
    background = _background(background_text)
    fmt = options.get("--format", "")
    if fmt and fmt.lower() not in ("bmp", "png", "jpeg", "jpg", "tiff", "tif", "gif", "webp"):
        raise UsageError(f'--format takes bmp, png, ... not "{fmt}"')
    levels = {}
    for name, low, high in (("--quality", 1, 100), ("--compression", 0, 9), ("--max-pixels", 1, 1 << 40)):
        text = options.get(name)
        if text is None:
            continue
        if not (text.isdigit() and len(text) <= 13 and low <= int(text) <= high):
            what = "a whole number of pixels" if name == "--max-pixels" else "a whole number"
            raise UsageError(f'{name} takes {what} from {low} to {"2^40" if high == 1 << 40 else high}, not "{text}"')
        levels[name] = int(text)
    step_options = {k: v for k, v in options.items() if k in STEP_OPTIONS}
    # As the command: --bits and --no-dither given to an operation that does not take them (or
    # outside the steps of run) are the GIF output's palette depth and dithering.
    gif = {}
    if ALIASES.get(plain[0], plain[0]) != "convert":
        for name in ("--bits", "--no-dither"):
            if name in step_options:
                gif[name] = step_options.pop(name)
    if "--bits" in gif and gif["--bits"] not in ("1", "4", "8"):
        raise UsageError(f'--bits for a GIF output takes 1, 4 or 8 (the palette\'s depth), not "{gif["--bits"]}"')
    given = set(levels) | set(gif) | ({"--lossless"} if "--lossless" in options else set())
    # One output format for every file refuses a write option it does not use at once.
    why = check_write_options(given, fmt)
    if why:
        raise UsageError(why)
    if plain[0] == "run":
        if dashes is None or dashes < 2 or dashes >= len(plain):
            raise UsageError('run takes FILE... -- "STEP"...')
        if any(k != "--background" for k in step_options):
            raise UsageError('options of an operation go inside its step, for example "convert --bits 8"')
        files = plain[1:dashes]
        steps = []
        for text in plain[dashes:]:
            words, opts, _ = split_words(text.split(), STEP_OPTIONS)
            steps.append(parse_step(words, opts, background_text))
    else:
        name = ALIASES.get(plain[0], plain[0])
        count = ARGS.get(name)
        if count is None:
            raise UsageError(f'"{plain[0]}" is not an operation that a batch runs')
        if len(plain) < count + 2:
            raise UsageError(f"{name} takes {count} argument(s), then the files")
        steps = [parse_step(plain[:count + 1], step_options, background_text)]
        files = plain[count + 1:]
    if "-" in files:
        raise UsageError('a batch reads files, not standard input ("-")')
    jobs, claimed = [], {}
    early = []  # failures found before any task runs
    for source in files:
        output = output_name(source, options.get("--output-dir", ""), options.get("--suffix", ""), fmt)
        if output is None:
            early.append((source, "failed", "its name has no extension to take the output format from: give --format"))
            continue
        if output in claimed:
            early.append((source, "failed", f"its output {output} is also the output of {claimed[output]}"))
            continue
        claimed[output] = source
        jobs.append({"input": source, "output": output, "steps": steps, "format": fmt.lower(),
                     "background": background, "in_place": "--in-place" in options,
                     "skip_existing": "--skip-existing" in options, "threads": 1,
                     "quality": levels.get("--quality"), "compression": levels.get("--compression"),
                     "auto_orient": "--auto-orient" in options,
                     "max_pixels": levels.get("--max-pixels", 0),
                     "lossless": "--lossless" in options,
                     "palette_bits": int(gif.get("--bits", 0)), "dither": "--no-dither" not in gif,
                     "write_options": sorted(given - {"--max-pixels"})})
    settings = {"scheduler": options.get("--scheduler"), "local": local,
                "quiet": "--quiet" in options or "-q" in options,
                "output_dir": options.get("--output-dir", "")}
    return settings, jobs, early


def run(client, jobs, early=(), quiet=False, stream=sys.stderr):
    """Runs the jobs on a distributed client, one task per file; reports failures one line each and
    a summary on stream. Returns {"done": [...], "failed": [(file, reason)], "skipped": [...]}."""
    from distributed import as_completed

    summary = {"done": [], "failed": [], "skipped": []}
    for source, _, reason in early:
        summary["failed"].append((source, reason))
        print(f"lumofx: {source}: {reason}", file=stream)
    started = time.monotonic()
    # One task per file, named by the run and the file's position: a scheduler shared by several
    # batches (or the same batch run twice) never hands one run's result to another.
    run_id = uuid.uuid4().hex[:12]
    futures = {client.submit(process_file, job, key=f"lumofx-batch-{run_id}-{i}-{os.path.basename(job['input'])}",
                             pure=False): job for i, job in enumerate(jobs)}
    total = len(jobs) + len(early)
    for future in as_completed(futures):
        job = futures[future]
        try:
            source, state, reason = future.result()
        except Exception as error:  # the task was lost too often (KilledWorker) or cancelled
            source, state, reason = job["input"], "failed", f"its task failed: {type(error).__name__}: {error}"
        if state == "failed":
            summary["failed"].append((source, reason))
            print(f"lumofx: {source}: {reason}", file=stream)
        else:
            summary[state].append(source)
        if not quiet and stream.isatty():
            done = sum(len(v) for v in summary.values())
            print(f"\rlumofx: {done}/{total} files", end="", file=stream)
    # Every task has reported: a temporary file still beside an output is what an attempt on a
    # lost worker left (a rerun elsewhere may have started before the loss showed), never one
    # being written.
    for job in jobs:
        _remove_leftovers(job["output"])
    seconds = time.monotonic() - started
    if not quiet and stream.isatty():
        print("\r" + " " * 40 + "\r", end="", file=stream)
    if not quiet or summary["failed"]:
        print(f"lumofx: {len(summary['done'])} written, {len(summary['failed'])} failed, "
              f"{len(summary['skipped'])} skipped (of {total}) in {seconds:.1f} s", file=stream)
    return summary


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE, file=sys.stdout if argv else sys.stderr)
        return EXIT_DONE if argv else EXIT_USAGE
    try:
        settings, jobs, early = parse(argv)
    except (UsageError, ValueError) as error:
        print(f"lumofx.batch: {error}\n{USAGE}", file=sys.stderr)
        return EXIT_USAGE
    from distributed import Client, LocalCluster

    if settings["output_dir"]:
        os.makedirs(settings["output_dir"], exist_ok=True)
    cluster = None
    try:
        if settings["local"]:
            cluster = LocalCluster(n_workers=settings["local"], threads_per_worker=1,
                                   processes=True, dashboard_address=None)
            client = Client(cluster)
        else:
            client = Client(settings["scheduler"])
        try:
            summary = run(client, jobs, early, settings["quiet"])
        finally:
            client.close()
    except KeyboardInterrupt:
        print("lumofx: cancelled; files being worked were not written, finished ones stay",
              file=sys.stderr)
        return EXIT_CANCELLED
    finally:
        if cluster is not None:
            cluster.close()
    return EXIT_FAILED if summary["failed"] else EXIT_DONE


if __name__ == "__main__":
    sys.exit(main())
