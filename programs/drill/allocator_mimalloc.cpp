// The drill programs link mimalloc, which replaces malloc for the whole process: frames spawned on
// the main thread and freed on workers go back through per-thread free lists instead of contended
// arenas.
#include <mimalloc.h>

#include <cerrno>

#include "allocator.hpp"
#include "out_of_memory.hpp"

namespace drill {
namespace {

constexpr long kNeverWithinARunMs = 24L * 60 * 60 * 1000;

// mimalloc reports every failed allocation here before it fails the call. Its operator new, as
// Debian's libmimalloc builds it, never calls the std::new_handler but aborts without a word, so
// lack of memory has to be caught at this point, malloc's included.
// EOVERFLOW is a request larger than any heap, which the system allocator fails as lack of memory.
// The other errors (a bad free, a corrupted heap) keep mimalloc's own release behaviour: none.
void on_allocator_error(int error, void* /*context*/) {
  if (error == ENOMEM || error == EOVERFLOW) out_of_memory();
}

}  // namespace

void tune_allocator() {
  mi_register_error(&on_allocator_error, nullptr);
  // Backing the heap with 2 MiB pages takes most page faults out of the phases that grow memory;
  // on this kind of virtual machine a 4 KiB fault costs microseconds.
  mi_option_set(mi_option_large_os_pages, 1);
  // Memory freed in one phase is refilled in the next: handing it back to the system only to fault
  // it in again costs a page fault per page. Keep it committed, and commit new segments at once.
  mi_option_disable(mi_option_allow_decommit);
  mi_option_set(mi_option_eager_commit_delay, 0);
  // The main thread's first segment is set up before this runs, with decommit still allowed: only
  // a delay longer than any run keeps the memory freed there (the phases' handle and outcome lists,
  // say) from being handed back and faulted in again in the next phase.
  mi_option_set(mi_option_decommit_delay, kNeverWithinARunMs);
}

}  // namespace drill
