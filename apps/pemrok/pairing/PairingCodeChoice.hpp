#pragma once

#include <QWidget>

class QPushButton;

namespace pemrok::gui {

// Which pairing code the panel shows, as two buttons side by side: the code that Pemrok on a
// phone scans (the first, and the one shown until a person chooses), and the link for a phone
// without the app, which its camera opens. The two codes share one place on the panel, so that
// the panel stays as short as with one.
class PairingCodeChoice : public QWidget {
    Q_OBJECT

public:
    enum class Code { app, camera };

    explicit PairingCodeChoice(QWidget* parent = nullptr);

    Code chosen() const noexcept;
    // Chooses `code` without a person's doing, as at the start of each session.
    void choose(Code code);

signals:
    // A person pressed one of the two (pressing the chosen one again changes nothing shown).
    void changed();

private:
    QPushButton* app_;
    QPushButton* camera_;
};

} // namespace pemrok::gui
