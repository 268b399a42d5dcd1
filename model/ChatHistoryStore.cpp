/*
 * Keeps chat sessions and their messages in a SQLite file and hands out one QObject per stored
 * row. open() reads every session up front and leaves messages unread until a session asks.
 * readMessages() can read them on a worker thread, and adoptMessages() merges the rows into the
 * session. Inserts and removals go through store(), which throws, so memory changes only after the
 * file has changed. Field writes go through write(), which reports failure through writeFailed and
 * does not throw. Streaming content is gathered in m_deferredContent and written by a single-shot
 * timer, or earlier when the stream ends.
 */
#include "model/ChatHistoryStore.h"

#include <spdlog/spdlog.h>

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/async/MainThreadResult.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/Logging.h"
#include "platform/files/AtomicFile.h"
#include "platform/qtcore/QtText.h"
#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Migrator.h"
#include "platform/sqlite/Statement.h"
#include "platform/sqlite/Transaction.h"

namespace mindloom {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

namespace {

// Built once, on first use, through a function-local static. Every open() and reopen() then
// migrates with the same registered steps.
const platform::sqlite::Migrator& chatMigrator() {
  static const platform::sqlite::Migrator migrator = [] {
    platform::sqlite::Migrator m;
    // The "v1" step creates both tables. The index on (session, createdAt) serves the per-session,
    // time-ordered message select.
    m.registerMigration("v1", [](Connection& connection) {
      // Identity is the row, not the id: two sessions may share an id.
      connection.execute(
          "CREATE TABLE chatSession ("
          "rowId INTEGER PRIMARY KEY, "
          "id BLOB NOT NULL, "
          "title TEXT NOT NULL, "
          "createdAt REAL NOT NULL, "
          "updatedAt REAL NOT NULL, "
          "selectedKnowledgeBaseIDs TEXT NOT NULL);"
          "CREATE TABLE chatMessage ("
          "rowId INTEGER PRIMARY KEY, "
          "id BLOB NOT NULL, "
          "role TEXT NOT NULL, "
          "content TEXT NOT NULL, "
          "createdAt REAL NOT NULL, "
          "session INTEGER REFERENCES chatSession(rowId) ON DELETE CASCADE);"
          "CREATE INDEX chatMessageBySession ON chatMessage(session, createdAt);");
    });
    return m;
  }();
  return migrator;
}

// Knowledge base ids are stored as a JSON array in a TEXT column.
std::string idsText(const std::vector<Uuid>& ids) { return Json(ids).dump(); }

// Text that is not a JSON array of ids reads back as an empty selection, so one bad row does not
// fail the whole open().
std::vector<Uuid> idsFromText(const std::string& text) {
  try {
    return Json::parse(text).get<std::vector<Uuid>>();
  } catch (const Json::exception&) {
    return {};
  }
}

// Times are stored as REAL seconds from the platform's reference date. Reads convert them back
// with timestampFromReferenceSeconds.
double storedTime(Timestamp time) { return platform::secondsSinceReferenceDate(time); }

}  // namespace

ChatHistoryStore::ChatHistoryStore(std::filesystem::path databaseFile, QObject* parent)
    : QObject(parent),
      m_logger(platform::makeLogger("ziz.mindloom.storage", "chat_history")),
      m_databaseFile(std::move(databaseFile)) {
  // The timer is single-shot so it fires once per batch of deferred content. deferContentWrite()
  // starts it again only when more content arrives.
  m_deferredContentTimer.setSingleShot(true);
  m_deferredContentTimer.setInterval(kStreamingWriteInterval);
  connect(&m_deferredContentTimer, &QTimer::timeout, this, [this] { writeDeferredContent(); });
  // The constructor never throws for an unopenable file: open() records the reason in m_openError
  // and m_openFailure instead.
  open();
}

// Flushes streaming content that has not been written yet, so closing the store loses none of it.
ChatHistoryStore::~ChatHistoryStore() { writeDeferredContent(); }

void ChatHistoryStore::open() {
  // The sessions are held only once all of them are read: a read that fails half-way would
  // show a part of the history as the whole of it.
  std::vector<std::unique_ptr<ChatSession>> read;
  try {
    // The parent folder is created first, so a fresh install can create the database file in it.
    platform::files::createPrivateFolders(m_databaseFile.parent_path());
    auto connection = std::make_unique<Connection>(m_databaseFile);
    // Every field write is its own transaction; WAL with NORMAL sync keeps streaming an
    // answer into a message cheap while a crash still loses at most the last writes.
    connection->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    // Migration runs before the select, so the chatSession table exists even in a newly created
    // file.
    chatMigrator().migrate(*connection);
    auto statement = connection->prepare(
        "SELECT rowId, id, title, createdAt, updatedAt, selectedKnowledgeBaseIDs FROM chatSession ORDER BY "
        "rowId");
    while (statement.step()) {
      // A blob that does not parse as a Uuid becomes a default Uuid rather than failing the read.
      auto id = Uuid::fromBytes(statement.columnBlob(1)).value_or(Uuid());
      auto session =
          std::make_unique<ChatSession>(id, statement.columnText(2), idsFromText(statement.columnText(5)));
      session->m_createdAt = platform::timestampFromReferenceSeconds(statement.columnDouble(3));
      session->m_updatedAt = platform::timestampFromReferenceSeconds(statement.columnDouble(4));
      session->m_rowId = statement.columnInt64(0);
      // Marked unread, so the session's first messages() call reads its rows from the file.
      session->m_messagesLoaded = false;
      read.push_back(std::move(session));
    }
    // The connection is kept only after every session row has been read. If anything throws, the
    // local unique_ptr closes it and m_connection stays null.
    m_connection = std::move(connection);
  } catch (const std::exception& error) {
    m_logger->error("Failed to open the chat history: {}", error.what());
    m_openError = error.what();
    m_openFailure = platform::describeForUser(std::current_exception(), m_databaseFile);
    return;
  }
  // Clears any reason left by an earlier failed attempt, since reopen() reuses this path.
  m_openError.clear();
  m_openFailure.clear();
  // Ownership passes from unique_ptr to the Qt parent, and m_store links each session back for its
  // field writes and lazy message reads.
  for (auto& owned : read) {
    ChatSession* session = owned.release();
    session->m_store = this;
    session->setParent(this);
    m_sessions.push_back(session);
  }
}

void ChatHistoryStore::reopen() {
  // An open store has nothing to retry, and running open() again would read every session a second
  // time.
  if (m_connection) return;
  // The old reason is kept so openFailureChanged fires only when the text differs.
  const std::string before = m_openFailure;
  open();
  if (m_openFailure != before) emit openFailureChanged();
  if (m_connection) emit sessionsChanged();
}

std::string ChatHistoryStore::describeForUser(const std::exception_ptr& failure) const {
  // A file that could not be opened refuses every change for that reason.
  if (!m_connection && !m_openFailure.empty()) return m_openFailure;
  return platform::describeForUser(failure, m_databaseFile);
}

template <typename Work>
void ChatHistoryStore::store(const char* what, Work&& work) {
  try {
    // Thrown inside the try, so a store without a file is logged the same way as a SQLite failure.
    if (!m_connection) throw std::runtime_error("the chat history could not be opened: " + m_openError);
    work(*m_connection);
  } catch (const std::exception& error) {
    m_logger->error("Failed to save {}: {}", what, error.what());
    // Rethrown so callers such as insert and remove stop before touching memory.
    throw;
  }
}

template <typename Work>
void ChatHistoryStore::write(const char* what, Work&& work) {
  try {
    store(what, std::forward<Work>(work));
  } catch (const std::exception&) {
    // A field write has already changed memory by the time it runs, so its failure is reported
    // instead of thrown.
    emit writeFailed(platform::qtcore::toQString(describeForUser(std::current_exception())));
  }
}

ChatSession* ChatHistoryStore::insert(std::unique_ptr<ChatSession> owned) {
  ChatSession* session = owned.get();
  store("chat session", [&](Connection& connection) {
    // The session and its messages are stored together or not at all, and the records take
    // their rows only once committed: SQLite hands the rows of a rolled-back insert out again,
    // and a record holding one would write into another record's row.
    platform::sqlite::Transaction transaction(connection);
    auto insert = connection.prepare(
        "INSERT INTO chatSession (id, title, createdAt, updatedAt, selectedKnowledgeBaseIDs) VALUES (?, ?, "
        "?, ?, ?)");
    insert.bindAll(session->m_id.byteSpan(), session->m_title, storedTime(session->m_createdAt),
                   storedTime(session->m_updatedAt), idsText(session->m_selectedKnowledgeBaseIDs));
    insert.run();
    // Read straight after run(), so it is the row of this session insert.
    const std::int64_t sessionRow = connection.lastInsertRowId();
    std::vector<std::int64_t> messageRows;
    for (const ChatMessage* message : session->m_messages)
      messageRows.push_back(insertMessageRow(connection, sessionRow, *message));
    transaction.commit();
    session->m_rowId = sessionRow;
    // messageRows was filled in the same order as m_messages, so index i pairs each message with
    // its own row.
    for (std::size_t i = 0; i < messageRows.size(); ++i) session->m_messages[i]->m_rowId = messageRows[i];
  });
  // Reached only when store() did not throw. On a throw, owned still holds the session and deletes
  // it as the stack unwinds.
  owned.release()->setParent(this);
  session->m_store = this;
  // Messages get m_store only after the commit, so their field writes never target rows that a
  // rollback discarded.
  for (ChatMessage* message : session->m_messages) message->m_store = this;
  m_sessions.push_back(session);
  emit sessionsChanged();
  return session;
}

std::int64_t ChatHistoryStore::insertMessageRow(Connection& connection, std::int64_t sessionRow,
                                                const ChatMessage& message) {
  auto insert = connection.prepare(
      "INSERT INTO chatMessage (id, role, content, createdAt, session) VALUES (?, ?, ?, ?, ?)");
  insert.bindAll(message.m_id.byteSpan(), message.m_role, message.m_content, storedTime(message.m_createdAt),
                 sessionRow);
  insert.run();
  return connection.lastInsertRowId();
}

void ChatHistoryStore::storeMessage(ChatSession* session, ChatMessage* message) {
  store("chat message", [&](Connection& connection) {
    // The row is inserted under the session's own rowId, and its id is recorded on the message at
    // once.
    message->m_rowId = insertMessageRow(connection, session->m_rowId, *message);
  });
  // Set only after the insert succeeded. If it throws, the message stays unstored and its setters
  // write nothing.
  message->m_store = this;
}

std::vector<ChatHistoryStore::StoredMessage> ChatHistoryStore::selectMessages(Connection& connection,
                                                                              std::int64_t sessionRow) {
  // Read whole before anything changes: a read that fails half-way must leave the session
  // unread, or the messages after the failure would be missing for good.
  std::vector<StoredMessage> rows;
  auto select = connection.prepare(
      "SELECT rowId, id, role, content, createdAt FROM chatMessage WHERE session = ? ORDER BY createdAt, "
      "rowId");
  // Rows are ordered by createdAt, and by rowId on ties, so equal timestamps keep their insertion
  // order.
  select.bind(1, sessionRow);
  while (select.step())
    rows.push_back({select.columnInt64(0), Uuid::fromBytes(select.columnBlob(1)).value_or(Uuid()),
                    select.columnText(2), select.columnText(3), select.columnDouble(4)});
  return rows;
}

void ChatHistoryStore::loadMessages(ChatSession* session) {
  if (!m_connection) {
    session->m_messagesLoaded = true;  // nothing is stored: what is in memory is all there is
    return;
  }
  // If selectMessages throws, adoptMessages never runs, so m_messagesLoaded stays false and the
  // next call reads again.
  adoptMessages(session, selectMessages(*m_connection, session->m_rowId));
}

QFuture<void> ChatHistoryStore::readMessages(ChatSession* session) {
  // In each of these cases no worker read is needed. Calling messages() loads or marks the
  // session, for example a stored session with no connection becomes read.
  if (session->m_messagesLoaded || session->m_store != this || !m_connection) {
    session->messages();
    return QtFuture::makeReadyFuture();
  }
  // A connection of its own on a worker thread: the main thread's keeps writing meanwhile, and
  // a long conversation never holds up a frame.
  auto rows = QtConcurrent::run([file = m_databaseFile, sessionRow = session->m_rowId] {
    // A separate connection, because a Connection is used from one thread at a time. With
    // createIfMissing off, the worker only reads an existing file.
    Connection connection(file, {.createIfMissing = false});
    return selectMessages(connection, sessionRow);
  });
  // The callback runs on the main thread, so adoptMessages can parent the new QObjects to the
  // session.
  return platform::async::onMainThread(std::move(rows), session,
                                       [this, session](std::vector<StoredMessage> rows) {
                                         // Read by another way meanwhile: those are the messages.
                                         if (!session->m_messagesLoaded)
                                           adoptMessages(session, std::move(rows));
                                       });
}

void ChatHistoryStore::adoptMessages(ChatSession* session, std::vector<StoredMessage> rows) {
  std::vector<std::unique_ptr<ChatMessage>> read;
  // Example: the session holds row 7 and rows 5, 6 and 7 are read. Only 5 and 6 are turned into
  // new objects.
  for (StoredMessage& row : rows) {
    // A message added while the stored ones could not be read is stored and held already.
    if (std::any_of(session->m_messages.begin(), session->m_messages.end(),
                    [&row](const ChatMessage* held) { return held->m_rowId == row.rowId; }))
      continue;
    auto message = std::make_unique<ChatMessage>(row.id, std::move(row.role), std::move(row.content));
    message->m_createdAt = platform::timestampFromReferenceSeconds(row.createdAt);
    message->m_rowId = row.rowId;
    read.push_back(std::move(message));
  }
  for (auto& owned : read) {
    ChatMessage* message = owned.release();
    message->m_store = this;
    message->m_session = session;
    message->setParent(session);
    session->m_messages.push_back(message);
  }
  // The adopted rows are in createdAt order, but messages already held may fall between them, so
  // the whole list is sorted again.
  session->sortMessages();
  session->m_messagesLoaded = true;
}

void ChatHistoryStore::loadMessagesLogged(ChatSession* session) {
  try {
    loadMessages(session);
  } catch (const std::exception& error) {
    m_logger->error("Failed to read chat messages: {}", error.what());
  }
}

void ChatHistoryStore::remove(ChatSession* session) {
  const auto found = std::find(m_sessions.begin(), m_sessions.end(), session);
  // A session this store does not hold is ignored without touching the file.
  if (found == m_sessions.end()) return;
  store("chat session", [&](Connection& connection) {
    // The foreign key's cascade deletes the session's messages in the same statement.
    connection.prepare("DELETE FROM chatSession WHERE rowId = ?").bind(1, session->m_rowId).run();
  });
  // Memory is changed only after the DELETE succeeded. A throw from store() leaves the session
  // listed and linked.
  m_sessions.erase(found);
  session->m_store = nullptr;
  for (ChatMessage* message : session->m_messages) {
    // Pending content for these messages is dropped, so the timer never writes to rows that are
    // now deleted.
    dropDeferredContent(message);
    message->m_store = nullptr;
  }
  session->deleteLater();
  emit sessionsChanged();
}

void ChatHistoryStore::remove(ChatMessage* message) {
  ChatSession* session = message->m_session;
  // A message that is unlinked or not stored here is left as it is.
  if (!session || message->m_store != this) return;
  store("chat message", [&](Connection& connection) {
    connection.prepare("DELETE FROM chatMessage WHERE rowId = ?").bind(1, message->m_rowId).run();
  });
  std::erase(session->m_messages, message);
  // Dropped so the timer never writes to a message object that is about to be deleted.
  dropDeferredContent(message);
  message->m_store = nullptr;
  message->m_session = nullptr;
  message->deleteLater();
  emit session->messagesChanged();
}

std::vector<ChatSession*> ChatHistoryStore::sessions() const {
  // Sorts a copy, so m_sessions keeps the rowId order it was read or inserted in.
  std::vector<ChatSession*> sorted = m_sessions;
  // Stable: sessions updated at the same moment keep the order in which they were stored.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ChatSession* a, const ChatSession* b) {
    return a->updatedAt() > b->updatedAt();
  });
  return sorted;
}

ChatSession* ChatHistoryStore::session(const Uuid& id) const {
  // A linear scan that returns the first match, since two sessions may share an id.
  for (ChatSession* session : m_sessions)
    if (session->id() == id) return session;
  return nullptr;
}

void ChatHistoryStore::deferContentWrite(ChatMessage* message) {
  // Each message is listed once, however many chunks arrive. The timer starts only when idle, so
  // chunks at 0, 100 and 200 ms give one write at 250 ms.
  if (std::find(m_deferredContent.begin(), m_deferredContent.end(), message) == m_deferredContent.end())
    m_deferredContent.push_back(message);
  if (!m_deferredContentTimer.isActive()) m_deferredContentTimer.start();
}

void ChatHistoryStore::writeDeferredContent(ChatMessage* message) {
  // std::erase returns how many entries it removed. Zero means nothing is pending for this
  // message, so nothing is written.
  if (std::erase(m_deferredContent, message) == 0) return;
  // With nothing left pending, the running timer would have no work to do.
  if (m_deferredContent.empty()) m_deferredContentTimer.stop();
  writeField(message, "content", message->m_content);
}

void ChatHistoryStore::writeDeferredContent() {
  m_deferredContentTimer.stop();
  // The list is emptied before the writes run, so the store holds nothing stale however the writes
  // turn out.
  for (const ChatMessage* message : std::exchange(m_deferredContent, {}))
    writeField(message, "content", message->m_content);
}

void ChatHistoryStore::dropDeferredContent(const ChatMessage* message) {
  std::erase(m_deferredContent, message);
}

void ChatHistoryStore::writeField(const ChatSession* session, std::string_view column,
                                  const FieldValue& value) {
  writeField("chatSession", session->m_rowId, column, value);
}

void ChatHistoryStore::writeField(const ChatMessage* message, std::string_view column,
                                  const FieldValue& value) {
  writeField("chatMessage", message->m_rowId, column, value);
}

void ChatHistoryStore::writeField(std::string_view table, std::int64_t rowId, std::string_view column,
                                  const FieldValue& value) {
  // Only the log label is chosen from the table name. The SQL itself uses the table name as given.
  write(table == "chatSession" ? "chat session" : "chat message", [&](Connection& connection) {
    // `table` and `column` are this store's own names, never outside text.
    auto update = connection.prepare("UPDATE " + std::string(table) + " SET " + std::string(column) +
                                     " = ? WHERE rowId = ?");
    std::visit(
        [&](const auto& field) {
          // A Uuid is bound as its bytes to match the BLOB id column. Strings and doubles bind as
          // they are.
          if constexpr (std::is_same_v<std::decay_t<decltype(field)>, Uuid>)
            update.bind(1, field.byteSpan());
          else
            update.bind(1, field);
        },
        value);
    update.bind(2, rowId);
    update.run();
  });
}

}  // namespace mindloom
