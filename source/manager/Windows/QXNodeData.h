#pragma once

#include <QString>

#include <map>
#include <memory>
#include <vector>

class QXToken;

// A node of the outline: a token with its certificates as children, or one
// certificate.
class QXNodeData {
public:
    using TokenMap = std::map<QString, std::shared_ptr<QXToken>>;

    // The builder of the top level.
    explicit QXNodeData(const TokenMap *tokens);
    QXNodeData(QString title, bool isContainer, std::shared_ptr<QXToken> token, QString slotId, QString certType,
               long certNum, QString certIndex = QString());

    std::vector<std::unique_ptr<QXNodeData>> rootNodes() const;
    const std::vector<std::unique_ptr<QXNodeData>> &childrenNodes() const { return m_children; }
    size_t numberOfChildren() const { return m_children.size(); }
    const QString &returnStr() const { return m_title; }
    const QString &getSlotId() const { return m_slotId; }
    const QString &getCertIndex() const { return m_certIndex; }

private:
    const TokenMap *m_tokens = nullptr;
    QString m_title;
    bool m_isContainer = false;
    QString m_slotId, m_certType, m_certIndex;
    long m_certNum = 0;
    std::vector<std::unique_ptr<QXNodeData>> m_children;
};
