# Shared warning set for every target of this project.
add_library(walkora_warnings INTERFACE)
target_compile_options(walkora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(WALKORA_WERROR)
  target_compile_options(walkora_warnings INTERFACE -Werror)
endif()
