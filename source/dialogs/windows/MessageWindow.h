#pragma once

#include "ExpandableViewController.h"
#include "StackedWindow.h"

// The windows without input (press the button, waiting, transaction
// details): neither the title-bar close nor Escape ends them, only
// FrmCloseWindow.
class MessageWindow : public ExpandableViewController, public StackedWindow {
    Q_OBJECT
protected:
    using ExpandableViewController::ExpandableViewController;
    void reject() override {}
};
