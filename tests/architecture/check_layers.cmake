# Refuses an upward edge between the libraries (see cmake/Layers.cmake):
# in the link closures written when CMake configured (CLOSURES), and in the
# includes of the sources under SOURCE.
#   cmake -DCLOSURES=<file> -DSOURCE=<checkout> -P check_layers.cmake

cmake_minimum_required(VERSION 3.25)

set(failures "")

# What each library must never reach, through any chain of links.
set(forbidden_walkora_core walkora_host walkora_text_model walkora_ui walkora_shell_formats
    walkora_shell)
set(forbidden_walkora_host walkora_text_model walkora_ui walkora_shell_formats walkora_shell)
set(forbidden_walkora_ui walkora_shell_formats walkora_shell)
set(forbidden_walkora_text_model walkora_host walkora_ui walkora_shell_formats walkora_shell)
set(forbidden_walkora_shell_formats walkora_ui walkora_shell)
set(qt_free walkora_core walkora_host walkora_text_model walkora_shell_formats)

file(STRINGS ${CLOSURES} lines)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([^:]+): (.*)$" matched "${line}")
  set(library ${CMAKE_MATCH_1})
  set(closure ${CMAKE_MATCH_2})
  foreach(target IN LISTS forbidden_${library})
    if(target IN_LIST closure)
      string(APPEND failures "${library} links ${target}\n")
    endif()
  endforeach()
  if(library IN_LIST qt_free AND closure MATCHES "Qt6::")
    string(APPEND failures "${library} links Qt\n")
  endif()
endforeach()

# Includes: the core sees neither the host, the UI nor the shell; the host
# sees no Qt, UI or shell header; the UI sees only the host of native-app/.
# check_includes(<folder> <refused include> <allowed among those> <what>)
function(check_includes folder pattern allowed what)
  file(GLOB_RECURSE files ${SOURCE}/${folder}/*.hpp ${SOURCE}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} hits REGEX "${pattern}")
    foreach(hit IN LISTS hits)
      if(allowed AND hit MATCHES "${allowed}")
        continue()
      endif()
      file(RELATIVE_PATH relative ${SOURCE} ${file})
      string(APPEND failures "${relative} includes ${what}: ${hit}\n")
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
check_includes(native-core "^#include [\"<](native-app/|native-ui/|Q)" "" "an upper library")
check_includes(native-app/host "^#include [\"<](native-ui/|Q|kit/)" "" "the UI")
check_includes(native-app/host "^#include \"native-app/" "^#include \"native-app/host/" "the shell")
check_includes(native-ui "^#include \"native-app/" "^#include \"native-app/host/" "the shell")

if(failures)
  message(FATAL_ERROR "Upward edges between the libraries:\n${failures}")
endif()
message(STATUS "The libraries only use those below them.")
