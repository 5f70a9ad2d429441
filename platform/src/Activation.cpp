// Activation of runtime classes by name.
//
// A class "A.B.C" is served by the module named after one of its namespaces, longest first:
// "A.B", then "A" (the full name is a class, never a module). Module "N" is the file "libN.so",
// looked for in each registered directory in the order added, then beside the platform library,
// then through the loader's own search path. A module is loaded once and kept in a table by
// name; the factory it gives for a class is cached by class name.
//
// Unloading drops the cached factories first and only then asks each module's DllCanUnloadNow:
// the cache's references are objects of the module, so a module asked while its factories are
// cached would always answer that it is in use. A module whose DllGetActivationFactory is
// running on some thread is never unloaded (each module counts its calls in flight). Module code
// that may do real work (DllGetActivationFactory, releasing a factory, the constructors and
// destructors run by dlopen and dlclose) runs outside the table's lock, so it may itself
// activate classes. Only AddRef and DllCanUnloadNow run under the lock: the answer "unload me"
// must hold until the module is out of the table, which the lock guarantees by keeping every
// other thread from handing out a factory in between.
//
// Factory slots serve callers that activate one class often (the projection): each holds one
// interface of one factory, taken without the lock by a reader count and an AddRef. Emptying a
// slot swaps its pointer out, then waits for the readers that may have loaded it before to take
// their reference, and only then releases the slot's own. Slots are never freed, so a pointer
// to one stays valid for the life of the process.
#include <dlfcn.h>

#include <atomic>

#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/abi_component.h"
#include "Platform/abi_runtime.h"
#include "Platform/com_ptr.h"
#include "Platform/String.h"
#include "Boundary.h"
#include "ErrorReport.h"

namespace Platform::abi {

struct FactorySlot {
    String className;
    GUID iid{};
    std::atomic<IUnknown*> factory{nullptr};  // the slot's own reference, or null when empty
    std::atomic<uint32_t> readers{0};         // takers between loading the pointer and their AddRef
};

namespace {

#if defined(MORVANE_KEEP_MODULES_MAPPED)
// Sanitizer builds: the code stays mapped after dlclose so that late reports keep their symbols.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#endif

struct ModuleExports {
    void* handle = nullptr;
    DllGetActivationFactoryFunction getActivationFactory = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
};

struct LoadedModule {
    ModuleExports exports;
    uint32_t callsInFlight = 0;
};

// Lets the factory cache be searched by a view of the caller's string, without a copy.
struct ClassNameHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view name) const noexcept { return std::hash<std::u16string_view>{}(name); }
};

struct ActivationState {
    std::mutex lock;
    std::vector<std::string> directories;
    std::map<std::string, std::unique_ptr<LoadedModule>> modules;
    std::unordered_map<std::u16string, com_ptr<IActivationFactory>, ClassNameHash, std::equal_to<>> factories;
    std::vector<std::unique_ptr<FactorySlot>> slots;
};

// Never destroyed: at exit the modules may already have run their finalizers, so releasing
// their factories then would run code that is no longer ready for it.
ActivationState& State() {
    static ActivationState* state = new ActivationState;
    return *state;
}

std::u16string_view ViewOf(HSTRING string) noexcept {
    uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(string, &length);
    return {text, length};
}

// Dot-separated non-empty segments, nothing that could turn a module name into another path.
bool IsValidClassName(std::u16string_view name) noexcept {
    if (name.empty() || name.front() == u'.' || name.back() == u'.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c == u'/' || c == u'\0' || (c == u'.' && name[i + 1] == u'.')) return false;
    }
    return true;
}

// "A.B.C" -> {"A.B", "A"}.
std::vector<std::string> CandidateModules(std::string_view className) {
    std::vector<std::string> names;
    for (size_t dot = className.rfind('.'); dot != std::string_view::npos && dot > 0; dot = className.rfind('.', dot - 1))
        names.emplace_back(className.substr(0, dot));
    return names;
}

const std::string& PlatformLibraryDirectory() {
    static const std::string directory = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&PlatformLibraryDirectory), &info) || !info.dli_fname) return std::string();
        std::string_view path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return std::string();
        return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    }();
    return directory;
}

std::optional<ModuleExports> OpenModuleFile(const std::string& file) {
    void* handle = dlopen(file.c_str(), kOpenFlags);
    if (!handle) return std::nullopt;
    ModuleExports exports{
        handle,
        reinterpret_cast<DllGetActivationFactoryFunction>(dlsym(handle, "DllGetActivationFactory")),
        reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle, "DllCanUnloadNow")),
    };
    if (!exports.getActivationFactory || !exports.canUnloadNow) {
        dlclose(handle);
        return std::nullopt;
    }
    return exports;
}

std::optional<ModuleExports> OpenModule(const std::string& moduleName, const std::vector<std::string>& directories) {
    const std::string file = "lib" + moduleName + ".so";
    for (const std::string& directory : directories)
        if (auto exports = OpenModuleFile(directory + "/" + file)) return exports;
    if (const std::string& own = PlatformLibraryDirectory(); !own.empty())
        if (auto exports = OpenModuleFile(own + "/" + file)) return exports;
    return OpenModuleFile(file);
}

// The module, loaded if need be, with one more call in flight; null when there is no such module.
LoadedModule* AcquireModule(ActivationState& state, const std::string& moduleName) {
    std::vector<std::string> directories;
    {
        std::lock_guard guard(state.lock);
        if (auto found = state.modules.find(moduleName); found != state.modules.end()) {
            ++found->second->callsInFlight;
            return found->second.get();
        }
        directories = state.directories;
    }
    std::optional<ModuleExports> opened = OpenModule(moduleName, directories);
    if (!opened) return nullptr;
    void* surplus = nullptr;
    LoadedModule* module;
    {
        std::lock_guard guard(state.lock);
        auto [entry, inserted] = state.modules.try_emplace(moduleName);
        if (inserted) entry->second = std::make_unique<LoadedModule>(LoadedModule{*opened, 0});
        else surplus = opened->handle;  // another thread loaded it meanwhile
        module = entry->second.get();
        ++module->callsInFlight;
    }
    if (surplus) dlclose(surplus);
    return module;
}

// Ends the call in flight and caches its factory; gives the factory to hand out (the one cached
// first when two threads raced) and leaves in `surplus` what must be released outside the lock.
com_ptr<IActivationFactory> FinishCall(ActivationState& state, LoadedModule* module, std::u16string_view className,
                                       com_ptr<IActivationFactory> factory, com_ptr<IActivationFactory>& surplus) {
    std::lock_guard guard(state.lock);
    --module->callsInFlight;
    if (!factory) return nullptr;
    auto [entry, inserted] = state.factories.try_emplace(std::u16string(className), factory);
    if (inserted) return factory;
    surplus = std::move(factory);
    return entry->second;
}

HRESULT ReportNotRegistered(HSTRING className) {
    String message = String(u"no module serves the runtime class ") + String::Copy(className);
    PlatformSetErrorInfo(REGDB_E_CLASSNOTREG, message.get());
    return REGDB_E_CLASSNOTREG;
}

HRESULT GetActivationFactory(HSTRING className, IActivationFactory** result) {
    const std::u16string_view name = ViewOf(className);
    ActivationState& state = State();
    {
        // Only valid names are ever cached, so a hit needs no check of the name.
        std::lock_guard guard(state.lock);
        if (auto cached = state.factories.find(name); cached != state.factories.end()) {
            *result = cached->second.get();
            (*result)->AddRef();
            return S_OK;
        }
    }
    if (!IsValidClassName(name))
        return Report(E_INVALIDARG, "\"" + Utf8Of(className) + "\" is not a runtime class name (\"MorvaneData.Storage.Database\")");
    for (const std::string& moduleName : CandidateModules(String::Copy(className).ToUtf8())) {
        LoadedModule* module = AcquireModule(state, moduleName);
        if (!module) continue;
        IActivationFactory* raw = nullptr;
        HRESULT hr = module->exports.getActivationFactory(className, &raw);
        if (Failed(hr)) raw = nullptr;  // not ours to release: a failing call hands out nothing
        else if (!raw) hr = E_FAIL;     // success without a factory
        com_ptr<IActivationFactory> surplus;
        com_ptr<IActivationFactory> factory = FinishCall(state, module, name, com_ptr<IActivationFactory>::attach(raw), surplus);
        if (hr == CLASS_E_CLASSNOTAVAILABLE || hr == REGDB_E_CLASSNOTREG) continue;
        if (Failed(hr)) return hr;
        *result = factory.detach();
        return S_OK;
    }
    return ReportNotRegistered(className);
}

FactorySlot* FindOrAddSlot(ActivationState& state, HSTRING className, const GUID& iid) {
    const std::u16string_view name = ViewOf(className);
    std::lock_guard guard(state.lock);
    for (const std::unique_ptr<FactorySlot>& slot : state.slots)
        if (slot->iid == iid && std::u16string_view(slot->className) == name) return slot.get();
    auto slot = std::make_unique<FactorySlot>();
    slot->className = String::Copy(className);
    slot->iid = iid;
    return state.slots.emplace_back(std::move(slot)).get();
}

// The slow path: the factory found by name, its interface kept in the slot unless another
// thread filled it meanwhile (both answers are the same object's).
HRESULT FillSlot(FactorySlot& slot, void** result) {
    com_ptr<IActivationFactory> factory;
    if (HRESULT hr = GetActivationFactory(slot.className.get(), factory.put()); Failed(hr)) return hr;
    void* answered = nullptr;
    if (Failed(factory->QueryInterface(slot.iid, &answered)) || !answered)
        return Report(E_NOINTERFACE, "the factory of " + slot.className.ToUtf8() + " does not have the interface asked for");
    auto* wanted = static_cast<IUnknown*>(answered);
    IUnknown* expected = nullptr;
    wanted->AddRef();
    if (!slot.factory.compare_exchange_strong(expected, wanted)) wanted->Release();
    *result = wanted;
    return S_OK;
}

HRESULT TakeFromSlot(FactorySlot& slot, void** result) {
    slot.readers.fetch_add(1);
    IUnknown* held = slot.factory.load();
    if (held) held->AddRef();
    slot.readers.fetch_sub(1, std::memory_order_release);
    if (!held) return FillSlot(slot, result);
    *result = held;
    return S_OK;
}

// Every slot's reference, released once no taker can still be about to add its own.
void EmptySlots(ActivationState& state) {
    std::vector<std::pair<FactorySlot*, IUnknown*>> emptied;
    {
        std::lock_guard guard(state.lock);
        for (const std::unique_ptr<FactorySlot>& slot : state.slots)
            if (IUnknown* held = slot->factory.exchange(nullptr)) emptied.emplace_back(slot.get(), held);
    }
    for (auto [slot, held] : emptied) {
        while (slot->readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        held->Release();  // module code: outside the lock
    }
}

}  // namespace

HRESULT PlatformGetFactorySlot(HSTRING className, const GUID* iid, FactorySlot** slot) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, slot, [&] {
        if (!iid) return Report(E_INVALIDARG, "a factory slot needs the interface it holds");
        if (!IsValidClassName(ViewOf(className)))
            return Report(E_INVALIDARG, "\"" + Utf8Of(className) + "\" is not a runtime class name (\"MorvaneData.Storage.Database\")");
        *slot = FindOrAddSlot(State(), className, *iid);
        return S_OK;
    });
}

HRESULT PlatformGetFactoryFromSlot(FactorySlot* slot, void** factory) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, factory, [&] {
        if (!slot) return Report(E_INVALIDARG, "no factory slot was given");
        return TakeFromSlot(*slot, factory);
    });
}

HRESULT PlatformGetActivationFactory(HSTRING className, IActivationFactory** factory) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, factory, [&] { return GetActivationFactory(className, factory); });
}

HRESULT PlatformAddModuleDirectory(HSTRING directory) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, [&] {
        std::u16string_view view = ViewOf(directory);
        if (view.empty() || view.find(u'\0') != std::u16string_view::npos)
            return Report(E_INVALIDARG, "a module directory must be a path, non-empty and without NUL characters");
        std::string path = String::Copy(directory).ToUtf8();
        ActivationState& state = State();
        std::lock_guard guard(state.lock);
        for (const std::string& known : state.directories)
            if (known == path) return S_OK;
        state.directories.push_back(std::move(path));
        return S_OK;
    });
}

uint32_t PlatformFreeUnusedModules() noexcept try {
    PlatformReleaseRetired();  // a retired box of a module's row keeps the module in use
    ActivationState& state = State();
    EmptySlots(state);
    std::vector<com_ptr<IActivationFactory>> dropped;
    {
        std::lock_guard guard(state.lock);
        dropped.reserve(state.factories.size());
        for (auto& [name, factory] : state.factories) dropped.push_back(std::move(factory));
        state.factories.clear();
    }
    dropped.clear();  // releasing runs module code: outside the lock

    std::vector<void*> unloaded;
    {
        std::lock_guard guard(state.lock);
        unloaded.reserve(state.modules.size());
        for (auto entry = state.modules.begin(); entry != state.modules.end();) {
            const LoadedModule& module = *entry->second;
            if (module.callsInFlight == 0 && module.exports.canUnloadNow() == S_OK) {
                unloaded.push_back(module.exports.handle);
                entry = state.modules.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (void* handle : unloaded) dlclose(handle);
    return static_cast<uint32_t>(unloaded.size());
} catch (...) {
    return 0;
}

uint32_t PlatformLoadedModuleCount() noexcept {
    ActivationState& state = State();
    std::lock_guard guard(state.lock);
    return static_cast<uint32_t>(state.modules.size());
}

}  // namespace Platform::abi
