// Activation by runtime class name and the current application's data folders.
#pragma once

#include "Platform/abi_runtime.h"
#include "Platform/Object.h"

namespace Platform {

/// The current application's data folders.
namespace ApplicationData {
/// Names the application (a reverse-domain id such as "com.example.Notes"); its folders are then
/// $XDG_DATA_HOME/ID/LocalState and RoamingState and $XDG_CACHE_HOME/ID/TempState
/// (defaults ~/.local/share and ~/.cache), made when first asked for. E_INVALIDARG for a bad id.
inline void Initialize(const String& applicationId) { CheckHResult(abi::PlatformApplicationDataInitialize(applicationId.get())); }
/// Sets the three folders directly (for tests); three nulls forget the application.
inline void SetFolders(const String& local, const String& roaming, const String& temporary) {
    CheckHResult(abi::PlatformApplicationDataSetFolders(local.get(), roaming.get(), temporary.get()));
}
/// The folder's path; throws HResultError(0x80073D54) when no application is named.
inline String Folder(abi::ApplicationFolder folder) {
    String path;
    CheckHResult(abi::PlatformGetApplicationFolder(folder, path.put()));
    return path;
}
}  // namespace ApplicationData

/// The activation factory of a runtime class (cached); throws HResultError(REGDB_E_CLASSNOTREG) when no module serves it.
inline Object GetActivationFactory(const String& runtimeClassName) {
    com_ptr<abi::IActivationFactory> factory;
    CheckHResult(abi::PlatformGetActivationFactory(runtimeClassName.get(), factory.put()));
    return Object(com_ptr<abi::IInspectable>(std::move(factory)));
}
/// A new instance by activation without arguments (E_NOTIMPL for classes that have no such constructor).
inline Object ActivateInstance(const String& runtimeClassName) {
    com_ptr<abi::IActivationFactory> factory = GetActivationFactory(runtimeClassName).as<abi::IActivationFactory>();
    com_ptr<abi::IInspectable> instance;
    CheckHResult(factory->ActivateInstance(instance.put()));
    return Object(std::move(instance));
}
/// Adds a directory searched for modules before the platform library's own directory.
inline void AddModuleDirectory(const String& directory) { CheckHResult(abi::PlatformAddModuleDirectory(directory.get())); }
/// Drops cached factories and unloads every module that answers it may be unloaded; returns how many were.
inline uint32_t FreeUnusedModules() noexcept { return abi::PlatformFreeUnusedModules(); }
/// How many modules are loaded now.
inline uint32_t LoadedModuleCount() noexcept { return abi::PlatformLoadedModuleCount(); }

}  // namespace Platform
