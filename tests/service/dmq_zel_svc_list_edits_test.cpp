#include "service/dmq_zel_svc_list_edits.hpp"

#include <gtest/gtest.h>

namespace zel {
namespace {

TZELListHeldKeys Keys(std::initializer_list<const char*> Raw) {
    TZELListHeldKeys k;
    for (const char* r : Raw) k.insert(ListSortKey(r));
    return k;
}

// A change is noted only while a read of the list is under way (begun, not installed by this
// network, not dropped); the install of a read holds the keys changed since it began, and what a
// later read began after is kept for that read's install.
TEST(ListEdits, InstallHoldsTheKeysChangedSinceItsReadBegan) {
    TZELListReads reads;
    TZELListEdits edits;
    edits.Note("before", reads);  // no read yet
    EXPECT_EQ(edits.NoteCount(), 0u);

    reads.Begun = 1;
    edits.Note("a", reads);
    edits.Note("b", reads);
    reads.Begun = 2;  // a second read begins before the first is installed here
    edits.Note("b", reads);
    edits.Note("c", reads);
    EXPECT_EQ(edits.TakeHeld(1), Keys({"a", "b", "c"}));
    EXPECT_EQ(edits.NoteCount(), 2u);  // b and c, of the second read
    EXPECT_EQ(edits.TakeHeld(2), Keys({"b", "c"}));
    EXPECT_EQ(edits.NoteCount(), 0u);

    edits.Note("d", reads);  // read 2 installed: nothing is under way
    EXPECT_EQ(edits.NoteCount(), 0u);

    // A read that ends without an install: the changes after it are no read's.
    reads.Begun = 3;
    edits.Note("e", reads);
    reads.Dropped = 3;
    edits.Note("f", reads);
    reads.Begun = 4;
    edits.Note("g", reads);
    EXPECT_EQ(edits.TakeHeld(4), Keys({"g"}));  // e is older than read 4: the file's
    EXPECT_EQ(edits.NoteCount(), 0u);

    // An install that no read made (0) holds nothing and forgets nothing.
    reads.Begun = 5;
    edits.Note("h", reads);
    EXPECT_TRUE(edits.TakeHeld(0).empty());
    EXPECT_EQ(edits.TakeHeld(5), Keys({"h"}));
}

}  // namespace
}  // namespace zel
