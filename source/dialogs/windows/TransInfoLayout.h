#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

#include <vector>

class TextMeasurer;

// The rows of the transaction window, worked out from the details text
// before any widget exists. Coordinates have their origin at the bottom left
// of the document, as the rows are stacked from the top downwards.
namespace TransInfoLayout {

constexpr int kColumnWidth = 220;
constexpr int kLineHeight = 20;
constexpr int kRowGap = 5;
constexpr int kTopMargin = 50;
constexpr int kMinimumHeight = 273;
constexpr int kEstimateWrap = 200;

struct Row {
    QString label; // without its colon
    QString value;
    bool bold = false;
};

struct PlacedRow {
    Row row;
    QRect labelFrame; // bottom-left origin
    QRect valueFrame;
    int labelLines = 1;
    int valueLines = 1;
};

struct Layout {
    int documentHeight = 0;
    std::vector<PlacedRow> rows;
};

// Lines separated by LF BEL; a trailing separator makes no row. A line
// ending in "black" is bold; the label is the text before the first ":",
// the value the text up to the next one (a line without ":" has none).
std::vector<Row> ParseRows(const QString &details);

// The estimated height of the rows (the window's own measure).
int EstimateHeight(const std::vector<Row> &rows, const TextMeasurer &measurer, const QFont &scratchFont);

Layout Arrange(const std::vector<Row> &rows, const TextMeasurer &measurer, const QFont &font,
               const QFont &scratchFont);

} // namespace TransInfoLayout
