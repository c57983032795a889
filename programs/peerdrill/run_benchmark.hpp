#pragma once

#include <korvo/runtime/task.hpp>

namespace peerdrill {

// The whole benchmark, driven by the main thread: the type line, the cache URL, the cache, the six
// timed phases; the cache is released at the end.
korvo::Task<void> run_benchmark();

}  // namespace peerdrill
