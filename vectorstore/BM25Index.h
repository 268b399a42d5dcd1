#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/LargeAllocation.h"
#include "vectorstore/SemblantDocument.h"

namespace semblant {

// What the keyword index keeps of a document: everything but the embedding.
struct BM25Document {
  BM25Document(Uuid id, std::string text, Timestamp createdAt)
      : id(id), text(std::move(text)), createdAt(createdAt) {}
  explicit BM25Document(const SemblantDocument& document)
      : id(document.id), text(document.text), createdAt(document.createdAt) {}

  Uuid id;
  std::string text;
  Timestamp createdAt;

  friend bool operator==(const BM25Document&, const BM25Document&) = default;
};

struct BM25Hit {
  BM25Document document;
  float score;
};

// The one rule that cuts document texts and queries into terms: lower-case (locale-independent),
// fold diacritics away (Café -> cafe), split at every character that is not a Unicode letter,
// mark or number, drop empty pieces. "Café-Crème, 2024!" gives cafe, creme, 2024; a run of
// Chinese characters without spaces is one token.
std::vector<std::string> tokenize(std::string_view text);
// The same tokens, handed over one at a time (each view lasts until the next), without
// holding the text's tokens, or a second form of a long text, all at once.
void forEachToken(std::string_view text, const std::function<void(std::string_view token)>& visit);

// The in-memory Okapi BM25 index of one store. Scores are those of the textbook formula with
//   idf = ln(max(1e-9, (N - df + 0.5) / (df + 0.5)))
// so a term found in half of the documents or more lowers a score; only positive scores are
// returned. Documents are reached through an inverted index, so a search costs the postings of
// its terms, not a pass over every document; the scores are the same float values a full pass
// computes.
// Thread-safe: changes run one at a time, searches run concurrently with each other.
class BM25Index {
 public:
  // Builds the index; when an identifier repeats, the later document replaces the earlier.
  BM25Index(const std::vector<SemblantDocument>& documents, float k1, float b);
  BM25Index(const std::vector<BM25Document>& documents, float k1, float b);
  // Shares the documents' texts instead of copying them.
  BM25Index(const DocumentSnapshot& documents, float k1, float b);
  // The same index, taking what the keyword cache `cacheFile` recorded for each document whose
  // identifier, text length and text checksum it recorded, and counting only the others: a
  // document added, changed or removed since the cache was written is counted anew or left
  // out, and a missing, damaged, cut or other-version cache is not used at all. The index is
  // the one a build without the cache gives (only the order of equal scores may differ).
  // Never throws for the cache's contents.
  BM25Index(const DocumentSnapshot& documents, float k1, float b, const std::filesystem::path& cacheFile);
  // How the last constructor came by its documents.
  struct CacheUse {
    std::size_t fromCache = 0;  // documents whose terms the cache gave
    std::size_t counted = 0;    // documents tokenized and counted
    bool current = false;       // the cache holds exactly this index: no need to write it
    std::string whyNot;         // why the cache was not used (empty when it was, or was missing)
  };
  const CacheUse& cacheUse() const { return m_cacheUse; }
  // Replaces the keyword cache `cacheFile` with this index (a temporary file beside it renamed
  // over it). Runs alongside searches; changes wait for it. Returns false, writing nothing,
  // when the index was cleared first. Throws std::filesystem::filesystem_error.
  bool writeCache(const std::filesystem::path& cacheFile) const;
  BM25Index(const BM25Index&) = delete;
  BM25Index& operator=(const BM25Index&) = delete;

  // Up to `topK` documents with a positive score, best first (ties in no defined order).
  // Empty for a query without tokens or a topK of 0 or less.
  std::vector<BM25Hit> search(std::string_view query, std::int64_t topK) const;
  // The same hits with an empty text for each document longer than 64 KiB, for callers that
  // need the texts of a few of them only: a hit on a large document copies no text.
  std::vector<BM25Hit> searchWithoutTexts(std::string_view query, std::int64_t topK) const;

  // Insert, or replace the indexed document with the same identifier; the four are the same.
  void addDocument(const SemblantDocument& document);
  void addDocument(const BM25Document& document);
  void updateDocument(const SemblantDocument& document);
  void updateDocument(const BM25Document& document);
  void upsertDocument(const BM25Document& document);
  // Identifiers that are not indexed are ignored.
  void removeDocument(const Uuid& id);
  bool containsDocument(const Uuid& id) const;
  void clear();
  std::int64_t count() const;

  // Number of indexed documents whose tokens contain `term` (0 when none).
  std::int64_t documentFrequency(std::string_view term) const;
  float averageDocumentLength() const;

 private:
  struct Posting {
    std::uint32_t slot;
    std::uint32_t termFrequency;
  };
  // A term's postings: in a buffer of their own, or a run of a block read from the keyword
  // cache (so that loading a large index is not an allocation per term), copied out into a
  // buffer of their own when they grow.
  class PostingList {
   public:
    PostingList() = default;
    PostingList(Posting* run, std::size_t size) : m_data(run), m_size(size), m_capacity(size) {}
    PostingList(PostingList&& other) noexcept { *this = std::move(other); }
    PostingList& operator=(PostingList&& other) noexcept;
    ~PostingList();

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    Posting* begin() { return m_data; }
    Posting* end() { return m_data + m_size; }
    const Posting* begin() const { return m_data; }
    const Posting* end() const { return m_data + m_size; }
    Posting& back() { return m_data[m_size - 1]; }
    void pop_back() { --m_size; }
    void push_back(Posting posting);

   private:
    Posting* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    bool m_owned = false;  // m_data is a buffer of its own, not a run of a block
  };
  struct Term {
    std::string text;
    PostingList postings;  // one per document holding the term; size() is its df
  };
  // A document keeps its text (shared with the storage's list when built from one) and its
  // length; its tokens are not kept: a removal tokenizes the text again.
  struct Slot {
    Uuid id;
    Timestamp createdAt;
    std::shared_ptr<const std::string> text;
    std::uint32_t length = 0;  // in tokens
    bool used = false;
    std::uint64_t textChecksum = 0;  // what the keyword cache recognises the text by
  };
  // One place of the term table: the term's id and 32 bits of its hash; id kNoTerm marks an
  // empty place.
  struct TermEntry {
    std::uint32_t check;
    std::uint32_t id;
  };
  static constexpr std::uint32_t kNoTerm = UINT32_MAX;
  // Counts the documents at these places of the list into new slots, in parallel pieces.
  void countDocuments(const DocumentSnapshot& documents, const std::vector<std::size_t>& which,
                      const std::vector<std::uint64_t>& checksums);
  // The keyword cache's bytes as read from its file, checked only as far as its header goes.
  struct CacheContents;
  // Never throws for the file's contents: a file that cannot be used says why in the result.
  static std::unique_ptr<CacheContents> readCache(const std::filesystem::path& cacheFile);
  // Takes in what the cache holds for documents of the list at the places in `which`, and
  // returns the places it holds nothing current for. Filters the postings in place.
  std::vector<std::size_t> takeFromCache(CacheContents& contents, const DocumentSnapshot& documents,
                                         const std::vector<std::size_t>& which,
                                         const std::vector<std::uint64_t>& checksums);
  std::vector<BM25Hit> rankedHits(std::string_view query, std::int64_t topK, bool withTexts) const;
  void upsertLocked(const Uuid& id, Timestamp createdAt, std::shared_ptr<const std::string> text);
  void unindexSlot(std::uint32_t slot);
  std::uint32_t termId(std::string_view text);
  // The term table: open addressing with linear probing over m_termTable, whose size is a
  // power of two at most half full; the texts are those of m_terms. Lookups may run
  // concurrently with each other, never with a change.
  std::uint32_t findTerm(std::string_view text, std::uint64_t hash) const;
  void insertTerm(std::uint32_t id, std::uint64_t hash);
  void eraseTerm(std::uint32_t id);
  void recomputeAverageLength();

  const float m_k1;
  const float m_b;
  mutable std::shared_mutex m_mutex;
  // Guarded by m_mutex:
  std::unordered_map<Uuid, std::uint32_t> m_slotById;
  std::vector<Slot> m_slots;
  std::vector<std::uint32_t> m_freeSlots;
  std::vector<TermEntry> m_termTable;
  std::size_t m_termTableUsed = 0;
  // Blocks of postings read from the keyword cache, given back when the index is cleared or
  // ends; before m_terms, which borrow from them.
  std::vector<mindloom::platform::LargeAllocation> m_postingBlocks;
  std::vector<Term> m_terms;
  std::vector<std::uint32_t> m_freeTerms;   // ids of terms no document holds any more
  std::vector<std::uint32_t> m_termCounts;  // by term id; all 0 between operations (scratch)
  std::int64_t m_totalLength = 0;           // sum of all document lengths, in tokens
  float m_averageDocumentLength = 0.0f;
  bool m_cleared = false;
  CacheUse m_cacheUse;  // set by the constructor only
};

}  // namespace semblant
