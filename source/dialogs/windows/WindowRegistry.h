#pragma once

#include <QWidget>

#include <typeindex>

// The single window controllers of the process, made on first use on the
// GUI thread and destroyed before the application object goes.
namespace WindowRegistry {

QWidget *find(std::type_index type);
void add(std::type_index type, QWidget *window);
// Deletes every controller; the next use makes a new one.
void destroyAll();

template <typename T, typename Make>
T &instance(Make make)
{
    if (QWidget *found = find(typeid(T)))
        return *static_cast<T *>(found);
    T *made = make();
    add(typeid(T), made);
    return *made;
}

} // namespace WindowRegistry
