# walkora_embed_locales(<locales folder> <output>): writes a C++ source
# holding the three locale documents as byte arrays, with one accessor each
# (declared in locale_tables.cpp). Runs when CMake configures; a changed
# document makes CMake configure again.
function(walkora_embed_locales locales output)
  set(arrays "")
  set(declarations "")
  set(accessors "")
  foreach(entry IN ITEMS "en.json;english" "pt-BR.json;portuguese" "vi.json;vietnamese")
    list(GET entry 0 file)
    list(GET entry 1 name)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${locales}/${file})
    file(READ ${locales}/${file} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char ${name}_bytes[] = {${bytes}};\n")
    string(APPEND declarations "std::string_view embedded_${name}_document();\n")
    string(APPEND accessors "std::string_view embedded_${name}_document() {\n"
      "    return {reinterpret_cast<const char*>(${name}_bytes), ${size}};\n}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT
"// Made from native-ui/resources/locales/ by embed_locales.cmake.
#include <string_view>

namespace resources {
namespace {
${arrays}}  // namespace

${declarations}
${accessors}
}  // namespace resources
" @ONLY)
endfunction()
