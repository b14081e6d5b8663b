#pragma once

#include <QIcon>
#include <QPushButton>

// A key of the on-screen keyboard: the pointing-hand cursor over it and,
// where images are set, a hover image. It never takes the focus, so the PIN
// field keeps it while keys are clicked.
class CustomCursorButton : public QPushButton {
    Q_OBJECT
public:
    explicit CustomCursorButton(QWidget *parent = nullptr);

    void setNormalImage(const QIcon &normal, const QIcon &hover);
    const QIcon &normalImage() const { return _normalImage; }
    const QIcon &hoverImage() const { return _hoverImage; }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QIcon _normalImage;
    QIcon _hoverImage;
};
