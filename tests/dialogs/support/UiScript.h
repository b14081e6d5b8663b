#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <utility>

// Steps run on the GUI thread from inside whatever loop is running (a
// dialog's modal run, an alert's): each waits until its condition holds and
// then acts. The conditions are states, never times.
class UiScript : public QObject {
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;

    UiScript &when(Condition ready, Action action)
    {
        steps_.emplace_back(std::move(ready), std::move(action));
        return *this;
    }
    void start()
    {
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(1);
    }
    bool finished() const { return steps_.empty() && !starting_; }

private:
    void poll()
    {
        if (starting_ || steps_.empty() || !steps_.front().first())
            return;
        // The action runs from a fresh event, so that one that enters a
        // nested loop (a modal window, an alert) leaves this timer free to
        // serve the next steps from there.
        starting_ = true;
        QTimer::singleShot(0, this, [this, action = std::move(steps_.front().second)] {
            starting_ = false;
            action();
        });
        steps_.pop_front();
        if (steps_.empty())
            timer_.stop();
    }

    std::deque<std::pair<Condition, Action>> steps_;
    QTimer timer_;
    bool starting_ = false;
};

inline UiScript::Condition Shown(QWidget *window)
{
    return [window] { return window->isVisible(); };
}

// The framework's alert on screen, if any.
inline QMessageBox *VisibleAlert()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    }
    return nullptr;
}

inline UiScript::Condition AlertShown()
{
    return [] { return VisibleAlert() != nullptr; };
}

// Presses the alert's only button and keeps its text.
inline UiScript::Action DismissAlert(QString *text = nullptr)
{
    return [text] {
        QMessageBox *box = VisibleAlert();
        if (text)
            *text = box->text();
        box->buttons().front()->click();
    };
}
