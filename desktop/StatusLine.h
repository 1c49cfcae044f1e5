// The main window's status line: a label of a fixed height of two lines, so
// that a long text never takes room from the controls around it. A text
// longer than the two lines is cut with "…" and shown whole as its tool tip.
#pragma once

#include <QLabel>

namespace NvxUpdate {

class CStatusLine : public QLabel {
public:
    static constexpr int kLines = 2;

    explicit CStatusLine(QWidget* parent = nullptr);

    // Sets the font and takes the height of two of its lines.
    void SetLineFont(const QFont& font);
    void SetStatusText(const QString& text);
    // The whole text, as set.
    const QString& StatusText() const { return text_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Fit();

    QString text_;
};

}  // namespace NvxUpdate
