#include "vectorstore/BM25Index.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace semblant {

// ---- Tokenizer

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII text has no diacritics and lower-cases byte by byte, so most texts never reach ICU.
std::vector<std::string> tokenizeAscii(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && !isAsciiAlphanumeric(text[position])) ++position;
    const std::size_t start = position;
    while (position < text.size() && isAsciiAlphanumeric(text[position])) ++position;
    if (position == start) break;
    std::string token(text.substr(start, position - start));
    for (char& c : token)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

std::vector<std::string> tokenizeUnicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* compose = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return {};  // ICU without its data cannot tokenize anything
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());
  const icu::UnicodeString decomposed = decompose->normalize(lowered, status);
  // Diacritics are the non-spacing marks a decomposition splits off the base letters.
  icu::UnicodeString folded;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) folded.append(c);
    i += U16_LENGTH(c);
  }
  // Recompose so that, for example, Hangul syllables come back whole.
  const icu::UnicodeString composed = compose->normalize(folded, status);
  if (U_FAILURE(status)) return {};
  std::vector<std::string> tokens;
  int32_t start = -1;
  auto flush = [&](int32_t end) {
    if (start < 0) return;
    std::string token;
    composed.tempSubStringBetween(start, end).toUTF8String(token);
    tokens.push_back(std::move(token));
    start = -1;
  };
  for (int32_t i = 0; i < composed.length();) {
    const UChar32 c = composed.char32At(i);
    if (isAlphanumeric(c)) {
      if (start < 0) start = i;
    } else {
      flush(i);
    }
    i += U16_LENGTH(c);
  }
  flush(composed.length());
  return tokens;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  return isAscii(text) ? tokenizeAscii(text) : tokenizeUnicode(text);
}

// ---- Index

BM25Index::BM25Index(const std::vector<SemblantDocument>& documents, float k1, float b) : m_k1(k1), m_b(b) {
  m_slots.reserve(documents.size());
  for (const SemblantDocument& document : documents) upsertLocked(BM25Document(document));
  recomputeAverageLength();
}

BM25Index::BM25Index(const std::vector<BM25Document>& documents, float k1, float b) : m_k1(k1), m_b(b) {
  m_slots.reserve(documents.size());
  for (const BM25Document& document : documents) upsertLocked(document);
  recomputeAverageLength();
}

void BM25Index::addDocument(const SemblantDocument& document) { upsertDocument(BM25Document(document)); }
void BM25Index::addDocument(const BM25Document& document) { upsertDocument(document); }
void BM25Index::updateDocument(const SemblantDocument& document) { upsertDocument(BM25Document(document)); }
void BM25Index::updateDocument(const BM25Document& document) { upsertDocument(document); }

void BM25Index::upsertDocument(const BM25Document& document) {
  std::unique_lock lock(m_mutex);
  upsertLocked(document);
  recomputeAverageLength();
}

void BM25Index::removeDocument(const Uuid& id) {
  std::unique_lock lock(m_mutex);
  const auto found = m_slotById.find(id);
  if (found == m_slotById.end()) return;
  const std::uint32_t slot = found->second;
  m_slotById.erase(found);
  unindexSlot(slot);
  m_slots[slot] = Slot{BM25Document(Uuid(), {}, {}), {}, false};
  m_freeSlots.push_back(slot);
  recomputeAverageLength();
}

bool BM25Index::containsDocument(const Uuid& id) const {
  std::shared_lock lock(m_mutex);
  return m_slotById.contains(id);
}

void BM25Index::clear() {
  std::unique_lock lock(m_mutex);
  m_slotById.clear();
  m_slots.clear();
  m_freeSlots.clear();
  m_termIds.clear();
  m_terms.clear();
  m_freeTerms.clear();
  m_totalLength = 0;
  m_averageDocumentLength = 0.0f;
}

std::int64_t BM25Index::count() const {
  std::shared_lock lock(m_mutex);
  return static_cast<std::int64_t>(m_slotById.size());
}

std::int64_t BM25Index::documentFrequency(std::string_view term) const {
  std::shared_lock lock(m_mutex);
  const auto found = m_termIds.find(term);
  return found == m_termIds.end() ? 0 : static_cast<std::int64_t>(m_terms[found->second].postings.size());
}

float BM25Index::averageDocumentLength() const {
  std::shared_lock lock(m_mutex);
  return m_averageDocumentLength;
}

std::uint32_t BM25Index::termId(const std::string& text) {
  if (const auto found = m_termIds.find(text); found != m_termIds.end()) return found->second;
  std::uint32_t id;
  if (!m_freeTerms.empty()) {
    id = m_freeTerms.back();
    m_freeTerms.pop_back();
    m_terms[id].text = text;
  } else {
    id = static_cast<std::uint32_t>(m_terms.size());
    m_terms.push_back(Term{text, {}});
  }
  m_termIds.emplace(text, id);
  return id;
}

// Adds one document without recomputing the average, so a build does that once.
void BM25Index::upsertLocked(const BM25Document& document) {
  std::uint32_t slot;
  if (const auto found = m_slotById.find(document.id); found != m_slotById.end()) {
    slot = found->second;
    unindexSlot(slot);
  } else if (!m_freeSlots.empty()) {
    slot = m_freeSlots.back();
    m_freeSlots.pop_back();
    m_slotById.emplace(document.id, slot);
  } else {
    slot = static_cast<std::uint32_t>(m_slots.size());
    m_slots.push_back(Slot{document, {}, false});
    m_slotById.emplace(document.id, slot);
  }
  std::vector<std::uint32_t> tokens;
  for (const std::string& token : tokenize(document.text)) tokens.push_back(termId(token));
  // Term frequencies: equal ids are adjacent once sorted.
  std::vector<std::uint32_t> sorted = tokens;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    m_terms[sorted[i]].postings.push_back(Posting{slot, static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  m_totalLength += static_cast<std::int64_t>(tokens.size());
  m_slots[slot] = Slot{document, std::move(tokens), true};
}

// Takes a slot's postings, frequencies and length out of the index; the slot keeps its tokens.
void BM25Index::unindexSlot(std::uint32_t slot) {
  std::vector<std::uint32_t> distinct = m_slots[slot].tokens;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const std::uint32_t id : distinct) {
    auto& postings = m_terms[id].postings;
    const auto found =
        std::find_if(postings.begin(), postings.end(), [&](const Posting& p) { return p.slot == slot; });
    if (found != postings.end()) {
      *found = postings.back();
      postings.pop_back();
    }
    if (postings.empty()) {
      m_termIds.erase(m_terms[id].text);
      m_terms[id] = Term{};
      m_freeTerms.push_back(id);
    }
  }
  m_totalLength -= static_cast<std::int64_t>(m_slots[slot].tokens.size());
}

void BM25Index::recomputeAverageLength() {
  m_averageDocumentLength =
      m_slotById.empty() ? 0.0f : static_cast<float>(m_totalLength) / static_cast<float>(m_slotById.size());
}

std::vector<BM25Hit> BM25Index::search(std::string_view query, std::int64_t topK) const {
  const std::vector<std::string> queryTokens = tokenize(query);
  if (queryTokens.empty() || topK <= 0) return {};
  std::shared_lock lock(m_mutex);
  const float documentCount = static_cast<float>(m_slotById.size());
  const float lengthDivisor = std::max(1e-9f, m_averageDocumentLength);
  // A document without any query term scores 0 (or NaN for an empty document under b = 1)
  // and is never returned, so only the postings of the query's terms need scoring. Each
  // document's terms are added in query order, as a pass over all documents would add them.
  std::vector<float> scores(m_slots.size(), 0.0f);
  std::vector<char> touched(m_slots.size(), 0);
  std::vector<std::uint32_t> candidates;
  for (const std::string& token : queryTokens) {
    const auto found = m_termIds.find(token);
    if (found == m_termIds.end()) continue;  // df 0 and f 0 everywhere: adds 0 to every score
    const auto& postings = m_terms[found->second].postings;
    const float df = static_cast<float>(postings.size());
    const float idf = std::log(std::max(1e-9f, ((documentCount - df) + 0.5f) / (df + 0.5f)));
    for (const Posting& posting : postings) {
      const float length = static_cast<float>(m_slots[posting.slot].tokens.size());
      const float f = static_cast<float>(posting.termFrequency);
      scores[posting.slot] +=
          (((m_k1 + 1.0f) * f) / ((((length * m_b) / lengthDivisor) + (1.0f - m_b)) * m_k1 + f)) * idf;
      if (!touched[posting.slot]) {
        touched[posting.slot] = 1;
        candidates.push_back(posting.slot);
      }
    }
  }
  std::vector<std::uint32_t> positive;
  for (const std::uint32_t slot : candidates)
    if (scores[slot] > 0.0f) positive.push_back(slot);
  const std::size_t keep = std::min(positive.size(), static_cast<std::size_t>(topK));
  // Highest first; equal scores keep the order in which the documents were first reached.
  std::vector<std::uint32_t> order(positive.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::uint32_t left, std::uint32_t right) {
                      const float a = scores[positive[left]], b = scores[positive[right]];
                      return a != b ? a > b : left < right;
                    });
  std::vector<BM25Hit> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const std::uint32_t slot = positive[order[i]];
    hits.push_back(BM25Hit{m_slots[slot].document, scores[slot]});
  }
  return hits;
}

}  // namespace semblant
