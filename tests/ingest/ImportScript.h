#pragma once

// The texts and model answers of the import tests that run whole imports: file N holds
// "File N: ..." and the model finds in it the entities "Topic N" and "Shared Entity", the
// first part of the second, so that files share an entity node and each adds a relation.

#include <string>

namespace mindloom::testing {

inline std::string importFileText(int index) {
  return "File " + std::to_string(index) + ": notes on topic " + std::to_string(index) +
         " and the shared entity, with words that differ per file: w" + std::to_string(index * 7) + " w" +
         std::to_string(index * 13) + ".";
}

// The N of the "File N:" that the prompt's text starts with; -1 for none.
inline int importFileIndexOf(const std::string& prompt) {
  const std::size_t start = prompt.rfind("File ");
  if (start == std::string::npos) return -1;
  return std::stoi(prompt.substr(start + 5));
}

inline std::string importEntityAnswer(const std::string& prompt) {
  const std::string topic = "Topic " + std::to_string(importFileIndexOf(prompt));
  return topic + "|Concept|What the file is about\nShared Entity|Concept|Named in every file";
}

inline std::string importRelationAnswer(const std::string& prompt) {
  return "Topic " + std::to_string(importFileIndexOf(prompt)) + "|part_of|Shared Entity";
}

}  // namespace mindloom::testing
