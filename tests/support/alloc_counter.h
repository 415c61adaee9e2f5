#pragma once
// Counts heap allocations made by the current thread while a counter object
// lives. A test executable that uses it gets the counting global allocation
// functions of alloc_counter.cpp linked in.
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
