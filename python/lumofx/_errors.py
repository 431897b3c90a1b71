"""The exceptions of lumofx (a module of their own so that the extension can raise them)."""

# The library's error codes (LumoFxLastError).
ERR_NONE = 0
ERR_HANDLE = 1
ERR_IMAGE = 2
ERR_DEPTH = 3
ERR_ARGUMENT = 4
ERR_MEMORY = 5
ERR_LOCK = 6
ERR_DIALOG = 7
ERR_CANCELLED = 8
ERR_DEVICE = 9

CODE_NAMES = {
    ERR_NONE: "none",
    ERR_HANDLE: "handle",
    ERR_IMAGE: "image",
    ERR_DEPTH: "depth",
    ERR_ARGUMENT: "argument",
    ERR_MEMORY: "memory",
    ERR_LOCK: "lock",
    ERR_DIALOG: "dialog",
    ERR_CANCELLED: "cancelled",
    ERR_DEVICE: "device",
}


class Error(Exception):
    """The library refused or failed an operation.

    ``code`` is the library's error code (``lumofx.ERR_...``), ``message`` its explanation.

    >>> try:
    ...     lumofx.emboss(rgb_image)
    ... except lumofx.Error as e:
    ...     print(e.code, e.message)
    """

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    @property
    def code_name(self):
        """The code's name: "depth", "argument", ..."""
        return CODE_NAMES.get(self.code, "unknown")

    def __str__(self):
        return self.message


class Cancelled(Error):
    """The operation was cancelled by its progress callback; the input is unchanged."""


class FileError(Error, OSError):
    """A file could not be opened, read or written: an ``OSError`` with the system's ``errno``,
    ``strerror`` and the ``filename`` given, and a ``lumofx.Error`` of code ``ERR_ARGUMENT``.
    The error raised is also the built-in class of its errno (``FileNotFoundError``,
    ``PermissionError``, ``IsADirectoryError``, ...), so that ``except FileNotFoundError`` catches
    a missing file as it does for ``open``.

    >>> try:
    ...     lumofx.read("missing.png")
    ... except FileNotFoundError as e:
    ...     print(e.errno, e.filename)
    2 missing.png
    """

    def __init__(self, errno, filename, message):
        import os
        OSError.__init__(self, errno, os.strerror(errno), filename)
        self.code = ERR_ARGUMENT
        self.message = f"{filename}: {message}"

    def __str__(self):
        return self.message

    def __reduce__(self):
        return (_file_error, (self.errno, self.filename, self.message.split(": ", 1)[-1]))


def _os_error_class(errno):
    """The built-in OSError subclass that OSError(errno, ...) would make."""
    return type(OSError(errno, ""))


_FILE_ERROR_CLASSES = {}


def _file_error(errno, filename, message):
    """A FileError for the system's ``errno``, of the built-in class of that errno too."""
    base = _os_error_class(errno)
    if base is OSError:
        return FileError(errno, filename, message)
    cls = _FILE_ERROR_CLASSES.get(base)
    if cls is None:
        cls = type(base.__name__, (FileError, base), {"__module__": "lumofx",
                                                       "__qualname__": f"FileError.{base.__name__}"})
        _FILE_ERROR_CLASSES[base] = cls
    return cls(errno, filename, message)
