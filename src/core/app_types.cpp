// The application types as the core uses them, derived from the one shared table.
#include "core/app_types.h"

#include <cstddef>

#include "common/app_type_table.h"

namespace brisel {
namespace {

using common::APP_TYPES;
using common::AppTypeRow;

// The index is unchecked, so `type` must be one of the enumerators; parse_app_type yields no other
// value.
constexpr const AppTypeRow& row_of(AppType type) { return APP_TYPES[static_cast<std::size_t>(type)]; }

// The enumeration is the table's index, so each enumerator must sit on its own row.
static_assert(APP_TYPES.size() == static_cast<std::size_t>(AppType::Hz3k) + 1);
// The size check alone would still pass with two rows swapped, so each row is pinned by its
// spelling. A new type needs its enumerator, its table row and its assertion at the same position.
static_assert(row_of(AppType::Kr).option == "kr");
static_assert(row_of(AppType::Dmx).option == "dmx");
static_assert(row_of(AppType::Gsl).option == "gsl");
static_assert(row_of(AppType::Rjm).option == "rjm");
static_assert(row_of(AppType::Qv).option == "qv");
static_assert(row_of(AppType::Hz2k).option == "hz2k");
static_assert(row_of(AppType::Hz3k).option == "hz3k");
// Compares addresses, not contents: both defaults must be the very same row of the table.
static_assert(&row_of(DEFAULT_APP_TYPE) == &common::DEFAULT_APP_TYPE);

}  // namespace

std::optional<AppType> parse_app_type(std::string_view text) {
  const AppTypeRow* row = common::find_app_type_by_option(text);
  if (row == nullptr) return std::nullopt;
  // The row's distance from the start of the table is the enumerator's value, so "gsl", found in
  // row 2, becomes `AppType::Gsl`.
  return static_cast<AppType>(row - APP_TYPES.data());
}

std::string_view app_type_name(AppType type) { return row_of(type).option; }

std::int32_t app_type_value(AppType type) { return row_of(type).value; }

std::vector<std::string> app_type_names() {
  std::vector<std::string> names;
  for (const AppTypeRow& row : APP_TYPES) names.emplace_back(row.option);
  return names;
}

std::string app_type_name_list() {
  std::string list;
  for (const AppTypeRow& row : APP_TYPES) {
    if (!list.empty()) list += ", ";
    list += row.option;
  }
  return list;
}

std::string_view server_name_for(std::int32_t app_type_value) {
  if (const AppTypeRow* row = common::find_app_type_by_value(app_type_value)) return row->server_name;
  // This result is used without a null check, so the table must keep a row for the raw-data value.
  return common::find_app_type_by_value(common::RAW_DATA_APP_TYPE_VALUE)->server_name;
}

// A value that no type has gives false, so the decode report is tried first.
bool detects_exerciser_first(std::int32_t app_type_value) {
  const AppTypeRow* row = common::find_app_type_by_value(app_type_value);
  return row != nullptr && row->first_report == common::FirstReport::Exerciser;
}

// Compares the value itself, so an unknown value gives false here even though server_name_for
// gives it the raw-data server's name.
bool answers_inside_write(std::int32_t app_type_value) { return app_type_value == common::RAW_DATA_APP_TYPE_VALUE; }

}  // namespace brisel
