/*
 * Formats a signed byte count in decimal units (1 KB is 1000 bytes) as text, choosing among the
 * units the constructor allows. The constructor keeps only the known unit bits, and an empty
 * result means all units. string() first handles zero, then walks the unit table from smallest to
 * largest to pick a unit. It divides by that unit, rounds to the unit's decimals, drops trailing
 * zeros and groups the whole part with commas.
 */
#include "app/ByteCountFormatter.h"

#include <array>
#include <cmath>

namespace mindloom {
namespace {

struct UnitForm {
  ByteCountFormatter::Unit unit;
  const char* symbol;
  double size;   // bytes in one unit
  int decimals;  // at most
};

// Must stay ordered from smallest to largest, because string() lets each later allowed unit take
// over from the one chosen before it.
constexpr std::array kUnits = {
    UnitForm{ByteCountFormatter::Bytes, "bytes", 1.0, 0},
    UnitForm{ByteCountFormatter::Kilobytes, "KB", 1e3, 0},
    UnitForm{ByteCountFormatter::Megabytes, "MB", 1e6, 1},
    UnitForm{ByteCountFormatter::Gigabytes, "GB", 1e9, 2},
    UnitForm{ByteCountFormatter::Terabytes, "TB", 1e12, 2},
    UnitForm{ByteCountFormatter::Petabytes, "PB", 1e15, 2},
};

// `value` rounded to `decimals`, without trailing zeros, its whole part grouped by commas.
QString numberText(double value, int decimals) {
  QString text = QString::number(value, 'f', decimals);
  if (text.contains(u'.')) {
    while (text.endsWith(u'0')) text.chop(1);
    if (text.endsWith(u'.')) text.chop(1);
  }
  // Commas go in every three digits leftwards from the point, stopping before a minus sign:
  // "1234567.5" becomes "1,234,567.5" and "-1234" becomes "-1,234".
  const qsizetype point = text.indexOf(u'.');
  const qsizetype digitsStart = text.startsWith(u'-') ? 1 : 0;
  for (qsizetype position = (point < 0 ? text.size() : point) - 3; position > digitsStart; position -= 3)
    text.insert(position, u',');
  return text;
}

// Tells whether the smaller unit would be shown as 1000 or more once it is rounded to that unit's
// decimals.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

ByteCountFormatter::ByteCountFormatter(unsigned allowedUnits)
    : m_allowedUnits((allowedUnits & AllUnits) == 0 ? AllUnits : (allowedUnits & AllUnits)) {}

QString ByteCountFormatter::string(std::int64_t byteCount) const {
  if (byteCount == 0) {
    // Zero is written in kilobytes whenever bytes or kilobytes are allowed; otherwise it uses the
    // smallest allowed unit.
    const bool kilobytes = (m_allowedUnits & Kilobytes) != 0 || (m_allowedUnits & Bytes) != 0;
    if (kilobytes) return QStringLiteral("Zero KB");
    for (const UnitForm& form : kUnits)
      if (m_allowedUnits & form.unit) return QStringLiteral("Zero %1").arg(QLatin1String(form.symbol));
  }

  const double magnitude = std::abs(static_cast<double>(byteCount));
  const UnitForm* chosen = nullptr;
  for (const UnitForm& form : kUnits) {
    if (!(m_allowedUnits & form.unit)) continue;
    // A larger unit takes over once the count reaches 1 of it, or once the smaller one would
    // be written as 1000 or more: 999,999 bytes are "1 MB", not "1,000 KB".
    if (!chosen || magnitude / form.size >= 1.0 ||
        rounded(magnitude / chosen->size, chosen->decimals) >= 1000.0)
      chosen = &form;
  }
  // Example: 1,234,567 bytes with all units allowed picks MB, since 0.0012 GB is below 1 and 1.2
  // MB is below 1000. One decimal gives "1.2 MB".
  const double value = static_cast<double>(byteCount) / chosen->size;
  if (chosen->unit == Bytes) {
    const QString number = numberText(value, 0);
    // Only plus or minus one byte takes the singular.
    return number + (std::abs(byteCount) == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
  }
  return numberText(value, chosen->decimals) + u' ' + QLatin1String(chosen->symbol);
}

}  // namespace mindloom
