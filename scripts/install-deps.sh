#!/usr/bin/env bash
# Installs the Debian packages the native build, tests and benchmarks need, where any is missing.
set -euo pipefail
PACKAGES=(cmake g++ libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev
    pkg-config dpkg-dev python3
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pil python3-pytest python3-venv
    python3-setuptools python3-wheel)
# The desktop clipboard of lumofx (xcb) and its tests (an X server of their own, xclip).
PACKAGES+=(libxcb1-dev xvfb xauth xclip)
# The file formats of liblumoio, and the programs whose files its tests read (ImageMagick).
PACKAGES+=(libjpeg62-turbo-dev libturbojpeg0-dev libtiff-dev libgif-dev libwebp-dev imagemagick)
# Colour management of liblumoio (LittleCMS).
PACKAGES+=(liblcms2-dev)
# The resampling's cross-checks and the peers of its benchmarks (Pillow above, OpenCV below,
# vips).
PACKAGES+=(libvips-dev libvips-tools)
# Real photos that the resampling is checked against Pillow on (its data folder), and the Adobe
# RGB profile that the conversion to sRGB is checked against Pillow's with.
PACKAGES+=(python3-skimage libgs-common)
# The strict validators and other readers that the file tests check written files with.
PACKAGES+=(pngcheck libjpeg-turbo-progs libtiff-tools webp giflib-tools libimage-exiftool-perl
    python3-opencv)
# Images other projects made, read and converted by the file tests (scikit-image's sample data).
PACKAGES+=(python3-skimage)
# Batches over many machines (python/lumofx/batch.py) and their tests: Dask's distributed scheduler.
PACKAGES+=(python3-distributed)
# The checks of the Debian packages that cpack makes.
PACKAGES+=(lintian)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
