# How a release build (the release, development and benchmark presets, and
# so scripts/install) lays out its programs: the same code, less of it in
# memory. The test and fuzz builds are left as they are.
set(WALKORA_STARTUP_FUNCTIONS "")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  return()
endif()

# Every function and object gets a section of its own, and the linker drops
# the sections nothing refers to (about 150 kB of the program: code the
# libraries compile and the program never calls). The sections also let
# the linker place functions one by one (below).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections)

if(NOT WALKORA_HAS_LLD)
  return()
endif()

# The compiler puts static constructors and the paths it takes for cold in
# sections of their own (.text.startup.*, .text.unlikely.*). The GNU linker
# gathers each kind in one place; LLVM's linker (cmake/BuildSpeed.cmake)
# does so only when asked, and otherwise leaves each beside its file's
# other code.
add_link_options(LINKER:-z,keep-text-section-prefix)

# The kernel maps 64 kB of a program around each page that runs, and the
# code that runs at start is spread over nearly every file: in file order,
# the start-up mapped 5.9 MB of the program's 6.9 MB of code. The functions
# that run from exec until the program idles hidden (about 2.3 MB of code,
# listed in cmake/startup-functions.txt by bench/startup/function-order)
# are placed together, and the start-up maps 3.0 MB. A name a build does not
# have is skipped, so a list gone stale costs memory, never correctness.
set(WALKORA_STARTUP_FUNCTIONS ${CMAKE_CURRENT_LIST_DIR}/startup-functions.txt)
if(EXISTS ${WALKORA_STARTUP_FUNCTIONS})
  add_link_options(LINKER:--symbol-ordering-file=${WALKORA_STARTUP_FUNCTIONS}
                   LINKER:--no-warn-symbol-ordering)
else()
  set(WALKORA_STARTUP_FUNCTIONS "")
endif()
