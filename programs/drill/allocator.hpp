#pragma once

namespace drill {

// Tunes the process's allocator for a run that keeps well over a gigabyte of small objects alive,
// frees them on other threads than the one that allocated them, and refills the freed memory in
// the next phase. An allocator that reports lack of memory on its own paths (past operator new and
// its std::new_handler) is made to report it through out_of_memory(). Call at the start of main.
void tune_allocator();

}  // namespace drill
