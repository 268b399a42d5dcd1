/*
 * Turns an import task into a Presentation (the status-chosen symbol, colour, title, count line,
 * current-file line, error and buttons) and keeps that Presentation beside the task and the
 * queue's save error, so every getter reads a stored field. setTask replaces the task, its
 * Presentation and the file rows together, then always emits taskChanged. setSaveError and
 * setExpanded emit only when the value differs. The button getters and errorText answer nothing
 * while no task is set.
 */
#include "browser/ImportProgressBannerViewModel.h"

#include <algorithm>

#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

using namespace Qt::Literals::StringLiterals;

// Starts from the look of an ended task (secondary doc.badge.plus, Close only), which Cancelled,
// Completed and Failed keep, while the other statuses override it. For a running task with 3
// imported and 1 failed of 10, countText is "4 / 10 files".
ImportProgressBannerViewModel::Presentation ImportProgressBannerViewModel::present(const ImportTask& task) {
  Presentation p;
  p.symbol = u"doc.badge.plus"_s;
  p.symbolColor = u"secondary"_s;
  p.buttons = {Button::Close};
  switch (task.status) {
    case ImportTaskStatus::Pending:
      p.title = u"Waiting to start..."_s;
      p.buttons = {Button::Cancel};
      break;
    case ImportTaskStatus::Running:
      p.symbol = u"arrow.down.doc.fill"_s;
      p.symbolColor = u"blue"_s;
      p.title = u"Importing..."_s;
      p.showsProgress = true;
      p.buttons = {Button::Pause, Button::Cancel};
      break;
    case ImportTaskStatus::Paused:
      p.symbol = u"pause.circle.fill"_s;
      p.title = u"Paused"_s;
      p.showsProgress = true;
      p.buttons = {Button::Resume, Button::Cancel};
      break;
    case ImportTaskStatus::Cancelled:
      p.title = u"Cancelled"_s;
      break;
    case ImportTaskStatus::Completed:
      p.title = u"Import completed"_s;
      break;
    case ImportTaskStatus::Failed:
      p.title = u"Import failed"_s;
      break;
  }
  // Every file taken counts, whether it was imported or failed.
  p.countText = QString::number(task.completedFileNames.size() + task.failedFiles.size()) + u" / "_s +
                QString::number(task.totalCount) + u" files"_s;
  // Only running and paused tasks set showsProgress, so other statuses leave this line empty even
  // when a file name is set, and an empty name leaves it empty too.
  if (p.showsProgress && task.currentFileName && !task.currentFileName->empty())
    p.currentFileText = u"Current: "_s + toQString(*task.currentFileName);
  // The task's error is taken for every status, not only for Failed.
  if (task.errorMessage) p.errorText = toQString(*task.errorMessage);
  return p;
}

ImportProgressBannerViewModel::ImportProgressBannerViewModel(QObject* parent)
    : QObject(parent), m_completedFiles(new ImportedFilesModel(this)) {}

// No task gives a default Presentation with no buttons and an empty file list. The signal fires
// even when the same task is handed in again.
void ImportProgressBannerViewModel::setTask(std::optional<ImportTask> task) {
  m_task = std::move(task);
  m_presentation = m_task ? present(*m_task) : Presentation{};
  m_completedFiles->update(m_task ? m_task->completedFileNames : std::vector<std::string>{},
                           m_task ? m_task->failedFiles : std::vector<ImportFileFailure>{});
  emit taskChanged();
}

void ImportProgressBannerViewModel::setSaveError(std::optional<std::string> error) {
  if (m_saveError == error) return;
  m_saveError = std::move(error);
  emit taskChanged();
}

QStringList ImportProgressBannerViewModel::completedFileNames() const {
  QStringList names;
  for (const ImportedFilesModel::Row& row : m_completedFiles->rows())
    if (!row.failed) names << row.fileName;
  return names;
}

QString ImportProgressBannerViewModel::errorText() const {
  // No task means no error row, even while the queue holds a save error.
  if (!m_task) return {};
  QStringList lines;
  if (!m_presentation.errorText.isEmpty()) lines << m_presentation.errorText;
  // A run that could not write the queue file before its first file pauses with that failure
  // as its error, which is the queue's save error as well: one line tells it.
  if (m_saveError && toQString(*m_saveError) != m_presentation.errorText) lines << toQString(*m_saveError);
  return lines.join(u'\n');
}

void ImportProgressBannerViewModel::setExpanded(bool expanded) {
  if (m_isExpanded == expanded) return;
  m_isExpanded = expanded;
  emit isExpandedChanged();
}

QString ImportProgressBannerViewModel::chevronSymbol() const {
  return m_isExpanded ? u"chevron.up"_s : u"chevron.down"_s;
}

bool ImportProgressBannerViewModel::shows(Button button) const {
  return m_task && std::find(m_presentation.buttons.begin(), m_presentation.buttons.end(), button) !=
                       m_presentation.buttons.end();
}

}  // namespace mindloom
