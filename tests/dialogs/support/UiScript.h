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
    bool finished() const { return steps_.empty(); }

private:
    void poll()
    {
        while (!steps_.empty() && steps_.front().first()) {
            auto step = std::move(steps_.front());
            steps_.pop_front();
            step.second();
        }
        if (steps_.empty())
            timer_.stop();
    }

    std::deque<std::pair<Condition, Action>> steps_;
    QTimer timer_;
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
