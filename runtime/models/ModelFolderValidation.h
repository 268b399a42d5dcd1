#pragma once

// The one rule that decides whether a folder of the local model cache holds a model ready to
// load. The model manager, the start-up coordinator and the chat-model loader all ask it, so
// a folder never counts as ready for one of them and broken for another.

#include <filesystem>

namespace spdlog {
class logger;
}

namespace mindloom {

// What a look into a model folder found.
struct ModelFolderCheck {
  bool exists = false;              // something is at the folder's path
  bool configFound = false;         // a "config.json" that parses as a JSON object or array
  bool weightsFound = false;        // at least one "*.safetensors" file
  bool downloadUnfinished = false;  // a hub download into it began and has not finished
  bool valid = false;               // ready to load
};

// A folder that a model-hub download began to fill and did not finish (a cancel, a failure,
// a quit; platform::hub::hasUnfinishedSnapshot) is never ready, whatever it holds already:
// its config and weights may be in place while its tokenizer is not.
//
// Otherwise looks into `folder` for, directly, a regular file "config.json" whose text parses as a JSON
// object or array and, with `requireWeights`, at least one regular "*.safetensors" file and
// every shard that each "*.safetensors.index.json" lists in its "weight_map".
//
// Names and extensions compare in lower case, so "CONFIG.JSON" and "model.SafeTensors" count;
// the inference library finds them the same way. Shards are looked up by the exact name their
// index gives, as the library opens them. Tokenizer files ("*.model") and pickle weights
// ("*.bin") are no weights, since the library reads safetensors only; without the index check
// an interrupted download of a sharded model would count as ready.
//
// Reads the disk on every call, follows no symlink and never throws. Why a folder fails is
// logged on `logger`: "Failed to list directory contents at <folder>: <reason>" (error),
// "config.json is corrupted or invalid in <folder>: <reason>" (error), "Missing config.json in
// <folder>" (debug), "Download not finished in <folder>" (info), "Missing weights in <folder>" (debug),
// "<index> is corrupted or invalid in <folder>: <reason>" (error), "Missing shard <name> listed in <index> in
// <folder>" (debug). A missing folder is for the caller to log.
ModelFolderCheck checkModelFolder(const std::filesystem::path& folder, bool requireWeights,
                                  spdlog::logger& logger);

// checkModelFolder(...).valid, logging a missing folder as "Directory does not exist: <folder>"
// (debug).
bool validateModelFolder(const std::filesystem::path& folder, bool requireWeights, spdlog::logger& logger);

}  // namespace mindloom
