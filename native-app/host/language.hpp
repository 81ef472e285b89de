// The program's languages: the window's choice and the key of the locale
// tables (preferences/locale_tables.hpp). Apart from the tables so that the
// view state names a language without depending on the tables.
#pragma once

#include <cstdint>

namespace resources {

// English is also the fallback table.
enum class Language : std::uint8_t { English = 0, Portuguese = 1, Vietnamese = 2 };

}  // namespace resources
