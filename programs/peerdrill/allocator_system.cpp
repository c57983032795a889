// Builds without mimalloc (the sanitizer builds) keep the system allocator as it is.
#include "allocator.hpp"

namespace peerdrill {

void tune_allocator() {
}

}  // namespace peerdrill
