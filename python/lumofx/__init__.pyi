"""Type hints of lumofx."""

import os
from typing import Callable, Dict, Literal, Mapping, Optional, Tuple, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt
from PIL import Image

from ._errors import (
    ERR_ARGUMENT as ERR_ARGUMENT,
    ERR_CANCELLED as ERR_CANCELLED,
    ERR_DEPTH as ERR_DEPTH,
    ERR_DEVICE as ERR_DEVICE,
    ERR_DIALOG as ERR_DIALOG,
    ERR_HANDLE as ERR_HANDLE,
    ERR_IMAGE as ERR_IMAGE,
    ERR_LOCK as ERR_LOCK,
    ERR_MEMORY as ERR_MEMORY,
    ERR_NONE as ERR_NONE,
    Cancelled as Cancelled,
    Error as Error,
    FileError as FileError,
)
from ._lumofx import Dib as Dib

__version__: str

Array = npt.NDArray[np.uint8]
PalettePair = Tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8]]
NumpyImage = Union[npt.NDArray[np.uint8], npt.NDArray[np.bool_], PalettePair]
BytesLike = Union[bytes, bytearray, memoryview]
ImageLike = Union[Image.Image, npt.NDArray[np.uint8], npt.NDArray[np.bool_], PalettePair, BytesLike, Dib]
Progress = Optional[Callable[[int], Optional[bool]]]
RGB = Tuple[int, int, int]
Rotation = Literal["180", "ccw", "270", "left", "counterclockwise", "cw", "90", "right",
                   "clockwise", "flip-vertical", "vflip", "flip-horizontal", "hflip", "mirror"]
FilterKind = Literal["blur", "blur-horizontal", "hblur", "blur-vertical", "vblur", "edge",
                     "laplacian"]
Kind = Literal["pil", "numpy", "bytes", "dib"]
Size = Union[str, Tuple[Optional[int], Optional[int]]]

ROTATIONS: Dict[str, int]
FILTERS: Dict[str, int]
WHITE: RGB

# Each operation returns the kind it was given: a Pillow image for a Pillow image, a numpy form
# for an array or a palette pair, bytes for bytes-like input, a Dib for a Dib.
I = TypeVar("I", Image.Image, bytes, Dib, NumpyImage)

def to_dib(image: ImageLike, *, background: RGB = ...) -> Dib: ...
@overload
def from_dib(dib: Union[Dib, BytesLike], kind: Literal["pil"] = ...) -> Image.Image: ...
@overload
def from_dib(dib: Union[Dib, BytesLike], kind: Literal["numpy"]) -> NumpyImage: ...
@overload
def from_dib(dib: Union[Dib, BytesLike], kind: Literal["bytes"]) -> bytes: ...
@overload
def from_dib(dib: Union[Dib, BytesLike], kind: Literal["dib"]) -> Dib: ...

def convert(image: I, bits: int, adaptive: bool = ..., dither: bool = ..., *,
            progress: Progress = ..., background: RGB = ...) -> I: ...
def to8(image: I, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def to4(image: I, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def rotate(image: I, how: Rotation, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def resize(image: I, size: Size, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def negate(image: I, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def bright(image: I, level: float, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def rgb(image: I, red: int, green: int, blue: int, *, progress: Progress = ...,
        background: RGB = ...) -> I: ...
def gray(image: I, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def overlay(image: I, map: ImageLike, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def mosaic(image: I, block: int, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def emboss(image: I, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def filter(image: I, kind: FilterKind, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def add(first: I, second: ImageLike, x: int, y: int, *, background: RGB = ...,
        progress: Progress = ...) -> I: ...
def copy(image: I, *, progress: Progress = ..., background: RGB = ...) -> I: ...
def info(image: ImageLike, *, background: RGB = ...) -> Dict[str, Union[int, str, bool]]: ...
def clipboard_put(image: ImageLike, *, background: RGB = ..., private: bool = ...) -> None: ...
@overload
def clipboard_get(kind: Literal["pil"] = ..., *, private: bool = ...) -> Image.Image: ...
@overload
def clipboard_get(kind: Literal["numpy"], *, private: bool = ...) -> NumpyImage: ...
@overload
def clipboard_get(kind: Literal["bytes"], *, private: bool = ...) -> bytes: ...
@overload
def clipboard_get(kind: Literal["dib"], *, private: bool = ...) -> Dib: ...
def clipboard_which(*, private: bool = ...) -> str: ...
def set_threads(count: int) -> None: ...
def get_threads() -> int: ...

# read and write exist where the module is built with the image-file library.
FilePath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
TextEntries = Mapping[str, Union[str, bytes]]
@overload
def read(source: Union[FilePath, BytesLike], kind: Literal["pil"] = ..., *, background: RGB = ...,
         progress: Progress = ..., auto_orient: bool = ..., max_pixels: int = ...,
         alpha: bool = ...) -> Image.Image: ...
@overload
def read(source: Union[FilePath, BytesLike], kind: Literal["numpy"], *, background: RGB = ...,
         progress: Progress = ..., auto_orient: bool = ..., max_pixels: int = ...,
         alpha: bool = ...) -> NumpyImage: ...
@overload
def read(source: Union[FilePath, BytesLike], kind: Literal["bytes"], *, background: RGB = ...,
         progress: Progress = ..., auto_orient: bool = ..., max_pixels: int = ...,
         alpha: Literal[False] = ...) -> bytes: ...
@overload
def read(source: Union[FilePath, BytesLike], kind: Literal["dib"], *, background: RGB = ...,
         progress: Progress = ..., auto_orient: bool = ..., max_pixels: int = ...,
         alpha: Literal[False] = ...) -> Dib: ...
def write(image: ImageLike, path: FilePath, format: Optional[str] = ..., *,
          background: RGB = ..., progress: Progress = ..., quality: Optional[int] = ...,
          compression: Optional[int] = ..., alpha: bool = ...,
          icc_profile: Optional[BytesLike] = ...,
          exif: Union[BytesLike, Image.Exif, None] = ...,
          text: Optional[TextEntries] = ...) -> None: ...
