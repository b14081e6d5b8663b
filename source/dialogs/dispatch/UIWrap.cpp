/*
 * Routes dialog calls to shared controller windows, or to a HeadlessWindow for messages without a
 * display, and tracks open windows on a stack guarded by mutex_. PIN calls hand over the caller's
 * buffers, run the dialog and then give the focus back; message calls push and present, and a
 * close pops the top entry. A close that overtakes an announced message call is counted in
 * heldCloses_ and carried over to the window that arrives. The mutex is not recursive, so it is
 * released before a window or the focus code is called.
 */
#include "UIWrap.h"

#include <QTimer>

#include "ChangeUserPinController.h"
#include "GuiThread.h"
#include "HeadlessWindow.h"
#include "HostWindowActivation.h"
#include "PressConfirmController.h"
#include "SetPinController.h"
#include "TransInfoController.h"
#include "VerifyPinController.h"
#include "WaitingController.h"

UIWrap &UIWrap::getUIWrap()
{
    static UIWrap *wrap = new UIWrap; // used until the process ends
    return *wrap;
}

UIWrap::UIWrap() : activation_(std::make_unique<HostWindowActivation>()) {}

bool UIWrap::headless() const
{
    return GuiThread::instance().mode() == GuiThread::Mode::Headless;
}

size_t UIWrap::depth() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return m_arrayCurrentClass.size();
}

size_t UIWrap::openingCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opening_;
}

void UIWrap::addCurrentClass(StackedWindow *window, const std::string &key, std::shared_ptr<StackedWindow> owned)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = m_arrayCurrentClass.empty();
        m_arrayCurrentClass.push_back({key, window, std::move(owned)});
    }
    // Callers push before they show the window, so the focus is still where the user left it. For
    // later entries the active window could already be one of these dialogs.
    if (first && !headless())
        activation_->noteActiveWindow();
}

bool UIWrap::addOpenedClass(StackedWindow *window, const std::string &key, std::shared_ptr<StackedWindow> owned)
{
    // The push comes before opening_ drops: a close that runs between the two locks still finds
    // the call announced, is held, and is picked up by the second block.
    addCurrentClass(window, key, std::move(owned));
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is unsigned. Without this test an unannounced call would wrap 0 to a huge value,
    // and later closes would be held instead of carried out.
    if (opening_ > 0)
        --opening_;
    if (heldCloses_ == 0)
        return false;
    --heldCloses_;
    return true;
}

void UIWrap::noteOpening()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++opening_;
}

StackedWindow *UIWrap::getAndRemoveCurrentClassByKey(const std::string &)
{
    // The key is not compared: the top window goes, whatever the slot.
    std::lock_guard<std::mutex> lock(mutex_);
    if (m_arrayCurrentClass.empty())
        return nullptr;
    StackedWindow *top = m_arrayCurrentClass.back().window;
    m_arrayCurrentClass.pop_back();
    return top;
}

bool UIWrap::removeWindow(StackedWindow *window)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = m_arrayCurrentClass.rbegin(); it != m_arrayCurrentClass.rend(); ++it) {
        if (it->window == window) {
            // A reverse iterator's base() is one element further on, hence the std::next. With
            // three entries and a match at index 2, next(it) refers to index 1 and its base() to
            // index 2.
            m_arrayCurrentClass.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

void UIWrap::emptyStack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_arrayCurrentClass.clear();
}

void UIWrap::remember(const std::string &slot, long langId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_slotId = slot;
    m_langId = langId;
}

void UIWrap::activeWindow()
{
    // depth() locks mutex_ itself, so no caller may hold it here.
    if (!headless())
        activation_->reactivate(depth() == 0);
}

template <typename Run>
int UIWrap::runPinDialog(const std::string &slot, long langId, StackedWindow *window, bool pushed, Run run)
{
    remember(slot, langId);
    // alertMsg and closeWindow look the window up on the stack, so it has to be there before run
    // starts. setPin passes false, and its window cannot be reached that way.
    if (pushed)
        addCurrentClass(window, slot);
    const long result = run();
    if (pushed)
        emptyStack();
    activeWindow();
    return static_cast<int>(result);
}

int UIWrap::verifyPin(const std::string &slot, long langId, FrmVerifyPinCallBack callback, void *args,
                      char *userPin, size_t len)
{
    if (headless())
        return FRM_RESULT_CANCEL;
    auto &dialog = VerifyPinController::getVerifyPinController();
    dialog.callBack(callback, args, userPin, len);
    return runPinDialog(slot, langId, &dialog, true, [&] { return dialog.presentDialog(langId); });
}

int UIWrap::changeUPin(const std::string &slot, long langId, FrmChangeUPinCallBack callback, void *args,
                       char *oldPin, char *newPin)
{
    if (headless())
        return FRM_RESULT_CANCEL;
    auto &dialog = ChangeUserPinController::getChangeController();
    dialog.callBack(callback, args, oldPin, newPin);
    return runPinDialog(slot, langId, &dialog, true, [&] { return dialog.presentDialog(langId); });
}

int UIWrap::initChangeUPin(const std::string &slot, long langId, FrmChangeUPinCallBack callback, void *args,
                           char *oldPin, char *newPin)
{
    if (headless())
        return FRM_RESULT_CANCEL;
    auto &dialog = SetPinController::getSetPinController();
    dialog.callBack(callback, args, oldPin, newPin);
    return runPinDialog(slot, langId, &dialog, true, [&] { return dialog.presentDialog(langId); });
}

int UIWrap::setPin(const std::string &slot, long langId, char *userPin)
{
    if (headless())
        return FRM_RESULT_CANCEL;
    auto &dialog = SetPinController::getSetPinController();
    // The same controller serves initChangeUPin, so null goes in where that call passes its
    // callback and buffers; newPin then takes this call's single buffer.
    dialog.callBack(nullptr, nullptr, nullptr, nullptr);
    dialog.newPin(userPin);
    return runPinDialog(slot, langId, &dialog, false, [&] { return dialog.presentDialog(langId); });
}

int UIWrap::runMessageWindow(const QString &text, const std::string &slot, long langId, bool transInfo)
{
    remember(slot, langId);
    if (headless()) {
        auto window = std::make_shared<HeadlessWindow>();
        if (!addOpenedClass(window.get(), slot, window))
            window->waitUntilClosed();
        return FRM_RESULT_OK;
    }
    MessageWindow *window = nullptr;
    if (transInfo)
        window = &TransInfoController::getTransInfoController();
    else
        window = &PressConfirmController::getPressController();
    if (addOpenedClass(window, slot)) {
        // A close came first: carry it out once the window is up.
        QTimer::singleShot(0, window, [this, window] { closeHeld(window); });
    }
    if (transInfo)
        static_cast<TransInfoController *>(window)->presentDetails(text, langId);
    else
        static_cast<PressConfirmController *>(window)->presentDetails(text, langId);
    return FRM_RESULT_OK;
}

int UIWrap::showPressConfirm(const QString &text, const std::string &slot, long langId)
{
    return runMessageWindow(text, slot, langId, false);
}

int UIWrap::showTransInfo(const QString &text, const std::string &slot, long langId)
{
    return runMessageWindow(text, slot, langId, true);
}

int UIWrap::showWaitControll(const QString &text, const std::string &slot, long langId)
{
    remember(slot, langId);
    if (headless()) {
        auto window = std::make_shared<HeadlessWindow>();
        // This call returns without waiting, so from then on the entry's shared_ptr is what keeps
        // the window alive until a close.
        addCurrentClass(window.get(), slot, window);
        return FRM_RESULT_OK;
    }
    auto &window = WaitingController::getWaitController();
    addCurrentClass(&window, slot);
    window.presentDetails(text, langId);
    return FRM_RESULT_OK;
}

void UIWrap::alertMsg(const std::string &, int flag, int retryTimes)
{
    StackedWindow *bottom = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The alert goes to the first window opened, not the top one, so a PIN dialog still gets
        // it while a waiting window lies over it.
        if (!m_arrayCurrentClass.empty())
            bottom = m_arrayCurrentClass.front().window;
    }
    if (bottom && bottom->isPinDialog())
        bottom->alertMsg(flag, retryTimes);
}

void UIWrap::closeWindow(const std::string &slot)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m_slotId = slot;
    }
    closeWindowOnMainThreadRunLoop();
}

void UIWrap::closeWindowOnMainThreadRunLoop()
{
    // Popping the entry drops its reference, and a woken waiter drops its own. This copy keeps a
    // HeadlessWindow and its mutex alive until closeWindow has returned.
    std::shared_ptr<StackedWindow> keep;
    StackedWindow *top = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each announced call can hold one close. With opening_ 1 and heldCloses_ 0 the first
        // close is held; a second finds 1 > 1 false and takes the top of the stack.
        if (opening_ > heldCloses_) {
            // A press-the-button or transaction call is on its way: the close
            // is its, never the window's underneath.
            ++heldCloses_;
            return;
        }
        if (m_arrayCurrentClass.empty())
            return;
        top = m_arrayCurrentClass.back().window;
        keep = m_arrayCurrentClass.back().owned;
        m_arrayCurrentClass.pop_back();
    }
    activeWindow();
    top->closeWindow();
}

void UIWrap::closeHeld(StackedWindow *window)
{
    // An ordinary close may have taken the window off the stack before the timer fired; it must
    // not be closed twice.
    if (!removeWindow(window))
        return;
    activeWindow();
    window->closeWindow();
}
