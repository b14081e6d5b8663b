/*
 * Limits the length of a typed label and tells a delegate, from inside validate(), whether the
 * minimum is reached.
 */
#pragma once

#include <QValidator>

class QXNameFormatter;

class QXNameFormatterDelegate {
public:
    virtual ~QXNameFormatterDelegate() = default;
    virtual void LengthMeet(const QXNameFormatter *formatter) = 0;
    virtual void LengthNotMeet(const QXNameFormatter *formatter) = 0;
};

// What may be typed as a token label: up to 32 characters of any kind.
class QXNameFormatter : public QValidator {
public:
    explicit QXNameFormatter(QObject *parent = nullptr) : QValidator(parent) {}

    void setMaxmumLength(int length) { maxlen = length; }
    int maxmumLength() const { return maxlen; }
    void setMinmumLength(int length) { minlen = length; }
    int minmumLength() const { return minlen; }
    void setDelegate(QXNameFormatterDelegate *delegate) { m_delegate = delegate; }

    State validate(QString &input, int &) const override
    {
        // No notice goes out for empty input; a delegate that must react to it has to watch the
        // text itself.
        if (input.isEmpty())
            return Acceptable;
        if (input.size() > maxlen)
            return Invalid;
        if (m_delegate) {
            // With minlen at 1 this branch is not taken, since empty input has returned above;
            // with 4, "abc" would take it.
            if (input.size() < minlen)
                m_delegate->LengthNotMeet(this);
            else
                m_delegate->LengthMeet(this);
        }
        return Acceptable;
    }

private:
    int maxlen = 32;
    int minlen = 1;
    // Not owned; it must stay alive while validate() can run, and null turns the notices off.
    QXNameFormatterDelegate *m_delegate = nullptr;
};
