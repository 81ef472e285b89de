# The direction of the libraries: walkora_core → walkora_host → walkora_ui
# → walkora_shell, each using only those before it. walkora_write_link_closures
# records what each library links, directly or through another, when CMake
# configures; the test "architecture.library_direction"
# (tests/architecture/check_layers.cmake) refuses an upward edge.

function(_walkora_link_closure target out)
  set(seen ${${out}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
  endif()
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(NOT TARGET "${link}" OR "${link}" IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${link})
    _walkora_link_closure(${link} seen)
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# walkora_write_link_closures(<file> <targets…>): one line per existing
# target, "<target>: <everything it links>".
function(walkora_write_link_closures file)
  set(content "")
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(closure "")
    _walkora_link_closure(${target} closure)
    string(APPEND content "${target}: ${closure}\n")
  endforeach()
  file(WRITE ${file} "${content}")
endfunction()
