// peerdrill links mimalloc, which replaces malloc for the whole process: frames spawned on the main
// thread and freed on workers go back through per-thread free lists instead of contended arenas.
#include <mimalloc.h>

#include "allocator.hpp"

namespace peerdrill {

void tune_allocator() {
  // Backing the heap with 2 MiB pages takes most page faults out of the phases that grow memory;
  // on this kind of virtual machine a 4 KiB fault costs microseconds.
  mi_option_set(mi_option_large_os_pages, 1);
}

}  // namespace peerdrill
