// Must not compile: `join_all` takes its list over, so a named list has to be moved in. Built only
// by the test that checks the compiler's message says so.
#include <korvo/runtime/join.hpp>
#include <vector>

korvo::Task<void> join_named_list() {
  std::vector<korvo::JoinHandle<int>> handles;
  co_await korvo::join_all(handles);
}
