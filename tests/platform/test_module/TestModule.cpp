// A module for the activation tests, built twice. As "Test.Module" it serves Test.Module.Widget
// and fails Test.Module.Failing with an error of its own; built with TEST_MODULE_IS_ROOT, as
// "Test", it serves Test.Other.Thing and Test.Module.Fallback, which activation reaches only by
// walking up the namespace ("Test.Other" does not exist, "Test.Module" declines). Every object
// made here counts in the module's counter, which is how DllCanUnloadNow knows it is idle.
#include <new>
#include <string_view>

#include "Platform/abi_runtime.h"
#include "Platform/implements.h"

extern "C" {
Platform::abi::ModuleCounter TestModuleCounter{};
}

namespace {

namespace abi = Platform::abi;

class Widget final : public Platform::impl::Implements<Widget, abi::IClosable> {
public:
    explicit Widget(const char16_t* className) noexcept : m_className(className) {}
    abi::HRESULT Close() noexcept override { return abi::S_OK; }
    const char16_t* RuntimeClassNameText() const noexcept { return m_className; }

private:
    const char16_t* m_className;
};

class Factory final : public Platform::impl::Implements<Factory, abi::IActivationFactory> {
public:
    explicit Factory(const char16_t* className) noexcept : m_className(className) {}
    abi::HRESULT ActivateInstance(abi::IInspectable** instance) noexcept override {
        if (!instance) return abi::E_POINTER;
        Widget* widget = new (std::nothrow) Widget(m_className);
        *instance = widget ? widget->GetInspectable() : nullptr;
        return widget ? abi::S_OK : abi::E_OUTOFMEMORY;
    }
    const char16_t* RuntimeClassNameText() const noexcept { return m_className; }

private:
    const char16_t* m_className;
};

struct ServedClass {
    const char16_t* name;
    abi::HRESULT result;
};

#if defined(TEST_MODULE_IS_ROOT)
constexpr ServedClass kClasses[] = {{u"Test.Other.Thing", abi::S_OK}, {u"Test.Module.Fallback", abi::S_OK}};
#else
constexpr ServedClass kClasses[] = {{u"Test.Module.Widget", abi::S_OK}, {u"Test.Module.Failing", abi::E_NOTIMPL}};
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) abi::HRESULT DllGetActivationFactory(abi::HSTRING className,
                                                                                       abi::IActivationFactory** factory) noexcept {
    if (!factory) return abi::E_POINTER;
    *factory = nullptr;
    uint32_t length = 0;
    const char16_t* text = abi::WindowsGetStringRawBuffer(className, &length);
    for (const ServedClass& served : kClasses) {
        if (std::u16string_view(text, length) != served.name) continue;
        if (abi::Failed(served.result)) return served.result;
        Factory* made = new (std::nothrow) Factory(served.name);
        if (!made) return abi::E_OUTOFMEMORY;
        *factory = made;
        return abi::S_OK;
    }
    return abi::CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) abi::HRESULT DllCanUnloadNow() noexcept {
    return Platform::impl::ModuleCount(&TestModuleCounter) == 0 ? abi::S_OK : abi::S_FALSE;
}
