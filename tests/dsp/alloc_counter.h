#pragma once
// Counts heap allocations made by the current thread while a counter object
// lives. The test executable replaces the global allocation functions for
// this (alloc_counter.cpp); every test of this area can use it.
#include <cstdint>

namespace svtest {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    // Allocations on this thread since construction.
    std::uint64_t count() const;

private:
    std::uint64_t start_;
};

}  // namespace svtest
