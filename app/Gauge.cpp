#include "app/Gauge.h"

#include <QPainter>
#include <algorithm>

#include "app/FormStyle.h"

TGauge::TGauge(QWidget* parent) : QWidget(parent), m_foreColor(FormStyle::Aqua) {}

void TGauge::SetMaxValue(std::int64_t maxValue) {
  m_maxValue = std::max<std::int64_t>(maxValue, 0);
  m_progress = std::min(m_progress, m_maxValue);
  update();
}

void TGauge::SetProgress(std::int64_t progress) {
  m_progress = std::clamp<std::int64_t>(progress, 0, m_maxValue);
  update();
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

  // A thin black border, as the classic gauge draws it, and the bar inside.
  painter.setPen(Qt::black);
  painter.drawRect(outer.adjusted(0, 0, -1, -1));
  const QRect inner = outer.adjusted(1, 1, -1, -1);
  if (m_maxValue > 0 && m_progress > 0) {
    const int filled = static_cast<int>(inner.width() * m_progress / m_maxValue);
    painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), m_foreColor);
  }

  painter.setPen(Qt::black);
  painter.drawText(inner, Qt::AlignCenter, QStringLiteral("%1%").arg(PercentDone()));
}
