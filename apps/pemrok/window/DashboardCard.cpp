#include "DashboardCard.hpp"

#include "Style.hpp"

#include <QPainter>
#include <QPainterPath>

namespace pemrok::gui {

namespace {

constexpr double kFillOpacity = 0.045;
constexpr double kBorderOpacity = 0.08;
constexpr double kBorderWidth = 1;

} // namespace

DashboardCard::DashboardCard(QWidget* parent)
    : QWidget(parent)
    , layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(padding, padding, padding, padding);
    layout_->setSpacing(0);
    // The content keeps to the leading edge; the card itself takes the width it is given.
    layout_->setAlignment(Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

DashboardCard::DashboardCard(QWidget* content, QWidget* parent)
    : DashboardCard(parent) {
    layout_->addWidget(content);
}

void DashboardCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border is drawn inside the edge: its centre line runs half its width in.
    const QRectF shape = QRectF(rect()).adjusted(kBorderWidth / 2, kBorderWidth / 2,
                                                 -kBorderWidth / 2, -kBorderWidth / 2);
    QPainterPath path;
    path.addRoundedRect(shape, cornerRadius, cornerRadius);
    painter.fillPath(path, MacStyle::white(kFillOpacity));
    painter.setPen(QPen(MacStyle::white(kBorderOpacity), kBorderWidth));
    painter.drawPath(path);
}

} // namespace pemrok::gui
