# The tests' local HTTPS server (walkora_test_server) and, in a stand-in
# build (WALKORA_STAND_IN), the local service stand-in built on it: the
# library walkora_stand_in and the process walkora-stand-in that the
# end-to-end tests and scripts/run start, with the stand-in game
# walkora-fake-game that its catalog lists. None is ever installed.
find_package(OpenSSL REQUIRED)
set(WALKORA_TEST_SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests)

add_library(walkora_test_server STATIC
  ${WALKORA_TEST_SOURCE_DIR}/support/http_server.cpp
  ${WALKORA_TEST_SOURCE_DIR}/support/temp_dir.cpp)
target_include_directories(walkora_test_server PUBLIC ${WALKORA_TEST_SOURCE_DIR})
target_link_libraries(walkora_test_server PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE walkora_warnings)

if(WALKORA_STAND_IN)
  # The release feed's signing seed: a test key kept with the tests, whose
  # public half the stand-in client is built with.
  file(READ ${WALKORA_TEST_SOURCE_DIR}/data/stand_in/update_key.seed WALKORA_STAND_IN_UPDATE_SEED)
  string(STRIP "${WALKORA_STAND_IN_UPDATE_SEED}" WALKORA_STAND_IN_UPDATE_SEED)
  add_library(walkora_stand_in STATIC ${WALKORA_TEST_SOURCE_DIR}/support/service_stand_in.cpp)
  target_compile_definitions(walkora_stand_in PRIVATE
    WALKORA_STAND_IN_UPDATE_SEED="${WALKORA_STAND_IN_UPDATE_SEED}")
  target_link_libraries(walkora_stand_in PUBLIC walkora_test_server walkora_core
    PRIVATE walkora_shell_formats walkora_warnings)
  add_executable(walkora-stand-in ${WALKORA_TEST_SOURCE_DIR}/support/stand_in_main.cpp)
  target_link_libraries(walkora-stand-in PRIVATE walkora_stand_in walkora_warnings)
  # The catalog knows the stand-in game by this file name.
  add_executable(walkora-fake-game ${WALKORA_TEST_SOURCE_DIR}/e2e/fake_game.cpp)
  target_link_libraries(walkora-fake-game PRIVATE X11::X11 walkora_warnings)
endif()
