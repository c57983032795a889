#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>
#include <korvo/cache/redis/detail/command.hpp>
#include <memory>
#include <new>
#include <vector>

namespace korvo::redis::detail {

void append_command(std::string& out, std::span<const std::string_view> args) {
  // hiredis takes parallel arrays of pointers and lengths; a command of a cache has a handful of
  // arguments, so they stay on the stack.
  constexpr std::size_t kOnStack = 8;
  std::array<const char*, kOnStack> stack_data{};
  std::array<std::size_t, kOnStack> stack_lengths{};
  std::vector<const char*> heap_data;
  std::vector<std::size_t> heap_lengths;
  const char** data = stack_data.data();
  std::size_t* lengths = stack_lengths.data();
  if (args.size() > kOnStack) {
    heap_data.resize(args.size());
    heap_lengths.resize(args.size());
    data = heap_data.data();
    lengths = heap_lengths.data();
  }
  for (std::size_t index = 0; index < args.size(); ++index) {
    data[index] = args[index].data();
    lengths[index] = args[index].size();
  }
  char* encoded = nullptr;
  const int length = redisFormatCommandArgv(&encoded, static_cast<int>(args.size()), data, lengths);
  if (length < 0) throw std::bad_alloc();
  const std::unique_ptr<char, decltype(&redisFreeCommand)> owned(encoded, &redisFreeCommand);
  out.append(encoded, static_cast<std::size_t>(length));
}

}  // namespace korvo::redis::detail
