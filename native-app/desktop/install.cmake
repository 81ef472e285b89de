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

# Whether `folder` is one where the desktop looks for applications: the data
# home and the data folders, with the defaults the XDG base directory rules
# give them.
function(walkora_on_data_path folder out)
  if(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(data_home "$ENV{XDG_DATA_HOME}")
  else()
    set(data_home "$ENV{HOME}/.local/share")
  endif()
  if(NOT "$ENV{XDG_DATA_DIRS}" STREQUAL "")
    set(data_dirs "$ENV{XDG_DATA_DIRS}")
  else()
    set(data_dirs "/usr/local/share:/usr/share")
  endif()
  string(REPLACE ":" ";" data_dirs "${data_dirs}")
  set(found FALSE)
  foreach(candidate IN LISTS data_home data_dirs)
    string(REGEX REPLACE "/+$" "" candidate "${candidate}")
    if(candidate STREQUAL folder)
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

find_program(xdg_mime xdg-mime NO_CACHE)
if(xdg_mime)
  execute_process(COMMAND "${xdg_mime}" default "${app_id}.desktop" "${scheme_type}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(WARNING "xdg-mime could not make ${app_id}.desktop the handler of ${scheme_type} (${status})")
    return()
  endif()
  # The choice counts only where the desktop can find the entry it names.
  execute_process(COMMAND "${xdg_mime}" query default "${scheme_type}"
                  OUTPUT_VARIABLE handler OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "/+$" "" share "${CMAKE_INSTALL_PREFIX}/share")
  walkora_on_data_path("${share}" on_path)
  if(handler STREQUAL "${app_id}.desktop")
    message(STATUS "Registered ${app_id}.desktop as the handler of ${scheme_type}")
  elseif(NOT on_path)
    if(NOT "$ENV{XDG_DATA_DIRS}" STREQUAL "")
      set(data_dirs "$ENV{XDG_DATA_DIRS}")
    else()
      set(data_dirs "/usr/local/share:/usr/share")
    endif()
    message(FATAL_ERROR "Sign-in links cannot reach Walkora: the desktop does not look for applications in ${share}, so xdg-mime finds no ${app_id}.desktop for ${scheme_type}. Add ${share} to XDG_DATA_DIRS (for example XDG_DATA_DIRS=\"${share}:${data_dirs}\" in ~/.profile, then sign in again), or install with a prefix whose share folder is on it, such as ~/.local.")
  elseif(share MATCHES "[ \t]")
    # xdg-mime splits its search path at blanks; GIO, which GNOME's browsers
    # use, does not.
    message(WARNING "Registered ${app_id}.desktop as the handler of ${scheme_type}, but xdg-mime and xdg-open cannot look in ${share}, whose path has a blank: links opened through them will not reach Walkora.")
  else()
    message(FATAL_ERROR "Sign-in links cannot reach Walkora: xdg-mime names \"${handler}\" as the handler of ${scheme_type}, not ${app_id}.desktop.")
  endif()
else()
  message(STATUS "xdg-mime not found: ${app_id}.desktop is not made the default handler of ${scheme_type} (install xdg-utils)")
endif()
