// A shared library in the module folder that lacks the module exports: activation must load
// it, see that it is no module, unload it and go on with the next candidate.
extern "C" __attribute__((visibility("default"))) int TestNotAModuleMarker() { return 1; }
