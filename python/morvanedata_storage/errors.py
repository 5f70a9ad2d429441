"""HResultError: a failed platform or component call, with its code and message."""

from ._library import platform

S_OK = 0
E_NOTIMPL = 0x80004001
E_NOINTERFACE = 0x80004002
E_POINTER = 0x80004003
E_FAIL = 0x80004005
E_INVALIDARG = 0x80070057
E_OUTOFMEMORY = 0x8007000E
E_BOUNDS = 0x8000000B
E_ILLEGAL_STATE_CHANGE = 0x8000000D
E_ILLEGAL_METHOD_CALL = 0x8000000E
E_ILLEGAL_DELEGATE_ASSIGNMENT = 0x80000018
RO_E_CLOSED = 0x80000013
APPMODEL_ERROR_NO_PACKAGE = 0x80073D54
REGDB_E_CLASSNOTREG = 0x80040154


class HResultError(Exception):
    """A failed call across the binary interface.

    code is the HRESULT as an unsigned 32-bit number (compare it with 0x8000000B or with the
    constants of this module); message is the text the callee left, "" when it left none.
    Database failures are never raised: they come back as ResultInfo objects.
    """

    def __init__(self, code, message=""):
        self.code = code & 0xFFFFFFFF
        self.message = message
        super().__init__(str(self))

    def __str__(self):
        hexadecimal = f"HRESULT 0x{self.code:08X}"
        return f"{self.message} ({hexadecimal})" if self.message else hexadecimal

    def __repr__(self):
        return f"HResultError(0x{self.code:08X}, {self.message!r})"


def check(hr):
    """Raises HResultError for a failed HRESULT, with the message the callee recorded for this thread."""
    if hr >= 0:
        return
    from ._strings import take_string
    raise HResultError(hr, take_string(platform().PlatformTakeErrorInfo(hr)))
