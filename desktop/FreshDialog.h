// A dialog whose controls are made afresh each time it opens, as a dialog made
// from its template is: every opening starts from the initial state and shows
// the texts in the current language. Whatever outlasts one showing (the state
// of an operation the agent still runs) lives in the subclass's members and
// is put into the new controls by OnOpen, never kept in the controls.
#pragma once

#include <QDialog>
#include <QRect>

namespace NvxUpdate {

class CFreshDialog : public QDialog {
public:
    // Opening (show, exec, open) makes the controls anew, translates them and
    // calls OnOpen before the window appears; closing in any way (a button,
    // Escape, the close box, hide) calls OnClose.
    void setVisible(bool visible) override;

protected:
    explicit CFreshDialog(QWidget* parent);

    // The subclass's constructor calls this last, so that the controls exist
    // before the first opening too.
    void MakeControls();

    // Makes every control and the layout, in the template's initial state and
    // with its Russian texts; the previous controls are gone by then.
    virtual void BuildControls() = 0;
    // Fills the new, translated controls: values and the state of a running operation.
    virtual void OnOpen() {}
    virtual void OnClose() {}

private:
    // Where and how large the window was when last closed: an opening puts
    // it back there, as only the person moves or resizes a window.
    QRect lastGeometry_;
};

}  // namespace NvxUpdate
