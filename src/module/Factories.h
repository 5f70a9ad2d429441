// Activation factories: one per runtime class, each reporting its factory class name and
// answering IActivationFactory plus the class's factory or statics interface.
#pragma once

#include <span>

#include "MorvaneData/Storage.abi.h"
#include "Platform/com_ptr.h"
#include "base/Boundary.h"
#include "base/ComponentObject.h"

namespace MorvaneData::Storage::impl {

// ActivateInstance fails with E_NOTIMPL unless Derived provides `Platform::com_ptr<IInspectable> Activate()`.
template <class Derived, class... Interfaces> class ActivationFactory
    : public ComponentObject<Derived, Platform::abi::IActivationFactory, Interfaces...> {
public:
    Platform::abi::HRESULT ActivateInstance(Platform::abi::IInspectable** instance) noexcept override {
        Derived* self = static_cast<Derived*>(this);
        return Invoke(NoCheck(), instance, [&]() -> Platform::com_ptr<Platform::abi::IInspectable> {
            if constexpr (requires { self->Activate(); }) {
                return self->Activate();
            } else {
                Platform::ThrowHResult(Platform::abi::E_NOTIMPL,
                                       Platform::String(u"This class has no constructor without arguments; use its factory's."));
            }
        });
    }
};

// The registration table: runtime class name -> its factory.
using FactoryMaker = Platform::com_ptr<Platform::abi::IActivationFactory> (*)();
struct Registration {
    const char16_t* runtimeClassName;
    FactoryMaker makeFactory;
};
std::span<const Registration> RegisteredClasses() noexcept;

}  // namespace MorvaneData::Storage::impl
