# Runs at install time, after the program and the icons are in place: writes
# the application's desktop entry with the program's installed path, then
# makes the program the handler of "com.walkora.desktop:" links for the
# installing user. The same template gives the start-at-login entry, whose
# Exec line differs only by "--autostart" in place of the URL.
#
# Expects WALKORA_DESKTOP_TEMPLATE (the entry template) and
# WALKORA_DESKTOP_WORK (a folder of the build tree for the written entries).

set(app_id "com.walkora.desktop")
set(scheme_type "x-scheme-handler/com.walkora.desktop")

# The program's path as one Exec argument: a plain path as it is, any other
# quoted with the reserved characters escaped, then escaped once more as a
# desktop-entry string.
function(walkora_exec_argument path out)
  if(path MATCHES "[\n\r\t]")
    message(FATAL_ERROR "The install prefix \"${path}\" contains a control character; choose a prefix without one.")
  endif()
  if(path MATCHES "^[A-Za-z0-9/._+-]+$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  set(quoted "\"${quoted}\"")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

walkora_exec_argument("${CMAKE_INSTALL_PREFIX}/bin/walkora" program)

set(WALKORA_EXEC "${program} %u")
set(WALKORA_EXTRA_KEYS "MimeType=${scheme_type};")
configure_file("${WALKORA_DESKTOP_TEMPLATE}" "${WALKORA_DESKTOP_WORK}/${app_id}.desktop" @ONLY)

# The start-at-login form, kept beside it for the program's own writer.
set(WALKORA_EXEC "${program} --autostart")
set(WALKORA_EXTRA_KEYS "X-GNOME-Autostart-enabled=true")
configure_file("${WALKORA_DESKTOP_TEMPLATE}" "${WALKORA_DESKTOP_WORK}/autostart/${app_id}.desktop" @ONLY)

set(applications "${CMAKE_INSTALL_PREFIX}/share/applications")
file(INSTALL "${WALKORA_DESKTOP_WORK}/${app_id}.desktop" DESTINATION "${applications}")

# A staged install (packaging) registers nothing: the package's own
# triggers do it on the target system.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Handler registration skipped: staged into DESTDIR")
  return()
endif()

find_program(update_desktop_database update-desktop-database NO_CACHE)
if(update_desktop_database)
  execute_process(COMMAND "${update_desktop_database}" -q "${applications}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "update-desktop-database failed on ${applications} (${status})")
  endif()
else()
  message(STATUS "update-desktop-database not found: the application cache of ${applications} is not refreshed (install desktop-file-utils)")
endif()

find_program(xdg_mime xdg-mime NO_CACHE)
if(xdg_mime)
  execute_process(COMMAND "${xdg_mime}" default "${app_id}.desktop" "${scheme_type}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "xdg-mime could not make ${app_id}.desktop the handler of ${scheme_type} (${status})")
  else()
    message(STATUS "Registered ${app_id}.desktop as the handler of ${scheme_type}")
  endif()
else()
  message(STATUS "xdg-mime not found: ${app_id}.desktop is not made the default handler of ${scheme_type} (install xdg-utils)")
endif()
