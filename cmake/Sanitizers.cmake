if(KORVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # ASan's instrumentation makes GCC 12 report uninitialised reads inside libstdc++ (std::regex,
  # std::function) that the other builds do not see.
  add_compile_options(-Wno-maybe-uninitialized)
elseif(KORVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # TSan does not model fences; the scheduler's parking handshake uses them only to order atomics,
  # which TSan checks on their own.
  add_compile_options(-Wno-tsan)
elseif(NOT KORVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVO_SANITIZE must be empty, 'address' or 'thread', not '${KORVO_SANITIZE}'")
endif()
