#include "model/GraphNode.h"
#include "model/MediaURL.h"
#include "model/SearchResult.h"
#include "platform/base/UnicodeTrim.h"

namespace mindloom {
namespace {

constexpr platform::RawValueTable<MediaType> kMediaTypeNames[] = {
    {MediaType::Image, "image"},
    {MediaType::Video, "video"},
    {MediaType::Audio, "audio"},
    {MediaType::Document, "document"},
};

}  // namespace

std::string_view rawValue(MediaType type) { return platform::nameIn(kMediaTypeNames, type); }

std::optional<MediaType> fromRawValue(std::string_view text, MediaType*) {
  return platform::valueIn(kMediaTypeNames, text);
}

std::vector<MediaURL> MediaURL::list(const GraphNode& fromNodeMetadata) {
  const auto& metadata = fromNodeMetadata.metadata.value;
  std::vector<MediaURL> links;
  const std::pair<const char*, MediaType> singleLinks[] = {
      {"image_url", MediaType::Image}, {"video_url", MediaType::Video}, {"file_url", MediaType::Document}};
  for (const auto& [key, type] : singleLinks)
    if (auto found = metadata.find(key); found != metadata.end())
      links.push_back({Uuid::random(), found->second, type});

  if (auto images = metadata.find("images"); images != metadata.end()) {
    std::string_view rest = images->second;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!piece.empty())
        links.push_back({Uuid::random(),
                         std::string(platform::trimmed(piece, platform::TrimSet::BlanksAndTabs)),
                         MediaType::Image});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return links;
}

}  // namespace mindloom

std::size_t std::hash<mindloom::MediaURL>::operator()(const mindloom::MediaURL& link) const noexcept {
  using mindloom::platform::hashCombine;
  std::size_t seed = 0;
  hashCombine(seed, link.id);
  hashCombine(seed, link.url);
  hashCombine(seed, rawValue(link.mediaType));
  return seed;
}

std::size_t std::hash<mindloom::SearchResult>::operator()(
    const mindloom::SearchResult& result) const noexcept {
  using mindloom::platform::hashCombine;
  std::size_t seed = 0;
  hashCombine(seed, result.id);
  hashCombine(seed, result.content);
  hashCombine(seed, result.source);
  hashCombine(seed, result.similarity.has_value());
  if (result.similarity) hashCombine(seed, mindloom::platform::hashDouble(*result.similarity));
  hashCombine(seed, rawValue(result.nodeType));
  hashCombine(seed, result.mediaUrls.size());
  for (const auto& link : result.mediaUrls) hashCombine(seed, link);
  for (const auto& text : {result.sourceFile, result.fullFilePath}) {
    hashCombine(seed, text.has_value());
    if (text) hashCombine(seed, *text);
  }
  return seed;
}
