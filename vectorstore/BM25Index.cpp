#include "vectorstore/BM25Index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vectorstore/ConcurrentBatch.h"
#include "vectorstore/detail/DocumentCache.h"
#include "vectorstore/detail/LargeText.h"

namespace semblant {

// ---- Tokenizer

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// ASCII text has no diacritics and lower-cases byte by byte, so most texts never reach ICU.
void tokenizeAscii(std::string_view text, const std::function<void(std::string_view)>& visit) {
  std::string token;
  std::size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && !isAsciiAlphanumeric(text[position])) ++position;
    const std::size_t start = position;
    while (position < text.size() && isAsciiAlphanumeric(text[position])) ++position;
    if (position == start) break;
    token.assign(text.data() + start, position - start);
    for (char& c : token)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    visit(token);
  }
}

bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

void tokenizeUnicode(std::string_view text, const std::function<void(std::string_view)>& visit) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* compose = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return;  // ICU without its data cannot tokenize anything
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
  if (U_FAILURE(status)) return;
  std::string token;
  int32_t start = -1;
  auto flush = [&](int32_t end) {
    if (start < 0) return;
    token.clear();
    composed.tempSubStringBetween(start, end).toUTF8String(token);
    visit(token);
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
}

// Texts are cut into blocks of about this many bytes, each ending before an ASCII white-space
// character, so a long text is never held in a second form as a whole. No rule of the
// tokenizer looks across white space (it ends every token, and it ends the context of the
// one case mapping that has any, the Greek final sigma), so blocks tokenize as the whole
// text would; and a block of ASCII takes the fast path even when the text elsewhere is not.
constexpr std::size_t kTokenizerBlock = 1 << 16;

// The pieces of `text` of about `size` bytes each, every one but the last ending before an
// ASCII white-space character.
template <typename Visit>
void forEachBlock(std::string_view text, std::size_t size, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + size);
    while (end < text.size() && !isAsciiSpace(text[end])) ++end;
    visit(text.substr(start, end - start));
    start = end;
  }
}

// A block that is not all ASCII goes to ICU in small pieces, so that the ASCII around a few
// accented words still takes the fast path.
constexpr std::size_t kUnicodePiece = 256;

}  // namespace

void forEachToken(std::string_view text, const std::function<void(std::string_view token)>& visit) {
  forEachBlock(text, kTokenizerBlock, [&](std::string_view block) {
    if (isAscii(block)) return tokenizeAscii(block, visit);
    forEachBlock(block, kUnicodePiece, [&](std::string_view piece) {
      if (isAscii(piece))
        tokenizeAscii(piece, visit);
      else
        tokenizeUnicode(piece, visit);
    });
  });
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  forEachToken(text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

// ---- Index

BM25Index::BM25Index(const std::vector<SemblantDocument>& documents, float k1, float b) : m_k1(k1), m_b(b) {
  m_slots.reserve(documents.size());
  for (const SemblantDocument& document : documents)
    upsertLocked(document.id, document.createdAt, std::make_shared<const std::string>(document.text));
  recomputeAverageLength();
}

BM25Index::BM25Index(const std::vector<BM25Document>& documents, float k1, float b) : m_k1(k1), m_b(b) {
  m_slots.reserve(documents.size());
  for (const BM25Document& document : documents)
    upsertLocked(document.id, document.createdAt, std::make_shared<const std::string>(document.text));
  recomputeAverageLength();
}

namespace {

// A build tokenizes pieces of the texts in parallel, each piece into its distinct terms and
// their counts, and merges them into the index in document order. A long text is cut into
// pieces at white space, where the tokenizer's blocks may end too, so its pieces hold the
// tokens of the whole text. Pieces are counted a batch at a time, which bounds the counts
// held at once; terms the index already knows are counted by id, which needs no lock since
// the index changes only between batches. A term new to the index costs a string of its own
// in every piece that holds it, so the batches start small and grow: the first ones teach the
// index most of the vocabulary, and the later ones count nearly every term by id.
constexpr std::size_t kBuildPieceBytes = 1 << 20;
constexpr std::size_t kBuildBatchPieces = 4096;
constexpr std::size_t kFirstBatchBytes = 2 << 20;
constexpr std::size_t kBuildBatchBytes = 64 << 20;

struct BuildPiece {
  std::size_t document;
  std::string_view text;
  bool lastOfDocument;
};

struct PieceCounts {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> known;  // (term id, count)
  std::vector<std::pair<std::string, std::uint32_t>> unknown;  // terms new to the index
  std::uint32_t length = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

std::uint64_t termHash(std::string_view text) { return std::hash<std::string_view>()(text); }

std::uint64_t textChecksum(std::string_view text) {
  return detail::chainedChecksum(0, text.data(), text.size());
}

}  // namespace

BM25Index::BM25Index(const DocumentSnapshot& documents, float k1, float b)
    : BM25Index(documents, k1, b, std::filesystem::path()) {}

BM25Index::BM25Index(const DocumentSnapshot& documents, float k1, float b,
                     const std::filesystem::path& cacheFile)
    : m_k1(k1), m_b(b) {
  // Reading the cache file is most of a build from it: it is read while the list is checked.
  std::future<std::unique_ptr<CacheContents>> cacheRead;
  if (!cacheFile.empty()) {
    auto read = [cacheFile] { return readCache(cacheFile); };
    try {
      cacheRead = std::async(std::launch::async, read);
    } catch (const std::system_error&) {
      cacheRead = std::async(std::launch::deferred, read);  // no thread to be had: read it after
    }
  }
  // The later of two documents with one identifier is the one indexed.
  // A list in identifier order, as the file storage gives it, holds the two next to each other.
  std::vector<std::size_t> which;
  which.reserve(documents.size());
  const auto byId = [](const SharedDocument& document) { return document->id; };
  if (std::ranges::is_sorted(documents, {}, byId)) {
    for (std::size_t i = 0; i < documents.size(); ++i)
      if (i + 1 == documents.size() || documents[i + 1]->id != documents[i]->id) which.push_back(i);
  } else {
    std::unordered_map<Uuid, std::size_t> last;
    last.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) last.insert_or_assign(documents[i]->id, i);
    for (std::size_t i = 0; i < documents.size(); ++i)
      if (last[documents[i]->id] == i) which.push_back(i);
  }
  m_slots.reserve(which.size());
  std::vector<std::uint64_t> checksums(documents.size(), 0);
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  detail::runBounded(which.size(), static_cast<std::int64_t>(threads),
                     [&](std::size_t i) { checksums[which[i]] = textChecksum(documents[which[i]]->text); });
  if (cacheRead.valid()) which = takeFromCache(*cacheRead.get(), documents, which, checksums);
  m_cacheUse.counted = which.size();
  countDocuments(documents, which, checksums);
  recomputeAverageLength();
}

void BM25Index::countDocuments(const DocumentSnapshot& documents, const std::vector<std::size_t>& which,
                               const std::vector<std::uint64_t>& checksums) {
  std::vector<BuildPiece> pieces;
  pieces.reserve(which.size());
  for (const std::size_t i : which) {
    forEachBlock(documents[i]->text, kBuildPieceBytes, [&](std::string_view piece) {
      pieces.push_back(
          {i, piece, piece.data() + piece.size() == documents[i]->text.data() + documents[i]->text.size()});
    });
    if (documents[i]->text.empty()) pieces.push_back({i, {}, true});
  }

  // Counts the pieces [first, end) into `counted`, with counts of its own.
  auto countRange = [&](std::size_t first, std::size_t end, std::vector<PieceCounts>& counted,
                        std::size_t offset) {
    std::vector<std::uint32_t> counts(m_terms.size(), 0);
    std::vector<std::uint32_t> touched;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> unknown;
    for (std::size_t index = first; index < end; ++index) {
      PieceCounts& result = counted[index - offset];
      forEachToken(pieces[index].text, [&](std::string_view token) {
        ++result.length;
        const std::uint32_t id = findTerm(token, termHash(token));
        if (id != kNoTerm) {
          if (counts[id]++ == 0) touched.push_back(id);
        } else if (const auto found = unknown.find(token); found != unknown.end()) {
          ++found->second;
        } else {
          unknown.emplace(token, 1);
        }
      });
      result.known.reserve(touched.size());
      for (const std::uint32_t id : touched) {
        result.known.emplace_back(id, counts[id]);
        counts[id] = 0;
      }
      touched.clear();
      result.unknown.assign(std::make_move_iterator(unknown.begin()), std::make_move_iterator(unknown.end()));
      unknown.clear();
    }
  };

  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::uint32_t> distinct;
  std::uint32_t length = 0;
  std::size_t batchBudget = kFirstBatchBytes;
  for (std::size_t first = 0, count = 0; first < pieces.size(); first += count) {
    std::size_t batchBytes = 0;
    for (count = 0; first + count < pieces.size() && count < kBuildBatchPieces &&
                    (count == 0 || batchBytes + pieces[first + count].text.size() + 1 <= batchBudget);
         ++count)
      batchBytes += pieces[first + count].text.size() + 1;
    batchBudget = std::min(batchBudget * 2, kBuildBatchBytes);
    std::vector<PieceCounts> counted(count);
    // Ranges of about equal text, so that the pieces of one long text spread over the threads.
    const std::size_t rangeBytes = batchBytes / (threads * 4) + 1;
    std::vector<std::size_t> bounds{first};
    std::size_t bytes = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      bytes += pieces[i].text.size() + 1;
      if (bytes >= rangeBytes || i + 1 == first + count) {
        bounds.push_back(i + 1);
        bytes = 0;
      }
    }
    detail::runBounded(bounds.size() - 1, static_cast<std::int64_t>(threads), [&](std::size_t range) {
      countRange(bounds[range], bounds[range + 1], counted, first);
    });
    for (std::size_t i = 0; i < count; ++i) {
      auto add = [&](std::uint32_t id, std::uint32_t termCount) {
        if (m_termCounts[id] == 0) distinct.push_back(id);
        m_termCounts[id] += termCount;
      };
      for (const auto& [id, termCount] : counted[i].known) add(id, termCount);
      for (const auto& [term, termCount] : counted[i].unknown) add(termId(term), termCount);
      length += counted[i].length;
      counted[i] = PieceCounts{};
      const BuildPiece& piece = pieces[first + i];
      if (!piece.lastOfDocument) continue;
      const SharedDocument& document = documents[piece.document];
      const auto slot = static_cast<std::uint32_t>(m_slots.size());
      for (const std::uint32_t id : distinct) {
        m_terms[id].postings.push_back(Posting{slot, m_termCounts[id]});
        m_termCounts[id] = 0;
      }
      m_slots.push_back(Slot{document->id, document->createdAt,
                             std::shared_ptr<const std::string>(document, &document->text), length, true,
                             checksums[piece.document]});
      m_slotById.emplace(document->id, slot);
      m_totalLength += length;
      distinct.clear();
      length = 0;
    }
  }
}

void BM25Index::addDocument(const SemblantDocument& document) { upsertDocument(BM25Document(document)); }
void BM25Index::addDocument(const BM25Document& document) { upsertDocument(document); }
void BM25Index::updateDocument(const SemblantDocument& document) { upsertDocument(BM25Document(document)); }
void BM25Index::updateDocument(const BM25Document& document) { upsertDocument(document); }

void BM25Index::upsertDocument(const BM25Document& document) {
  auto text = std::make_shared<const std::string>(document.text);
  std::unique_lock lock(m_mutex);
  upsertLocked(document.id, document.createdAt, std::move(text));
  recomputeAverageLength();
}

void BM25Index::removeDocument(const Uuid& id) {
  std::unique_lock lock(m_mutex);
  const auto found = m_slotById.find(id);
  if (found == m_slotById.end()) return;
  const std::uint32_t slot = found->second;
  m_slotById.erase(found);
  unindexSlot(slot);
  m_slots[slot] = Slot{};
  m_freeSlots.push_back(slot);
  recomputeAverageLength();
}

bool BM25Index::containsDocument(const Uuid& id) const {
  std::shared_lock lock(m_mutex);
  return m_slotById.contains(id);
}

void BM25Index::clear() {
  std::unique_lock lock(m_mutex);
  m_cleared = true;
  m_slotById.clear();
  m_slots.clear();
  m_freeSlots.clear();
  m_termTable.clear();
  m_termTableUsed = 0;
  m_terms.clear();
  m_postingBlocks.clear();
  m_freeTerms.clear();
  m_termCounts.clear();
  m_totalLength = 0;
  m_averageDocumentLength = 0.0f;
}

std::int64_t BM25Index::count() const {
  std::shared_lock lock(m_mutex);
  return static_cast<std::int64_t>(m_slotById.size());
}

std::int64_t BM25Index::documentFrequency(std::string_view term) const {
  std::shared_lock lock(m_mutex);
  const std::uint32_t id = findTerm(term, termHash(term));
  return id == kNoTerm ? 0 : static_cast<std::int64_t>(m_terms[id].postings.size());
}

float BM25Index::averageDocumentLength() const {
  std::shared_lock lock(m_mutex);
  return m_averageDocumentLength;
}

std::uint32_t BM25Index::termId(std::string_view text) {
  const std::uint64_t hash = termHash(text);
  if (const std::uint32_t found = findTerm(text, hash); found != kNoTerm) return found;
  std::uint32_t id;
  if (!m_freeTerms.empty()) {
    id = m_freeTerms.back();
    m_freeTerms.pop_back();
    m_terms[id].text = std::string(text);
  } else {
    id = static_cast<std::uint32_t>(m_terms.size());
    m_terms.push_back(Term{std::string(text), {}});
    m_termCounts.push_back(0);
  }
  insertTerm(id, hash);
  return id;
}

// ---- Postings

BM25Index::PostingList& BM25Index::PostingList::operator=(PostingList&& other) noexcept {
  if (this == &other) return *this;
  if (m_owned) delete[] m_data;
  m_data = std::exchange(other.m_data, nullptr);
  m_size = std::exchange(other.m_size, 0);
  m_capacity = std::exchange(other.m_capacity, 0);
  m_owned = std::exchange(other.m_owned, false);
  return *this;
}

BM25Index::PostingList::~PostingList() {
  if (m_owned) delete[] m_data;
}

void BM25Index::PostingList::push_back(Posting posting) {
  if (m_size == m_capacity) {
    const std::size_t capacity = std::max<std::size_t>(4, m_capacity * 2);
    auto* grown = new Posting[capacity];
    std::copy(m_data, m_data + m_size, grown);
    if (m_owned) delete[] m_data;
    m_data = grown;
    m_capacity = capacity;
    m_owned = true;
  }
  m_data[m_size++] = posting;
}

// ---- Term table

std::uint32_t BM25Index::findTerm(std::string_view text, std::uint64_t hash) const {
  if (m_termTable.empty()) return kNoTerm;
  const std::size_t mask = m_termTable.size() - 1;
  const auto check = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t place = hash & mask;; place = (place + 1) & mask) {
    const TermEntry& entry = m_termTable[place];
    if (entry.id == kNoTerm) return kNoTerm;
    if (entry.check == check && m_terms[entry.id].text == text) return entry.id;
  }
}

void BM25Index::insertTerm(std::uint32_t id, std::uint64_t hash) {
  if ((m_termTableUsed + 1) * 2 > m_termTable.size()) {
    std::vector<TermEntry> old = std::move(m_termTable);
    m_termTable.assign(std::max<std::size_t>(1024, old.size() * 2), TermEntry{0, kNoTerm});
    m_termTableUsed = 0;
    for (const TermEntry& entry : old)
      if (entry.id != kNoTerm) insertTerm(entry.id, termHash(m_terms[entry.id].text));
  }
  const std::size_t mask = m_termTable.size() - 1;
  std::size_t place = hash & mask;
  while (m_termTable[place].id != kNoTerm) place = (place + 1) & mask;
  m_termTable[place] = TermEntry{static_cast<std::uint32_t>(hash >> 32), id};
  ++m_termTableUsed;
}

// Removes the term's place and moves later places of its run back, so that every term stays
// reachable from its home place without markers for removed ones.
void BM25Index::eraseTerm(std::uint32_t id) {
  const std::size_t mask = m_termTable.size() - 1;
  std::size_t hole = termHash(m_terms[id].text) & mask;
  while (m_termTable[hole].id != id) hole = (hole + 1) & mask;
  m_termTable[hole] = TermEntry{0, kNoTerm};
  --m_termTableUsed;
  for (std::size_t place = (hole + 1) & mask; m_termTable[place].id != kNoTerm; place = (place + 1) & mask) {
    const std::size_t home = termHash(m_terms[m_termTable[place].id].text) & mask;
    // The entry may fill the hole unless its home lies after the hole, up to its place.
    const bool homeAfterHole =
        hole <= place ? (hole < home && home <= place) : (hole < home || home <= place);
    if (homeAfterHole) continue;
    m_termTable[hole] = m_termTable[place];
    m_termTable[place] = TermEntry{0, kNoTerm};
    hole = place;
  }
}

// Adds one document without recomputing the average, so a build does that once. Its tokens
// are counted per term as they come and not kept: the postings hold what searches need, and
// the text can be tokenized again when the document goes.
void BM25Index::upsertLocked(const Uuid& id, Timestamp createdAt, std::shared_ptr<const std::string> text) {
  std::uint32_t slot;
  if (const auto found = m_slotById.find(id); found != m_slotById.end()) {
    slot = found->second;
    unindexSlot(slot);
  } else if (!m_freeSlots.empty()) {
    slot = m_freeSlots.back();
    m_freeSlots.pop_back();
    m_slotById.emplace(id, slot);
  } else {
    slot = static_cast<std::uint32_t>(m_slots.size());
    m_slots.push_back(Slot{});
    m_slotById.emplace(id, slot);
  }
  std::vector<std::uint32_t> distinct;
  std::uint32_t length = 0;
  forEachToken(*text, [&](std::string_view token) {
    const std::uint32_t term = termId(token);
    if (m_termCounts[term]++ == 0) distinct.push_back(term);
    ++length;
  });
  for (const std::uint32_t term : distinct) {
    m_terms[term].postings.push_back(Posting{slot, m_termCounts[term]});
    m_termCounts[term] = 0;
  }
  m_totalLength += length;
  const std::uint64_t checksum = textChecksum(*text);
  m_slots[slot] = Slot{id, createdAt, std::move(text), length, true, checksum};
}

// Takes a slot's postings, frequencies and length out of the index; the slot keeps its text.
void BM25Index::unindexSlot(std::uint32_t slot) {
  std::vector<std::uint32_t> distinct;
  forEachToken(*m_slots[slot].text, [&](std::string_view token) {
    const std::uint32_t id = findTerm(token, termHash(token));
    if (id == kNoTerm) return;
    if (m_termCounts[id]++ == 0) distinct.push_back(id);
  });
  for (const std::uint32_t id : distinct) {
    m_termCounts[id] = 0;
    auto& postings = m_terms[id].postings;
    const auto found =
        std::find_if(postings.begin(), postings.end(), [&](const Posting& p) { return p.slot == slot; });
    if (found != postings.end()) {
      *found = postings.back();
      postings.pop_back();
    }
    if (postings.empty()) {
      eraseTerm(id);
      m_terms[id] = Term{};
      m_freeTerms.push_back(id);
    }
  }
  m_totalLength -= m_slots[slot].length;
}

void BM25Index::recomputeAverageLength() {
  m_averageDocumentLength =
      m_slotById.empty() ? 0.0f : static_cast<float>(m_totalLength) / static_cast<float>(m_slotById.size());
}

// Hits without texts still carry the short ones: copying them costs less than finding them
// again.
constexpr std::size_t kShortText = 1 << 16;

std::vector<BM25Hit> BM25Index::search(std::string_view query, std::int64_t topK) const {
  return rankedHits(query, topK, true);
}

std::vector<BM25Hit> BM25Index::searchWithoutTexts(std::string_view query, std::int64_t topK) const {
  return rankedHits(query, topK, false);
}

std::vector<BM25Hit> BM25Index::rankedHits(std::string_view query, std::int64_t topK, bool withTexts) const {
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
    const std::uint32_t id = findTerm(token, termHash(token));
    if (id == kNoTerm) continue;  // df 0 and f 0 everywhere: adds 0 to every score
    const auto& postings = m_terms[id].postings;
    const float df = static_cast<float>(postings.size());
    const float idf = std::log(std::max(1e-9f, ((documentCount - df) + 0.5f) / (df + 0.5f)));
    for (const Posting& posting : postings) {
      const float length = static_cast<float>(m_slots[posting.slot].length);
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
    const Slot& slot = m_slots[positive[order[i]]];
    const bool copyText = withTexts || slot.text->size() <= kShortText;
    hits.push_back(BM25Hit{BM25Document(slot.id, copyText ? *slot.text : std::string(), slot.createdAt),
                           scores[positive[order[i]]]});
  }
  return hits;
}

// ---- Keyword cache
//
// One binary file beside the documents (host byte order; the byte-order mark rejects a file
// from another machine):
//   header   magic "SMBLKWIX", u32 version, u32 byte-order mark 0x01020304, the ICU version the
//            tokenizer ran on (16 bytes, zero-padded), u64 document count, u64 term count,
//            u64 payload bytes
//   payload  per document (one block): its id, text length, text checksum and length in tokens;
//            per term: u32 text length, u32 posting count, the text, the postings (u32 document
//            number in the file, u32 count)
//   trailer  u64 checksum over the payload, in the pieces above
// A file whose size is not header + payload + trailer, whose pieces do not fill the payload
// exactly, whose postings name no document of the file, or whose checksum differs is damaged.

namespace {

constexpr char kCacheMagic[8] = {'S', 'M', 'B', 'L', 'K', 'W', 'I', 'X'};
// Raised whenever the tokenizer's rules or this layout change.
constexpr std::uint32_t kCacheVersion = 1;
constexpr std::uint32_t kByteOrderMark = 0x01020304;

struct CacheHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t byteOrderMark;
  char icuVersion[16];
  std::uint64_t documentCount;
  std::uint64_t termCount;
  std::uint64_t payloadBytes;
};
static_assert(sizeof(CacheHeader) == 56);

struct CachedSlot {
  std::uint8_t id[16];
  std::uint64_t textBytes;
  std::uint64_t textChecksum;
  std::uint32_t length;
  std::uint32_t reserved;
};
static_assert(sizeof(CachedSlot) == 40);

struct CachedTermHead {
  std::uint32_t textBytes;
  std::uint32_t postingCount;
};

void fillIcuVersion(char (&version)[16]) {
  std::memset(version, 0, sizeof version);
  std::strncpy(version, U_ICU_VERSION, sizeof version - 1);
}

// Reads exactly `length` bytes; false at the end of the file or on an error.
bool readFully(int fd, void* destination, std::size_t length) {
  auto* out = static_cast<char*>(destination);
  while (length > 0) {
    const ssize_t count = ::read(fd, out, length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    out += count;
    length -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

struct BM25Index::CacheContents {
  std::string whyNot;  // why the file cannot be used; empty when it can, or when there is none
  bool usable = false;
  CacheHeader header{};
  std::vector<CachedSlot> slots;
  // The terms' part of the payload as the file holds it, read in one go; the postings taken
  // are filtered into its start. A large one is backed by huge pages, so filling it is not a
  // page fault every 4 KiB.
  mindloom::platform::LargeAllocation terms;
  std::size_t termBytes = 0;
  std::uint64_t storedChecksum = 0;
};

std::unique_ptr<BM25Index::CacheContents> BM25Index::readCache(const std::filesystem::path& cacheFile) {
  auto contents = std::make_unique<CacheContents>();
  std::string& whyNot = contents->whyNot;
  const int fd = ::open(cacheFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) whyNot = std::string("cannot open: ") + std::strerror(errno);
    return contents;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    whyNot = "not a regular file";
    return contents;
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  CacheHeader& header = contents->header;
  if (fileSize < sizeof header + sizeof(std::uint64_t) || !readFully(fd, &header, sizeof header) ||
      std::memcmp(header.magic, kCacheMagic, sizeof kCacheMagic) != 0) {
    whyNot = "not a keyword cache";
    return contents;
  }
  char icuVersion[16];
  fillIcuVersion(icuVersion);
  if (header.version != kCacheVersion || header.byteOrderMark != kByteOrderMark ||
      std::memcmp(header.icuVersion, icuVersion, sizeof icuVersion) != 0) {
    whyNot = "another version";
    return contents;
  }
  const std::uint64_t left = header.payloadBytes;
  if (left != fileSize - sizeof header - sizeof(std::uint64_t) ||
      header.documentCount > left / sizeof(CachedSlot) ||
      header.termCount > (left - header.documentCount * sizeof(CachedSlot)) / sizeof(CachedTermHead)) {
    whyNot = "cut off or damaged";
    return contents;
  }
  contents->slots.resize(static_cast<std::size_t>(header.documentCount));
  contents->termBytes = static_cast<std::size_t>(left - header.documentCount * sizeof(CachedSlot));
  contents->terms = mindloom::platform::LargeAllocation(contents->termBytes);
  detail::prepareLargeBlock(contents->terms.data(), contents->termBytes);
  if (!readFully(fd, contents->slots.data(), contents->slots.size() * sizeof(CachedSlot)) ||
      !readFully(fd, contents->terms.data(), contents->termBytes) ||
      !readFully(fd, &contents->storedChecksum, sizeof contents->storedChecksum)) {
    whyNot = "cut off or damaged";
    return contents;
  }
  contents->usable = true;
  return contents;
}

std::vector<std::size_t> BM25Index::takeFromCache(CacheContents& contents, const DocumentSnapshot& documents,
                                                  const std::vector<std::size_t>& which,
                                                  const std::vector<std::uint64_t>& checksums) {
  std::string& whyNot = m_cacheUse.whyNot;
  if (!contents.usable) {
    whyNot = contents.whyNot;
    return which;
  }
  const CacheHeader& header = contents.header;
  const std::vector<CachedSlot>& cached = contents.slots;
  auto damaged = [&] {
    whyNot = "cut off or damaged";
    return which;
  };
  std::uint64_t checksum = detail::chainedChecksum(0, cached.data(), cached.size() * sizeof(CachedSlot));

  // Each document of the list the cache holds as it is now gets the next slot.
  constexpr std::uint32_t kUnused = UINT32_MAX;
  auto idOf = [&cached](std::size_t index) {
    Uuid::Bytes id;
    std::memcpy(id.data(), cached[index].id, id.size());
    return Uuid(id);
  };
  // The cache holds the documents in the order of the list it was written from: each document
  // is looked for at its own place first, and through the identifiers only when that place
  // holds another.
  std::unordered_map<Uuid, std::uint32_t> cachedById;
  auto cachedIndex = [&](std::size_t place, const Uuid& id) -> std::size_t {
    if (place < cached.size() && idOf(place) == id) return place;
    if (cachedById.empty()) {
      cachedById.reserve(cached.size());
      for (std::uint32_t i = 0; i < cached.size(); ++i) cachedById.emplace(idOf(i), i);
    }
    const auto found = cachedById.find(id);
    return found == cachedById.end() ? SIZE_MAX : found->second;
  };
  // Slots follow the cache's order, so that its postings stay in slot order.
  std::vector<std::size_t> placeOf(cached.size(), SIZE_MAX);  // in the list
  std::vector<std::size_t> notCached;
  for (std::size_t place = 0; place < which.size(); ++place) {
    const std::size_t i = which[place];
    const SemblantDocument& document = *documents[i];
    const std::size_t index = cachedIndex(place, document.id);
    if (index == SIZE_MAX || placeOf[index] != SIZE_MAX || cached[index].textBytes != document.text.size() ||
        cached[index].textChecksum != checksums[i]) {
      notCached.push_back(i);
      continue;
    }
    placeOf[index] = i;
  }
  std::vector<std::uint32_t> slotOf(cached.size(), kUnused);
  std::vector<std::size_t> taken;  // places in the list, by slot
  for (std::size_t i = 0; i < cached.size(); ++i) {
    if (placeOf[i] == SIZE_MAX) continue;
    slotOf[i] = static_cast<std::uint32_t>(taken.size());
    taken.push_back(placeOf[i]);
  }

  // The terms are checked whole before anything is taken in, so a damaged file changes
  // nothing. Their postings are filtered into the start of the block they were read into: a
  // term's postings never land beyond the bytes already read from it.
  mindloom::platform::LargeAllocation block = std::move(contents.terms);
  const auto* const bytes = static_cast<const unsigned char*>(block.data());
  const std::size_t termBytes = contents.termBytes;
  std::size_t at = 0;    // bytes of the terms' part read
  std::size_t used = 0;  // postings of the block taken
  std::vector<std::pair<std::string, PostingList>> terms;
  terms.reserve(static_cast<std::size_t>(header.termCount));
  for (std::uint64_t t = 0; t < header.termCount; ++t) {
    CachedTermHead head{};
    if (termBytes - at < sizeof head) return damaged();
    std::memcpy(&head, bytes + at, sizeof head);
    at += sizeof head;
    const std::uint64_t postingBytes = std::uint64_t{head.postingCount} * sizeof(Posting);
    if (head.textBytes > termBytes - at || postingBytes > termBytes - at - head.textBytes) return damaged();
    checksum = detail::chainedChecksum(checksum, &head, sizeof head);
    checksum = detail::chainedChecksum(checksum, bytes + at, head.textBytes);
    checksum = detail::chainedChecksum(checksum, bytes + at + head.textBytes, postingBytes);
    std::string text(reinterpret_cast<const char*>(bytes + at), head.textBytes);
    at += head.textBytes;
    const unsigned char* const source = bytes + at;
    at += static_cast<std::size_t>(postingBytes);
    Posting* const postings = static_cast<Posting*>(block.data()) + used;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < head.postingCount; ++i) {
      Posting posting;
      std::memcpy(&posting, source + i * sizeof(Posting), sizeof posting);
      if (posting.slot >= cached.size() || posting.termFrequency == 0) return damaged();
      const std::uint32_t slot = slotOf[posting.slot];
      if (slot != kUnused) postings[kept++] = Posting{slot, posting.termFrequency};
    }
    if (kept == 0) continue;
    used += kept;
    terms.emplace_back(std::move(text), PostingList(postings, kept));
  }
  if (at != termBytes || contents.storedChecksum != checksum) return damaged();

  for (auto& [text, termPostings] : terms) {
    auto& held = m_terms[termId(text)].postings;
    if (held.empty())
      held = std::move(termPostings);
    else  // only a forged file names a term twice
      for (const Posting& posting : termPostings) held.push_back(posting);
  }
  // Only the postings taken, filtered to the block's start, are still read: the terms' heads
  // and texts and the postings left out go back to the system.
  if (used > 0) {
    block.releaseBack(used * sizeof(Posting));
    m_postingBlocks.push_back(std::move(block));
  }
  m_slots.resize(std::max(m_slots.size(), taken.size()));
  m_slotById.reserve(m_slotById.size() + taken.size());
  for (std::uint32_t i = 0; i < cached.size(); ++i) {
    if (slotOf[i] == kUnused) continue;
    const SharedDocument& document = documents[taken[slotOf[i]]];
    m_slots[slotOf[i]] = Slot{document->id,
                              document->createdAt,
                              std::shared_ptr<const std::string>(document, &document->text),
                              cached[i].length,
                              true,
                              checksums[taken[slotOf[i]]]};
    m_slotById.emplace(document->id, slotOf[i]);
    m_totalLength += cached[i].length;
  }
  m_cacheUse.fromCache = taken.size();
  m_cacheUse.current = notCached.empty() && taken.size() == cached.size();
  return notCached;
}

bool BM25Index::writeCache(const std::filesystem::path& cacheFile) const {
  std::shared_lock lock(m_mutex);
  if (m_cleared) return false;
  // Slots in use are numbered anew, in order.
  std::vector<std::uint32_t> number(m_slots.size(), 0);
  std::vector<CachedSlot> cached;
  cached.reserve(m_slotById.size());
  for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
    const Slot& held = m_slots[slot];
    if (!held.used) continue;
    number[slot] = static_cast<std::uint32_t>(cached.size());
    CachedSlot record{};
    std::memcpy(record.id, held.id.bytes().data(), sizeof record.id);
    record.textBytes = held.text->size();
    record.textChecksum = held.textChecksum;
    record.length = held.length;
    cached.push_back(record);
  }
  CacheHeader header{};
  std::memcpy(header.magic, kCacheMagic, sizeof kCacheMagic);
  header.version = kCacheVersion;
  header.byteOrderMark = kByteOrderMark;
  fillIcuVersion(header.icuVersion);
  header.documentCount = cached.size();
  header.payloadBytes = cached.size() * sizeof(CachedSlot);
  for (const Term& term : m_terms) {
    if (term.postings.empty()) continue;
    ++header.termCount;
    header.payloadBytes += sizeof(CachedTermHead) + term.text.size() + term.postings.size() * sizeof(Posting);
  }
  detail::replaceFile(cacheFile, [&](const detail::AppendBytes& append) {
    append(&header, sizeof header);
    append(cached.data(), cached.size() * sizeof(CachedSlot));
    std::uint64_t checksum = detail::chainedChecksum(0, cached.data(), cached.size() * sizeof(CachedSlot));
    std::vector<Posting> postings;
    for (const Term& term : m_terms) {
      if (term.postings.empty()) continue;
      const CachedTermHead head{static_cast<std::uint32_t>(term.text.size()),
                                static_cast<std::uint32_t>(term.postings.size())};
      postings.clear();
      for (const Posting& posting : term.postings)
        postings.push_back(Posting{number[posting.slot], posting.termFrequency});
      const std::size_t postingBytes = postings.size() * sizeof(Posting);
      append(&head, sizeof head);
      append(term.text.data(), term.text.size());
      append(postings.data(), postingBytes);
      checksum = detail::chainedChecksum(checksum, &head, sizeof head);
      checksum = detail::chainedChecksum(checksum, term.text.data(), term.text.size());
      checksum = detail::chainedChecksum(checksum, postings.data(), postingBytes);
    }
    append(&checksum, sizeof checksum);
  });
  return true;
}

}  // namespace semblant
