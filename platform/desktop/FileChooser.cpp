#include "platform/desktop/FileChooser.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace mindloom::platform::desktop {

using namespace Qt::Literals::StringLiterals;

namespace {

bool isFolder(const QUrl& entry) { return entry.isLocalFile() && QFileInfo(entry.toLocalFile()).isDir(); }

// The name an entry goes by: its last part, or "/" for the root.
QString entryName(const QUrl& entry) {
  const QString path = QDir::cleanPath(entry.toLocalFile());
  const QString name = QFileInfo(path).fileName();
  return name.isEmpty() ? QDir::toNativeSeparators(path) : name;
}

}  // namespace

FileChooser::FileChooser(QObject* parent) : QObject(parent) {}

void FileChooser::setChoosesFolders(bool choosesFolders) {
  if (m_choosesFolders == choosesFolders) return;
  m_choosesFolders = choosesFolders;
  emit choosesFoldersChanged();
  emit choiceChanged();
}

void FileChooser::setNameFilters(const QStringList& filters) {
  if (m_nameFilters == filters) return;
  m_nameFilters = filters;
  emit nameFiltersChanged();
}

QStringList FileChooser::fileNamePatterns() const {
  // "Documents (*.pdf *.txt)" lists its patterns in parentheses; a filter without them is a
  // list of patterns itself.
  static const QRegularExpression parenthesised(u"\\(([^)]*)\\)"_s);
  QStringList patterns;
  for (const QString& filter : m_nameFilters) {
    const QRegularExpressionMatch match = parenthesised.match(filter);
    patterns << (match.hasMatch() ? match.captured(1) : filter).split(u' ', Qt::SkipEmptyParts);
  }
  return patterns;
}

void FileChooser::setFolder(const QUrl& folder) {
  if (!folder.isLocalFile()) return;
  const QUrl cleaned = QUrl::fromLocalFile(QDir::cleanPath(folder.toLocalFile()));
  const bool moved = cleaned != m_folder;
  // Shown again, a folder has nothing selected either: a selection from before is not current.
  const bool deselected = !m_selection.isEmpty();
  m_folder = cleaned;
  m_selection = QUrl();
  if (moved) emit folderChanged();
  if (deselected) emit selectionChanged();
  // Told once both are set: with nothing selected, what Open takes may be the folder shown.
  if (moved || deselected) emit choiceChanged();
  setMessage(QString());
}

QString FileChooser::folderPath() const { return QDir::toNativeSeparators(m_folder.toLocalFile()); }

bool FileChooser::canGoUp() const { return m_folder.isLocalFile() && !QDir(m_folder.toLocalFile()).isRoot(); }

QUrl FileChooser::choice() const {
  if (m_choosesFolders) return m_selection.isEmpty() ? m_folder : m_selection;
  return m_selection.isEmpty() || isFolder(m_selection) ? QUrl() : m_selection;
}

QString FileChooser::choiceText() const {
  const QUrl taken = choice();
  if (taken.isEmpty()) return {};
  return (m_choosesFolders ? u"Folder: "_s : u"File: "_s) + entryName(taken);
}

QString FileChooser::emptyText() const {
  return m_choosesFolders ? u"No folders in this folder"_s : u"No files to choose in this folder"_s;
}

bool FileChooser::isShown(const QUrl& entry) const {
  return entry.isLocalFile() && m_folder.isLocalFile() &&
         QFileInfo(QDir::cleanPath(entry.toLocalFile())).absolutePath() == m_folder.toLocalFile();
}

void FileChooser::select(const QUrl& entry) {
  if (!isShown(entry)) return;
  setSelection(entry);
  setMessage(QString());
}

void FileChooser::activate(const QUrl& entry) {
  if (!isShown(entry)) return;
  if (isFolder(entry)) {
    setFolder(entry);
  } else if (!m_choosesFolders) {
    select(entry);
    emit chosen(entry, m_folder);
  }
}

void FileChooser::open() {
  if (const QUrl taken = choice(); !taken.isEmpty()) {
    emit chosen(taken, m_folder);
  } else if (isFolder(m_selection)) {
    setFolder(m_selection);
  } else {
    setMessage(QString::fromUtf8(kNothingSelectedText));
  }
}

void FileChooser::goUp() {
  if (!canGoUp()) return;
  setFolder(QUrl::fromLocalFile(QFileInfo(m_folder.toLocalFile()).absolutePath()));
}

void FileChooser::setSelection(const QUrl& entry) {
  if (m_selection == entry) return;
  m_selection = entry;
  emit selectionChanged();
  emit choiceChanged();
}

void FileChooser::setMessage(const QString& message) {
  if (m_message == message) return;
  m_message = message;
  emit messageChanged();
}

}  // namespace mindloom::platform::desktop
