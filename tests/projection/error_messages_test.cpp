// Every exception says what was wrong: each case makes the platform or the projection throw
// one code, and its message must name what the case got wrong.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"

namespace {

using namespace MorvaneData::Storage;
using Platform::box_value;
namespace pabi = Platform::abi;

// One expected failure. The action runs later, inside Expect, so whatever its lambda captures by
// reference must still be alive then.
struct ThrowingCase {
    const char* name;
    std::function<void()> action;
    pabi::HRESULT code;
    std::vector<std::string> mentions;  // what the message must name
};

class ErrorMessages : public MorvaneTest::AppDataTest {
protected:
    // Runs the action and checks the code, the message and what() of the error it throws. The
    // checks do not stop the test, so a loop over cases reports every wrong one; an exception of
    // another type leaves Expect and ends the test.
    void Expect(const ThrowingCase& c) {
        SCOPED_TRACE(c.name);
        try {
            c.action();
            ADD_FAILURE() << "did not throw";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(c.code));
            const std::string message = error.message().ToUtf8();
            EXPECT_FALSE(message.empty());
            // Each word must occur somewhere in the message, in any order and with the same case;
            // the whole message is printed when one is absent.
            for (const std::string& word : c.mentions) EXPECT_NE(message.find(word), std::string::npos) << message;
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << "what() carries the message";
        }
    }
};

TEST_F(ErrorMessages, EveryThrownCodeSaysWhatWasWrong) {
    MetadataClass item(u"Item");
    item.AddMember(u"System.Int32", u"Count", true, false, false);
    PersistentState state(item);
    // Count is declared Int32 but holds a text: AddValue does not match the box with the declared
    // type, so the mismatch shows only when Get<int32_t> reads it.
    state.AddValue(0, false, box_value(u"many"));
    Database closed = Database::Create(u"closed", DatabaseLocation::Local);
    closed.Close();
    Database db = Database::Create(u"open", DatabaseLocation::Local);
    // A read without rows hands out the rows of a shared success result, so GetAt(0) reports size
    // 0 and Clear must be refused, or it would change what other reads see.
    Vector<PersistentState> noRows = db.ReadData(u"select 1 as One where 0").Data();
    // unbox_value wants the exact kind of box: an Int64 box holding 1 fails as Int32 with
    // E_NOINTERFACE, though 1 would fit. Get by member name converts between integer kinds
    // instead, and gives E_BOUNDS when a value is too large.
    const std::vector<ThrowingCase> cases = {
        {"position past the end", [] { Vector<Object>::Make().GetAt(0); }, pabi::E_BOUNDS, {"position 0", "size 0"}},
        {"insert beyond the end", [] { Vector<Object>::Of(1).InsertAt(5, nullptr); }, pabi::E_BOUNDS, {"position 5", "size 1"}},
        {"the first row of a read without rows", [&] { noRows.GetAt(0); }, pabi::E_BOUNDS, {"position 0", "size 0"}},
        {"a change to the shared result's rows", [&] { noRows.Clear(); }, pabi::E_ILLEGAL_METHOD_CALL, {"shared success result"}},
        {"remove from an empty vector", [] { Vector<Object>::Make().RemoveAtEnd(); }, pabi::E_BOUNDS, {"empty"}},
        {"a value for a member past the end", [&] { state.AddValue(3, false, nullptr); }, pabi::E_BOUNDS, {"position 3", "size 1"}},
        {"unbox of another kind", [] { Platform::unbox_value<int32_t>(box_value(int64_t{1})); }, pabi::E_NOINTERFACE, {"Int64", "Int32"}},
        {"unbox of a text", [] { Platform::unbox_value<double>(box_value(u"x")); }, pabi::E_NOINTERFACE, {"String", "Double"}},
        {"unbox of null", [] { Platform::unbox_value<int32_t>(nullptr); }, pabi::E_NOINTERFACE, {"null"}},
        {"unbox of an object that is no box",
         [] { Platform::unbox_value<int32_t>(Vector<Object>::Make()); },
         pabi::E_NOINTERFACE,
         {"not a box"}},
        {"a member by an unknown name", [&] { state.Get<int32_t>(u"Total"); }, pabi::E_INVALIDARG, {"\"Total\""}},
        {"a member of another kind", [&] { state.Get<int32_t>(u"Count"); }, pabi::E_NOINTERFACE, {"Count", "String", "32-bit"}},
        {"a value too large", [] { Platform::unbox_value<int32_t>(box_value(int64_t{1} << 40)); }, pabi::E_NOINTERFACE, {"Int64"}},
        {"a member on a null handle", [] { MetadataClass(nullptr).Name(); }, pabi::E_POINTER, {"null handle"}},
        {"a null vector", [] { Vector<Object>().Size(); }, pabi::E_POINTER, {"null Vector"}},
        {"a closed database", [&] { closed.AutoClose(); }, pabi::RO_E_CLOSED, {"closed"}},
        {"an unregistered class", [] { Platform::GetActivationFactory(u"No.Such.Class"); }, pabi::REGDB_E_CLASSNOTREG, {"No.Such.Class"}},
        {"a bad class name", [] { Platform::GetActivationFactory(u""); }, pabi::E_INVALIDARG, {"runtime class name"}},
        {"no constructor without arguments",
         [] { Platform::ActivateInstance(u"MorvaneData.Storage.Database"); },
         pabi::E_NOTIMPL,
         {"constructor"}},
        {"a bad application id", [] { Platform::ApplicationData::Initialize(u"a/b"); }, pabi::E_INVALIDARG, {"\"a/b\"", "'/'"}},
        {"a bad module directory", [] { Platform::AddModuleDirectory(u""); }, pabi::E_INVALIDARG, {"module directory"}},
        {"Create before the application is named",
         [] {
             // With the folders gone, Create has no place for a Local database. This case has to
             // stay last, since a later one that creates a Local database would fail for this
             // reason instead of its own.
             Platform::ApplicationData::SetFolders(nullptr, nullptr, nullptr);
             Database::Create(u"notes", DatabaseLocation::Local);
         },
         pabi::APPMODEL_ERROR_NO_PACKAGE,
         {"ApplicationData::Initialize"}},
    };
    for (const ThrowingCase& c : cases) Expect(c);
    db.Close();
}

TEST_F(ErrorMessages, AsynchronousOperationsSayWhatWasWrong) {
    Database db = Database::Create(u"async", DatabaseLocation::Local);
    auto op = db.ReadDataAsync(u"select 1 as One");
    std::promise<void> finished;
    op.Completed([&](const Platform::AsyncOperation<ResultInfo>&, Platform::AsyncStatus) { finished.set_value(); });
    Expect({"a second completion handler",
            [&] { op.Completed([](auto, auto) {}); },
            pabi::E_ILLEGAL_DELEGATE_ASSIGNMENT,
            {"already has its completion handler"}});
    // Waits until the first handler has run: it refers to finished, and Close should meet a
    // completed operation.
    finished.get_future().get();
    op.Close();
    Expect({"a closed operation", [&] { op.Status(); }, pabi::E_ILLEGAL_METHOD_CALL, {"closed"}});
    // Makes this thread a dispatcher thread, where get() is refused because blocking would keep
    // the thread from dispatching.
    Platform::Dispatcher::Install();
    Expect({"a blocking wait on a dispatcher thread",
            [&] { db.ReadDataAsync(u"select 1").get(); },
            pabi::E_ILLEGAL_METHOD_CALL,
            {"dispatcher"}});
    // Undone on the same thread, or blocking get() calls in later tests that run on it would be
    // refused too.
    Platform::Dispatcher::Uninstall();
    db.Close();
}

TEST(HResultErrorText, AnErrorWithoutAMessageSaysWhatItsCodeMeans) {
    // The last code is not one of the named constants, so the fallback text has to cover codes
    // nobody listed.
    for (pabi::HRESULT code : {pabi::E_FAIL, pabi::E_OUTOFMEMORY, pabi::E_BOUNDS, static_cast<pabi::HRESULT>(0x80001234)}) {
        Platform::HResultError error(code);
        EXPECT_FALSE(error.message().empty());
        EXPECT_NE(std::string(error.what()).find("HRESULT 0x"), std::string::npos) << error.what();
    }
    EXPECT_EQ(Platform::HResultError(pabi::E_FAIL, Platform::String(u"its own")).message(), u"its own");
}

}  // namespace
