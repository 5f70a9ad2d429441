// The exports live in Module.cpp; this file gives the shared library a source of its own.
