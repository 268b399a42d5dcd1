#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "model/ImportTask.h"

namespace mindloom {

// The files an import has been through, one row each, in the order the task took them: a file
// that failed before the task held it (it could not be listed or bookmarked) first, then each
// file of the task's list, imported or failed. Roles "fileName", "failed" and "reason" (why a
// failed file did not become a document; empty for an imported one). The rows only grow while
// a task runs, so a longer list that begins with the rows shown appends the rest and the list
// on screen keeps its rows; any other list replaces them.
//
// Main thread only. Made by ImportProgressBannerViewModel.
class ImportedFilesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the import banner")

 public:
  enum Role { FileNameRole = Qt::UserRole + 1, FailedRole, ReasonRole };

  struct Row {
    QString fileName;
    bool failed = false;
    QString reason;
    friend bool operator==(const Row&, const Row&) = default;
  };

  explicit ImportedFilesModel(QObject* parent = nullptr);

  // `completedNames` are in finishing order, which is the order of their positions.
  void update(const std::vector<std::string>& completedNames, const std::vector<ImportFileFailure>& failures);
  const QList<Row>& rows() const { return m_rows; }
  // Every row's file name, failed ones included.
  QStringList names() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QList<Row> m_rows;
};

}  // namespace mindloom
