#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "browser/ImportedFilesModel.h"
#include "model/ImportTask.h"

namespace mindloom {

// The import banner of a knowledge-base screen: what it shows of the import task its screen
// hands it (status icon and title, file counts, progress, the file being read, the files
// imported so far, the error text, the buttons for the status) and the expansion of its list of
// imported files. It keeps no state of the task's own: every change of the task is handed in
// whole (setTask). Its buttons are signals that the screen turns into queue operations.
//
// Main thread only. Made by KnowledgeBaseDetailViewModel, which owns it.
class ImportProgressBannerViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the knowledge-base screen")
  // A task is shown; the banner is hidden otherwise.
  Q_PROPERTY(bool hasTask READ hasTask NOTIFY taskChanged)
  Q_PROPERTY(QString symbol READ symbol NOTIFY taskChanged)
  // "blue", or "secondary" for the secondary text colour.
  Q_PROPERTY(QString symbolColor READ symbolColor NOTIFY taskChanged)
  Q_PROPERTY(QString title READ title NOTIFY taskChanged)
  Q_PROPERTY(QString countText READ countText NOTIFY taskChanged)
  // The progress bar and the current file's line (running and paused tasks only).
  Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY taskChanged)
  Q_PROPERTY(double progress READ progress NOTIFY taskChanged)
  // "Current: <name>", or empty when no line is shown.
  Q_PROPERTY(QString currentFileText READ currentFileText NOTIFY taskChanged)
  // The files imported so far and those that failed, with why, one row each.
  Q_PROPERTY(mindloom::ImportedFilesModel* completedFiles READ completedFiles CONSTANT)
  // The task's error, and below it the queue file's failed save unless that is the task's error;
  // empty when no error row is shown.
  Q_PROPERTY(QString errorText READ errorText NOTIFY taskChanged)
  Q_PROPERTY(bool showsPause READ showsPause NOTIFY taskChanged)
  Q_PROPERTY(bool showsResume READ showsResume NOTIFY taskChanged)
  Q_PROPERTY(bool showsCancel READ showsCancel NOTIFY taskChanged)
  Q_PROPERTY(bool showsClose READ showsClose NOTIFY taskChanged)
  // The list of imported files is open. Survives task changes; starts closed with the screen.
  Q_PROPERTY(bool isExpanded READ isExpanded WRITE setExpanded NOTIFY isExpandedChanged)
  Q_PROPERTY(QString chevronSymbol READ chevronSymbol NOTIFY isExpandedChanged)

 public:
  enum class Button { Pause, Resume, Cancel, Close };

  // What the banner shows for a task.
  struct Presentation {
    QString symbol;
    QString symbolColor;
    QString title;
    QString countText;  // "<imported and failed> / <total> files"
    bool showsProgress = false;
    QString currentFileText;
    QString errorText;
    std::vector<Button> buttons;  // in the order they stand
  };
  static Presentation present(const ImportTask& task);

  explicit ImportProgressBannerViewModel(QObject* parent = nullptr);

  void setTask(std::optional<ImportTask> task);
  const std::optional<ImportTask>& task() const { return m_task; }
  // The queue's save error (ImportTaskManager::saveError), shown under the task's own error.
  void setSaveError(std::optional<std::string> error);

  bool hasTask() const { return m_task.has_value(); }
  QString symbol() const { return m_presentation.symbol; }
  QString symbolColor() const { return m_presentation.symbolColor; }
  QString title() const { return m_presentation.title; }
  QString countText() const { return m_presentation.countText; }
  bool showsProgress() const { return m_presentation.showsProgress; }
  double progress() const { return m_task ? m_task->progress : 0.0; }
  QString currentFileText() const { return m_presentation.currentFileText; }
  // The imported files' names, the failed ones left out.
  QStringList completedFileNames() const;
  ImportedFilesModel* completedFiles() const { return m_completedFiles; }
  QString errorText() const;
  bool showsPause() const { return shows(Button::Pause); }
  bool showsResume() const { return shows(Button::Resume); }
  bool showsCancel() const { return shows(Button::Cancel); }
  bool showsClose() const { return shows(Button::Close); }
  bool isExpanded() const { return m_isExpanded; }
  void setExpanded(bool expanded);
  QString chevronSymbol() const;

  // The buttons, and the chevron.
  Q_INVOKABLE void pause() { emit pauseRequested(); }
  Q_INVOKABLE void resume() { emit resumeRequested(); }
  Q_INVOKABLE void cancel() { emit cancelRequested(); }
  Q_INVOKABLE void close() { emit closeRequested(); }
  Q_INVOKABLE void toggleExpanded() { setExpanded(!m_isExpanded); }

 signals:
  void taskChanged();
  void isExpandedChanged();
  void pauseRequested();
  void resumeRequested();
  void cancelRequested();
  void closeRequested();

 private:
  bool shows(Button button) const;

  std::optional<ImportTask> m_task;
  std::optional<std::string> m_saveError;
  Presentation m_presentation;
  ImportedFilesModel* const m_completedFiles;  // child
  bool m_isExpanded = false;
};

}  // namespace mindloom
