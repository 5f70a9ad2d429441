// Conflict handling: two writers change the same row. The second save finds the version it
// read no longer in the file, gets code 23 and nothing of its save is written; it re-reads
// the row and applies its change again.
#include <cstdio>

#include "MorvaneData/Storage.h"

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::unbox_value;

namespace {

MetadataClass AccountClass() {
    MetadataClass account(u"Account");
    account.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    account.AddMember(u"System.Int32", u"Balance", false, false, false);
    account.AddMember(u"System.Int32", u"Version", false, false, true);
    return account;
}

PersistentState ReadAccount(const Database& db, const MetadataClass& account, int64_t id) {
    ResultInfo read = db.ReadData(u"select * from Account where Id = ?", Vector<Object>::Of(id), account);
    return read.Data().GetAt(0);
}

// Adds amount to the balance of the state as it was read, and saves it.
ResultInfo Deposit(const Database& db, const PersistentState& state, int32_t amount) {
    PersistentValue balance = state.Values().GetAt(1);
    balance.Value(box_value(unbox_value<int32_t>(balance.Value()) + amount));
    state.Status(PersistentStatus::Modified);
    return db.SaveChanges(Vector<PersistentState>::Make({state}));
}

}  // namespace

int main() {
    Platform::ApplicationData::Initialize(u"com.example.Conflict");
    // Two Database objects on one file stand for two processes or devices.
    Database alice = Database::Create(u"bank", DatabaseLocation::Local);
    Database bob = Database::Create(u"bank", DatabaseLocation::Local);
    alice.AutoUpdateSchema(true);
    MetadataClass account = AccountClass();

    PersistentState opened(account);
    opened.AddValue(1, false, box_value(100));
    opened.AddValue(2, false, box_value(1));
    opened.Status(PersistentStatus::New);
    alice.SaveChanges(Vector<PersistentState>::Make({opened}));
    int64_t id = opened.Id();

    PersistentState alicesCopy = ReadAccount(alice, account, id);
    PersistentState bobsCopy = ReadAccount(bob, account, id);

    std::printf("bob deposits 50: code %d\n", Deposit(bob, bobsCopy, 50).ErrorCode());
    ResultInfo conflict = Deposit(alice, alicesCopy, 20);
    std::printf("alice deposits 20 on a stale copy: code %d\n", conflict.ErrorCode());

    // Code 23: somebody else changed the row since it was read. Re-read and retry.
    for (int attempt = 0; conflict.ErrorCode() == 23 && attempt < 3; ++attempt) {
        alicesCopy = ReadAccount(alice, account, id);
        conflict = Deposit(alice, alicesCopy, 20);
        std::printf("retry %d: code %d\n", attempt + 1, conflict.ErrorCode());
    }
    PersistentState final = ReadAccount(alice, account, id);
    std::printf("balance %d, version %d\n", unbox_value<int32_t>(final.Values().GetAt(1).Value()),
                unbox_value<int32_t>(final.Values().GetAt(2).Value()));
    return unbox_value<int32_t>(final.Values().GetAt(1).Value()) == 170 ? 0 : 1;
}
