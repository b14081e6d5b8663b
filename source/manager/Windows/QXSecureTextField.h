#pragma once

#include <QLineEdit>

// A PIN entry: masked, no selection (every selection becomes a caret at the
// end), no copy, cut, paste or context menu.
class QXSecureTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit QXSecureTextField(QWidget *parent = nullptr);
    // Overwrites and empties the entry.
    void wipe();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
};
