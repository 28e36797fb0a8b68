#include "app/Gauge.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <algorithm>

#include "app/FormStyle.h"

namespace {

// The gauge as a progress bar with a value from 0 to 100; its name comes from its buddy label.
class TGaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TGaugeAccessible(TGauge* gauge) : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QStringLiteral("%1%").arg(Gauge()->PercentDone());
    return QAccessibleWidget::text(t);
  }

  QVariant currentValue() const override { return Gauge()->PercentDone(); }
  // The user does not set it.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  TGauge* Gauge() const { return static_cast<TGauge*>(widget()); }
};

QAccessibleInterface* GaugeAccessible(const QString&, QObject* object) {
  if (auto* gauge = qobject_cast<TGauge*>(object)) return new TGaugeAccessible(gauge);
  return nullptr;
}

}  // namespace

TGauge::TGauge(QWidget* parent) : QWidget(parent), m_foreColor(FormStyle::Aqua) {
  static const bool installed = [] {
    QAccessible::installFactory(GaugeAccessible);
    return true;
  }();
  Q_UNUSED(installed);
}

void TGauge::SetMaxValue(std::int64_t maxValue) {
  const int before = PercentDone();
  m_maxValue = std::max<std::int64_t>(maxValue, 0);
  m_progress = std::min(m_progress, m_maxValue);
  Changed(before);
}

void TGauge::SetProgress(std::int64_t progress) {
  const int before = PercentDone();
  m_progress = std::clamp<std::int64_t>(progress, 0, m_maxValue);
  Changed(before);
}

void TGauge::Changed(int percentBefore) {
  update();
  const int percent = PercentDone();
  if (percent == percentBefore) return;
  QAccessibleValueChangeEvent event(this, percent);
  QAccessible::updateAccessibility(&event);
}

void TGauge::SetForeColor(const QColor& color) {
  m_foreColor = color;
  update();
}

int TGauge::PercentDone() const {
  if (m_maxValue <= 0) return 0;
  return static_cast<int>(m_progress * 100 / m_maxValue);
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect outer = rect();
  painter.fillRect(outer, palette().color(QPalette::Button));

  // A thin black border, as the classic gauge draws it, and the bar inside. Each side is a
  // filled band one pixel wide: at a fractional scale a band always covers a whole device pixel,
  // where a line can fall between two and vanish.
  const QRectF edge(outer);
  painter.fillRect(QRectF(edge.left(), edge.top(), edge.width(), 1), Qt::black);
  painter.fillRect(QRectF(edge.left(), edge.bottom() - 1, edge.width(), 1), Qt::black);
  painter.fillRect(QRectF(edge.left(), edge.top(), 1, edge.height()), Qt::black);
  painter.fillRect(QRectF(edge.right() - 1, edge.top(), 1, edge.height()), Qt::black);
  const QRect inner = outer.adjusted(1, 1, -1, -1);
  if (m_maxValue > 0 && m_progress > 0) {
    const int filled = static_cast<int>(inner.width() * m_progress / m_maxValue);
    painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), m_foreColor);
  }

  painter.setPen(Qt::black);
  painter.drawText(inner, Qt::AlignCenter, QStringLiteral("%1%").arg(PercentDone()));
}
