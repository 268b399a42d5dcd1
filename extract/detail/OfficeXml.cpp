#include "extract/detail/OfficeXml.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/Characters.h"
#include "extract/detail/ZipArchive.h"

namespace mindloom::extract::detail {
namespace {

using namespace std::string_view_literals;

// text:s may ask for any number of spaces; more than a line's worth adds nothing readable.
constexpr long kMaxRepeatedSpaces = 1024;

std::string_view localName(const char* name) {
  const std::string_view full(name);
  const std::size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

bool hasPrefix(const char* name) { return std::strchr(name, ':') != nullptr; }

// What the XML parts of one document may still take: the nodes left of kMaxXmlNodes, counted
// from a part's markup before it is parsed, so that a part of millions of empty elements is
// refused before its tree takes memory, and a part's parse, which cannot be stopped, is kept
// short by kMaxXmlNodesPerPart; and the stop, looked at while a part is counted and while its
// tree is walked.
class XmlBudget {
 public:
  explicit XmlBudget(const std::stop_token& stop) : m_stop(stop) {}

  // Takes the most nodes `bytes` can parse into: an element for each tag opened, a run of text
  // before each tag, an attribute for each '='.
  void take(std::string_view bytes) {
    std::size_t partNodes = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kBytesBetweenStops) {
      throwIfStopped();
      const std::string_view block = bytes.substr(at, kBytesBetweenStops);
      for (std::size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '<') partNodes += at + i + 1 < bytes.size() && bytes[at + i + 1] == '/' ? 1 : 2;
        if (block[i] == '=') ++partNodes;
      }
      if (partNodes > kMaxXmlNodesPerPart || partNodes > m_nodesLeft)
        throw IngestionError::extractionFailed("document too complex");
    }
    m_nodesLeft -= partNodes;
  }

  // Called for each node walked.
  void visit() {
    if (++m_visited % kNodesBetweenStops == 0) throwIfStopped();
  }

  void throwIfStopped() const {
    if (m_stop.stop_requested()) throw ExtractionStopped();
  }

 private:
  static constexpr std::size_t kBytesBetweenStops = 1024 * 1024;
  static constexpr std::size_t kNodesBetweenStops = 64 * 1024;

  const std::stop_token& m_stop;
  std::size_t m_nodesLeft = kMaxXmlNodes;
  std::size_t m_visited = 0;
};

// Parses a part in place. Whitespace-only text is kept: a run holding one space is text.
pugi::xml_document parse(std::string& bytes, XmlBudget& budget) {
  budget.take(bytes);
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer_inplace(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
  if (!result) throw IngestionError::extractionFailed("damaged or incomplete document");
  budget.throwIfStopped();
  return document;
}

// Visits the nodes below `root` depth first without recursion, so that nesting as deep as a
// hostile part makes it costs no stack. `visitor.enter(node)` says whether to visit the node's
// children; `visitor.leave(node)` follows once they are done.
template <typename Visitor>
void walk(pugi::xml_node root, Visitor& visitor, XmlBudget& budget) {
  pugi::xml_node node = root.first_child();
  while (node) {
    budget.visit();
    if (visitor.enter(node) && node.first_child()) {
      node = node.first_child();
      continue;
    }
    for (;;) {
      visitor.leave(node);
      if (pugi::xml_node next = node.next_sibling()) {
        node = next;
        break;
      }
      node = node.parent();
      if (node == root) {
        node = pugi::xml_node();
        break;
      }
    }
  }
}

// The text a document gives, as its readers write it, within kMaxDocumentTextBytes: markup can
// ask for far more text than it takes (an OpenDocument <text:s> for a thousand spaces), so the
// stop is looked at as the text grows as well as between nodes.
class DocumentText {
 public:
  explicit DocumentText(const XmlBudget& budget) : m_budget(budget) {}

  DocumentText& operator+=(std::string_view piece) {
    makeRoom(piece.size());
    m_text += piece;
    return *this;
  }
  DocumentText& operator+=(char c) {
    makeRoom(1);
    m_text += c;
    return *this;
  }
  void append(std::size_t count, char c) {
    makeRoom(count);
    m_text.append(count, c);
  }
  std::string take() { return std::move(m_text); }

 private:
  static constexpr std::size_t kBytesBetweenStops = 1024 * 1024;

  void makeRoom(std::size_t bytes) {
    if (bytes > kMaxDocumentTextBytes - m_text.size())
      throw IngestionError::extractionFailed("document too large");
    if (m_text.size() + bytes >= m_nextStop) {
      m_budget.throwIfStopped();
      m_nextStop = m_text.size() + bytes + kBytesBetweenStops;
    }
  }

  const XmlBudget& m_budget;
  std::string m_text;
  std::size_t m_nextStop = kBytesBetweenStops;
};

void appendCharacterData(DocumentText& text, pugi::xml_node element) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
}

// WordprocessingML and DrawingML: text is in <t> elements, a paragraph is a <p>.
class OfficeOpenXmlText {
 public:
  explicit OfficeOpenXmlText(DocumentText& text) : m_text(text) {}

  bool enter(pugi::xml_node node) {
    if (node.type() != pugi::node_element) return false;
    const std::string_view name = localName(node.name());
    // Properties (pPr, rPr, sectPr, tblPr, bodyPr, ...) hold tab stops and no text.
    if (name.ends_with("Pr") || name == "tblGrid"sv || name == "lstStyle"sv) return false;
    // Deleted runs, field instructions, and the copy of a drawing for older readers.
    if (name == "del"sv || name == "delText"sv || name == "instrText"sv || name == "delInstrText"sv ||
        name == "Fallback"sv)
      return false;
    if (name == "t"sv) {
      appendCharacterData(m_text, node);
      return false;
    }
    if (name == "tab"sv) {
      m_text += '\t';
    } else if (name == "br"sv || name == "cr"sv) {
      m_text += '\n';
    } else if (name == "noBreakHyphen"sv) {
      m_text += '-';
    }
    return true;
  }

  void leave(pugi::xml_node node) {
    if (node.type() == pugi::node_element && localName(node.name()) == "p"sv) m_text += '\n';
  }

 private:
  DocumentText& m_text;
};

// OpenDocument text: paragraphs and headings, white space collapsed to one space, text:s
// for the spaces that are meant.
class OpenDocumentText {
 public:
  explicit OpenDocumentText(DocumentText& text) : m_text(text) {}

  bool enter(pugi::xml_node node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (m_paragraphDepth > 0) appendCollapsed(node.value());
      return false;
    }
    if (node.type() != pugi::node_element) return false;
    const std::string_view name = localName(node.name());
    if (name == "note"sv || name == "annotation"sv || name == "tracked-changes"sv ||
        name == "automatic-styles"sv || name == "font-face-decls"sv || name == "scripts"sv ||
        name == "forms"sv || name == "sequence-decls"sv || name == "variable-decls"sv ||
        name == "user-field-decls"sv || name == "desc"sv || name == "title"sv)
      return false;
    if (name == "p"sv || name == "h"sv) {
      ++m_paragraphDepth;
      m_afterSpace = true;  // white space at the start of a paragraph is dropped
    } else if (m_paragraphDepth > 0 && name == "s"sv) {
      const long count =
          std::clamp(node.attribute("text:c").as_llong(1), 0ll, static_cast<long long>(kMaxRepeatedSpaces));
      m_text.append(static_cast<std::size_t>(count), ' ');
      m_afterSpace = false;
    } else if (m_paragraphDepth > 0 && name == "tab"sv) {
      m_text += '\t';
      m_afterSpace = false;
    } else if (m_paragraphDepth > 0 && name == "line-break"sv) {
      m_text += '\n';
      m_afterSpace = true;
    }
    return true;
  }

  void leave(pugi::xml_node node) {
    if (node.type() != pugi::node_element) return;
    const std::string_view name = localName(node.name());
    if (name == "p"sv || name == "h"sv) {
      m_text += '\n';
      --m_paragraphDepth;
      m_afterSpace = true;
    }
  }

 private:
  void appendCollapsed(std::string_view value) {
    for (const char c : value) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!m_afterSpace) m_text += ' ';
        m_afterSpace = true;
      } else {
        m_text += c;
        m_afterSpace = false;
      }
    }
  }

  DocumentText& m_text;
  int m_paragraphDepth = 0;
  bool m_afterSpace = true;
};

// A part name from a relationship's target, relative to the folder of the part that names it
// ("word/" for "word/document.xml") or absolute ("/ppt/slides/slide1.xml"). Only a name inside
// the archive comes out: ".." stops at its root.
std::string resolvePartName(std::string_view sourceFolder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(sourceFolder) + std::string(target);
  std::vector<std::string_view> segments;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == "."sv) continue;
    if (segment == ".."sv) {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string name;
  for (const std::string_view segment : segments) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name;
}

std::string folderOf(std::string_view partName) {
  const std::size_t slash = partName.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(partName.substr(0, slash + 1));
}

std::string relationshipsPartOf(std::string_view partName) {
  const std::size_t slash = partName.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : partName.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? partName : partName.substr(slash + 1);
  return std::string(folder) + "_rels/" + std::string(file) + ".rels";
}

struct Relationship {
  std::string type;
  std::string target;  // resolved to a part name
};

// The internal relationships of a part, by identifier; empty when it has none.
std::map<std::string, Relationship> relationshipsOf(ZipArchive& archive, std::string_view partName,
                                                    XmlBudget& budget) {
  std::map<std::string, Relationship> relationships;
  std::optional<std::string> bytes = archive.read(relationshipsPartOf(partName));
  if (!bytes) return relationships;
  const pugi::xml_document document = parse(*bytes, budget);
  const std::string folder = folderOf(partName);
  for (pugi::xml_node node = document.document_element().first_child(); node; node = node.next_sibling()) {
    budget.visit();
    if (node.type() != pugi::node_element || localName(node.name()) != "Relationship"sv) continue;
    if (std::string_view(node.attribute("TargetMode").value()) == "External"sv) continue;
    relationships[node.attribute("Id").value()] = Relationship{
        node.attribute("Type").value(), resolvePartName(folder, node.attribute("Target").value())};
  }
  return relationships;
}

void appendPartText(ZipArchive& archive, const std::string& partName, DocumentText& text, XmlBudget& budget) {
  std::optional<std::string> bytes = archive.read(partName);
  if (!bytes) throw IngestionError::extractionFailed("damaged or incomplete document");
  const pugi::xml_document document = parse(*bytes, budget);
  OfficeOpenXmlText visitor(text);
  walk(document, visitor, budget);
}

// The slides of a presentation in its order: the relationship identifiers of its slide list.
std::string presentationText(ZipArchive& archive, const std::string& presentationPart,
                             const pugi::xml_document& presentation, XmlBudget& budget) {
  const std::map<std::string, Relationship> relationships =
      relationshipsOf(archive, presentationPart, budget);
  DocumentText text(budget);
  for (pugi::xml_node list = presentation.document_element().first_child(); list;
       list = list.next_sibling()) {
    if (list.type() != pugi::node_element || localName(list.name()) != "sldIdLst"sv) continue;
    for (pugi::xml_node slide = list.first_child(); slide; slide = slide.next_sibling()) {
      budget.visit();
      if (slide.type() != pugi::node_element) continue;
      // The relationship is the prefixed "id" (r:id); the bare "id" is the slide's number.
      for (pugi::xml_attribute attribute = slide.first_attribute(); attribute;
           attribute = attribute.next_attribute()) {
        if (!hasPrefix(attribute.name()) || localName(attribute.name()) != "id"sv) continue;
        const auto found = relationships.find(attribute.value());
        if (found != relationships.end()) appendPartText(archive, found->second.target, text, budget);
      }
    }
  }
  return text.take();
}

std::string officeOpenXmlText(ZipArchive& archive, XmlBudget& budget) {
  std::string mainPart;
  for (const auto& [id, relationship] : relationshipsOf(archive, "", budget)) {
    if (relationship.type.ends_with("/officeDocument")) {
      mainPart = relationship.target;
      break;
    }
  }
  if (mainPart.empty()) {
    if (archive.contains("word/document.xml"))
      mainPart = "word/document.xml";
    else if (archive.contains("ppt/presentation.xml"))
      mainPart = "ppt/presentation.xml";
    else
      throw IngestionError::unsupportedFileType("unsupported document type");
  }
  std::optional<std::string> bytes = archive.read(mainPart);
  if (!bytes) throw IngestionError::extractionFailed("damaged or incomplete document");
  const pugi::xml_document document = parse(*bytes, budget);
  const std::string_view root = localName(document.document_element().name());
  if (root == "presentation"sv) return presentationText(archive, mainPart, document, budget);
  if (root != "document"sv)
    throw IngestionError::unsupportedFileType("unsupported document type");  // a workbook, say
  DocumentText text(budget);
  OfficeOpenXmlText visitor(text);
  walk(document, visitor, budget);
  return text.take();
}

std::string openDocumentText(ZipArchive& archive, XmlBudget& budget) {
  std::optional<std::string> bytes = archive.read("content.xml");
  if (!bytes) throw IngestionError::extractionFailed("damaged or incomplete document");
  const pugi::xml_document document = parse(*bytes, budget);
  DocumentText text(budget);
  OpenDocumentText visitor(text);
  walk(document, visitor, budget);
  return text.take();
}

}  // namespace

std::string readOfficeArchive(ZipArchive& archive) {
  XmlBudget budget(archive.stop());
  if (std::optional<std::string> mimetype = archive.read("mimetype");
      mimetype && mimetype->starts_with("application/vnd.oasis.opendocument."))
    return validUtf8(openDocumentText(archive, budget), archive.stop());
  if (archive.contains("[Content_Types].xml"))
    return validUtf8(officeOpenXmlText(archive, budget), archive.stop());
  throw IngestionError::unsupportedFileType("unsupported document type");
}

}  // namespace mindloom::extract::detail
