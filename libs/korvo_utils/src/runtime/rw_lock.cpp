/*
 * Compiles the lock's single StdSync instantiation, which the header's extern template relies on.
 */
#include <korvo/runtime/detail/rw_lock_impl.hpp>

namespace korvo {

template class BasicAsyncRwLock<StdSync>;

}  // namespace korvo
