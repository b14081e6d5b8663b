/*
 * Decides which edits of a PIN entry are allowed by comparing the proposed text with the last
 * accepted one and testing only what was added.
 */
#include "QXPasswordFormatter.h"

namespace {

bool IsAsciiAlphanumeric(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// The characters of proposed that replace a stretch of original.
QString Inserted(const QString &original, const QString &proposed)
{
    // Example: "abc1" to "abXc1" gives head 2 and tail 2, leaving "X".
    qsizetype head = 0;
    while (head < original.size() && head < proposed.size() && original[head] == proposed[head])
        ++head;
    // Bounded by head so the two ends cannot overlap: "aa" to "aaa" gives head 2, tail 0 and the
    // new "a".
    qsizetype tail = 0;
    while (tail < original.size() - head && tail < proposed.size() - head &&
           original[original.size() - 1 - tail] == proposed[proposed.size() - 1 - tail])
        ++tail;
    return proposed.mid(head, proposed.size() - head - tail);
}

} // namespace

QXPasswordFormatter::QXPasswordFormatter(QObject *parent) : QValidator(parent) {}

QValidator::State QXPasswordFormatter::validate(QString &input, int &) const
{
    m_error.clear();
    if (input.isEmpty()) {
        m_accepted.clear();
        return Acceptable;
    }
    // Refused before any notice, so with maxlen at 12 a thirteenth character leaves the delegate's
    // state as it was.
    if (input.size() > maxlen)
        return Invalid;
    if (m_delegate) {
        if (input.size() < minlen)
            m_delegate->passwordLengthNotMeet(this);
        else
            m_delegate->passwordLengthMeet(this);
    }
    for (QChar c : Inserted(m_accepted, input)) {
        if (!IsAsciiAlphanumeric(c)) {
            m_error = QString::fromUtf8("不是数字和字母");
            return Invalid;
        }
    }
    // Only accepted text is remembered, so the next comparison starts from what the entry holds.
    m_accepted = input;
    return Acceptable;
}
