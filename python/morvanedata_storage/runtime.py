"""The platform's process-wide services: application data folders and module lifetime."""

import enum
from ctypes import byref, c_void_p

from ._library import platform
from ._strings import StringArgument, take_string
from .errors import check


class ApplicationFolder(enum.IntEnum):
    Local = 0
    Roaming = 1
    Temporary = 2


def initialize_application(application_id):
    """Names the application (a reverse-domain id such as "com.example.Notes"); its folders are
    then $XDG_DATA_HOME/ID/LocalState and RoamingState and $XDG_CACHE_HOME/ID/TempState."""
    with StringArgument(application_id, "application_id") as handle:
        check(platform().PlatformApplicationDataInitialize(handle))


def set_application_folders(local, roaming, temporary):
    """Sets the three folders directly (for tests); three Nones forget the application."""
    with StringArgument(local, "local") as a, StringArgument(roaming, "roaming") as b, \
            StringArgument(temporary, "temporary") as c:
        check(platform().PlatformApplicationDataSetFolders(a, b, c))


def application_folder(folder):
    """The folder's path, made when first asked for; HResultError(0x80073D54) when no
    application is named."""
    if isinstance(folder, bool) or not isinstance(folder, int):
        raise TypeError(f"folder must be an ApplicationFolder, not {type(folder).__name__}")
    path = c_void_p()
    check(platform().PlatformGetApplicationFolder(int(folder), byref(path)))
    return take_string(path.value)


def add_module_directory(directory):
    """Adds a directory searched for the component before the platform library's own folder."""
    with StringArgument(str(directory), "directory") as handle:
        check(platform().PlatformAddModuleDirectory(handle))


def drain_scheduler():
    """Waits until the shared worker pool has no work running or queued."""
    platform().PlatformSchedulerDrain()


def free_unused_modules():
    """Unloads every module (the component) that no object keeps loaded; returns how many were.

    Drop every Python object of the library first (and run gc.collect() when some were in
    reference cycles), and let finished asynchronous work drain.
    """
    drain_scheduler()
    return platform().PlatformFreeUnusedModules()


def loaded_module_count():
    """How many modules the platform has loaded now."""
    return platform().PlatformLoadedModuleCount()
