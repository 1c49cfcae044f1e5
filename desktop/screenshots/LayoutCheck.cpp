/*
 * Measures the geometry of a shown window and returns each fault as a line of text. LayoutFaults
 * collects the controls once, maps their rectangles into the window's coordinates, then tests each
 * against the window's edge, against the size its content asks for, and against the controls after
 * it in the list. The title is checked last, first by width and then by asking the X server what
 * it holds. Nothing is kept between calls, and the widgets are only read.
 */
#include "desktop/screenshots/LayoutCheck.h"

#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "desktop/TitleBar.h"

namespace NvxUpdate::screenshots {

namespace {

// One line of the report: line ends are written as "\n".
std::string Text(QString text) {
    return text.replace(QLatin1Char('\n'), QStringLiteral("\\n")).toUtf8().toStdString();
}

// The object name identifies the control in a report; without one the class name stands in, as in
// QLabel "Ready" for an unnamed label.
std::string Describe(const QWidget& control) {
    std::string name = control.objectName().isEmpty() ? control.metaObject()->className()
                                                      : Text(control.objectName());
    if (const auto* label = qobject_cast<const QLabel*>(&control))
        return name + " \"" + Text(label->text()) + "\"";
    if (const auto* button = qobject_cast<const QAbstractButton*>(&control))
        return name + " \"" + Text(button->text()) + "\"";
    return name;
}

std::string Size(const QSize& size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// The controls a person sees: shown widgets the window's layouts place (a
// group box's inputs included), not the inner parts of compound widgets.
std::vector<const QWidget*> VisibleControls(const QWidget& window) {
    std::vector<const QWidget*> controls;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        const QWidget* parent = widget->parentWidget();
        // findChildren descends through the whole tree, so it also yields widgets inside child
        // dialogs; their window() differs, and their places mean nothing in this window.
        if (widget->window() != &window || !widget->isVisible()) continue;
        if (parent == &window || qobject_cast<const QGroupBox*>(parent)) controls.push_back(widget);
    }
    return controls;
}

// mapTo needs `window` to be an ancestor of `control`, which the window() test in VisibleControls
// ensures.
QRect InWindow(const QWidget& control, const QWidget& window) {
    return QRect(control.mapTo(&window, QPoint(0, 0)), control.size());
}

// The size `control`'s text or picture needs, when it shows one; its own
// size when it does not (so that nothing is reported).
QSize Needed(const QWidget& control) {
    if (const auto* label = qobject_cast<const QLabel*>(&control)) {
        if (label->text().isEmpty() && label->pixmap().isNull()) return label->size();
        if (!label->wordWrap()) return label->sizeHint();
        // A wrapped label has no single natural size: its width need only reach the minimum hint,
        // and the height is computed for the width it has now.
        return {label->minimumSizeHint().width(), label->heightForWidth(label->width())};
    }
    if (qobject_cast<const QAbstractButton*>(&control)) return control.sizeHint();
    return control.size();
}

// xcb hands out replies allocated with malloc, so they must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* reply) const { std::free(reply); }
};

// The title the X server holds for `window`, which window managers draw;
// nothing on another platform than X.
std::optional<std::string> XWindowTitle(const QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    auto atom = [connection](const char* name) -> xcb_atom_t {
        std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    const auto id = static_cast<xcb_window_t>(window.winId());
    // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of the title.
    std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 1024),
        nullptr));
    // An empty string, unlike nullopt, is still compared, so an unanswered request is reported for
    // a window that has a title.
    if (!reply) return std::string();
    // The property's value is not null-terminated, so its length must be passed.
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

}  // namespace

std::vector<std::string> LayoutFaults(const QWidget& window) {
    std::vector<std::string> faults;
    const std::vector<const QWidget*> controls = VisibleControls(window);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const QWidget& control = *controls[i];
        const QRect place = InWindow(control, window);
        if (!window.rect().contains(place))
            faults.push_back(Describe(control) + " is cut by the window's edge");
        const QSize needed = Needed(control);
        if (needed.width() > control.width() || needed.height() > control.height())
            faults.push_back(Describe(control) + " needs " + Size(needed) + ", has " +
                             Size(control.size()));
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const QWidget& other = *controls[j];
            // A group box and its inputs are both in the list, and lie on one place by design.
            if (control.isAncestorOf(&other) || other.isAncestorOf(&control)) continue;
            // Controls that merely touch pass: one covering x 0 to 99 does not intersect one
            // starting at 100.
            if (place.intersects(InWindow(other, window)))
                faults.push_back(Describe(control) + " and " + Describe(other) + " overlap");
        }
    }
    if (window.width() < TitleBarWidth(&window))
        faults.push_back("the title \"" + Text(window.windowTitle()) + "\" needs " +
                         std::to_string(TitleBarWidth(&window)) + " px, the window is " +
                         std::to_string(window.width()));
    const std::optional<std::string> shownTitle = XWindowTitle(window);
    if (shownTitle && *shownTitle != Text(window.windowTitle()))
        faults.push_back("the title bar reads \"" + *shownTitle + "\" for \"" +
                         Text(window.windowTitle()) + "\"");
    return faults;
}

}  // namespace NvxUpdate::screenshots
