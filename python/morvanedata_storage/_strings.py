"""Conversions between Python str and the platform's UTF-16 string handles.

A null handle is the empty string. Texts keep every code unit: embedded NULs and lone
surrogates cross both ways (the "surrogatepass" error handler).
"""

import ctypes
from ctypes import byref, c_uint32

from ._abi import HSTRING
from ._library import platform


def make_string(text, what="text"):
    """A new string handle holding text (None and "" give the null handle); the caller deletes it."""
    if text is None or text == "":
        return None
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    encoded = text.encode("utf-16-le", "surrogatepass")
    handle = HSTRING()
    from .errors import check
    check(platform().WindowsCreateString(encoded, len(encoded) // 2, byref(handle)))
    return handle.value


def delete_string(handle):
    if handle:
        platform().WindowsDeleteString(handle)


def read_string(handle):
    """The text of a handle, which stays the caller's."""
    if not handle:
        return ""
    length = c_uint32()
    buffer = platform().WindowsGetStringRawBuffer(handle, byref(length))
    return ctypes.string_at(buffer, length.value * 2).decode("utf-16-le", "surrogatepass")


def take_string(handle):
    """The text of a handle, which is then deleted."""
    try:
        return read_string(handle)
    finally:
        delete_string(handle)


class StringArgument:
    """A handle made for the length of a call: `with StringArgument(text) as handle: ...`."""

    __slots__ = ("handle",)

    def __init__(self, text, what="text"):
        self.handle = make_string(text, what)

    def __enter__(self):
        return self.handle

    def __exit__(self, *exception):
        delete_string(self.handle)
        self.handle = None
