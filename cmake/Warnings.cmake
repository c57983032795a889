# Warnings for the project's own targets only; third-party headers come in as SYSTEM includes.
function(korvo_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough)
  if(KORVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Source positions in failure reports are relative to the repository root.
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()
