from typing import Dict

ERR_NONE: int
ERR_HANDLE: int
ERR_IMAGE: int
ERR_DEPTH: int
ERR_ARGUMENT: int
ERR_MEMORY: int
ERR_LOCK: int
ERR_DIALOG: int
ERR_CANCELLED: int
ERR_DEVICE: int
CODE_NAMES: Dict[int, str]

class Error(Exception):
    code: int
    message: str
    def __init__(self, code: int, message: str) -> None: ...
    @property
    def code_name(self) -> str: ...

class Cancelled(Error): ...

class FileError(Error, OSError):
    def __init__(self, errno: int, filename: str, message: str) -> None: ...
