// A boxed string made by the application itself rather than by the platform: the component
// reads it through its interface only, and each read runs the test's own code first (to block
// on a latch, or to call back into the library).
#pragma once

#include <functional>
#include <utility>

#include "Platform/Object.h"
#include "Platform/abi_boxes.h"
#include "Platform/implements.h"

namespace MorvaneTest {

// Reports itself as a string and implements only that getter, so a reader has to go by get_Type to
// get a value out of it.
class ForeignTextBox final : public Platform::impl::Implements<ForeignTextBox, Platform::abi::IPropertyValue> {
    using HRESULT = Platform::abi::HRESULT;

public:
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignTextBox";

    // onRead runs on every GetString, before the text is handed out.
    static Platform::Object Make(Platform::String text, std::function<void()> onRead) {
        // attach takes the raw pointer over without adding a reference, so nothing here releases
        // the box afterwards.
        auto* box = new ForeignTextBox(std::move(text), std::move(onRead));
        return Platform::Object(Platform::com_ptr<Platform::abi::IInspectable>::attach(box->GetInspectable()));
    }

    // Does not run onRead, so asking for the kind neither blocks nor calls back into the library.
    HRESULT get_Type(Platform::abi::TypeCode* type) noexcept override {
        *type = Platform::abi::TypeCode::String;
        return Platform::abi::S_OK;
    }
    HRESULT GetString(Platform::abi::HSTRING* value) noexcept override {
        // Runs on the reading thread, once per read, so it must cope with being repeated. An empty
        // function is skipped, as calling it would throw. An exception leaving the callback would
        // end the process, because GetString is noexcept.
        if (m_onRead) m_onRead();
        // The caller receives a string handle of its own to release, while m_text stays in the box
        // and gives the same text on the next read.
        return Platform::abi::WindowsDuplicateString(m_text.get(), value);
    }
    // This getter and those below fail without touching the out parameter or running onRead.
    HRESULT GetBoolean(bool*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetChar16(char16_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetUInt8(uint8_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetInt16(int16_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetUInt16(uint16_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetInt32(int32_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetUInt32(uint32_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetInt64(int64_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetUInt64(uint64_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetSingle(float*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetDouble(double*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetDateTime(Platform::abi::DateTime*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetTimeSpan(Platform::abi::TimeSpan*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetPoint(Platform::abi::Point*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetSize(Platform::abi::Size*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetRect(Platform::abi::Rect*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT GetGuid(Platform::abi::GUID*) noexcept override { return Platform::abi::E_NOTIMPL; }

private:
    // Private, so that boxes come from Make, on the heap and already owned by an Object.
    ForeignTextBox(Platform::String text, std::function<void()> onRead)
        : Implements(nullptr), m_text(std::move(text)), m_onRead(std::move(onRead)) {}

    Platform::String m_text;
    std::function<void()> m_onRead;
};

}  // namespace MorvaneTest
