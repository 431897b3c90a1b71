"""Builds and installs the Python module lumofx from this repository, offline:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation --no-index ./python

setuptools is the front end that pip drives; the extension itself is built by the project's own
CMake build (python/CMakeLists.txt, pybind11), which also builds the three libraries it links.
They are copied beside the extension, whose run path is $ORIGIN.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
# The repository: python/'s parent, or LUMO_SOURCE_DIR for a copy of python/ made elsewhere.
ROOT = os.environ.get("LUMO_SOURCE_DIR") or os.path.dirname(HERE)


def project_version():
    """The version of the CMake project (project(LumoFx VERSION x.y.z) in CMakeLists.txt)."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*LumoFx\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError(f"no project version in {ROOT}/CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds lumofx._lumofx with CMake in the build folder setuptools gives."""

    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DLUMO_BUILD_TESTS=OFF", "-DLUMO_BUILD_BENCH=OFF", "-DLUMO_BUILD_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DCMAKE_INSTALL_RPATH=$ORIGIN",
        ])
        jobs = os.environ.get("LUMO_JOBS", str(min(os.cpu_count() or 2, 6)))
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "lumofx_python",
                               "-j", jobs])
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        built = glob.glob(os.path.join(build_dir, "python", "lumofx", "_lumofx*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the extension was not built in {build_dir}")
        shutil.copyfile(built[0], target)
        # The libraries under the names the extension asks for: their sonames (libX.so.N), or
        # libX.so where they are not versioned.
        libs = glob.glob(os.path.join(build_dir, "lib", "lib*.so*"))
        versioned = [p for p in libs if re.search(r"\.so\.\d+$", p)]
        for lib in versioned or [p for p in libs if p.endswith(".so")]:
            shutil.copyfile(lib, os.path.join(os.path.dirname(target), os.path.basename(lib)))


setup(
    name="lumofx",
    version=project_version(),
    description="The LumoFx image operations for numpy arrays and Pillow images",
    packages=["lumofx"],
    package_data={"lumofx": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("lumofx._lumofx", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.8",
    install_requires=["numpy"],
    extras_require={"pillow": ["Pillow"]},
    zip_safe=False,
)
