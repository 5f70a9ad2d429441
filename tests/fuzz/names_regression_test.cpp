// Inputs the name fuzzer found, kept as ordinary tests.
#include <gtest/gtest.h>

#include "faults/Workload.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::Workload;

// Known fault (metadata/SqlNames.cpp, QuoteIdentifier): SQLite turns the units U+FFFE and
// U+FFFF of a UTF-16 statement into U+FFFD, so CREATE TABLE makes a column of another name
// while UpdateSchema reports success and the schema cache records the member's own name. Every
// save then fails ("table Odd has no column named a\uFFFD"), and a second Database on the file
// fails UpdateSchema ("duplicate column name"). Such a name must not name another column: it
// should be refused as names with unpaired surrogates are (written so that the statement
// fails). Fails until then.
TEST(NameFuzzerFindings, AMemberNameWithANoncharacterIsRefusedOrWorks) {
    for (char16_t unit : {u'\xFFFE', u'\xFFFF'}) {
        MorvaneTest::TempFolder folder;
        const std::string path = folder / "names.db3";
        std::u16string name = u"a";
        name += unit;
        MetadataClass odd(u"Odd");
        odd.AddMember(u"System.Int64", u"Id", false, true, false);
        odd.AddMember(u"System.Int32", Platform::String(name), true, false, false);

        Database first = OpenFile(path, {odd});
        ResultInfo created = first.UpdateSchema();
        if (created.HasError()) continue;  // refused: nothing misnamed was made
        ResultInfo saved = first.SaveChanges(
            Vector<PersistentState>::Make({MakeState(odd, PersistentStatus::New, {box_value(int64_t{unit}), box_value(42)})}));
        EXPECT_FALSE(saved.HasError()) << "UpdateSchema succeeded, yet: " << Describe(saved);
        first.Close();

        Database second = OpenFile(path, {odd});
        ResultInfo again = second.UpdateSchema();
        EXPECT_FALSE(again.HasError()) << Describe(again);
        ResultInfo read = second.ReadData(u"select * from Odd", odd);
        ASSERT_FALSE(read.HasError()) << Describe(read);
        ASSERT_EQ(read.Data().Size(), 1u);
        PersistentValue value = read.Data().GetAt(0).FindValue(odd.Members().GetAt(1));
        ASSERT_TRUE(value);
        EXPECT_TRUE(value.Value()) << "the member's value was not read back";
        second.Close();
    }
}

}  // namespace
