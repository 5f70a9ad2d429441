// Binary interface of the platform's process-wide services: activation of runtime classes by
// name, the current application's data folders, and the two exports every module provides.
#pragma once

#include "Platform/abi.h"

namespace Platform::abi {

// The exports of a module that serves runtime classes.
using DllGetActivationFactoryFunction = HRESULT (*)(HSTRING className, IActivationFactory** factory) noexcept;
using DllCanUnloadNowFunction = HRESULT (*)() noexcept;

// Finds the module serving className by its namespace ("A.B.C": module "A.B", then "A"; the
// module "N" is the file "libN.so"), loads it from a registered directory, the platform
// library's own directory or the loader's path, and asks its DllGetActivationFactory. The
// factory is cached per class name. REGDB_E_CLASSNOTREG when no module serves the name.
PLATFORM_API HRESULT PlatformGetActivationFactory(HSTRING className, /*out*/ IActivationFactory** factory) noexcept;
// A slot of the platform's factory cache: one factory interface (iid) of one runtime class,
// for callers that activate the class often. The slot stays valid for the life of the process;
// taking the factory from it is a few atomic operations, with no lookup by name. A slot is
// filled on first use (as PlatformGetActivationFactory finds the factory, then QueryInterface
// for iid) and emptied by PlatformFreeUnusedModules, so that modules may still unload; the next
// use fills it again. E_INVALIDARG for a name that is no runtime class name.
struct FactorySlot;
PLATFORM_API HRESULT PlatformGetFactorySlot(HSTRING className, const GUID* iid, /*out*/ FactorySlot** slot) noexcept;
// The slot's factory interface, with a reference of the caller's own; the errors of
// PlatformGetActivationFactory, or E_NOINTERFACE when the factory lacks the interface.
PLATFORM_API HRESULT PlatformGetFactoryFromSlot(FactorySlot* slot, /*out*/ void** factory) noexcept;
// Adds a directory searched before the others, in the order added.
PLATFORM_API HRESULT PlatformAddModuleDirectory(HSTRING directory) noexcept;
// Drops the cached factories of every loaded module (every slot's too), then unloads each module whose
// DllCanUnloadNow answers S_OK. Returns how many modules were unloaded.
PLATFORM_API uint32_t PlatformFreeUnusedModules() noexcept;
// How many modules are loaded now.
PLATFORM_API uint32_t PlatformLoadedModuleCount() noexcept;

enum class ApplicationFolder : int32_t { Local = 0, Roaming = 1, Temporary = 2 };
static_assert(sizeof(ApplicationFolder) == 4);

// Names the current application (a reverse-domain id, one path segment). Folders are then
// $XDG_DATA_HOME/<id>/LocalState and RoamingState, $XDG_CACHE_HOME/<id>/TempState
// (defaults ~/.local/share and ~/.cache). E_INVALIDARG for an empty id or one holding '/'.
PLATFORM_API HRESULT PlatformApplicationDataInitialize(HSTRING applicationId) noexcept;
// Sets the three folders directly (tests). Null handles for all three forget the application.
PLATFORM_API HRESULT PlatformApplicationDataSetFolders(HSTRING local, HSTRING roaming, HSTRING temporary) noexcept;
// The folder's path, created when first asked for. APPMODEL_ERROR_NO_PACKAGE when no
// application is named; the errno-based HRESULT when the folder cannot be made.
PLATFORM_API HRESULT PlatformGetApplicationFolder(ApplicationFolder folder, /*out*/ HSTRING* path) noexcept;

}  // namespace Platform::abi
