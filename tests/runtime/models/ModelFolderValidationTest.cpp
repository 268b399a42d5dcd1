/*
 * Checks validateModelFolder, which decides from the files in a folder whether a model is ready to
 * load and logs the reason when it is not. A folder is ready when it holds a regular, parseable
 * config.json. When weights are required, it also needs top-level safetensors weights, every shard
 * listed in an index, and any hub download record marked finished. Each case builds a fresh
 * temporary folder, runs the check with weights required, and looks for part of the logged reason.
 */
#include "runtime/models/ModelFolderValidation.h"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>

#include "platform/base/Logging.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyModelFixture.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TemporaryFolder;

// Creates any missing parent folders first, so a nested path such as .mindloom-hub/files.json or
// onnx/model.safetensors takes one call.
void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Debug lines carry most of the reasons; the logger is reset after each test.
class ModelFolderValidationTest : public ::testing::Test {
 protected:
  void SetUp() override { m_logger->set_level(spdlog::level::debug); }
  void TearDown() override { m_logger->set_level(spdlog::level::info); }

  const std::shared_ptr<spdlog::logger> m_logger = platform::makeLogger("ziz.mindloom.test", "validation");
};

TEST_F(ModelFolderValidationTest, DecidesReadinessByConfigWeightsAndShards) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // on an existing, empty folder
    bool valid;
    const char* logged;  // a part of the reason logged, or "" for a valid folder
  };
  const std::string config = R"({"model_type":"qwen3"})";
  // config.json may hold an object or an array, but not a bare number or broken JSON. Weights are
  // top-level .safetensors files, matched regardless of letter case; tokenizer models, pickle
  // files, unfinished transfers and files in sub-folders do not count.
  const Case cases[] = {
      {"config and weights",
       [&](const fs::path& f) { write(f / "config.json", config), write(f / "model.safetensors", "w"); },
       true, ""},
      {"a config that is an array",
       [&](const fs::path& f) { write(f / "config.json", "[]"), write(f / "model.safetensors", "w"); }, true,
       ""},
      {"empty folder", [](const fs::path&) {}, false, "Missing config.json in"},
      {"weights without config", [](const fs::path& f) { write(f / "model.safetensors", "w"); }, false,
       "Missing config.json in"},
      {"config without weights", [&](const fs::path& f) { write(f / "config.json", config); }, false,
       "Missing weights in"},
      {"a tokenizer model is no weights",
       [&](const fs::path& f) { write(f / "config.json", config), write(f / "tokenizer.model", "t"); }, false,
       "Missing weights in"},
      {"pickle weights are never loaded",
       [&](const fs::path& f) { write(f / "config.json", config), write(f / "pytorch_model.bin", "p"); },
       false, "Missing weights in"},
      {"an unfinished transfer is no weights",
       [&](const fs::path& f) {
         write(f / "config.json", config), write(f / ".model.safetensors.incomplete", "w");
       },
       false, "Missing weights in"},
      {"names and extensions in other letter cases",
       [&](const fs::path& f) { write(f / "CONFIG.JSON", config), write(f / "Model.SafeTensors", "w"); },
       true, ""},
      {"a config holding a bare number",
       [](const fs::path& f) { write(f / "config.json", "42"), write(f / "model.safetensors", "w"); }, false,
       "config.json is corrupted or invalid in"},
      {"a config that is not JSON",
       [](const fs::path& f) {
         write(f / "config.json", "{\"model_type\":"), write(f / "model.safetensors", "w");
       },
       false, "config.json is corrupted or invalid in"},
      {"a config that is a folder",
       [](const fs::path& f) {
         fs::create_directories(f / "config.json"), write(f / "model.safetensors", "w");
       },
       false, "Missing config.json in"},
      {"weights in a sub-folder only",
       [&](const fs::path& f) { write(f / "config.json", config), write(f / "onnx/model.safetensors", "w"); },
       false, "Missing weights in"},
      {"an index whose shard is listed outside the folder",
       [&](const fs::path& f) {
         // The shard exists in the folder under its plain name, but the index lists it with a
         // leading "../", and the check reports that listed name as a missing shard.
         write(f / "config.json", config), write(f / "model-00001.safetensors", "w");
         write(f / "model.safetensors.index.json", R"({"weight_map":{"a":"../model-00001.safetensors"}})");
       },
       false, "Missing shard ../model-00001.safetensors"},
      {"an index without a weight map",
       [&](const fs::path& f) {
         // An index must hold a weight_map; one with only metadata counts as corrupted, not as an
         // index with no shards.
         write(f / "config.json", config), write(f / "model-00001.safetensors", "w");
         write(f / "model.safetensors.index.json", R"({"metadata":{}})");
       },
       false, "model.safetensors.index.json is corrupted or invalid in"},
      {"config and weights of a hub download that has not finished",
       [&](const fs::path& f) {
         // A download record under .mindloom-hub flagged unfinished makes the folder not ready
         // even though config and weights are present.
         write(f / "config.json", config), write(f / "model.safetensors", "w");
         write(f / ".mindloom-hub/files.json", R"({"files":{},"partial":{},"unfinished":true})");
       },
       false, "Download not finished in"},
      {"config and weights beside an unreadable download record",
       [&](const fs::path& f) {
         // A record that cannot be parsed counts as unfinished too, so a broken record never lets
         // a folder pass.
         write(f / "config.json", config), write(f / "model.safetensors", "w");
         write(f / ".mindloom-hub/files.json", "{\"files\":");
       },
       false, "Download not finished in"},
      {"a hub download that has finished",
       [&](const fs::path& f) {
         // A readable record without the unfinished flag does not block readiness.
         write(f / "config.json", config), write(f / "model.safetensors", "w");
         write(f / ".mindloom-hub/files.json", R"({"files":{},"partial":{}})");
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    c.arrange(folder.path());
    LogCapture log;
    // The second argument asks for weights; every row runs with it set.
    EXPECT_EQ(validateModelFolder(folder.path(), true, *m_logger), c.valid);
    if (!c.valid) {
      // Valid rows log no reason, so only failing rows are checked for one.
      EXPECT_TRUE(log.contains(c.logged)) << "nothing logged containing: " << c.logged;
    }
  }
}

TEST_F(ModelFolderValidationTest, AnInterruptedShardedDownloadIsNotReady) {
  TemporaryFolder folder;
  testing::TinyModelShape options;
  options.twoShards = true;
  // With twoShards, writeTinyModel writes the weights as two shards plus an index listing both.
  testing::writeTinyModel(folder.path(), options);
  ASSERT_TRUE(fs::exists(folder / "model.safetensors.index.json"));
  // Passing here shows the two-shard layout is valid before a shard is removed.
  EXPECT_TRUE(validateModelFolder(folder.path(), true, *m_logger));

  // The second shard never arrived; the first one alone would pass a weights-only check.
  fs::path secondShard;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    if (entry.path().filename().string().find("00002") != std::string::npos) secondShard = entry.path();
  ASSERT_FALSE(secondShard.empty());
  fs::remove(secondShard);
  LogCapture log;
  EXPECT_FALSE(validateModelFolder(folder.path(), true, *m_logger));
  // The logged reason names the missing shard by its file name.
  EXPECT_TRUE(log.contains("Missing shard " + secondShard.filename().string()));
}

TEST_F(ModelFolderValidationTest, WithoutWeightsRequiredAParseableConfigIsEnough) {
  TemporaryFolder folder;
  write(folder / "config.json", "{}");
  // Without weights required, a config holding an empty object is enough; requiring weights makes
  // the same folder fail.
  EXPECT_TRUE(validateModelFolder(folder.path(), false, *m_logger));
  EXPECT_FALSE(validateModelFolder(folder.path(), true, *m_logger));
}

TEST_F(ModelFolderValidationTest, AMissingFolderOrASymlinkedConfigIsNotReady) {
  TemporaryFolder folder;
  LogCapture log;
  // A folder that does not exist is rejected, with the reason logged at debug level.
  EXPECT_FALSE(validateModelFolder(folder / "absent", true, *m_logger));
  EXPECT_THAT(log.messages("ziz.mindloom.test/validation", spdlog::level::debug),
              Contains(HasSubstr("Directory does not exist: ")));

  // Only regular files are read: a link could point the check at any file of the user's.
  write(folder / "elsewhere/config.json", "{}");
  write(folder / "model/model.safetensors", "w");
  // Here config.json is a link to a valid config elsewhere, and the folder must still fail
  // although its weights are fine.
  fs::create_symlink(folder / "elsewhere/config.json", folder / "model/config.json");
  EXPECT_FALSE(validateModelFolder(folder / "model", true, *m_logger));
}

}  // namespace
}  // namespace mindloom
