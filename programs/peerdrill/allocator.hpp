#pragma once

namespace peerdrill {

// Tunes the process's allocator for a run that keeps well over a gigabyte of small objects alive,
// frees them on other threads than the one that allocated them, and refills the freed memory in
// the next phase. Call first thing in main.
void tune_allocator();

}  // namespace peerdrill
