#pragma once

#include <memory>

#include "ExpandableViewController.h"

namespace Ui {
class WeakPasswordController;
}

// A notice that the token still has its default PIN. No entry point opens
// it; it is kept for the hosts that want it.
class WeakPasswordController : public ExpandableViewController {
    Q_OBJECT
public:
    static WeakPasswordController &getWeakController();
    ~WeakPasswordController() override;

    void presentDetails(const QString &text, long langId);

private:
    WeakPasswordController();
    void Cencal();
    void reject() override { Cencal(); }

    std::unique_ptr<Ui::WeakPasswordController> ui_;
    QString m_strMsg;
    QString m_title;
};
