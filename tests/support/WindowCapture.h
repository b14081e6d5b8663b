/*
 * Grabs a window into a PNG and then searches the visible widgets for characters their own fonts
 * lack, since a substitute font or an empty box is easily overlooked in a picture. Both results
 * are reported as test expectations, so a failed save does not keep the glyph check from running.
 */
#pragma once

// Saves a window as a PNG file for a reviewer, and checks that each
// character shown is in the font of the widget that shows it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

inline QString ShownTextOf(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<QTextEdit *>(widget))
        return edit->toPlainText();
    if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
        return plain->toPlainText();
    return QString();
}

// Characters of visible texts that the widget's own font lacks.
inline QStringList MissingGlyphs(QWidget *window)
{
    QStringList missing;
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    // findChildren gives descendants only, so the window itself is added.
    widgets.prepend(window);
    for (QWidget *widget : widgets) {
        // Asks whether the widget would show if the window did, so the window need not be on
        // screen.
        if (!widget->isVisibleTo(window))
            continue;
        const QString text = ShownTextOf(widget);
        const QFontMetrics metrics(widget->font());
        // UCS-4 joins surrogate pairs, so a character beyond U+FFFF is looked up as one.
        for (char32_t c : text.toUcs4()) {
            if (c > 0x20 && !metrics.inFontUcs4(c))
                missing << QStringLiteral("%1 U+%2 in %3 (%4)")
                               .arg(QString::fromUcs4(&c, 1))
                               .arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'))
                               .arg(widget->objectName(), widget->font().family());
        }
    }
    return missing;
}

// directory/name_lang.png
inline void CaptureWindow(QWidget *window, const QString &directory, const QString &name, long lang)
{
    // A null window ends only this function; the calling test goes on.
    ASSERT_NE(window, nullptr) << name.toStdString();
    QDir().mkpath(directory);
    const QString path = QStringLiteral("%1/%2_%3.png").arg(directory, name).arg(lang);
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    const QStringList missing = MissingGlyphs(window);
    EXPECT_TRUE(missing.isEmpty()) << name.toStdString() << ": " << missing.join(QStringLiteral(", ")).toStdString();
}
