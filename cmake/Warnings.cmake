# Shared warning set for every target of this project.
add_library(walkora_warnings INTERFACE)
target_compile_options(walkora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 inlines the start of one coroutine into another and then reports
  # the frame's release as a mismatched delete, though Asio allocates and
  # frees every frame through the same pair of functions.
  target_compile_options(walkora_warnings INTERFACE -Wshadow=local -Wno-mismatched-new-delete)
else()
  target_compile_options(walkora_warnings INTERFACE -Wshadow-uncaptured-local)
endif()
if(WALKORA_WERROR)
  target_compile_options(walkora_warnings INTERFACE -Werror)
endif()
