/*
 * Keeps the bubble's two-level list: a row per segment of the message text, each owning a child
 * list of that segment's paragraphs. setText parses the whole text. appendText either grows the
 * final passage in place, when the chunk holds no '>', or reparses from the last settled offset,
 * leaving the rows before it alone. applyTail compares the parsed segments with the existing rows,
 * reports the rows that differ, and adds or removes rows only at the end. Headers follow from the
 * last-open-block flag and the generating flag, so setGenerating touches headers alone.
 */
#include "chat/MessageSegmentListModel.h"

#include <algorithm>

#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

// ---- MessageParagraphListModel

int MessageParagraphListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_paragraphs.size());
}

QVariant MessageParagraphListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  if (role != ParagraphTextRole && role != Qt::DisplayRole) return {};
  return toQString(m_paragraphs[static_cast<std::size_t>(index.row())]);
}

QHash<int, QByteArray> MessageParagraphListModel::roleNames() const {
  return {{ParagraphTextRole, "paragraphText"}};
}

void MessageParagraphListModel::setParagraphs(std::vector<std::string> paragraphs) {
  // Rows up to the shorter length are compared in place, and the surplus is then inserted or
  // removed in one block: three old rows and five new ones report rows 0–2 only where they differ
  // and insert rows 3–4.
  const std::size_t kept = std::min(m_paragraphs.size(), paragraphs.size());
  for (std::size_t row = 0; row < kept; ++row) {
    if (m_paragraphs[row] == paragraphs[row]) continue;
    m_paragraphs[row] = std::move(paragraphs[row]);
    const QModelIndex changed = index(static_cast<int>(row));
    emit dataChanged(changed, changed, {ParagraphTextRole, Qt::DisplayRole});
  }
  if (paragraphs.size() > kept) {
    beginInsertRows({}, static_cast<int>(kept), static_cast<int>(paragraphs.size()) - 1);
    m_paragraphs.insert(m_paragraphs.end(), std::make_move_iterator(paragraphs.begin() + kept),
                        std::make_move_iterator(paragraphs.end()));
    endInsertRows();
  } else if (m_paragraphs.size() > kept) {
    beginRemoveRows({}, static_cast<int>(kept), static_cast<int>(m_paragraphs.size()) - 1);
    m_paragraphs.resize(kept);
    endRemoveRows();
  }
}

void MessageParagraphListModel::appendToLast(std::string_view piece) {
  // With no rows yet, the piece is split as a fresh text.
  if (m_paragraphs.empty()) return setParagraphs(mindloom::paragraphs(piece));
  // paragraphs() cuts from left to right, so the text from the last cut on is cut alone.
  std::string& last = m_paragraphs.back();
  last.append(piece);
  // Only the grown last paragraph is split again: a last row "a" plus "b\n\nc" gives "ab\n" and
  // "c", the first replacing the row and the second inserted after it.
  std::vector<std::string> pieces = mindloom::paragraphs(last);
  const int lastRow = static_cast<int>(m_paragraphs.size()) - 1;
  last = std::move(pieces.front());
  emit dataChanged(index(lastRow), index(lastRow), {ParagraphTextRole, Qt::DisplayRole});
  // One piece means the piece added no blank line, so the row count stays.
  if (pieces.size() == 1) return;
  beginInsertRows({}, lastRow + 1, lastRow + static_cast<int>(pieces.size()) - 1);
  m_paragraphs.insert(m_paragraphs.end(), std::make_move_iterator(pieces.begin() + 1),
                      std::make_move_iterator(pieces.end()));
  endInsertRows();
}

// ---- MessageSegmentListModel

int MessageSegmentListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant MessageSegmentListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Row& row = m_rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IsThinkRole:
      return row.segment.isThink;
    case Qt::DisplayRole:
    case ContentRole:
      return toQString(row.segment.content);
    case ParagraphsRole:
      return QVariant::fromValue(row.paragraphs);
    case HeaderTextRole:
      return row.headerText;
    default:
      return {};
  }
}

QHash<int, QByteArray> MessageSegmentListModel::roleNames() const {
  return {{IsThinkRole, "isThink"},
          {ContentRole, "content"},
          {ParagraphsRole, "paragraphs"},
          {HeaderTextRole, "headerText"}};
}

std::vector<QString> MessageSegmentListModel::headerTexts(
    const std::vector<const MessageSegment*>& segments) const {
  std::vector<QString> headers(segments.size());
  // Only the last block can still be open: a block ends at the first closing tag.
  bool lastBlock = true;
  // Walking backwards, the first reasoning block met is the text's last, and only it can read
  // "Thinking...". Segments [think, passage, think] with both flags set give "Reasoning", empty,
  // "Thinking...".
  for (std::size_t position = segments.size(); position-- > 0;) {
    if (!segments[position]->isThink) continue;
    headers[position] = reasoningHeaderText(m_generating && m_lastBlockOpen && lastBlock);
    lastBlock = false;
  }
  return headers;
}

void MessageSegmentListModel::updateHeaders() {
  std::vector<const MessageSegment*> segments;
  for (const Row& row : m_rows) segments.push_back(&row.segment);
  // Every row is recomputed, since a change of m_generating can flip the last block's header
  // wherever it lies.
  std::vector<QString> headers = headerTexts(segments);
  for (std::size_t position = 0; position < m_rows.size(); ++position) {
    QString& header = headers[position];
    if (m_rows[position].headerText == header) continue;
    m_rows[position].headerText = std::move(header);
    const QModelIndex changed = index(static_cast<int>(position));
    emit dataChanged(changed, changed, {HeaderTextRole});
  }
}

void MessageSegmentListModel::setGenerating(bool generating) {
  if (m_generating == generating) return;
  m_generating = generating;
  updateHeaders();
}

void MessageSegmentListModel::setText(std::string_view text) {
  // Parsed from offset 0 and compared against every row; none of the earlier settled state is
  // reused.
  m_text = text;
  applyTail(0, parseSegmentsFrom(m_text, 0));
}

void MessageSegmentListModel::appendText(std::string_view chunk) {
  if (chunk.empty()) return;
  m_text.append(chunk);
  // m_endsInPassage comes from the previous parse. A chunk holding '>' may finish a tag split
  // across chunks, such as "<thi" then "nk>", so it always takes the reparse path.
  if (m_endsInPassage && chunk.find('>') == std::string_view::npos) {
    // No tag can end in the chunk: the final passage grows by it and nothing else changes.
    Row& row = m_rows.back();
    row.segment.content.append(chunk);
    row.paragraphs->appendToLast(chunk);
    const QModelIndex changed = index(count() - 1);
    // HeaderTextRole and ParagraphsRole are left out: a passage has no header, and its child list
    // is the same object, grown in place.
    emit dataChanged(changed, changed, {ContentRole, Qt::DisplayRole});
    return;
  }
  // Only the text after the last closed block is parsed again, and its segments replace the rows
  // from m_settledRows on.
  applyTail(m_settledRows, parseSegmentsFrom(m_text, m_settledEnd));
}

void MessageSegmentListModel::applyTail(std::size_t firstRow, SegmentParse parse) {
  std::vector<MessageSegment>& segments = parse.segments;
  // The parse counts its settled segments from the tail, so they are offset by firstRow: firstRow
  // 2 with three settled tail segments makes rows 0–4 settled.
  m_settledRows = firstRow + parse.settledSegments;
  m_settledEnd = parse.settledEnd;
  m_lastBlockOpen = parse.lastBlockOpen;
  m_endsInPassage = parse.endsInPassage;
  // Only the last block can be open, so the settled rows' headers stay as they are.
  std::vector<QString> headers;
  {
    // The pointers live only inside this block, so the headers are computed before any segment is
    // moved out below.
    std::vector<const MessageSegment*> pointers;
    for (const MessageSegment& segment : segments) pointers.push_back(&segment);
    headers = headerTexts(pointers);
  }
  const std::size_t wanted = firstRow + segments.size();
  const std::size_t kept = std::min(m_rows.size(), wanted);
  for (std::size_t position = firstRow; position < kept; ++position) {
    Row& row = m_rows[position];
    MessageSegment& segment = segments[position - firstRow];
    QString& header = headers[position - firstRow];
    QList<int> roles;
    if (row.segment.isThink != segment.isThink) roles += IsThinkRole;
    if (row.segment.content != segment.content) roles += {ContentRole, Qt::DisplayRole};
    if (row.headerText != header) roles += HeaderTextRole;
    if (roles.isEmpty()) continue;
    // The content check is made again before the move empties the segment, so a change of header
    // or kind alone leaves the child list untouched.
    if (row.segment.content != segment.content) row.paragraphs->setParagraphs(paragraphs(segment.content));
    row.segment = std::move(segment);
    row.headerText = std::move(header);
    const QModelIndex changed = index(static_cast<int>(position));
    emit dataChanged(changed, changed, roles);
  }
  if (wanted > kept) {
    beginInsertRows({}, static_cast<int>(kept), static_cast<int>(wanted) - 1);
    for (std::size_t position = kept; position < wanted; ++position) {
      // Each new row gets its own child model, parented to this one.
      auto* pieces = new MessageParagraphListModel(this);
      pieces->setParagraphs(paragraphs(segments[position - firstRow].content));
      m_rows.push_back(
          {std::move(segments[position - firstRow]), pieces, std::move(headers[position - firstRow])});
    }
    endInsertRows();
    // countChanged fires only when rows are added or removed; a diff of the same length leaves
    // count as it was.
    emit countChanged();
  } else if (m_rows.size() > kept) {
    beginRemoveRows({}, static_cast<int>(kept), static_cast<int>(m_rows.size()) - 1);
    // The view lets go of a removed row's items after this returns.
    for (std::size_t position = kept; position < m_rows.size(); ++position)
      m_rows[position].paragraphs->deleteLater();
    // Here resize can only shrink, so no Row is made with a null paragraphs pointer.
    m_rows.resize(kept);
    endRemoveRows();
    emit countChanged();
  }
}

}  // namespace mindloom
