// Activation by runtime class name and the current application's data folders.
#pragma once

#include "Platform/abi_runtime.h"
#include "Platform/Object.h"

namespace Platform {

namespace ApplicationData {
// Names the application; its folders then live under the XDG data and cache homes.
inline void Initialize(const String& applicationId) { CheckHResult(abi::PlatformApplicationDataInitialize(applicationId.get())); }
// Sets the three folders directly (for tests).
inline void SetFolders(const String& local, const String& roaming, const String& temporary) {
    CheckHResult(abi::PlatformApplicationDataSetFolders(local.get(), roaming.get(), temporary.get()));
}
// The folder's path; throws APPMODEL_ERROR_NO_PACKAGE when no application is named.
inline String Folder(abi::ApplicationFolder folder) {
    String path;
    CheckHResult(abi::PlatformGetApplicationFolder(folder, path.put()));
    return path;
}
}  // namespace ApplicationData

// The activation factory of a runtime class; throws REGDB_E_CLASSNOTREG when no module serves it.
inline Object GetActivationFactory(const String& runtimeClassName) {
    com_ptr<abi::IActivationFactory> factory;
    CheckHResult(abi::PlatformGetActivationFactory(runtimeClassName.get(), factory.put()));
    return Object(com_ptr<abi::IInspectable>(std::move(factory)));
}
// Activation without arguments.
inline Object ActivateInstance(const String& runtimeClassName) {
    com_ptr<abi::IActivationFactory> factory = GetActivationFactory(runtimeClassName).as<abi::IActivationFactory>();
    com_ptr<abi::IInspectable> instance;
    CheckHResult(factory->ActivateInstance(instance.put()));
    return Object(std::move(instance));
}
inline void AddModuleDirectory(const String& directory) { CheckHResult(abi::PlatformAddModuleDirectory(directory.get())); }
// Unloads every module that answers it may be unloaded; returns how many were.
inline uint32_t FreeUnusedModules() noexcept { return abi::PlatformFreeUnusedModules(); }
inline uint32_t LoadedModuleCount() noexcept { return abi::PlatformLoadedModuleCount(); }

}  // namespace Platform
