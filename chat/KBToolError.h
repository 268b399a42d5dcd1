#pragma once

#include <exception>
#include <string>

namespace mindloom {

// The one error that leaves the knowledge-base search tool: none of the identifiers it was
// given names a registered knowledge base. what() is the text screens show.
class KBToolError : public std::exception {
 public:
  enum class Kind { NoKnowledgeBaseSelected = 1 };

  static KBToolError noKnowledgeBaseSelected() {
    return KBToolError(Kind::NoKnowledgeBaseSelected, "No knowledge base selected");
  }

  Kind kind() const noexcept { return m_kind; }
  // The error's domain and code, as logs and callers that branch on numbers know it.
  static constexpr const char* kDomain = "KBToolService";
  int code() const noexcept { return static_cast<int>(m_kind); }
  const char* what() const noexcept override { return m_description.c_str(); }

 private:
  KBToolError(Kind kind, std::string description) : m_kind(kind), m_description(std::move(description)) {}

  Kind m_kind;
  std::string m_description;
};

}  // namespace mindloom
