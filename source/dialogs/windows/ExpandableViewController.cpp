/*
 * Runs a dialog whose window grows downwards to reveal a keyboard panel and shrinks again to hide
 * it. The switch calls showKeyBoard, which sets the wanted state, and updateView moves the window
 * there, animated when visible and at once when not. _currentView names the panel being shown or
 * already shown, and animationDidEnd settles the final geometry from it. bindBase must come before
 * addKeyboard and any resizing, since the middle box supplies the width and the base height.
 * runModal blocks in a nested event loop until stopModal ends it.
 */
#include "ExpandableViewController.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>

#include "SoftKeyboardViewController.h"
#include "WindowResources.h"
#include "multilang/WindowTextFormat.h"

ExpandableViewController::ExpandableViewController(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint)
{
}

ExpandableViewController::~ExpandableViewController()
{
    // The animations act on this window and its panel, so they must not run on while these are
    // being destroyed.
    if (_animation)
        _animation->stop();
}

void ExpandableViewController::bindBase(QWidget *middleBox, QCheckBox *keySwitch)
{
    _middleBoxView = middleBox;
    m_key = keySwitch;
    _middleBoxView->move(0, 0);
    setFixedSize(_middleBoxView->size());
    if (m_key) {
        // Clicking the switch must not take the focus from the PIN field.
        m_key->setFocusPolicy(Qt::TabFocus);
        connect(m_key, &QCheckBox::toggled, this, [this](bool on) { showKeyBoard(on); });
    }
}

void ExpandableViewController::addKeyboard(SoftKeyboardViewController *keyboard)
{
    m_keyboardViewController = keyboard;
    _keyboardTransactionView = keyboard;
    keyboard->setParent(this);
    keyboard->setGeometry(0, _middleBoxView->height(), _middleBoxView->width(), 0);
    keyboard->hide();
}

QString ExpandableViewController::text(unsigned long id) const
{
    return WindowResources::Text(id, m_langId);
}

QString ExpandableViewController::formatted(unsigned long id, std::initializer_list<long> values) const
{
    return QString::fromStdString(kelvo::FormatWindowText(text(id).toStdString(), values));
}

void ExpandableViewController::setLanguage(long langId)
{
    m_langId = langId;
    setFont(WindowResources::Font(langId));
}

void ExpandableViewController::showKeyBoard(bool on)
{
    _expanded = on;
    if (on && _keyboardTransactionView) {
        // addKeyboard leaves the panel with height 0; it gets its full size here before the keys
        // are generated.
        if (_keyboardTransactionView->height() == 0)
            _keyboardTransactionView->resize(_middleBoxView->width(), kKeyboardHeight);
        m_keyboardViewController->genRandomkeyboard();
    }
    updateView();
}

void ExpandableViewController::closeSafeKB()
{
    // The toggled signal runs synchronously, so the shrinking has already started when
    // finishAnimation is reached, and the window has its small size on return.
    if (m_key && m_key->isChecked())
        m_key->setChecked(false); // runs showKeyBoard through the switch
    finishAnimation();
}

void ExpandableViewController::finishAnimation()
{
    QParallelAnimationGroup *running = _animation;
    if (!running)
        return;
    running->setCurrentTime(running->totalDuration()); // may end it already
    // Reaching the end can run animationDidEnd through the finished signal, which clears
    // _animation; the cleanup is then already done. The group itself is still valid here because
    // it is only deleted later.
    if (_animation == running) {
        running->stop();
        animationDidEnd();
    }
}

QRect ExpandableViewController::targetFrame(int change)
{
    QRect frame = geometry();
    frame.setHeight(frame.height() + change);
    if (change <= 0 || !screen())
        return frame;
    // Growing: the window must stay on its screen, so it first moves up.
    const QRect screenArea = screen()->availableGeometry();
    // Example: a screen area from 0 to 1079 and a window at top 700, 300 high, growing by 200. The
    // new bottom is 1199, the overflow 120, and the window moves up to 580. The shift is capped by
    // the room above, so the top does not leave the screen.
    const int overflow = frame.bottom() - screenArea.bottom();
    if (overflow > 0) {
        frame.translate(0, -std::min(overflow, frame.top() - screenArea.top()));
        setGeometry(frame.x(), frame.y(), frame.width(), frame.height() - change);
    }
    return frame;
}

void ExpandableViewController::updateView()
{
    QWidget *wanted = _expanded ? _keyboardTransactionView : nullptr;
    if (wanted == _currentView)
        return;
    // Must precede the change of _currentView, because the running animation settles into the
    // state that member names. It also gives targetFrame a finished geometry to start from.
    finishAnimation();

    const int wantedHeight = wanted ? kKeyboardHeight : 0;
    const int currentHeight = _currentView ? kKeyboardHeight : 0;
    const int change = wantedHeight - currentHeight;
    QWidget *leaving = _currentView;
    _currentView = wanted;

    // The fixed size set after the last change would otherwise stop the window from resizing; it
    // is fixed again at the end.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QRect frame = targetFrame(change);
    const int top = _middleBoxView->height();
    const int width = _middleBoxView->width();

    if (!isVisible()) {
        setGeometry(frame);
        if (leaving)
            leaving->hide();
        if (wanted) {
            wanted->setGeometry(0, top, width, kKeyboardHeight);
            wanted->show();
        }
        setFixedSize(frame.size());
        return;
    }

    _animation = new QParallelAnimationGroup(this);
    // No start value is set, so Qt takes the geometry at the start, which includes any upward move
    // made by targetFrame.
    auto *window = new QPropertyAnimation(this, "geometry", _animation);
    window->setDuration(kAnimationMs);
    window->setEndValue(frame);
    _animation->addAnimation(window);
    auto panelAnimation = [&](QWidget *panel, bool in) {
        auto *effect = new QGraphicsOpacityEffect(panel);
        panel->setGraphicsEffect(effect);
        auto *fade = new QPropertyAnimation(effect, "opacity", _animation);
        fade->setDuration(kAnimationMs);
        fade->setStartValue(in ? 0.0 : 1.0);
        fade->setEndValue(in ? 1.0 : 0.0);
        auto *grow = new QPropertyAnimation(panel, "geometry", _animation);
        grow->setDuration(kAnimationMs);
        grow->setStartValue(QRect(0, top, width, in ? 0 : kKeyboardHeight));
        grow->setEndValue(QRect(0, top, width, in ? kKeyboardHeight : 0));
        _animation->addAnimation(fade);
        _animation->addAnimation(grow);
    };
    if (leaving)
        panelAnimation(leaving, false);
    if (wanted) {
        wanted->show();
        panelAnimation(wanted, true);
    }
    // Connected before start, so that the end cannot be missed even if the animation finishes at
    // once.
    connect(_animation, &QAbstractAnimation::finished, this, [this] { animationDidEnd(); });
    _animation->start();
}

void ExpandableViewController::animationDidEnd()
{
    if (!_animation)
        return;
    QParallelAnimationGroup *done = _animation;
    _animation = nullptr;
    // finishAnimation may call this by hand, so the connection is cut to keep a late finished
    // signal out. The group may also be the sender of the signal being handled, hence deleteLater
    // and not delete.
    done->disconnect(this);
    done->deleteLater();
    const int top = _middleBoxView->height();
    const int width = _middleBoxView->width();
    if (_keyboardTransactionView) {
        // Removes the opacity effect, which the widget owns and deletes, so that the panel is
        // drawn normally again.
        _keyboardTransactionView->setGraphicsEffect(nullptr);
        if (_currentView) {
            _keyboardTransactionView->setGeometry(0, top, width, kKeyboardHeight);
            _keyboardTransactionView->show();
        } else {
            _keyboardTransactionView->hide();
        }
    }
    setFixedSize(width, top + (_currentView ? kKeyboardHeight : 0));
}

void ExpandableViewController::presentWindow()
{
    show();
    raise();
    activateWindow();
}

void ExpandableViewController::runModal()
{
    setWindowModality(Qt::ApplicationModal);
    presentWindow();
    QEventLoop loop;
    // loop_ points to a local object and is valid only while exec runs. It is cleared right after,
    // so a later stopModal just hides the window.
    loop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    loop_ = nullptr;
}

void ExpandableViewController::stopModal()
{
    // exit only asks the loop to end: the rest of this method and the current event handler finish
    // before runModal continues.
    if (loop_)
        loop_->exit(0);
    hide();
}
