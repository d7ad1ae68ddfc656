#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define KELVO_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVO_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef KELVO_COUNTS_ALLOCATIONS
#define KELVO_COUNTS_ALLOCATIONS 1
#endif

namespace
{

/** Every allocation of the thread, from its start; a counter reads the difference. */
thread_local long allocationsOnThisThread = 0;

} // namespace

#if KELVO_COUNTS_ALLOCATIONS
// The plain forms only: the array and no-throw forms of the standard library come through these.
void* operator new (std::size_t size)
{
    ++allocationsOnThisThread;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete (void* p) noexcept
{
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}
#endif

namespace kelvo::test
{

bool countsAllocations() noexcept
{
    return KELVO_COUNTS_ALLOCATIONS != 0;
}

AllocationCounter::AllocationCounter() noexcept
    : start (allocationsOnThisThread)
{
}

long AllocationCounter::count() const noexcept
{
    return allocationsOnThisThread - start;
}

} // namespace kelvo::test
