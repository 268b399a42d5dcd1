/*
 * Decides whether a model folder is ready by making one pass over its direct entries, then running
 * the checks in a fixed order. The pass compares lower-cased names: it parses config.json at once,
 * gathers the shard indexes, and notes whether any weights file is present. After the pass the
 * checks run in this order: the listing error, a corrupt config, an unfinished hub download, a
 * missing config, the optional weights requirement, missing weights, and finally every index's
 * shards. The first check that fails returns the flags gathered so far. validateModelFolder only
 * adds a log line for a missing folder.
 */
#include "runtime/models/ModelFolderValidation.h"

#include <spdlog/logger.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files/SafePath.h"
#include "platform/hub/HubClient.h"
#include "platform/inference/ModelFolder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kWeightsExtension = ".safetensors";
constexpr std::string_view kIndexSuffix = ".safetensors.index.json";
// A config.json or shard index of a real model is a few hundred kilobytes at most.
constexpr std::uintmax_t kMaxJsonBytes = 16 * 1024 * 1024;

// symlink_status does not follow links, so a symlink to a file counts as not regular; a status
// error also gives a non-regular type, so it yields false.
bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// Throws std::runtime_error or nlohmann's parse error with the reason.
Json readJsonFile(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) throw std::runtime_error(error.message());
  // The size is checked before reading, so an oversized file is never loaded into memory; the
  // limit is 16 × 1024 × 1024 = 16,777,216 bytes.
  if (size > kMaxJsonBytes) throw std::runtime_error("the file is larger than 16 MiB");
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw std::runtime_error("the file cannot be opened");
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  // Reaching the end of the file sets only eofbit, so only badbit signals a real read failure.
  if (stream.bad()) throw std::runtime_error("the file cannot be read");
  return Json::parse(text);
}

// The distinct shard names an index lists; throws when it is not an index.
std::set<std::string> listedShards(const fs::path& indexFile) {
  const Json index = readJsonFile(indexFile);
  if (!index.is_object() || !index.contains("weight_map") || !index.at("weight_map").is_object())
    throw std::runtime_error("it has no \"weight_map\" object");
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : index.at("weight_map").items()) {
    // The map's keys are tensor names and its values are file names. The set removes duplicates,
    // so 300 tensors spread over two shards give two names to check.
    if (!shard.is_string()) throw std::runtime_error("the shard of \"" + tensor + "\" is not a text");
    shards.insert(shard.get<std::string>());
  }
  return shards;
}

}  // namespace

ModelFolderCheck checkModelFolder(const fs::path& folder, bool requireWeights, spdlog::logger& logger) {
  ModelFolderCheck check;
  std::error_code error;
  // When an error occurs, exists reports false, so an unreadable path is handled like a missing
  // one and every flag stays false.
  check.exists = fs::exists(folder, error);
  if (!check.exists) return check;

  bool configCorrupt = false;
  std::vector<fs::path> indexFiles;
  fs::directory_iterator entries(folder, error);
  // The error_code overloads stop the loop at the first listing failure instead of throwing.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& path = entries->path();
    const std::string name = platform::inference::lowerCaseAscii(path.filename().string());
    if (!isRegularFile(path)) continue;
    if (name == kConfigFile) {
      try {
        const Json config = readJsonFile(path);
        // A valid JSON scalar such as `42` or `"text"` still counts as a corrupt config.
        if (!config.is_object() && !config.is_array())
          throw std::runtime_error("the top level is neither an object nor an array");
        check.configFound = true;
      } catch (const std::exception& exception) {
        logger.error("config.json is corrupted or invalid in {}: {}", folder.string(), exception.what());
        configCorrupt = true;
      }
    } else if (name.ends_with(kIndexSuffix)) {
      indexFiles.push_back(path);
    } else if (name.ends_with(kWeightsExtension) && name.size() > kWeightsExtension.size()) {
      check.weightsFound = true;
    }
  }
  if (error) {
    logger.error("Failed to list directory contents at {}: {}", folder.string(), error.message());
    // Every flag except exists is dropped, so a partial listing can never report a config or
    // weights.
    return ModelFolderCheck{.exists = true};
  }
  if (configCorrupt) return check;
  // This runs before the config test, so a half-filled download is reported as unfinished rather
  // than as missing its config.
  if (platform::hub::hasUnfinishedSnapshot(folder)) {
    logger.info("Download not finished in {}", folder.string());
    check.downloadUnfinished = true;
    return check;
  }

  if (!check.configFound) {
    logger.debug("Missing config.json in {}", folder.string());
    return check;
  }
  // Without weights required, a parsed config is enough, and index files are not read.
  if (!requireWeights) {
    check.valid = true;
    return check;
  }
  if (!check.weightsFound) {
    logger.debug("Missing weights in {}", folder.string());
    return check;
  }
  for (const fs::path& indexFile : indexFiles) {
    const std::string indexName = indexFile.filename().string();
    std::set<std::string> shards;
    try {
      shards = listedShards(indexFile);
    } catch (const std::exception& exception) {
      logger.error("{} is corrupted or invalid in {}: {}", indexName, folder.string(), exception.what());
      return check;
    }
    for (const std::string& shard : shards) {
      // The index comes from the hub: a listed name must not reach outside the folder.
      const std::optional<fs::path> shardPath = platform::files::childPath(folder, shard);
      // A shard name that childPath rejects, a missing file and a symlinked shard all count as
      // missing, and the first one ends the check.
      if (!shardPath || !isRegularFile(*shardPath)) {
        logger.debug("Missing shard {} listed in {} in {}", shard, indexName, folder.string());
        return check;
      }
    }
  }
  // When there is no index, a config plus one safetensors file is enough.
  check.valid = true;
  return check;
}

bool validateModelFolder(const fs::path& folder, bool requireWeights, spdlog::logger& logger) {
  const ModelFolderCheck check = checkModelFolder(folder, requireWeights, logger);
  if (!check.exists) logger.debug("Directory does not exist: {}", folder.string());
  return check.valid;
}

}  // namespace mindloom
