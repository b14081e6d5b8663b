#pragma once

#include <QString>

// How the on-screen keyboard types into a PIN dialog.
class PassValueDelegate {
public:
    virtual ~PassValueDelegate() = default;
    // One typed character.
    virtual void passValue(const QString &character) = 0;
    // The delete key.
    virtual void backspaceLastInput() = 0;
};
