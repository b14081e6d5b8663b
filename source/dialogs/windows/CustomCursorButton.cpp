/*
 * Swaps a button's icon between two images as the mouse enters and leaves, then passes both events
 * on to QPushButton.
 */
#include "CustomCursorButton.h"

CustomCursorButton::CustomCursorButton(QWidget *parent) : QPushButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // Push buttons inside a QDialog are auto-default, so Enter could otherwise press this key.
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
}

void CustomCursorButton::setNormalImage(const QIcon &normal, const QIcon &hover)
{
    _normalImage = normal;
    _hoverImage = hover;
    setIcon(_normalImage);
}

void CustomCursorButton::enterEvent(QEnterEvent *event)
{
    if (!_hoverImage.isNull())
        setIcon(_hoverImage);
    QPushButton::enterEvent(event);
}

void CustomCursorButton::leaveEvent(QEvent *event)
{
    if (!_normalImage.isNull())
        setIcon(_normalImage);
    QPushButton::leaveEvent(event);
}
