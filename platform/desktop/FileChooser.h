#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace mindloom::platform::desktop {

// What the in-window file chooser (InWindowFileChooser.qml) shows and what its Open does. It
// shows one folder at a time, and an entry of it may be selected; moving to another folder
// leaves nothing selected. It chooses either a folder or a file:
//  - choosing a folder, Open takes the folder selected, else the folder shown, as every desktop
//    folder chooser does;
//  - choosing a file, Open takes the file selected; with a folder selected it shows that folder,
//    and with nothing selected it says so (message) and stays open.
// A double-click shows a folder and takes a file. What Open would take is named below the list
// (choiceText), so the entry highlighted and the one taken are never two different things.
//
// Main thread only. Looks at the file system only to tell a folder from a file.
class FileChooser : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool choosesFolders READ choosesFolders WRITE setChoosesFolders NOTIFY choosesFoldersChanged)
  // Filters as Qt's file dialogs take them ("Documents (*.pdf *.txt)"); files are listed when
  // they match one of their patterns.
  Q_PROPERTY(QStringList nameFilters READ nameFilters WRITE setNameFilters NOTIFY nameFiltersChanged)
  // The patterns of nameFilters ("*.pdf", "*.txt"), for the folder's listing.
  Q_PROPERTY(QStringList fileNamePatterns READ fileNamePatterns NOTIFY nameFiltersChanged)
  Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged)
  Q_PROPERTY(QString folderPath READ folderPath NOTIFY folderChanged)
  Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY folderChanged)
  // The selected entry of the folder shown; empty when none is.
  Q_PROPERTY(QUrl selection READ selection NOTIFY selectionChanged)
  // What Open takes now ("Folder: Licences", "File: report.pdf"); empty when it takes nothing.
  Q_PROPERTY(QString choiceText READ choiceText NOTIFY choiceChanged)
  // Why the last Open took nothing; cleared by the next selection or move.
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
  // What the list says when the folder shown holds nothing it lists.
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY choosesFoldersChanged)

 public:
  static constexpr const char* kNothingSelectedText =
      "No file is selected. Select a file, or double-click a folder to look inside it.";

  explicit FileChooser(QObject* parent = nullptr);

  bool choosesFolders() const { return m_choosesFolders; }
  void setChoosesFolders(bool choosesFolders);
  const QStringList& nameFilters() const { return m_nameFilters; }
  void setNameFilters(const QStringList& filters);
  QStringList fileNamePatterns() const;
  QUrl folder() const { return m_folder; }
  // Shows `folder` (a local folder) with nothing selected, also when it is shown already.
  void setFolder(const QUrl& folder);
  QString folderPath() const;
  bool canGoUp() const;
  QUrl selection() const { return m_selection; }
  QString choiceText() const;
  const QString& message() const { return m_message; }
  QString emptyText() const;

  // A click on an entry of the folder shown. The list is read after a move, and until then
  // shows the entries of the folder before, which are no longer the folder's: a click or a
  // double-click on one does nothing.
  Q_INVOKABLE void select(const QUrl& entry);
  // A double-click on an entry of the folder shown: a folder is shown, a file is chosen.
  Q_INVOKABLE void activate(const QUrl& entry);
  // The Open button, or Return.
  Q_INVOKABLE void open();
  // Shows the folder above the one shown.
  Q_INVOKABLE void goUp();

 signals:
  void choosesFoldersChanged();
  void nameFiltersChanged();
  void folderChanged();
  void selectionChanged();
  void choiceChanged();
  void messageChanged();
  // Open or a double-click took `choice`, with `shownFolder` shown.
  void chosen(const QUrl& choice, const QUrl& shownFolder);

 private:
  // What Open takes now; empty when it takes nothing.
  QUrl choice() const;
  bool isShown(const QUrl& entry) const;
  void setSelection(const QUrl& entry);
  void setMessage(const QString& message);

  bool m_choosesFolders = false;
  QStringList m_nameFilters;
  QUrl m_folder;
  QUrl m_selection;
  QString m_message;
};

}  // namespace mindloom::platform::desktop
