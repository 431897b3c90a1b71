"""lumofx.batch on a real Dask LocalCluster of three worker processes on loopback: the outputs of
the command's batch, byte for byte, and every output exactly once when a worker is killed during
the run."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import lumofx

distributed = pytest.importorskip("distributed")
from lumofx import batch  # noqa: E402

TOOL = os.environ.get("LUMOFX_TOOL", "lumofx")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as c:
        with distributed.Client(c) as client:
            yield c, client


def write_pictures(folder, count, name, width, height, seed, darken, save):
    """count different colour noise pictures of width x height in folder, the left half of
    picture i divided by darken(i) (shapes that blur and resize visibly), each saved by
    save(pixels, path) as name.format(i); their paths, sorted."""
    os.makedirs(folder)
    rng = np.random.default_rng(seed)
    paths = []
    for i in range(count):
        pixels = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
        pixels[:, : width // 2] //= darken(i)
        path = os.path.join(folder, name.format(i))
        save(pixels, path)
        paths.append(path)
    return paths


def make_inputs(folder, count, width, height):
    """count different colour PNG files in folder; their paths, sorted."""
    return write_pictures(folder, count, "photo-{:02d}.png", width, height, 16,
                          lambda i: i % 5 + 1, lumofx.write)


def listing(folder):
    return sorted(os.listdir(folder))


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def both_batches(tmp_path, cluster, words, files):
    """words over files by the module's batch on the cluster (into tmp_path/dask) and by the
    command's (-j 2, quiet; into tmp_path/command): the module's summary, the command's completed
    process and the two folders."""
    ours, theirs = str(tmp_path / "dask"), str(tmp_path / "command")
    os.makedirs(ours)
    settings, jobs, early = batch.parse(["--scheduler", "x", *words, "--output-dir", ours, *files])
    summary = batch.run(cluster[1], jobs, early, quiet=True)
    c = subprocess.run([TOOL, *words, "--output-dir", theirs, "-j", "2", "-q", *files],
                       capture_output=True, text=True, timeout=300)
    return summary, c, ours, theirs


@pytest.mark.parametrize("words, chain", [
    (["negate"], []),
    (["rotate", "cw", "--suffix", "-cw", "--format", "bmp"], []),
    (["run", "--format", "png", "--suffix", "_s"], ["gray", "resize 50%", "filter edge"]),
])
def test_thirty_files_give_the_outputs_of_the_commands_batch(tmp_path, cluster, words, chain):
    inputs = make_inputs(str(tmp_path / "in"), 30, 40, 30)
    inputs.append(str(tmp_path / "in" / "broken.png"))
    with open(inputs[-1], "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n not a whole file")
    tail = ["--"] + chain if chain else []
    ours, theirs = str(tmp_path / "dask"), str(tmp_path / "command")
    address = cluster[0].scheduler_address
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-m", "lumofx.batch", "--scheduler", address, *words,
                        "--output-dir", ours, *inputs, *tail], capture_output=True, text=True, env=env,
                       timeout=300)
    c = subprocess.run([TOOL, *words, "--output-dir", theirs, "-j", "2", *inputs, *tail],
                       capture_output=True, text=True, timeout=300)
    assert c.returncode == 3, c.stderr
    assert r.returncode == 1, r.stderr
    lines = r.stderr.strip().splitlines()
    assert lines[0].startswith(f"lumofx: {inputs[-1]}: "), r.stderr
    # (Dask may add its own shutdown messages after the summary on a loaded machine.)
    assert any("lumofx: 30 written, 1 failed, 0 skipped (of 31)" in line for line in lines), r.stderr
    assert listing(ours) == listing(theirs)
    assert len(listing(ours)) == 30
    for name in listing(ours):
        assert same_bytes(os.path.join(ours, name), os.path.join(theirs, name)), name


def test_skip_existing_and_inputs_kept(tmp_path, cluster):
    inputs = make_inputs(str(tmp_path / "in"), 4, 9, 7)
    out = str(tmp_path / "out")
    os.makedirs(out)
    with open(os.path.join(out, "photo-01.png"), "wb") as f:
        f.write(b"kept")
    settings, jobs, early = batch.parse(["--scheduler", "x", "negate", "--output-dir", out,
                                         "--skip-existing", *inputs])
    summary = batch.run(cluster[1], jobs, early, quiet=True)
    assert sorted(summary["skipped"]) == [inputs[1]]
    assert len(summary["done"]) == 3 and not summary["failed"]
    with open(os.path.join(out, "photo-01.png"), "rb") as f:
        assert f.read() == b"kept"
    # An output that is its input fails without --in-place and leaves it alone.
    before = open(inputs[0], "rb").read()
    settings, jobs, early = batch.parse(["--scheduler", "x", "negate", "--output-dir",
                                         str(tmp_path / "in"), inputs[0]])
    summary = batch.run(cluster[1], jobs, early, quiet=True)
    assert "--in-place" in summary["failed"][0][1]
    assert open(inputs[0], "rb").read() == before


def test_a_worker_killed_during_the_run_still_gives_every_output_once(tmp_path, cluster):
    local, client = cluster
    inputs = make_inputs(str(tmp_path / "in"), 30, 500, 400)
    steps = ["filter blur"] * 6
    ours, theirs = str(tmp_path / "dask"), str(tmp_path / "command")
    c = subprocess.run([TOOL, "run", "--output-dir", theirs, "-j", "2", *inputs, "--", *steps],
                       capture_output=True, text=True, timeout=300)
    assert c.returncode == 0, c.stderr
    os.makedirs(ours)
    settings, jobs, early = batch.parse(["--scheduler", "x", "run", "--output-dir", ours, *inputs,
                                         "--", *steps])
    pids = client.run(os.getpid)  # worker address: process id
    killed = {}

    def kill_one_worker():
        # Once a few files are written and most are not, a worker that is running a task dies.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            written = [n for n in os.listdir(ours) if not n.startswith(".")]
            if len(written) >= 3:
                busy = [a for a, tasks in client.processing().items() if tasks]
                address = busy[0] if busy else next(iter(pids))
                killed["written"] = len(written)
                killed["pid"] = pids[address]
                os.kill(pids[address], signal.SIGKILL)
                return
            time.sleep(0.01)

    killer = threading.Thread(target=kill_one_worker)
    killer.start()
    summary = batch.run(client, jobs, early, quiet=True)
    killer.join()
    assert "pid" in killed, "no worker was killed"
    assert killed["written"] < 30, "the run ended before the worker was killed"
    assert sorted(summary["done"]) == sorted(inputs)  # each file reported once, as written
    assert not summary["failed"] and not summary["skipped"]
    assert listing(ours) == listing(theirs)  # no second copy, no temporary file left
    for name in listing(ours):
        assert same_bytes(os.path.join(ours, name), os.path.join(theirs, name)), name
    assert killed["pid"] not in client.run(os.getpid).values()


def make_jpegs(folder, count, orientation=None):
    """count JPEG files of 24 x 16 written by Pillow, with EXIF orientation `orientation` (6: turn
    clockwise to show) or no EXIF; their paths, sorted."""
    from PIL import Image
    exif = Image.Exif()
    if orientation:
        exif[0x0112] = orientation

    def save(pixels, path):
        Image.fromarray(pixels).save(path, quality=95, exif=exif.tobytes() if orientation else b"")

    return write_pictures(folder, count, "shot-{}.jpg", 24, 16, 61, lambda i: i + 2, save)


@pytest.mark.parametrize("words, plain, check", [
    # The writer's options change the bytes (against the same run without them) ...
    (["copy", "--format", "jpeg", "--quality", "30"], ["copy", "--format", "jpeg"], "differ"),
    (["negate", "--format", "png", "--compression", "1"], ["negate", "--format", "png"], "differ"),
    (["copy", "--format", "webp", "--quality", "80"], ["copy", "--format", "webp"], "differ"),
    (["copy", "--format", "webp", "--quality", "80", "--lossless"], ["copy", "--format", "webp", "--quality", "80"], "differ"),
    (["copy", "--format", "gif", "--bits", "4", "--no-dither"], ["copy", "--format", "gif"], "differ"),
    # ... --auto-orient turns the image (24 x 16 shown as 16 x 24) ...
    (["copy", "--format", "png", "--auto-orient"], ["copy", "--format", "png"], "turned"),
    # ... and --max-pixels refuses every file, by name.
    (["negate", "--format", "png", "--max-pixels", "300"], None, "refused"),
])
def test_read_and_write_options_give_the_commands_bytes(tmp_path, cluster, words, plain, check):
    inputs = make_jpegs(str(tmp_path / "in"), 4, 6 if check == "turned" else None)
    summary, c, ours, theirs = both_batches(tmp_path, cluster, words, inputs)
    if check == "refused":
        assert c.returncode == 3, c.stderr
        assert sorted(f for f, _ in summary["failed"]) == sorted(inputs)
        assert all("--max-pixels" in why for _, why in summary["failed"]), summary["failed"]
        assert listing(ours) == []
        assert not os.path.exists(theirs) or listing(theirs) == []
        return
    assert c.returncode == 0, c.stderr
    assert not summary["failed"], summary["failed"]
    assert listing(ours) == listing(theirs) and len(listing(ours)) == 4
    for name in listing(ours):
        if check == "turned":
            # (The command carries the EXIF block on to the PNG; the module carries no metadata.)
            assert np.array_equal(lumofx.read(os.path.join(ours, name), "numpy"),
                                  lumofx.read(os.path.join(theirs, name), "numpy")), name
        else:
            assert same_bytes(os.path.join(ours, name), os.path.join(theirs, name)), name
    base = str(tmp_path / "plain")
    c = subprocess.run([TOOL, *plain, "--output-dir", base, "-q", *inputs], capture_output=True,
                       text=True, timeout=300)
    assert c.returncode == 0, c.stderr
    for name in listing(ours):
        if check == "differ":
            assert not same_bytes(os.path.join(ours, name), os.path.join(base, name)), name
        else:
            assert lumofx.read(os.path.join(ours, name), "numpy").shape[:2] == (24, 16)
            assert lumofx.read(os.path.join(base, name), "numpy").shape[:2] == (16, 24)


@pytest.mark.parametrize("words, message", [
    (["--quality", "0"], "--quality takes a whole number from 1 to 100"),
    (["--compression", "10"], "--compression takes a whole number from 0 to 9"),
    (["--max-pixels", "x"], "--max-pixels takes a whole number of pixels"),
    (["--auto-orient=yes"], "--auto-orient takes no value"),
    (["--quality", "80", "--format", "png"], "--quality is used by JPEG and WebP output only, not by PNG"),
    (["--compression", "3", "--format", "webp"], "--compression is used by PNG output only, not by WebP"),
    (["--lossless", "--format", "jpg"], "--lossless is used by WebP output only, not by JPEG"),
    (["--bits", "4", "--format", "tif"], r"--bits is used by GIF output only \(and by convert"),
    (["--bits", "24", "--format", "gif"], "--bits for a GIF output takes 1, 4 or 8"),
])
def test_option_values_are_checked_before_any_task(words, message):
    with pytest.raises(batch.UsageError, match=message):
        batch.parse(["--local", "1", "negate", *words, "--output-dir", "out", "a.png"])


def make_carrying_inputs(folder):
    """Files that carry more than pixels, written by Pillow: JPEGs with an ICC profile and EXIF,
    RGBA PNGs with a text chunk; their paths."""
    from PIL import Image, PngImagePlugin, ImageCms
    os.makedirs(folder)
    rng = np.random.default_rng(62)
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    paths = []
    for i in range(3):
        pixels = rng.integers(0, 256, (14, 21, 4), dtype=np.uint8)
        pixels[:, :7, 3] = 0  # a transparent band on the left: turns visibly
        exif = Image.Exif()
        exif[0x010E] = f"shot {i}"  # ImageDescription
        jpeg = os.path.join(folder, f"shot-{i}.jpg")
        Image.fromarray(pixels[:, :, :3]).save(jpeg, quality=90, icc_profile=icc, exif=exif.tobytes())
        info = PngImagePlugin.PngInfo()
        info.add_text("Comment", f"picture {i}")
        png = os.path.join(folder, f"clear-{i}.png")
        Image.fromarray(pixels, "RGBA").save(png, pnginfo=info)
        paths += [jpeg, png]
    return paths


@pytest.mark.parametrize("words", [
    ["copy", "--format", "png"],
    ["rotate", "cw", "--format", "png"],
    ["negate", "--format", "webp"],
    ["resize", "50%", "--format", "tiff"],
    ["mosaic", "2", "--format", "png"],
    ["rotate", "180", "--format", "jpeg"],
])
def test_what_files_carry_gives_the_commands_bytes(tmp_path, cluster, words):
    inputs = make_carrying_inputs(str(tmp_path / "in"))
    summary, c, ours, theirs = both_batches(tmp_path, cluster, words, inputs)
    assert not summary["failed"], summary["failed"]
    assert c.returncode == 0, c.stderr
    assert listing(ours) == listing(theirs) and len(listing(ours)) == 6
    for name in listing(ours):
        assert same_bytes(os.path.join(ours, name), os.path.join(theirs, name)), name
    # The outputs hold what the inputs carried where the format can: the PNG text, the ICC
    # profile, and the alpha of the RGBA files unless the step flattens it.
    from PIL import Image
    with Image.open(os.path.join(ours, "clear-0" + os.path.splitext(listing(ours)[0])[1])) as im:
        keeps_alpha = words[0] != "mosaic" and words[-1] != "jpeg"
        assert ("A" in im.getbands()) == keeps_alpha, im.mode
    with Image.open(os.path.join(ours, [n for n in listing(ours) if n.startswith("shot-0")][0])) as im:
        assert im.info.get("icc_profile"), im.info.keys()


def test_convert_to_24_bits_of_deeper_files_gives_the_commands_bytes(tmp_path, cluster):
    # RGBA PNGs, a 32-bit BMP with alpha (the command writes one from an RGBA PNG) and a JPEG:
    # convert --bits 24 writes the first as 24-bit colour and the plain 24-bit JPEG as it is, as
    # the command's batch does.
    inputs = make_carrying_inputs(str(tmp_path / "in"))
    bmp = str(tmp_path / "in" / "clear-32.bmp")
    made = subprocess.run([TOOL, "-q", "copy", inputs[1], bmp], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    files = [inputs[0], inputs[1], inputs[3], bmp]
    words = ["convert", "--bits", "24", "--background", "10,20,30"]
    summary, c, ours, theirs = both_batches(tmp_path, cluster, words, files)
    assert summary["failed"] == [], summary["failed"]
    assert c.returncode == 0, c.stderr
    assert listing(ours) == listing(theirs) == ["clear-0.png", "clear-1.png", "clear-32.bmp",
                                                "shot-0.jpg"]
    from PIL import Image
    for name in listing(ours):
        assert same_bytes(os.path.join(ours, name), os.path.join(theirs, name)), name
        if name == "shot-0.jpg":
            continue
        with Image.open(os.path.join(ours, name)) as im:
            assert im.mode == "RGB", (name, im.mode)
            # The transparent band on the left is the background now.
            assert im.getpixel((0, 0)) == (10, 20, 30), name
