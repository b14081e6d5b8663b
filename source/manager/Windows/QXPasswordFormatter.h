#pragma once

#include <QString>
#include <QValidator>

class QXPasswordFormatter;

// Told whether an entry holds enough characters.
class QXPasswordFormatterDelegate {
public:
    virtual ~QXPasswordFormatterDelegate() = default;
    virtual void passwordLengthMeet(const QXPasswordFormatter *formatter) = 0;
    virtual void passwordLengthNotMeet(const QXPasswordFormatter *formatter) = 0;
};

// What may be typed into a PIN entry: up to 12 ASCII letters and digits.
// The length notice is given before the character test, so a refused
// character still reports the length of the text it would have made.
class QXPasswordFormatter : public QValidator {
public:
    explicit QXPasswordFormatter(QObject *parent = nullptr);

    void setMaxmumLength(int length) { maxlen = length; }
    int maxmumLength() const { return maxlen; }
    void setMinmumLength(int length) { minlen = length; }
    int minmumLength() const { return minlen; }
    void setDelegate(QXPasswordFormatterDelegate *delegate) { m_delegate = delegate; }
    // The text the entry now holds, for telling what was newly typed.
    void reset(const QString &text = QString()) { m_accepted = text; }
    const QString &errorDescription() const { return m_error; }

    State validate(QString &input, int &pos) const override;

private:
    int maxlen = 12;
    int minlen = 6;
    QXPasswordFormatterDelegate *m_delegate = nullptr;
    mutable QString m_accepted;
    mutable QString m_error;
};
