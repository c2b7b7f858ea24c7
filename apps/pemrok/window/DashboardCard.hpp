#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace pemrok::gui {

// The window's card: its content, padded 22 on every side, on a rounded rectangle (radius 24)
// filled white at 4.5% with a 1-pixel border inside its edge in white at 8%. Put the content in
// contentLayout() or pass it to the constructor.
class DashboardCard : public QWidget {
    Q_OBJECT

public:
    static constexpr int padding = 22;
    static constexpr double cornerRadius = 24;

    explicit DashboardCard(QWidget* parent = nullptr);
    // A card around `content`, which it takes.
    explicit DashboardCard(QWidget* content, QWidget* parent);

    // The column the card's content goes in, already padded.
    QVBoxLayout* contentLayout() const noexcept { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
};

} // namespace pemrok::gui
