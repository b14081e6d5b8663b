/*
 * Resolves the resource directory and loads images, texts and fonts from it. A directory set
 * through SetDirectory takes precedence over the default for every later lookup, and an empty one
 * restores the default.
 */
#include "WindowResources.h"

#include <QApplication>

#include "multilang/ResourceDirectory.h"
#include "multilang/WindowTexts.h"
#include "multilang/multilang.h"

namespace WindowResources {
namespace {

std::string &Override()
{
    // Allocated once and never freed, so it remains usable while other statics are destroyed at
    // exit.
    static auto *directory = new std::string;
    return *directory;
}

} // namespace

std::string Directory()
{
    return Override().empty() ? kelvo::ResourceDirectory() : Override();
}

void SetDirectory(const std::string &directory)
{
    Override() = directory;
    // File names are appended directly, so "/tmp/res" must become "/tmp/res/" to give
    // "/tmp/res/info.png".
    if (!Override().empty() && Override().back() != '/')
        Override() += '/';
}

QPixmap Image(const char *name)
{
    QPixmap pixmap;
    pixmap.load(QString::fromStdString(Directory() + name));
    return pixmap;
}

QString Text(unsigned long id, long langId)
{
    return QString::fromStdString(kelvo::LookupWindowText(Directory(), static_cast<unsigned long>(langId), id));
}

QFont Font(long langId)
{
    // Loading a text loads the language's settings too.
    kelvo::LookupWindowText(Directory(), static_cast<unsigned long>(langId), kelvo::kTextOk);
    QFont font = QApplication::font();
    font.setFamilies({QString::fromStdString(kelvo::ml_getFontFaceName()), QStringLiteral("WenQuanYi Zen Hei")});
    return font;
}

} // namespace WindowResources
