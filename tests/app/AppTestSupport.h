#pragma once

// What the tests of the application shell share: a first launch of the application on a
// pretend machine, with its folders in a temporary place, the catalog's chat model served as
// a tiny chat model by the loopback hub, and 1 ms pauses in place of the designed waits.

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "app/AppServices.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/UserDefaults.h"
#include "tests/fixtures/FakeSystemRoot.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/ScopedEnvironment.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

// QString values in test failures as text, not as arrays of 16-bit units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace mindloom::testing {

inline const LLMModel& catalogChatModel() { return LLMModel::catalog().front(); }

class AppTestEnvironment {
 public:
  AppTestEnvironment() {
    // Linux on an Apple M1 Pro laptop with 64 GiB: 48 GB of it usable by models.
    m_systemRoot.deviceTreeModel("Apple MacBook Pro (14-inch, M1 Pro, 2021)")
        .cpuinfo("processor\t: 0\nCPU implementer\t: 0x61\n")
        .onlineCpus("0-9")
        .memoryBlocks(128ull << 20, 512);
    writeTinyChatModel(m_servedModel.path());
    m_hub.addRepository(catalogChatModel().id, repositoryFiles(m_servedModel.path()));
    UserDefaults(platform::files::AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
  }
  AppTestEnvironment(const AppTestEnvironment&) = delete;
  AppTestEnvironment& operator=(const AppTestEnvironment&) = delete;

  AppServices::Options options() const {
    return {.systemRoot = m_systemRoot.path(),
            .sleep = [](std::chrono::milliseconds, std::stop_token cancel) -> QCoro::Task<> {
              return sleepFor(std::chrono::milliseconds(1), cancel);
            }};
  }
  // The chat model's folder in the model cache.
  static std::filesystem::path modelFolder() {
    return platform::files::AppPaths::cachesFolder() / "models" / catalogChatModel().id;
  }
  // Puts the served model into the cache, as a download of an earlier launch would have.
  void installModel() const {
    std::filesystem::create_directories(modelFolder());
    for (const auto& entry : std::filesystem::directory_iterator(m_servedModel.path()))
      std::filesystem::copy_file(entry.path(), modelFolder() / entry.path().filename());
  }
  FixtureHub& hub() { return m_hub; }
  // The machine the services detect; a test may rewrite it before they start.
  FakeSystemRoot& systemRoot() { return m_systemRoot; }

 private:
  ScopedEnvironment m_noEndpointOverride{platform::hub::kHubEndpointVariable};
  TemporaryAppFolders m_folders;
  FakeSystemRoot m_systemRoot;
  TemporaryFolder m_servedModel;
  FixtureHub m_hub;
};

}  // namespace mindloom::testing
