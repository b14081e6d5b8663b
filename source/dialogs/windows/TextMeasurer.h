#pragma once

#include <QFont>
#include <QString>

#include <memory>

// Width of a one-line text in a font, in points. The transaction window
// lays its rows out from it; tests give fixed widths instead of real fonts.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual double width(const QString &text, const QFont &font) const = 0;
};

class FontTextMeasurer : public TextMeasurer {
public:
    double width(const QString &text, const QFont &font) const override;
};
