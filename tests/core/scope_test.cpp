// Scopes: define/lookup/find/assign along chains, reference rules for values
// and shared parents, bucket growth and the item limit.
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

// Checks how names are bound and found along a chain of scopes, and who owns the references.
// Defining and assigning take over one reference to the value, so a test that wants to read the
// count afterwards retains it first. Warnings reach the tests through the list returned here,
// which RecordLog fills and the fixture empties before each test. Children are released before
// their parents unless the parent is marked shared.
std::vector<std::string>& Logged() {
    static std::vector<std::string> lines;
    return lines;
}
void RecordLog(unsigned level, const char* message, void*) {
    Logged().push_back(std::to_string(level) + ":" + message);
}

struct ScopeTest : test::CoreFixture {
    void SetUp() override {
        CoreFixture::SetUp();
        Logged().clear();
        SetLogHandler(RecordLog, nullptr);
    }
    void TearDown() override {
        // Logging is detached first, so messages from the cleanup are not recorded. The root scope
        // goes before the base fixture is torn down, and the limit that one test lowers to 3 is
        // put back.
        SetLogHandler(nullptr, nullptr);
        ReleaseScope(g_rootScope);
        g_maxItems = MAX_ITEMS;
        CoreFixture::TearDown();
    }
};

TEST_F(ScopeTest, RedefiningWithTheSameValueKeepsOneReference) {
    Scope* s = NewScope();
    Value v = NewString("a bound string value");
    RetainValue(v);  // the test's own reference
    DefineInScope(s, HashName("x"), v);
    RetainValue(v);
    // The second retain brought the count to 3. Binding the same value again uses up that
    // reference, leaving one for the scope and one for the test.
    DefineInScope(s, HashName("x"), v);
    EXPECT_EQ(AsCell(v)->refCount, 2);
    EXPECT_EQ(s->count, 1u);

    DefineInScope(s, HashName("x"), TagSmallInt(5));  // another value releases the old one
    EXPECT_EQ(AsCell(v)->refCount, 1);
    EXPECT_EQ(FindInScope(s, HashName("x")), TagSmallInt(5));
    ReleaseScope(s);
    ReleaseValue(v);
}

TEST_F(ScopeTest, LookupWalksOutwardFindStaysLocal) {
    g_rootScope = NewScope();
    DefineInScope(g_rootScope, HashName("Exception"), TagSmallInt(1));
    Scope* child = NewChildScope(g_rootScope);
    Scope* grandchild = NewChildScope(child);
    DefineInScope(child, HashName("mid"), TagSmallInt(2));
    DefineInScope(grandchild, HashName("unset"), VALUE_NONE);

    EXPECT_EQ(LookupInScope(grandchild, HashName("Exception")), TagSmallInt(1));
    EXPECT_EQ(LookupInScope(grandchild, HashName("mid")), TagSmallInt(2));
    // A null scope means the root scope alone is searched, so mid, which is bound in child, comes
    // back as nil.
    EXPECT_EQ(LookupInScope(nullptr, HashName("Exception")), TagSmallInt(1));
    EXPECT_EQ(LookupInScope(nullptr, HashName("mid")), NilValue());
    EXPECT_EQ(LookupInScope(grandchild, HashName("nowhere")), NilValue());
    // A name bound to VALUE_NONE counts as found, so the result is not nil. FindInScope also
    // returns VALUE_NONE for a missing name and cannot tell the two apart.
    EXPECT_EQ(LookupInScope(grandchild, HashName("unset")), VALUE_NONE);
    EXPECT_EQ(FindInScope(grandchild, HashName("mid")), VALUE_NONE);
    EXPECT_EQ(FindInScope(child, HashName("mid")), TagSmallInt(2));
    EXPECT_EQ(FindInScope(nullptr, HashName("mid")), VALUE_NONE);

    EXPECT_EQ(IsScopeInChain(grandchild, g_rootScope), 1);
    EXPECT_EQ(IsScopeInChain(grandchild, grandchild), 1);
    EXPECT_EQ(IsScopeInChain(child, grandchild), 0);
    EXPECT_EQ(IsScopeInChain(child, nullptr), 0);
    ReleaseScope(grandchild);
    ReleaseScope(child);
}

TEST_F(ScopeTest, RememberedLookupsSeeNewBindingsRebindsAndFreedScopes) {
    g_rootScope = NewScope();
    DefineInScope(g_rootScope, HashName("f"), TagSmallInt(1));
    Scope* child = NewChildScope(g_rootScope);
    for (int round = 0; round < 2; round++) {  // the second round is answered from memory
        EXPECT_EQ(LookupInScope(child, HashName("f")), TagSmallInt(1));
        EXPECT_EQ(LookupInScope(child, HashName("later")), NilValue());
    }
    DefineInScope(g_rootScope, HashName("f"), TagSmallInt(2));  // rebound in place
    EXPECT_EQ(LookupInScope(child, HashName("f")), TagSmallInt(2));
    DefineInScope(child, HashName("f"), TagSmallInt(3));  // now hidden by the nearer one
    EXPECT_EQ(LookupInScope(child, HashName("f")), TagSmallInt(3));
    EXPECT_EQ(LookupInScope(g_rootScope, HashName("f")), TagSmallInt(2));
    DefineInScope(g_rootScope, HashName("later"), TagSmallInt(4));
    EXPECT_EQ(LookupInScope(child, HashName("later")), TagSmallInt(4));
    EXPECT_EQ(AssignInScope(child, HashName("later"), TagSmallInt(5)), 1);
    EXPECT_EQ(LookupInScope(g_rootScope, HashName("later")), TagSmallInt(5));
    // Scopes made after one is freed (perhaps at its address) see only their own names.
    ReleaseScope(child);
    for (int i = 0; i < 4; i++) {
        Scope* fresh = NewChildScope(g_rootScope);
        // The freed child had f bound to 3, so a remembered answer that outlived it would give 3
        // here instead of the root's 2.
        EXPECT_EQ(LookupInScope(fresh, HashName("f")), TagSmallInt(2));
        ReleaseScope(fresh);
    }
}

TEST_F(ScopeTest, AssignUpdatesTheNearestBindingOrWarns) {
    Scope* outer = NewScope();
    Scope* inner = NewChildScope(outer);
    Value old = NewString("old outer value");
    RetainValue(old);
    DefineInScope(outer, 77, old);
    // inner has no binding for 77, so the one in outer changes. The old string falls from 2
    // references to 1, and inner gains nothing.
    EXPECT_EQ(AssignInScope(inner, 77, TagSmallInt(9)), 1);
    EXPECT_EQ(FindInScope(outer, 77), TagSmallInt(9));
    EXPECT_EQ(FindInScope(inner, 77), VALUE_NONE);
    EXPECT_EQ(AsCell(old)->refCount, 1);
    EXPECT_TRUE(Logged().empty());

    Value stray = NewString("assigned to nothing");
    RetainValue(stray);
    // A failed assignment still uses up the reference passed in, so the count falls from 2 to 1.
    // It returns 0 and adds no binding to either scope.
    EXPECT_EQ(AssignInScope(inner, 0xABCDEF0123ull, stray), 0);
    EXPECT_EQ(Logged(),
              std::vector<std::string>{"1:Attempt to set undefined variable with hash ABCDEF0123"});
    EXPECT_EQ(AsCell(stray)->refCount, 1);
    EXPECT_EQ(inner->count, 0u);
    EXPECT_EQ(outer->count, 1u);
    ReleaseScope(inner);
    ReleaseScope(outer);
    ReleaseValue(old);
    ReleaseValue(stray);
}

TEST_F(ScopeTest, BucketsDoubleBeforeTheEighthName) {
    Scope* s = NewScope();
    // The hashes are multiples of 8, including 0, so their low three bits are equal and would all
    // pick the same bucket out of 8.
    for (uint64_t i = 0; i < 7; i++) DefineInScope(s, i * 8, TagSmallInt(int64_t(i)));
    EXPECT_EQ(s->capacity, 8u);
    EXPECT_EQ(s->buckets, s->inlineBuckets);
    DefineInScope(s, 7 * 8, TagSmallInt(7));
    EXPECT_EQ(s->capacity, 16u);
    EXPECT_NE(s->buckets, s->inlineBuckets);
    for (uint64_t i = 8; i < 2000; i++) DefineInScope(s, i * 8, TagSmallInt(int64_t(i)));
    // 2000 names would fit in 2048 buckets, so 4096 shows that the table grows before it is full.
    EXPECT_EQ(s->capacity, 4096u);
    for (uint64_t i = 0; i < 2000; i++) ASSERT_EQ(FindInScope(s, i * 8), TagSmallInt(int64_t(i)));
    ReleaseScope(s);
}

TEST_F(ScopeTest, SharedParentOutlivesItsOtherOwner) {
    Scope* parent = NewScope();
    Value v = NewString("lives in the parent");
    RetainValue(v);
    DefineInScope(parent, 1, v);
    // The mark must be set before the child is made: NewChildScope then takes a reference, raising
    // the count to 2. The unmarked scope below stays at 1.
    parent->shared = 1;
    Scope* child = NewChildScope(parent);
    EXPECT_EQ(child->ownsParent, 1);
    EXPECT_EQ(parent->refCount, 2);
    ReleaseScope(parent);
    EXPECT_EQ(LookupInScope(child, 1), v);
    EXPECT_EQ(AsCell(v)->refCount, 2);
    ReleaseScope(child);  // frees the child and then the parent
    EXPECT_EQ(AsCell(v)->refCount, 1);
    ReleaseValue(v);

    Scope* plain = NewScope();
    Scope* other = NewChildScope(plain);
    EXPECT_EQ(other->ownsParent, 0);
    EXPECT_EQ(plain->refCount, 1);
    ReleaseScope(other);
    ReleaseScope(plain);
}

TEST_F(ScopeTest, ExportsAreFreedWithoutReleasingEntries) {
    Scope* module = NewScope();
    Value v = NewString("exported value text");
    module->exports = NewHashMap();
    // The exports map gets no reference of its own: the single one stays with the test, so freeing
    // the map must leave it alone.
    PutHashMapEntry(module->exports, 0, 5, v, 0);
    ReleaseScope(module);
    EXPECT_EQ(AsCell(v)->refCount, 1);
    ReleaseValue(v);
}

TEST_F(ScopeTest, ItemLimitReleasesTheRefusedValue) {
    g_maxItems = 3;
    Scope* s = NewScope();
    for (uint64_t i = 0; i < 3; i++) DefineInScope(s, i, TagSmallInt(1));
    Value v = NewString("one name too many");
    RetainValue(v);
    // Hashes 0, 1 and 2 already fill the limit of 3. The refused value still loses the reference
    // passed in, so its count returns to 1.
    DefineInScope(s, 99, v);
    EXPECT_EQ(LastRaised(), ERR_SIZE_LIMIT);
    EXPECT_EQ(AsCell(v)->refCount, 1);
    EXPECT_EQ(FindInScope(s, 99), VALUE_NONE);
    DefineInScope(s, 1, TagSmallInt(2));  // rebinding at the limit still works
    EXPECT_EQ(FindInScope(s, 1), TagSmallInt(2));
    ReleaseScope(s);
    ReleaseValue(v);
}

}  // namespace
}  // namespace pelkor
