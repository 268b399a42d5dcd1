#include "platform/hub/HubError.h"

#include <gmock/gmock.h>

namespace mindloom::platform::hub {
namespace {

using namespace std::chrono_literals;

TEST(HubErrorTest, OnlyFailuresALaterAttemptMayGetPastAreTransient) {
  const struct {
    HubError error;
    bool transient;
  } cases[] = {
      {HubError::network("u", "connection refused"), true},
      {HubError::timedOut("u", 60s), true},
      {HubError::httpStatus("u", 500), true},
      {HubError::httpStatus("u", 503), true},
      {HubError::httpStatus("u", 599), true},
      {HubError::httpStatus("u", 429), true},
      {HubError::httpStatus("u", 404), false},
      {HubError::httpStatus("u", 403), false},
      {HubError::httpStatus("u", 416), false},
      {HubError::httpStatus("u", 600), false},
      {HubError::invalidFileName("../x"), false},
      {HubError::invalidResponse("u", "no Content-Length"), false},
      {HubError::invalidRepositoryId("x"), false},
      {HubError::offlineMissing("a/b"), false},
      {HubError::cancelled(), false},
      {HubError::storage("/x", "No space left on device"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.what());
    EXPECT_EQ(c.error.isTransient(), c.transient);
  }
}

}  // namespace
}  // namespace mindloom::platform::hub
