// Counts heap allocations of the whole process (operator new and the C
// heap, which the platform's LocalAlloc uses), so that a benchmark can say
// how many the data path makes per packet.
#pragma once

#include <cstdint>

namespace bench {

uint64_t HeapAllocations();
// False in sanitizer builds, where the C heap belongs to the sanitizer and
// only operator new is counted.
bool CountsCHeap();

}  // namespace bench
