/*
 * Builds the choice between the app's code and the camera's link as two checkable segment buttons
 * in one row. A button group keeps them exclusive, so exactly one is checked at any time. chosen()
 * reads only the camera button, choose() only sets a check, and clicks are passed on as changed().
 */
#include "PairingCodeChoice.hpp"

#include "PairingControls.hpp"
#include "Style.hpp"
#include "Texts.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace pemrok::gui {

using namespace panel;
namespace {

constexpr int kSegmentSpacing = 4;

// makeButton with ButtonStyle::segment already makes the button checkable; only the font is
// changed here.
QPushButton* makeSegment(QWidget* parent, const QString& objectName, const QString& text) {
    auto* button = makeButton(parent, objectName, text, ButtonStyle::segment);
    // Smaller than the panel's actions, which it stands above.
    button->setFont(MacStyle::font(MacStyle::caption, QFont::DemiBold));
    return button;
}

} // namespace

PairingCodeChoice::PairingCodeChoice(QWidget* parent)
    : QWidget(parent)
    , app_(makeSegment(this, QStringLiteral("pairing-code-for-app"), Texts::codeForApp()))
    , camera_(
          makeSegment(this, QStringLiteral("pairing-code-for-camera"), Texts::codeForCamera())) {
    setObjectName(QStringLiteral("pairing-code-choice"));
    setAccessibleName(Texts::codeChoiceName());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kSegmentSpacing);
    row->addWidget(app_);
    row->addWidget(camera_);
    // Being exclusive, checking one side unchecks the other, and a click on the side already
    // checked leaves it checked.
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(app_);
    group->addButton(camera_);
    // The app's side starts checked, so chosen() returns Code::app until a click or choose()
    // changes it.
    app_->setChecked(true);
    // Only a person's choice is announced; choose() is the caller's own doing.
    connect(camera_, &QPushButton::clicked, this, &PairingCodeChoice::changed);
    connect(app_, &QPushButton::clicked, this, &PairingCodeChoice::changed);
}

PairingCodeChoice::Code PairingCodeChoice::chosen() const noexcept {
    return camera_->isChecked() ? Code::camera : Code::app;
}

// setChecked does not emit clicked, so choosing here never sends changed(); a value outside the
// enumeration matches no case and changes nothing.
void PairingCodeChoice::choose(Code code) {
    switch (code) {
    case Code::app:
        app_->setChecked(true);
        break;
    case Code::camera:
        camera_->setChecked(true);
        break;
    }
}

} // namespace pemrok::gui
