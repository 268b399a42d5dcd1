#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QStringList>
#include <string>
#include <vector>

namespace mindloom {

// The names of the files an import has finished, one row each (role "fileName"). The names
// only grow while a task runs, so a longer list that begins with the rows shown appends the
// rest and the list on screen keeps its rows; any other list replaces them.
//
// Main thread only. Made by ImportProgressBannerViewModel.
class ImportedFilesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the import banner")

 public:
  enum Role { FileNameRole = Qt::UserRole + 1 };

  explicit ImportedFilesModel(QObject* parent = nullptr);

  void update(const std::vector<std::string>& names);
  const QStringList& names() const { return m_names; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QStringList m_names;
};

}  // namespace mindloom
