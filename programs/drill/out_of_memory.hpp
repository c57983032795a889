#pragma once
// Lack of memory is fatal to the whole process. A task that throws is reported and the run goes
// on, but a run short of memory would only fail task after task and print phase timings that mean
// nothing; so operator new does not throw std::bad_alloc (and with mimalloc malloc does not return
// null): the allocation that finds memory gone ends the process here.

namespace drill {

// Makes operator new end the process instead of throwing std::bad_alloc. Call first thing in main.
void install_out_of_memory_handler();

// Writes "thread '<name>' failed: out of memory" to standard error and exits with
// kFatalExitStatus at once. Allocates nothing: it runs when memory is gone. When several threads
// run out together, one writes and ends the process; the others wait for that end.
[[noreturn]] void out_of_memory() noexcept;

}  // namespace drill
