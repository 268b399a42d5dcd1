#include "browser/ImportedFilesModel.h"

#include "platform/desktop/QmlValues.h"

namespace mindloom {

using platform::desktop::toQString;

ImportedFilesModel::ImportedFilesModel(QObject* parent) : QAbstractListModel(parent) {}

void ImportedFilesModel::update(const std::vector<std::string>& names) {
  QStringList updated;
  updated.reserve(static_cast<qsizetype>(names.size()));
  for (const std::string& name : names) updated << toQString(name);
  if (updated == m_names) return;
  const qsizetype shown = m_names.size();
  if (updated.size() > shown && updated.first(shown) == m_names) {
    beginInsertRows({}, static_cast<int>(shown), static_cast<int>(updated.size() - 1));
    m_names = std::move(updated);
    endInsertRows();
    return;
  }
  beginResetModel();
  m_names = std::move(updated);
  endResetModel();
}

int ImportedFilesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_names.size());
}

QVariant ImportedFilesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  return role == FileNameRole ? QVariant(m_names[index.row()]) : QVariant();
}

QHash<int, QByteArray> ImportedFilesModel::roleNames() const { return {{FileNameRole, "fileName"}}; }

}  // namespace mindloom
