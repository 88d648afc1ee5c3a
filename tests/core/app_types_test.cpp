// The application-type table and what the core derives from it.
#include "core/app_types.h"

#include <gtest/gtest.h>

#include <string>

#include "common/app_type_table.h"
#include "core/status.h"

namespace brisel {
namespace {

// These tests compare the application-type table with a second, hand-written copy of it. Each row
// is followed from name to type, value and server name, and then through the error for an
// application that is not started, so the places that name a server cannot drift apart. Other
// tests fix the listing order, the exact spelling of names and the two predicates that single out
// one type each.
struct Expected {
  AppType type;
  const char* name;
  std::int32_t value;
  const char* server;
};

// Written out again on purpose: the spellings are the user's, the values and server names a
// contract with the client library and the application.
const Expected EXPECTED[] = {
    {AppType::Kr, "kr", 0, "Corva_KR40"},       {AppType::Dmx, "dmx", 1, "Corva_DMX"},
    {AppType::Gsl, "gsl", 2, "Corva_GSL"},      {AppType::Rjm, "rjm", 3, "Corva_RJM"},
    {AppType::Qv, "qv", 4, "Corva_QV70"},       {AppType::Hz2k, "hz2k", 100, "Corva_KR40"},
    {AppType::Hz3k, "hz3k", 101, "Corva_HZ90"},
};

TEST(AppTypes, EveryNameRoundTripsToItsValueAndServer) {
  // A type added to the shared table fails here until a row is added above.
  ASSERT_EQ(std::size(EXPECTED), common::APP_TYPES.size());
  for (const Expected& e : EXPECTED) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(parse_app_type(e.name), e.type);
    EXPECT_EQ(app_type_name(e.type), e.name);
    EXPECT_EQ(app_type_value(e.type), e.value);
    EXPECT_EQ(server_name_for(e.value), e.server);
    // The open rule names the same server.
    const CoreError error = open_error(StatusCode::named(StatusKind::ApplicationNotStarted), e.value);
    // This must stop the test on failure, because the next line dereferences the pointer that as<>
    // returns.
    ASSERT_TRUE(error.is<err::ApplicationNotStarted>());
    EXPECT_EQ(error.as<err::ApplicationNotStarted>()->server_name, e.server);
  }
  EXPECT_EQ(app_type_name(DEFAULT_APP_TYPE), "kr");
}

TEST(AppTypes, ListedInTheOrderTheProgramsShow) {
  EXPECT_EQ(app_type_names(), (std::vector<std::string>{"kr", "dmx", "gsl", "rjm", "qv", "hz2k", "hz3k"}));
  EXPECT_EQ(app_type_name_list(), "kr, dmx, gsl, rjm, qv, hz2k, hz3k");
}

TEST(AppTypes, UnknownNamesAreRefused) {
  // Matching is exact: case, surrounding blanks, a shared prefix such as "hz", a numeric value and
  // a server name are all refused.
  for (const char* bad : {"", "KR", "kr ", " kr", "hz", "101", "0", "Corva_KR40", "qv\n"}) {
    EXPECT_EQ(parse_app_type(bad), std::nullopt) << bad;
  }
}

TEST(AppTypes, OnlyQvDetectsTheExerciserReportFirst) {
  for (const Expected& e : EXPECTED) {
    // Comparing with the equality checks both directions, true for Qv and false for the other
    // rows.
    EXPECT_EQ(detects_exerciser_first(e.value), e.type == AppType::Qv) << e.name;
  }
  // A value no type has takes the common order.
  EXPECT_FALSE(detects_exerciser_first(5));
  EXPECT_FALSE(detects_exerciser_first(-1));
}

TEST(AppTypes, OnlyHz3kIsAnsweredInsideTheWrite) {
  for (const Expected& e : EXPECTED) {
    EXPECT_EQ(answers_inside_write(e.value), e.type == AppType::Hz3k) << e.name;
  }
}

TEST(AppTypes, TheLibraryAcceptsUpToTheRawDataType) {
  // The upper limit and the raw-data type are the same value, which is also that of hz3k, so a
  // type with a higher value needs this limit raised too.
  EXPECT_EQ(common::MAX_APP_TYPE_VALUE, 101);
  EXPECT_EQ(common::RAW_DATA_APP_TYPE_VALUE, 101);
  EXPECT_EQ(common::DEFAULT_APP_TYPE.value, 0);
}

}  // namespace
}  // namespace brisel
