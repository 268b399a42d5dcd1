#include "platform/files/AppPaths.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/files/FileError.h"

namespace mindloom::platform::files {
namespace {

using ::testing::HasSubstr;

// Sets the variables a case names and unsets the other ones, restoring them all afterwards.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* saved = std::getenv(name)) m_saved[name] = saved;
      if (const auto value = values.find(name); value != values.end())
        ::setenv(name, value->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedVariables() {
    for (const char* name : kNames) {
      if (const auto saved = m_saved.find(name); saved != m_saved.end())
        ::setenv(name, saved->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  std::map<std::string, std::string> m_saved;
};

TEST(AppPathsTest, FollowsTheXdgFoldersAndRefusesToGuessWithoutAHome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> documents;  // none: every folder fails
    std::string caches;
    std::string settings;
  };
  const Case cases[] = {
      {"home only",
       {{"HOME", "/home/ada"}},
       "/home/ada/.local/share/Mindloom",
       "/home/ada/.cache/Mindloom",
       "/home/ada/.config/Mindloom/Mindloom.conf"},
      {"XDG folders",
       {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/s"}},
       "/d/Mindloom",
       "/c/Mindloom",
       "/s/Mindloom/Mindloom.conf"},
      {"relative XDG folders are ignored",
       {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "d"}, {"XDG_CACHE_HOME", "c"}, {"XDG_CONFIG_HOME", "s"}},
       "/home/ada/.local/share/Mindloom",
       "/home/ada/.cache/Mindloom",
       "/home/ada/.config/Mindloom/Mindloom.conf"},
      {"XDG folders without a home",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/s"}},
       "/d/Mindloom",
       "/c/Mindloom",
       "/s/Mindloom/Mindloom.conf"},
      {"no home", {}, std::nullopt, "", ""},
      {"an empty home", {{"HOME", ""}}, std::nullopt, "", ""},
      {"a relative home", {{"HOME", "home/ada"}, {"XDG_DATA_HOME", "d"}}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVariables variables(c.variables);
    if (c.documents) {
      EXPECT_EQ(AppPaths::documentsFolder(), *c.documents);
      EXPECT_EQ(AppPaths::cachesFolder(), c.caches);
      EXPECT_EQ(AppPaths::settingsFile(), c.settings);
    } else {
      // Never a shared folder such as /tmp, where others could read or plant the files.
      const auto noHome = ::testing::ThrowsMessage<FileError>(HasSubstr("neither HOME nor"));
      EXPECT_THAT([] { AppPaths::documentsFolder(); }, noHome);
      EXPECT_THAT([] { AppPaths::cachesFolder(); }, noHome);
      EXPECT_THAT([] { AppPaths::settingsFile(); }, noHome);
    }
  }
}

TEST(AppPathsTest, TestsCanMoveEveryFolderUnderOneRoot) {
  const ScopedVariables noHome({});
  AppPaths::overrideRootForTesting("/tmp/root");
  EXPECT_EQ(AppPaths::documentsFolder(), "/tmp/root/Documents");
  EXPECT_EQ(AppPaths::cachesFolder(), "/tmp/root/Caches");
  EXPECT_EQ(AppPaths::settingsFile(), "/tmp/root/settings.conf");
  AppPaths::overrideRootForTesting(std::nullopt);
}

}  // namespace
}  // namespace mindloom::platform::files
