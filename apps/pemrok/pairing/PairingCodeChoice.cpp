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

QString segmentSheet() {
    // The chosen side is filled; focus draws a border of its own on either side, as on every
    // other button of the panel, taking the extra pixel from the padding.
    return QStringLiteral(
               "QPushButton { background-color: transparent; color: %1; border: 1px solid %2; "
               "border-radius: 8px; padding: 5px 8px; }"
               "QPushButton:hover { background-color: %3; }"
               "QPushButton:checked { background-color: %4; color: white; }"
               "QPushButton:focus { border: 2px solid %5; padding: 4px 7px; }")
        .arg(css(MacStyle::secondary()), css(MacStyle::white(0.14)), css(MacStyle::white(0.08)),
             css(MacStyle::white(0.16)), css(MacStyle::accent()));
}

QPushButton* makeSegment(QWidget* parent, const QString& objectName, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setCheckable(true);
    button->setFont(MacStyle::font(MacStyle::caption, QFont::DemiBold));
    button->setStyleSheet(segmentSheet());
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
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
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(app_);
    group->addButton(camera_);
    app_->setChecked(true);
    connect(app_, &QPushButton::clicked, this, [this] { select(Code::app); });
    connect(camera_, &QPushButton::clicked, this, [this] { select(Code::camera); });
}

void PairingCodeChoice::choose(Code code) {
    switch (code) {
    case Code::app:
        app_->setChecked(true);
        break;
    case Code::camera:
        camera_->setChecked(true);
        break;
    }
    chosen_ = code;
}

void PairingCodeChoice::select(Code code) {
    if (code == chosen_) {
        return;
    }
    choose(code);
    emit changed();
}

} // namespace pemrok::gui
