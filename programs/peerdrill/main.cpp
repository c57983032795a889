// peerdrill: measures how fast the in-memory peer cache serves a million peers used by a million
// concurrent tasks. Arguments are accepted and ignored; the only setting is CACHE_URL.

#include <korvo/runtime/runtime.hpp>

#include "allocator.hpp"
#include "fatal.hpp"
#include "out_of_memory.hpp"
#include "report.hpp"
#include "run_benchmark.hpp"

int main() {
  drill::install_out_of_memory_handler();
  drill::tune_allocator();
  drill::prepare_standard_output();
  auto runtime = korvo::Runtime::build();
  if (!runtime) {
    drill::fatal("Failed building the Runtime", drill::os_error_rendering(runtime.error()));
  }
  (*runtime)->block_on(peerdrill::run_benchmark());
  // Stops and joins the workers.
  runtime->reset();
  return 0;
}
