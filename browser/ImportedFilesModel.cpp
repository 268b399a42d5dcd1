/*
 * Rebuilds the list of files an import went through on each update, slotting every failure that
 * has a position into the run of completed names at that position, and serves the rows to views
 * through three roles. update then compares the new rows with those shown: equal rows send no
 * signal, rows that extend the shown ones are inserted after them, and anything else resets the
 * model.
 */
#include "browser/ImportedFilesModel.h"

#include <map>

#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

ImportedFilesModel::ImportedFilesModel(QObject* parent) : QAbstractListModel(parent) {}

void ImportedFilesModel::update(const std::vector<std::string>& completedNames,
                                const std::vector<ImportFileFailure>& failures) {
  QList<Row> updated;
  updated.reserve(static_cast<qsizetype>(completedNames.size() + failures.size()));
  const auto failedRow = [](const ImportFileFailure& failure) {
    return Row{toQString(failure.fileName), true, toQString(failure.reason)};
  };
  std::map<std::int64_t, const ImportFileFailure*> failedAt;
  for (const ImportFileFailure& failure : failures) {
    if (failure.position < 0)
      updated << failedRow(failure);
    else
      failedAt[failure.position] = &failure;
  }
  // Every position before the task's current one holds an imported or a failed file.
  auto nextCompleted = completedNames.begin();
  // Walks positions from 0 until the completed names run out, giving each position the failure
  // stored at it or else the next completed name: completed a and b with a failure at 1 give a,
  // the failure, b.
  for (std::int64_t position = 0; nextCompleted != completedNames.end(); ++position) {
    if (const auto failed = failedAt.find(position); failed != failedAt.end()) {
      updated << failedRow(*failed->second);
      failedAt.erase(failed);
    } else {
      updated << Row{toQString(*nextCompleted++), false, {}};
    }
  }
  // Failures at positions beyond the last completed name follow, by rising position as the map
  // orders them.
  for (const auto& [position, failure] : failedAt) updated << failedRow(*failure);

  if (updated == m_rows) return;
  const qsizetype shown = m_rows.size();
  // With 3 rows shown and 5 built whose first 3 match, rows 3 and 4 are inserted. With no rows
  // shown, any longer list takes this path.
  if (updated.size() > shown && updated.first(shown) == m_rows) {
    beginInsertRows({}, static_cast<int>(shown), static_cast<int>(updated.size() - 1));
    m_rows = std::move(updated);
    endInsertRows();
    return;
  }
  beginResetModel();
  m_rows = std::move(updated);
  endResetModel();
}

QStringList ImportedFilesModel::names() const {
  QStringList names;
  for (const Row& row : m_rows) names << row.fileName;
  return names;
}

int ImportedFilesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant ImportedFilesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Row& row = m_rows[index.row()];
  switch (role) {
    case FileNameRole:
      return row.fileName;
    case FailedRole:
      return row.failed;
    case ReasonRole:
      return row.reason;
    default:
      return {};
  }
}

QHash<int, QByteArray> ImportedFilesModel::roleNames() const {
  return {{FileNameRole, "fileName"}, {FailedRole, "failed"}, {ReasonRole, "reason"}};
}

}  // namespace mindloom
