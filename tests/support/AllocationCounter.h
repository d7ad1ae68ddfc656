#pragma once

// Counting the allocations of one thread, for the tests that prove a path allocates nothing. A program that links
// this counter has its global operator new replaced for the whole run.

namespace kelvo::test
{

/** Whether this program counts allocations. ThreadSanitizer brings its own operator new, which cannot be replaced;
    under it nothing is counted and a test should skip. */
bool countsAllocations() noexcept;

/** Counts the calls of operator new the calling thread makes while the counter lives. Other threads, the
    framework's own among them, may allocate as they like. Counters may be nested. */
class AllocationCounter
{
public:
    AllocationCounter() noexcept;

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    /** The allocations on this thread since the counter was made. */
    long count() const noexcept;

private:
    long start;
};

} // namespace kelvo::test
