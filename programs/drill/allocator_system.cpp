// Builds without mimalloc (the sanitizer builds) keep the system allocator as it is: its operator
// new calls the std::new_handler, so lack of memory needs nothing more here.
#include "allocator.hpp"

namespace drill {

void tune_allocator() {
}

}  // namespace drill
