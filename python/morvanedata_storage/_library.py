"""Finding and loading the platform library, and the C functions it exports.

The platform library is the one binary a Python program loads itself; it activates the
component (libMorvaneData.Storage.so) by runtime class name, exactly as for a C++ application,
and finds it beside itself or in a directory added with add_module_directory.

Where the platform library is looked for, first match wins:
  1. the path given to load() (a file, or a folder holding the file);
  2. the environment variable MORVANE_PLATFORM_LIBRARY (the same);
  3. beside the installed package: its own folder, then each folder above it (so that a
     package installed under <prefix>/lib/python3.X/site-packages finds <prefix>/lib).
"""

import atexit
import ctypes
import os
import pathlib
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint32, c_void_p

PLATFORM_FILE = "libMorvaneData.Platform.so"
ENVIRONMENT_VARIABLE = "MORVANE_PLATFORM_LIBRARY"
_ANCESTORS_SEARCHED = 4

HRESULT = c_int32
HSTRING = c_void_p


class PlatformNotFound(OSError):
    """The platform library could not be found or loaded."""


def _as_library_file(path):
    path = pathlib.Path(path)
    return path / PLATFORM_FILE if path.is_dir() else path


def _installed_candidates():
    here = pathlib.Path(__file__).resolve().parent
    folders = [here] + list(here.parents)[:_ANCESTORS_SEARCHED]
    return [folder / PLATFORM_FILE for folder in folders]


def _candidates(explicit):
    if explicit is not None:
        return [("the path given", _as_library_file(explicit))]
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return [(ENVIRONMENT_VARIABLE, _as_library_file(from_environment))]
    return [("beside the package", path) for path in _installed_candidates()]


# (name, result type, argument types) of every export used.
_EXPORTS = [
    ("WindowsCreateString", HRESULT, [c_char_p, c_uint32, POINTER(HSTRING)]),
    ("WindowsDeleteString", HRESULT, [HSTRING]),
    ("WindowsGetStringRawBuffer", c_void_p, [HSTRING, POINTER(c_uint32)]),
    ("PlatformTakeErrorInfo", HSTRING, [HRESULT]),
    ("PlatformGetActivationFactory", HRESULT, [HSTRING, POINTER(c_void_p)]),
    ("PlatformAddModuleDirectory", HRESULT, [HSTRING]),
    ("PlatformFreeUnusedModules", c_uint32, []),
    ("PlatformLoadedModuleCount", c_uint32, []),
    ("PlatformApplicationDataInitialize", HRESULT, [HSTRING]),
    ("PlatformApplicationDataSetFolders", HRESULT, [HSTRING, HSTRING, HSTRING]),
    ("PlatformGetApplicationFolder", HRESULT, [c_int32, POINTER(HSTRING)]),
    ("PlatformCreateBox", HRESULT, [c_void_p, c_void_p, POINTER(c_void_p)]),
    ("PlatformReadBox", HRESULT, [c_void_p, c_void_p]),
    ("PlatformGetTypeCode", c_int32, [c_void_p]),
    ("PlatformGetTypeName", HRESULT, [c_void_p, POINTER(HSTRING)]),
    ("PlatformCreateVector", HRESULT, [c_void_p, c_void_p, POINTER(c_void_p)]),
    ("PlatformSchedulerDrain", None, []),
    ("PlatformSchedulerHold", None, []),
    ("PlatformSchedulerRelease", None, []),
]


class _Platform:
    """The loaded platform library: its path and its exports as attributes."""

    def __init__(self, path, handle):
        self.path = path
        for name, restype, argtypes in _EXPORTS:
            function = getattr(handle, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        self._handle = handle


_lock = threading.Lock()
_platform = None


def load(path=None):
    """Loads the platform library (once per process) and returns it.

    path, when given, is the library file or the folder holding it; otherwise the environment
    variable MORVANE_PLATFORM_LIBRARY, then the package's own folder and those above it are
    tried. A second call with another path than the loaded one raises PlatformNotFound: one
    copy of the platform serves the whole process.
    """
    global _platform
    with _lock:
        if _platform is not None:
            if path is not None and _as_library_file(path).resolve() != _platform.path:
                raise PlatformNotFound(f"the platform library is already loaded from {_platform.path}, not {path}")
            return _platform
        tried = []
        for origin, candidate in _candidates(path):
            if not candidate.is_file():
                tried.append(f"{candidate} ({origin}): no such file")
                continue
            try:
                handle = ctypes.CDLL(str(candidate.resolve()), mode=ctypes.RTLD_GLOBAL)
            except OSError as error:
                tried.append(f"{candidate} ({origin}): {error}")
                continue
            _platform = _Platform(candidate.resolve(), handle)
            atexit.register(_drain_at_exit)
            return _platform
        raise PlatformNotFound(
            f"{PLATFORM_FILE} was not found; give its path to morvanedata_storage.load(path) or set "
            f"{ENVIRONMENT_VARIABLE}. Tried: " + "; ".join(tried))


def platform():
    """The platform library, loaded on first use."""
    return _platform if _platform is not None else load()


def _drain_at_exit():
    # Work still queued would call completion handlers written in Python after the
    # interpreter is gone; let it finish while Python can still run them.
    if _platform is not None:
        _platform.PlatformSchedulerDrain()
