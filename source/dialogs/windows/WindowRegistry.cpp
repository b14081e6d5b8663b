#include "WindowRegistry.h"

#include <QCoreApplication>

#include <map>

namespace WindowRegistry {
namespace {

std::map<std::type_index, QWidget *> &Windows()
{
    // Never destroyed: the framework's own GUI thread empties it at exit.
    static auto *windows = new std::map<std::type_index, QWidget *>;
    return *windows;
}

} // namespace

QWidget *find(std::type_index type)
{
    auto it = Windows().find(type);
    return it == Windows().end() ? nullptr : it->second;
}

void add(std::type_index type, QWidget *window)
{
    static bool routineAdded = false;
    if (!routineAdded) {
        // Widgets must go before the host's application object does.
        qAddPostRoutine(destroyAll);
        routineAdded = true;
    }
    Windows()[type] = window;
}

void destroyAll()
{
    auto windows = std::move(Windows());
    Windows().clear();
    for (auto &[type, window] : windows)
        delete window;
}

} // namespace WindowRegistry
