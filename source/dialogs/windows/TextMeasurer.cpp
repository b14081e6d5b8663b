/*
 * Measures text by its unwrapped horizontal advance in Qt's font metrics.
 */
#include "TextMeasurer.h"

#include <QFontMetricsF>

double FontTextMeasurer::width(const QString &text, const QFont &font) const
{
    return QFontMetricsF(font).horizontalAdvance(text);
}
