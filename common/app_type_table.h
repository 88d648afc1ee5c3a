// The application types: one table shared by the client library, the stand-in and the core.
// Header-only, so that neither the library nor the stand-in links the core.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brisel::common {

/// Which report an operation reads first when the caller names none.
enum class FirstReport { La, Exerciser };

struct AppTypeRow {
  std::string_view option;       ///< the --app-type spelling of both programs and the stand-in
  std::int32_t value;            ///< the value passed to viSelectAppType
  std::string_view server_name;  ///< the local-socket server and presence segment it is found under
  FirstReport first_report;      ///< report detection's first choice
  bool raw_data;                 ///< replies kept as raw bytes, commands answered inside the write
};

/// In the order the programs list them; the first is the default.
inline constexpr std::array<AppTypeRow, 7> APP_TYPES{{
    {"kr", 0, "Corva_KR40", FirstReport::La, false},
    {"dmx", 1, "Corva_DMX", FirstReport::La, false},
    {"gsl", 2, "Corva_GSL", FirstReport::La, false},
    {"rjm", 3, "Corva_RJM", FirstReport::La, false},
    {"qv", 4, "Corva_QV70", FirstReport::Exerciser, false},
    {"hz2k", 100, "Corva_KR40", FirstReport::La, false},
    {"hz3k", 101, "Corva_HZ90", FirstReport::La, true},
}};

/// The type selected when none is: the library starts with it and the programs default to it.
inline constexpr const AppTypeRow& DEFAULT_APP_TYPE = APP_TYPES[0];

/// The row of an option spelling, matched exactly; null for anything else.
constexpr const AppTypeRow* find_app_type_by_option(std::string_view option) {
  for (const AppTypeRow& row : APP_TYPES) {
    if (row.option == option) return &row;
  }
  return nullptr;
}

/// The row of a value passed to viSelectAppType; null for a value no type has.
constexpr const AppTypeRow* find_app_type_by_value(std::int32_t value) {
  for (const AppTypeRow& row : APP_TYPES) {
    if (row.value == value) return &row;
  }
  return nullptr;
}

namespace detail {
constexpr std::int32_t largest_value() {
  std::int32_t largest = 0;
  for (const AppTypeRow& row : APP_TYPES) largest = row.value > largest ? row.value : largest;
  return largest;
}
constexpr std::int32_t raw_data_value() {
  for (const AppTypeRow& row : APP_TYPES) {
    if (row.raw_data) return row.value;
  }
  return -1;
}
constexpr bool options_and_values_unique() {
  for (std::size_t i = 0; i < APP_TYPES.size(); ++i) {
    for (std::size_t j = i + 1; j < APP_TYPES.size(); ++j) {
      if (APP_TYPES[i].option == APP_TYPES[j].option || APP_TYPES[i].value == APP_TYPES[j].value) return false;
    }
  }
  return true;
}
constexpr std::size_t raw_data_rows() {
  std::size_t rows = 0;
  for (const AppTypeRow& row : APP_TYPES) rows += row.raw_data ? 1 : 0;
  return rows;
}
}  // namespace detail

/// The library accepts every value from 0 up to this one.
inline constexpr std::int32_t MAX_APP_TYPE_VALUE = detail::largest_value();
/// The one type whose replies are raw data.
inline constexpr std::int32_t RAW_DATA_APP_TYPE_VALUE = detail::raw_data_value();

static_assert(detail::options_and_values_unique(), "each option and each value names one application type");
static_assert(detail::raw_data_rows() == 1, "exactly one application type keeps its replies as raw data");
static_assert(DEFAULT_APP_TYPE.value == 0, "the library starts with type 0 selected");

}  // namespace brisel::common
