/*
 * Turns the details text into rows and gives each one a label frame and a value frame in two
 * columns. ParseRows splits the text, and Arrange sizes the document from EstimateHeight before
 * placing rows from the top downwards. The estimate and the placement wrap at different widths and
 * may use different fonts, so their line counts can differ.
 */
#include "TransInfoLayout.h"

#include <cmath>

#include "TextMeasurer.h"

namespace TransInfoLayout {
namespace {

const QString kSeparator = QStringLiteral("\n\a");
const QString kBoldMark = QStringLiteral("black");

int EstimatedPartHeight(double width)
{
    // The fraction is dropped before comparing: 200.9 is still one line of 20, while 201 gives
    // ceil(201 / 200) = 2 lines, or 40.
    if (static_cast<int>(width) <= kEstimateWrap)
        return kLineHeight;
    return kLineHeight * static_cast<int>(std::ceil(width / kEstimateWrap));
}

int Lines(double width)
{
    // A width of 220.9 counts as 220 and fits one line; 221 needs two.
    if (static_cast<int>(width) < kColumnWidth + 1)
        return 1;
    return static_cast<int>(std::ceil(static_cast<int>(width) / double(kColumnWidth)));
}

} // namespace

std::vector<Row> ParseRows(const QString &details)
{
    std::vector<Row> rows;
    QStringList lines = details.split(kSeparator);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString line : lines) {
        Row row;
        if (line.endsWith(kBoldMark)) {
            row.bold = true;
            line.chop(kBoldMark.size());
        }
        const QStringList parts = line.split(QLatin1Char(':'));
        // value() yields an empty string for a part that does not exist, so a line without a colon
        // needs no special case.
        row.label = parts.value(0);
        row.value = parts.value(1);
        rows.push_back(row);
    }
    return rows;
}

int EstimateHeight(const std::vector<Row> &rows, const TextMeasurer &measurer, const QFont &scratchFont)
{
    int height = 0;
    for (const Row &row : rows) {
        const int label = EstimatedPartHeight(measurer.width(row.label, scratchFont));
        const int value = EstimatedPartHeight(measurer.width(row.value, scratchFont));
        height += std::max(label, value) + kRowGap;
    }
    return height;
}

Layout Arrange(const std::vector<Row> &rows, const TextMeasurer &measurer, const QFont &font,
               const QFont &scratchFont)
{
    Layout layout;
    // Three one-line rows estimate to 3 * 25 = 75, so the minimum applies and the document is 273
    // + 50 = 323 high.
    layout.documentHeight = std::max(EstimateHeight(rows, measurer, scratchFont), kMinimumHeight) + kTopMargin;
    int y = layout.documentHeight - kTopMargin;
    for (const Row &row : rows) {
        QFont rowFont = font;
        rowFont.setBold(row.bold);
        PlacedRow placed;
        placed.row = row;
        placed.labelLines = Lines(measurer.width(row.label + QLatin1Char(':'), rowFont));
        placed.valueLines = Lines(measurer.width(row.value, rowFont));
        const auto frame = [y](int x, int lines) {
            // Extra lines grow downwards from a fixed top edge: at y 273, one line spans 273 to
            // 293 and two lines span 253 to 293.
            return QRect(x, y - kLineHeight * lines + kLineHeight, kColumnWidth, kLineHeight * lines);
        };
        placed.labelFrame = frame(0, placed.labelLines);
        placed.valueFrame = frame(kColumnWidth, placed.valueLines);
        // The taller cell sets the next row: after a two-line cell at 253, y becomes 253 - 25 =
        // 228.
        y = std::min(placed.labelFrame.y(), placed.valueFrame.y()) - (kLineHeight + kRowGap);
        layout.rows.push_back(placed);
    }
    return layout;
}

} // namespace TransInfoLayout
