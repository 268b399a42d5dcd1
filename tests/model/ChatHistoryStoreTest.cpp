/*
 * Tests ChatHistoryStore, which writes sessions and messages straight to a SQLite file and reads
 * them back when it opens. The fixture inspects that file over its own connections, counting rows
 * and reading content, and it installs triggers that count updated rows or make chosen writes fail
 * as they would on a full disk. The tests cover ordering, removals that cascade from a session to
 * its messages, which signals fire, streamed answers whose writes are held back and flushed, and
 * how the store behaves when the file cannot be opened or written. Each test builds a fresh store
 * on the fixture's temporary file.
 */
#include "model/ChatHistoryStore.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <functional>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Statement.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/SqliteDiskFull.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The logger name the store logs under, used to pick its error lines out of a LogCapture.
constexpr const char* kLogger = "ziz.mindloom.storage/chat_history";

// Reduces messages to their texts so that order and content can be compared with ElementsAre.
std::vector<std::string> contents(const std::vector<ChatMessage*>& messages) {
  std::vector<std::string> result;
  for (const ChatMessage* message : messages) result.push_back(message->content());
  return result;
}

// Each entry under the folder with its size, or "/" for a folder.
std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  // A folder appears as its relative path plus "/", a file as its path, a space and its size, so a
  // file whose length changes also shows up as a difference.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    entries.push_back(entry.path().lexically_relative(folder).string() +
                      (entry.is_directory() ? "/" : " " + std::to_string(entry.file_size())));
  // Sorted, because the order of directory iteration is unspecified and two listings must compare
  // equal.
  std::sort(entries.begin(), entries.end());
  return entries;
}

class ChatHistoryStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return m_file; }
  // Opens a separate connection each time, so the count is what another reader of the file sees,
  // not what the store keeps in memory.
  std::int64_t rows(const char* table) {
    platform::sqlite::Connection raw(file());
    auto count = raw.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    count.step();
    return count.columnInt64(0);
  }
  // Ownership passes to the store; the returned pointer stays valid only until the session is
  // removed.
  ChatSession* newSession(ChatHistoryStore& store, std::string title, std::vector<Uuid> kbs = {}) {
    return store.insert(std::make_unique<ChatSession>(Uuid::random(), std::move(title), std::move(kbs)));
  }
  // From now on the file counts, in the table "fieldWrites", the rows the store updates.
  void countWrites() {
    // The triggers fire only AFTER UPDATE, so inserts and deletes leave fieldWrites unchanged and
    // writes() counts field changes alone, one row per updated record.
    platform::sqlite::Connection(file()).execute(
        "CREATE TABLE fieldWrites (tableName TEXT NOT NULL);"
        "CREATE TRIGGER sessionWritten AFTER UPDATE ON chatSession "
        "BEGIN INSERT INTO fieldWrites VALUES ('chatSession'); END;"
        "CREATE TRIGGER messageWritten AFTER UPDATE ON chatMessage "
        "BEGIN INSERT INTO fieldWrites VALUES ('chatMessage'); END;");
  }
  std::int64_t writes() { return rows("fieldWrites"); }
  std::string storedContent(const ChatMessage* message) {
    platform::sqlite::Connection raw(file());
    auto select = raw.prepare("SELECT content FROM chatMessage WHERE id = ?");
    select.bind(1, message->id().byteSpan());
    // Returns "(no row)" when the message has no row at all, so a missing row can be told apart
    // from empty stored content.
    return select.step() ? select.columnText(0) : "(no row)";
  }
  // From now on every `statement` ("INSERT", "UPDATE" or "DELETE") on `table` (whose new row
  // meets `condition`) fails as on a full disk, taking the transaction it is part of with it.
  void failWrites(const std::string& statement, const std::string& table,
                  const std::string& condition = "1") {
    // RAISE(ROLLBACK) undoes the whole enclosing transaction, not just the statement. Every
    // trigger is named "failing", so only one can be installed at a time, and stopFailing removes
    // it. The default condition "1" makes every row fail.
    platform::sqlite::Connection(file()).execute(
        "CREATE TRIGGER failing BEFORE " + statement + " ON " + table + " WHEN " + condition +
        " BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END;");
  }
  void stopFailing() { platform::sqlite::Connection(file()).execute("DROP TRIGGER failing"); }

  testing::TemporaryFolder m_folder;
  // Reassigned per case in the write-failure test so each case starts from a new file.
  std::filesystem::path m_file = m_folder / "chat_history.sqlite";
};

TEST_F(ChatHistoryStoreTest, ANewSessionIsEmptyAndItsTimesAreOrdered) {
  ChatSession session(Uuid::random(), "title", {});
  EXPECT_THAT(session.messages(), IsEmpty());
  EXPECT_LE(session.createdAt(), session.updatedAt());
}

// The inner scope destroys the first store before the file is reopened, so every check after it
// reads only what was written to disk.
TEST_F(ChatHistoryStoreTest, EveryChangeIsWrittenThroughAndReadBack) {
  const Uuid kb = Uuid::random(), deletedKb = Uuid::random();
  Uuid sessionId;
  {
    ChatHistoryStore store(file());
    // The knowledge-base ids are stored as given and in order, with nothing checking that they
    // exist.
    ChatSession* session = newSession(store, "First question", {kb, deletedKb});
    sessionId = session->id();
    session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "What is BM25?"));
    ChatMessage* answer = session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", ""));
    // Two successive contents; only the last one must survive the reopen.
    answer->setContent("A ranking");
    answer->setContent("A ranking function.");
    // Moves updatedAt 5 seconds past createdAt, so the check at the end shows that the stored time
    // is read back rather than reset.
    session->setUpdatedAt(session->updatedAt() + std::chrono::seconds(5));
  }
  ChatHistoryStore reopened(file());
  ChatSession* session = reopened.session(sessionId);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->title(), "First question");
  EXPECT_THAT(session->selectedKnowledgeBaseIDs(), ElementsAre(kb, deletedKb));
  EXPECT_THAT(contents(session->messages()), ElementsAre("What is BM25?", "A ranking function."));
  EXPECT_EQ(session->messages()[1]->role(), "assistant");
  EXPECT_EQ(session->messages()[1]->session(), session);
  EXPECT_GT(session->updatedAt(), session->createdAt());
}

TEST_F(ChatHistoryStoreTest, SessionsAreListedNewestFirst) {
  ChatHistoryStore store(file());
  ChatSession* older = newSession(store, "older");
  ChatSession* newer = newSession(store, "newer");
  // Sessions are listed by updatedAt, newest first; the one-second step makes the order
  // unambiguous.
  newer->setUpdatedAt(older->updatedAt() + std::chrono::seconds(1));
  EXPECT_THAT(store.sessions(), ElementsAre(newer, older));
  QSignalSpy changed(&store, &ChatHistoryStore::sessionsChanged);
  // Moving the older session ahead of the other must emit sessionsChanged exactly once and reverse
  // the list.
  older->setUpdatedAt(newer->updatedAt() + std::chrono::seconds(1));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_THAT(store.sessions(), ElementsAre(older, newer));
}

TEST_F(ChatHistoryStoreTest, DeletingASessionDeletesItsMessages) {
  ChatHistoryStore store(file());
  ChatSession* doomed = newSession(store, "doomed");
  for (const char* text : {"a", "b", "c"})
    doomed->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", text));
  ChatSession* kept = newSession(store, "kept");
  kept->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "stays"));
  // Three messages in the doomed session plus one in the kept session.
  EXPECT_EQ(rows("chatMessage"), 4);

  // Removing the session must also delete its three message rows, leaving only the kept session's
  // one.
  store.remove(doomed);
  EXPECT_EQ(rows("chatSession"), 1);
  EXPECT_EQ(rows("chatMessage"), 1);
  EXPECT_THAT(store.sessions(), ElementsAre(kept));
}

TEST_F(ChatHistoryStoreTest, DeletingAMessageLeavesItsSession) {
  ChatHistoryStore store(file());
  ChatSession* session = newSession(store, "s");
  ChatMessage* first = session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "first"));
  session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", "second"));
  store.remove(first);
  EXPECT_THAT(contents(session->messages()), ElementsAre("second"));
  EXPECT_EQ(rows("chatSession"), 1);
  EXPECT_EQ(rows("chatMessage"), 1);
}

// Two sessions sharing one id both get rows and both stay listed, so the store must key its
// records by object rather than by id.
TEST_F(ChatHistoryStoreTest, RecordsAreIdentifiedByObjectNotId) {
  ChatHistoryStore store(file());
  const Uuid shared = Uuid::random();
  ChatSession* a = store.insert(std::make_unique<ChatSession>(shared, "a", std::vector<Uuid>{}));
  ChatSession* b = store.insert(std::make_unique<ChatSession>(shared, "b", std::vector<Uuid>{}));
  EXPECT_NE(a, b);
  EXPECT_EQ(rows("chatSession"), 2);
  EXPECT_THAT(store.sessions(), SizeIs(2));
}

// Only contentChanged may fire; the message's other notify signals stay silent when the content
// changes.
TEST_F(ChatHistoryStoreTest, ChangingContentNotifiesContentOnly) {
  ChatHistoryStore store(file());
  ChatMessage* message =
      newSession(store, "s")->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", ""));
  QSignalSpy content(message, &ChatMessage::contentChanged);
  QSignalSpy role(message, &ChatMessage::roleChanged);
  QSignalSpy created(message, &ChatMessage::createdAtChanged);
  message->setContent("streamed");
  EXPECT_EQ(content.count(), 1);
  EXPECT_EQ(role.count(), 0);
  EXPECT_EQ(created.count(), 0);
}

TEST_F(ChatHistoryStoreTest, MessagesWithEqualTimesKeepTheOrderTheyWereAdded) {
  Uuid sessionId;
  {
    ChatHistoryStore store(file());
    ChatSession* session = newSession(store, "s");
    sessionId = session->id();
    // Every message gets the same createdAt, so the only thing that keeps the order, in memory and
    // after reopening, is the order in which they were added.
    const Timestamp moment = currentTimestamp();
    for (const char* text : {"one", "two", "three"}) {
      auto message = std::make_unique<ChatMessage>(Uuid::random(), "user", text);
      message->setCreatedAt(moment);
      session->addMessage(std::move(message));
    }
    EXPECT_THAT(contents(session->messages()), ElementsAre("one", "two", "three"));
  }
  ChatHistoryStore reopened(file());
  EXPECT_THAT(contents(reopened.session(sessionId)->messages()), ElementsAre("one", "two", "three"));
}

// Each case first sets a field to the value it already holds, which must neither signal nor write.
// It then sets a different value, which must emit exactly one change signal and update exactly one
// row. The cases run in sequence on the same two records, so each one starts from the values the
// earlier cases left behind.
TEST_F(ChatHistoryStoreTest, SettingTheValueAFieldHoldsWritesAndSignalsNothing) {
  ChatHistoryStore store(file());
  ChatSession* session = newSession(store, "title", {Uuid::random()});
  ChatMessage* message = session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "hello"));
  countWrites();
  QSignalSpy sessionsChanged(&store, &ChatHistoryStore::sessionsChanged);
  const auto later = [](Timestamp time) { return time + std::chrono::seconds(1); };

  const struct {
    const char* field;
    QObject* record;
    const char* signal;
    std::function<void()> setSame, setOther;
  } cases[] = {
      {"message id", message, SIGNAL(idChanged()), [&] { message->setId(message->id()); },
       [&] { message->setId(Uuid::random()); }},
      {"role", message, SIGNAL(roleChanged()), [&] { message->setRole(message->role()); },
       [&] { message->setRole("assistant"); }},
      {"content", message, SIGNAL(contentChanged()), [&] { message->setContent(message->content()); },
       [&] { message->setContent("hello again"); }},
      {"message createdAt", message, SIGNAL(createdAtChanged()),
       [&] { message->setCreatedAt(message->createdAt()); },
       [&] { message->setCreatedAt(later(message->createdAt())); }},
      {"session id", session, SIGNAL(idChanged()), [&] { session->setId(session->id()); },
       [&] { session->setId(Uuid::random()); }},
      {"title", session, SIGNAL(titleChanged()), [&] { session->setTitle(session->title()); },
       [&] { session->setTitle("renamed"); }},
      {"session createdAt", session, SIGNAL(createdAtChanged()),
       [&] { session->setCreatedAt(session->createdAt()); },
       [&] { session->setCreatedAt(later(session->createdAt())); }},
      {"updatedAt", session, SIGNAL(updatedAtChanged()), [&] { session->setUpdatedAt(session->updatedAt()); },
       [&] { session->setUpdatedAt(later(session->updatedAt())); }},
      {"knowledge bases", session, SIGNAL(selectedKnowledgeBaseIDsChanged()),
       [&] { session->setSelectedKnowledgeBaseIDs(session->selectedKnowledgeBaseIDs()); },
       [&] { session->setSelectedKnowledgeBaseIDs({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    QSignalSpy changed(c.record, c.signal);
    // Measured per case because the count accumulates over all the cases.
    const std::int64_t before = writes();
    c.setSame();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(writes(), before);
    c.setOther();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(writes(), before + 1);
  }
  // Only the updatedAt case emits sessionsChanged; changing the id, title or createdAt does not.
  EXPECT_EQ(sessionsChanged.count(), 1);  // from the one real change of updatedAt
}

TEST_F(ChatHistoryStoreTest, AStreamedAnswerIsWrittenOnceForABurstOfTokensAndWhenItEnds) {
  ChatHistoryStore store(file());
  ChatMessage* answer =
      newSession(store, "s")->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", ""));
  countWrites();
  QSignalSpy changed(answer, &ChatMessage::contentChanged);

  // While streaming, each setContent signals at once but the store holds the write back.
  answer->setStreaming(true);
  std::string text;
  // Each call passes the text accumulated so far, so after 1000 calls the text holds 1000 copies
  // of "token ".
  for (int token = 0; token < 1000; ++token) answer->setContent(text += "token ");
  EXPECT_EQ(changed.count(), 1000);
  EXPECT_EQ(writes(), 0);  // the burst gave the event loop no turn, so no interval has passed
  EXPECT_EQ(storedContent(answer), "");

  // Ending the stream must flush exactly one write carrying the full accumulated text.
  answer->setStreaming(false);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(storedContent(answer), text);
  answer->setContent(text + "edited");  // no longer streaming: written through at once
  EXPECT_EQ(writes(), 2);
}

// Shows that a held-back write is flushed by a timer while streaming continues, not only when the
// stream ends.
TEST_F(ChatHistoryStoreTest, AStreamingAnswerReachesTheFileWhileItStreams) {
  ChatHistoryStore store(file());
  ChatMessage* answer =
      newSession(store, "s")->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", ""));
  countWrites();
  answer->setStreaming(true);
  answer->setContent("The first");
  answer->setContent("The first words");
  // qWaitFor runs the event loop for up to 5000 ms so the pending timed write can fire.
  EXPECT_TRUE(QTest::qWaitFor([&] { return writes() > 0; }, 5000));
  // Both contents given before the timer fired are merged into a single write of the latest text.
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(storedContent(answer), "The first words");
  answer->setContent("The first words and the last.");
  // Ending the stream flushes the last text at once, without waiting for the timer.
  answer->setStreaming(false);
  EXPECT_EQ(writes(), 2);
  EXPECT_EQ(storedContent(answer), "The first words and the last.");
}

// The inner scope closes the store while the answer is still streaming; its destructor must write
// the pending content.
TEST_F(ChatHistoryStoreTest, AnAnswerStillStreamingIsWrittenWhenTheStoreCloses) {
  Uuid sessionId;
  {
    ChatHistoryStore store(file());
    ChatSession* session = newSession(store, "s");
    sessionId = session->id();
    ChatMessage* answer = session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", ""));
    answer->setStreaming(true);
    answer->setContent("cut short");
  }
  ChatHistoryStore reopened(file());
  EXPECT_THAT(contents(reopened.session(sessionId)->messages()), ElementsAre("cut short"));
}

// A removed record is deleted from the event loop; a write still waiting for it must go with
// it rather than reach a deleted object when the store closes.
TEST_F(ChatHistoryStoreTest, RemovingAStreamingAnswerDropsItsWaitingWrite) {
  // The same scenario runs twice: once removing the streaming message and once removing its whole
  // session.
  const struct {
    const char* removed;
    std::function<void(ChatHistoryStore&, ChatSession*, ChatMessage*)> remove;
  } cases[] = {
      {"the message", [](auto& store, auto*, ChatMessage* message) { store.remove(message); }},
      {"its session", [](auto& store, ChatSession* session, auto*) { store.remove(session); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    {
      ChatHistoryStore store(file());
      ChatSession* session = newSession(store, "s");
      session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "question"));
      ChatMessage* answer =
          session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", ""));
      answer->setStreaming(true);
      answer->setContent("half an answer");
      c.remove(store, session, answer);
      // Runs the deferred deletions before the store is destroyed, so the removed records really
      // are gone when the store closes.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Removing the message leaves one session row and its question; removing the session leaves no
    // rows at all. Either way the two counts are equal.
    EXPECT_EQ(rows("chatMessage"), rows("chatSession"));  // the question alone, or nothing
  }
}

// A history that could not be opened kept every conversation in memory only, shown as saved and
// gone at the next launch: it now stores nothing, and each attempt says why.
TEST_F(ChatHistoryStoreTest, AFileThatCannotBeOpenedStoresNothingAndSaysWhy) {
  // Each case builds a path that SQLite cannot open: a folder where the file should be, a file
  // full of bytes that are not a database, or a parent that is a plain file.
  const struct {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> make;
  } cases[] = {
      {"a folder in its place",
       [](const auto& folder) {
         std::filesystem::create_directory(folder / "chat_history.sqlite");
         return folder / "chat_history.sqlite";
       }},
      {"not a database",
       [](const auto& folder) {
         std::ofstream(folder / "chat_history.sqlite") << std::string(4096, 'x');
         return folder / "chat_history.sqlite";
       }},
      {"its folder is a file",
       [](const auto& folder) {
         std::ofstream(folder / "documents") << "x";
         return folder / "documents" / "chat_history.sqlite";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    const std::filesystem::path path = c.make(folder.path());
    // Taken before the store is made, so the final check proves the store neither created nor
    // removed anything.
    const auto before = listing(folder.path());
    testing::LogCapture log;
    // Held in a unique_ptr so it can be destroyed before the final listing is taken.
    auto store = std::make_unique<ChatHistoryStore>(path);
    // Opening must log exactly one error line beginning with this text.
    EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
                ElementsAre(::testing::StartsWith("Failed to open the chat history: ")));

    QSignalSpy changed(store.get(), &ChatHistoryStore::sessionsChanged);
    try {
      // With no open file, inserting must throw instead of holding the session in memory only.
      newSession(*store, "never stored");
      ADD_FAILURE() << "stored a session without a file";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith("the chat history could not be opened: "));
    }
    EXPECT_THAT(store->sessions(), IsEmpty());
    EXPECT_EQ(changed.count(), 0);
    store.reset();
    // Compares the listing after the store is gone, so anything it might have written on closing
    // would show up as a difference.
    EXPECT_EQ(listing(folder.path()), before);  // what is there is left for the user to recover
  }
}

// A write that failed was logged and the change kept in memory, shown as saved: a record that
// cannot be stored or deleted now stays as it is on disk and the caller is told, and a field that
// cannot be written stays changed on screen while the store tells its failure.
TEST_F(ChatHistoryStoreTest, AFailedWriteIsLoggedAndToldAndNothingIsHeldThatIsNotStored) {
  const std::string full = "database or disk is full";
  enum class Told { Thrown, Signalled };
  // Each case names a change, performs it, checks what the store holds afterwards, says whether
  // the failure was thrown or signalled, and gives the exact error that must be logged.
  const struct {
    const char* change;
    std::function<void(ChatHistoryStore&, ChatSession*, ChatMessage*)> make;
    // What the store holds afterwards, as it was before for a change that was refused.
    std::function<bool(ChatHistoryStore&, ChatSession*, ChatMessage*)> holds;
    // Thrown means the store refused the change and the caller got an exception; Signalled means
    // the new value stays in memory and writeFailed is emitted.
    Told told;
    std::string logged;
  } cases[] = {
      {"edit a message", [](auto&, auto*, ChatMessage* m) { m->setContent("edited"); },
       [](auto&, auto*, ChatMessage* m) { return m->content() == "edited"; }, Told::Signalled,
       "Failed to save chat message: " + full},
      {"rename a session", [](auto&, ChatSession* s, auto*) { s->setTitle("renamed"); },
       [](auto&, ChatSession* s, auto*) { return s->title() == "renamed"; }, Told::Signalled,
       "Failed to save chat session: " + full},
      {"add a message",
       [](auto&, ChatSession* s, auto*) {
         s->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "added"));
       },
       [](auto&, ChatSession* s, auto*) { return contents(s->messages()) == std::vector<std::string>{"q"}; },
       Told::Thrown, "Failed to save chat message: " + full},
      {"remove a message", [](auto& store, auto*, ChatMessage* m) { store.remove(m); },
       [](auto&, ChatSession* s, auto*) { return contents(s->messages()) == std::vector<std::string>{"q"}; },
       Told::Thrown, "Failed to save chat message: " + full},
      {"remove a session", [](auto& store, ChatSession* s, auto*) { store.remove(s); },
       [](auto& store, ChatSession* s, auto*) { return store.sessions() == std::vector<ChatSession*>{s}; },
       Told::Thrown, "Failed to save chat session: " + full},
      {"store a session",
       [](auto& store, auto*, auto*) {
         store.insert(std::make_unique<ChatSession>(Uuid::random(), "second", std::vector<Uuid>{}));
       },
       [](auto& store, auto*, auto*) { return store.sessions().size() == 1; }, Told::Thrown,
       "Failed to save chat session: " + full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    testing::TemporaryFolder folder;
    // A new folder per case, so every case starts from an empty file with one session and its
    // message "q".
    m_file = folder / "chat_history.sqlite";
    ChatHistoryStore store(file());
    ChatSession* session = newSession(store, "s");
    ChatMessage* message = session->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "q"));
    testing::LogCapture log;
    QSignalSpy writeFailed(&store, &ChatHistoryStore::writeFailed);
    std::string thrown;
    {
      // The fixture's scope limits the disk-full failures to this one change, so the setup before
      // it and the reopen after it write normally.
      testing::ScopedSqliteDiskFull diskFull;
      try {
        c.make(store, session, message);
      } catch (const std::exception& error) {
        thrown = error.what();
      }
    }
    EXPECT_TRUE(c.holds(store, session, message));
    EXPECT_THAT(log.messages(kLogger, spdlog::level::err), ElementsAre(c.logged));
    if (c.told == Told::Thrown) {
      EXPECT_THAT(thrown, ::testing::HasSubstr(full));
      EXPECT_EQ(writeFailed.count(), 0);
    } else {
      EXPECT_THAT(thrown, IsEmpty());
      // The user reads it in plain words; SQLite's own stay in the log.
      ASSERT_EQ(writeFailed.count(), 1);
      // The signal carries a plain-language message naming the folder that holds the file;
      // SQLite's own text appears only in the log.
      EXPECT_EQ(writeFailed.at(0).at(0).toString().toStdString(),
                "There is no space left on the disk that holds " + folder.path().string() +
                    ". Free some space on it, then try again.");
    }
    // What the store holds is what the next launch finds.
    ChatHistoryStore reopened(file());
    // Every case keeps exactly one session on disk: the insert of a second session was refused and
    // the removal of the first one was too.
    ASSERT_THAT(reopened.sessions(), SizeIs(1));
    if (c.told == Told::Thrown) {
      // For the refused changes the reopened session must still hold only "q", as it did before
      // the change.
      EXPECT_THAT(contents(reopened.sessions()[0]->messages()), ElementsAre("q"));
    }
  }
}

// SQLite gives the next insert the row of one that was rolled back. A session whose insert
// failed must not keep that row, or its later writes would land in the session stored after it.
TEST_F(ChatHistoryStoreTest, ASessionWhoseInsertFailedIsNeitherHeldNorWrittenIntoAnother) {
  ChatHistoryStore store(file());
  // The trigger matches only the second message, so the session row and the first message are
  // inserted before the rollback undoes all three.
  failWrites("INSERT", "chatMessage", "NEW.content = 'unsaved answer'");
  auto unsaved = std::make_unique<ChatSession>(Uuid::random(), "unsaved", std::vector<Uuid>{});
  unsaved->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "unsaved question"));
  unsaved->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", "unsaved answer"));
  const Uuid unsavedId = unsaved->id();
  EXPECT_THROW(store.insert(std::move(unsaved)), std::exception);
  // The store must not hold a session whose insert failed.
  EXPECT_THAT(store.sessions(), IsEmpty());
  stopFailing();
  ChatSession* saved = newSession(store, "saved");
  ChatMessage* savedQuestion =
      saved->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "saved question"));

  // One session and one message show that nothing of the failed insert remains and that the saved
  // question was not written into a leftover row.
  EXPECT_EQ(rows("chatSession"), 1);
  EXPECT_EQ(rows("chatMessage"), 1);
  EXPECT_EQ(storedContent(savedQuestion), "saved question");
  ChatHistoryStore reopened(file());
  ASSERT_NE(reopened.session(saved->id()), nullptr);
  EXPECT_EQ(reopened.session(saved->id())->title(), "saved");
  // The failed session's id must be absent after reopening as well.
  EXPECT_EQ(reopened.session(unsavedId), nullptr);
}

}  // namespace
}  // namespace mindloom
