#include "vectorstore/SemblantDocument.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/base/JsonCoding.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/detail/FloatText.h"

namespace semblant {

namespace json = mindloom::platform;

SemblantDocument::SemblantDocument(std::optional<Uuid> id, std::string text, std::vector<float> embedding,
                                   std::optional<Timestamp> createdAt)
    : id(id ? *id : Uuid::random()),
      text(std::move(text)),
      embedding(std::move(embedding)),
      createdAt(createdAt ? *createdAt
                          : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())) {
}

void to_json(nlohmann::ordered_json& out, const SemblantDocument& document) {
  nlohmann::ordered_json embedding = nlohmann::ordered_json::array();
  embedding.get_ref<nlohmann::ordered_json::array_t&>().reserve(document.embedding.size());
  for (const float component : document.embedding) {
    // nlohmann would quietly write null, and the file would then fail every later scan.
    if (!std::isfinite(component))
      throw SemblantError::invalidInput("Embedding of document " + document.id.toString() +
                                        " holds a value that JSON cannot represent");
    embedding.push_back(detail::floatAsJsonNumber(component));
  }
  out = nlohmann::ordered_json::object();
  out["id"] = document.id.toString();
  out["text"] = document.text;
  out["embedding"] = std::move(embedding);
  out["createdAt"] = json::secondsSinceReferenceDate(document.createdAt);
}

void from_json(const nlohmann::json& in, SemblantDocument& document) {
  const auto& embedding = json::requiredField(in, "embedding");
  if (!embedding.is_array()) json::throwDecodingError("\"embedding\" is not an array");
  std::vector<float> vector;
  vector.reserve(embedding.size());
  for (const auto& component : embedding) {
    if (!component.is_number()) json::throwDecodingError("\"embedding\" holds a value that is not a number");
    vector.push_back(static_cast<float>(component.get<double>()));
  }
  document.id = json::requiredUuid(in, "id");
  document.text = json::requiredString(in, "text");
  document.embedding = std::move(vector);
  document.createdAt = json::requiredDate(in, "createdAt");
}

SharedText::SharedText(std::string text) {
  if (!text.empty()) m_text = std::make_shared<const std::string>(std::move(text));
}

SharedText::SharedText(SharedDocument document) {
  if (!document) return;
  const std::string* text = &document->text;
  m_text = std::shared_ptr<const std::string>(std::move(document), text);
}

const std::string& SharedText::str() const {
  static const std::string empty;
  return m_text ? *m_text : empty;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

}  // namespace semblant
