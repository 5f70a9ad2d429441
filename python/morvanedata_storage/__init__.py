"""MorvaneData.Storage for Python: the component reached through its binary interface.

Pure Python over ctypes: the platform library (libMorvaneData.Platform.so) is loaded, and the
component's classes are activated by runtime class name exactly as a C++ application does, so
both open the same files with the same classes, results and errors.

    import morvanedata_storage as storage
    storage.initialize_application("com.example.Notes")
    db = storage.Database.create("notes", storage.DatabaseLocation.Local)

The platform library is found from load(path), else the environment variable
MORVANE_PLATFORM_LIBRARY, else beside the installed package.
"""

from ._library import PlatformNotFound, load
from ._object import Object, live_references
from .async_operation import AsyncOperation, AsyncStatus
from .boxes import Box, Point, Rect, Size, TypeCode, box, type_name, unbox
from .database import Database, DatabaseLocation
from .errors import HResultError
from .metadata import MetadataClass, MetadataMember
from .records import PersistentState, PersistentStatus, PersistentValue, ResultInfo
from .typed import Changes, Table
from .runtime import (ApplicationFolder, add_module_directory, application_folder, drain_scheduler, free_unused_modules,
                      initialize_application, loaded_module_count, set_application_folders)
from .vector import Vector

__all__ = [
    "AsyncOperation", "AsyncStatus", "ApplicationFolder", "Box", "Changes", "Database", "DatabaseLocation", "HResultError",
    "MetadataClass", "MetadataMember", "Object", "PersistentState", "PersistentStatus", "PersistentValue",
    "PlatformNotFound", "Point", "Rect", "ResultInfo", "Size", "Table", "TypeCode", "Vector", "add_module_directory",
    "application_folder", "box", "drain_scheduler", "free_unused_modules", "initialize_application", "live_references",
    "load", "loaded_module_count", "set_application_folders", "type_name", "unbox",
]
