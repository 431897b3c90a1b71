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
