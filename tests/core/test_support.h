// Shared fixture for core tests: a fresh allocator per test and a recorder for
// raised errors (there is no fiber to raise on in these tests).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/slab.h"

namespace pelkor::test {

inline std::vector<int>& RaisedCodes() {
    static std::vector<int> codes;
    return codes;
}

inline std::vector<std::string>& RaisedMessages() {
    static std::vector<std::string> messages;
    return messages;
}

inline void RecordRaise(int code, const char* message) {
    RaisedCodes().push_back(code);
    RaisedMessages().push_back(message ? message : "");
}

struct CoreFixture : ::testing::Test {
    SlabAllocator* allocator = nullptr;
    void SetUp() override { Reset(1024); }
    void TearDown() override {
        g_throwHook = nullptr;
        // Release what the ring still holds, so that its contents are not leaked.
        FlushNumberCache();
        FlushFreeLists();
        FreeAllocatorState(allocator);
        g_allocator = nullptr;
    }
    // A fresh allocator with the given ring capacity (0: no ring at all).
    void Reset(uint16_t ringCapacity) {
        if (allocator) {
            FlushFreeLists();
            FreeAllocatorState(allocator);
        }
        allocator = NewAllocatorState();
        if (ringCapacity) InitAllocatorRing(allocator, ringCapacity);
        g_allocator = allocator;
        RaisedCodes().clear();
        RaisedMessages().clear();
        g_throwHook = RecordRaise;
    }
    int LastRaised() const { return RaisedCodes().empty() ? -1 : RaisedCodes().back(); }
    // Live cells once everything released has really been finalised.
    int Live() {
        FlushFreeLists();
        return allocator->liveCells;
    }
};

}  // namespace pelkor::test
