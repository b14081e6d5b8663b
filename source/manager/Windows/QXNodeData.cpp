/*
 * Builds a two-level tree from a map of tokens: rootNodes() makes one node per token, and that
 * node's constructor adds a child for each certificate. The nodes keep titles and keys but no
 * token, so later changes show only in a newly built tree.
 */
#include "QXNodeData.h"

#include "QXToken.h"

// Keeps the bare pointer, so the map must outlive this builder.
QXNodeData::QXNodeData(const TokenMap *tokens) : m_tokens(tokens), m_isContainer(true) {}

QXNodeData::QXNodeData(QString title, bool isContainer, std::shared_ptr<QXToken> token, QString slotId,
                       QString certType, long certNum, QString certIndex)
    : m_title(std::move(title)), m_isContainer(isContainer), m_slotId(std::move(slotId)),
      m_certType(std::move(certType)), m_certIndex(std::move(certIndex)), m_certNum(certNum)
{
    if (!token)
        return;
    for (const auto &[key, cert] : token->getCertArray()) {
        const QString certTitle = QString::fromStdString(cert->getSubjectName()) + "-" +
                                  QString::fromStdString(cert->getCertType());
        // Uses m_slotId because slotId has been moved from; the null token ends the nesting here.
        m_children.push_back(std::make_unique<QXNodeData>(certTitle, false, nullptr, m_slotId,
                                                          QString::fromStdString(cert->getCertType()),
                                                          cert->getCertNum(), QString::fromStdString(key)));
    }
}

std::vector<std::unique_ptr<QXNodeData>> QXNodeData::rootNodes() const
{
    std::vector<std::unique_ptr<QXNodeData>> nodes;
    if (!m_tokens)
        return nodes;
    // Every token in the map must be non-null; the nodes follow the map's key order.
    for (const auto &[key, token] : *m_tokens) {
        const QString label = QString::fromStdString(token->getSlot().getTokenName()).trimmed();
        nodes.push_back(std::make_unique<QXNodeData>(label, true, token, key, QString(), 0));
    }
    return nodes;
}
