#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace semblant {

// The model-hub repository of the model every knowledge-base store embeds with.
inline constexpr std::string_view kDefaultModelIdentifier = "minishlab/potion-base-4M";

// Where a text-embedding model comes from: a model-hub repository or a folder on disk,
// optionally naming the model's kind. A plain value; any thread may use its own copy.
class SemblantModelSource {
 public:
  // The kinds a source can name. Static-embedding models have no entry: they are only ever
  // recognised by their name (TextEmbedder).
  enum class ModelType { Bert, Model2Vec };

  // A repository such as "minishlab/potion-base-4M".
  static SemblantModelSource id(std::string repositoryId, std::optional<ModelType> type = std::nullopt);
  // A folder that holds the model's files.
  static SemblantModelSource folder(std::filesystem::path folder,
                                    std::optional<ModelType> type = std::nullopt);
  // kDefaultModelIdentifier from the model hub, without a type.
  static const SemblantModelSource& defaultSource();

  bool isId() const { return std::holds_alternative<std::string>(m_location); }
  bool isFolder() const { return std::holds_alternative<std::filesystem::path>(m_location); }
  // The repository identifier; only for an id source.
  const std::string& repositoryId() const { return std::get<std::string>(m_location); }
  // The folder; only for a folder source.
  const std::filesystem::path& folderPath() const { return std::get<std::filesystem::path>(m_location); }
  const std::optional<ModelType>& type() const { return m_type; }

  // The repository identifier, or the folder's file-system path as it is written (not
  // percent-encoded). Model kinds are recognised in this text, and load failures quote it.
  std::string description() const;

  friend bool operator==(const SemblantModelSource&, const SemblantModelSource&) = default;

 private:
  SemblantModelSource(std::variant<std::string, std::filesystem::path> location,
                      std::optional<ModelType> type)
      : m_location(std::move(location)), m_type(type) {}

  std::variant<std::string, std::filesystem::path> m_location;
  std::optional<ModelType> m_type;
};

}  // namespace semblant
