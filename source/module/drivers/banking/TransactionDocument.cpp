/*
 * Decides whether an XML transaction document has the expected shape and takes the texts out of a
 * file document. Both parsers load the bytes through the same size-limited step, require the root
 * T and walk down to their own section. A display document is just classified by a result code,
 * while a file document yields strings.
 */
#include "drivers/banking/TransactionDocument.h"

#include <cstring>

#include <tinyxml2.h>

namespace {

constexpr CK_MECHANISM_TYPE kSm2Sign = 0x10002;
constexpr CK_MECHANISM_TYPE kSm2Sm3Sign = 0x10004;

// tinyxml2 expands only the predefined and numeric entities and reads no
// DTD, so a document cannot grow past its own bytes.
bool Load(tinyxml2::XMLDocument &xml, const char *document, uint64_t length)
{
    if (!document || length == 0)
        return false;
    // The limit applies to the bytes before the first zero, so a short terminated text in a buffer
    // larger than the limit still passes.
    const size_t bytes = strnlen(document, static_cast<size_t>(length));
    if (bytes == 0 || bytes > kMaxTransactionDocument)
        return false;
    return xml.Parse(document, bytes) == tinyxml2::XML_SUCCESS;
}

// The text of a k or v element: its first child, a text node, not empty.
bool TextOf(const tinyxml2::XMLElement &element, std::string *out)
{
    const tinyxml2::XMLNode *first = element.FirstChild();
    // ToText gives null for a nested element or a comment, so an entry that starts with one is
    // refused.
    const tinyxml2::XMLText *text = first ? first->ToText() : nullptr;
    if (!text || !text->Value() || text->Value()[0] == '\0')
        return false;
    *out = text->Value();
    return true;
}

} // namespace

int ParseDisplayDocument(CK_MECHANISM_TYPE mechanism, const char *document, uint64_t length)
{
    tinyxml2::XMLDocument xml;
    if (!Load(xml, document, length))
        return kTransactionMalformed;
    const tinyxml2::XMLElement *root = xml.RootElement();
    if (!root || std::strcmp(root->Name(), "T") != 0)
        return kTransactionWrongRoot;
    const tinyxml2::XMLElement *section = root->FirstChildElement("D");
    if (!section)
        return kTransactionNoSection;
    // D is required for these mechanisms too, but M is then looked for in E: an M in D alone does
    // not count.
    if (mechanism == kSm2Sign || mechanism == kSm2Sm3Sign) {
        section = root->FirstChildElement("E");
        if (!section)
            return kTransactionNoSection;
    }
    return section->FirstChildElement("M") ? kTransactionAccepted : kTransactionNoEntry;
}

// A false return can leave texts from earlier entries in the strings, so the result has to be
// checked before they are used.
bool ParseFileDocument(const char *document, uint64_t length, std::string *keys, std::string *values)
{
    keys->clear();
    values->clear();
    tinyxml2::XMLDocument xml;
    if (!Load(xml, document, length))
        return false;
    const tinyxml2::XMLElement *root = xml.RootElement();
    if (!root || std::strcmp(root->Name(), "T") != 0)
        return false;
    const tinyxml2::XMLElement *file = root->FirstChildElement("DMBFILE");
    if (!file)
        return false;
    // Later texts replace earlier ones: k texts "a" then "b" leave "b". Children with other names
    // are passed over.
    for (const tinyxml2::XMLElement *entry = file->FirstChildElement("M"); entry;
         entry = entry->NextSiblingElement("M")) {
        for (const tinyxml2::XMLElement *child = entry->FirstChildElement(); child;
             child = child->NextSiblingElement()) {
            if (std::strcmp(child->Name(), "k") == 0 && !TextOf(*child, keys))
                return false;
            if (std::strcmp(child->Name(), "v") == 0 && !TextOf(*child, values))
                return false;
        }
    }
    return true;
}
