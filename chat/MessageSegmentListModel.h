#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <string>
#include <string_view>
#include <vector>

#include "chat/MessagePresentation.h"

namespace mindloom {

// The paragraphs of one segment of a message, as the bubble lays them out one by one (see
// paragraphs()). Main thread only.
class MessageParagraphListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by a message's segments")

 public:
  enum Role { ParagraphTextRole = Qt::UserRole + 1 };

  explicit MessageParagraphListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<std::string>& paragraphs() const { return m_paragraphs; }
  // Gives the rows these texts. A row keeps its place: only rows whose text differs report a
  // change, and rows are added or removed at the end, so a streamed chunk that grows the last
  // paragraph lays out that paragraph alone again.
  void setParagraphs(std::vector<std::string> paragraphs);
  // The rows of the segment's text grown by `piece` at its end: the last paragraph grows, and
  // the blank lines in it start new rows after it. The earlier rows are not looked at.
  void appendToLast(std::string_view piece);

 private:
  std::vector<std::string> m_paragraphs;
};

// A message's text as the bubble draws it: one row per segment (parseSegments), each with its
// paragraphs as a list of their own. The view reads plain values and keeps its items: a new
// text changes only the rows and paragraphs that differ. Main thread only.
class MessageSegmentListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the conversation's list")
  // No segment: the text is empty (an answer still waiting for its first chunk).
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // paragraphs: the segment's MessageParagraphListModel, the same object as long as the row
  // stays. headerText: a reasoning block's header (reasoningHeaderText): "Thinking..." for the
  // block the model is still writing while the message is being generated; empty for a
  // passage.
  enum Role { IsThinkRole = Qt::UserRole + 1, ContentRole, ParagraphsRole, HeaderTextRole };

  explicit MessageSegmentListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(m_rows.size()); }

  // Splits `text` into the rows. Row by row, a segment whose kind or text differs reports
  // that role changed and updates its paragraphs in place; rows are added or removed at the
  // end.
  void setText(std::string_view text);
  // The rows of the text grown by `chunk`, as setText(text + chunk) gives them, looking only
  // at what the chunk can change: the text after the last closed reasoning block, and for a
  // chunk that adds to the final passage, that passage's last paragraph.
  void appendText(std::string_view chunk);
  // Whether the message is still being generated; once it is not, no block is being written.
  void setGenerating(bool generating);

 signals:
  void countChanged();

 private:
  struct Row {
    MessageSegment segment;
    MessageParagraphListModel* paragraphs;  // a child of this model
    QString headerText;
  };
  // The headers of these segments, in the same order.
  std::vector<QString> headerTexts(const std::vector<const MessageSegment*>& segments) const;
  // Gives every row its header, reporting the rows whose header changed.
  void updateHeaders();
  // Makes the rows from `firstRow` on show these segments of the text parsed from m_settledEnd.
  void applyTail(std::size_t firstRow, SegmentParse parse);

  std::vector<Row> m_rows;
  bool m_generating = false;
  std::string m_text;
  // Of the last parse (parseSegmentsFrom):
  std::size_t m_settledEnd = 0;   // the text before it shows as the first m_settledRows rows
  std::size_t m_settledRows = 0;  // for good
  bool m_lastBlockOpen = false;   // the text's last reasoning block has no closing tag yet
  bool m_endsInPassage = false;   // the last row is the final passage
};

}  // namespace mindloom
