/*
 * Replaces the global allocation functions so that each new on a thread raises a thread-local
 * tally. AllocationCounter reads that tally when it is built and again in count(), and the
 * difference is the number of allocations in between. Every delete form releases with free, which
 * takes blocks from both malloc and aligned_alloc.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread, so allocations of other threads never reach a counter; it is never reset, only read
// as a difference.
thread_local std::uint64_t t_allocations = 0;
}  // namespace

// ThreadSanitizer's runtime defines these functions itself: under it nothing
// is counted, and the tests that count skip themselves.
#if !defined(SV_TSAN)
namespace {

void* allocate(std::size_t size) {
    // Counted before the attempt, so an allocation that throws still counts.
    ++t_allocations;
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    ++t_allocations;
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment: 10 bytes at 64 become 64,
    // and 100 become 128.
    std::size_t rounded = (size + a - 1) / a * a;
    if (rounded == 0) rounded = a;
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms turn the bad_alloc of allocate into a null return.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace svtest {

AllocationCounter::AllocationCounter() : start_(t_allocations) {}
AllocationCounter::~AllocationCounter() = default;
// Under SV_TSAN nothing raises the tally, so this stays 0.
std::uint64_t AllocationCounter::count() const { return t_allocations - start_; }

}  // namespace svtest
