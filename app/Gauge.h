#pragma once

#include <QWidget>
#include <cstdint>

// The upload's progress bar: a bar of Progress / MaxValue across the box with the percentage
// over it. Progress stays between 0 and MaxValue; with a maximum of 0 the bar stays empty
// (there is nothing to show, and a busy animation would suggest work the utility is not doing).
// Assistive technology reads it as a progress bar whose value is the percentage shown, and is
// told each time that percentage changes.
class TGauge : public QWidget {
  Q_OBJECT

 public:
  explicit TGauge(QWidget* parent = nullptr);

  std::int64_t MaxValue() const { return m_maxValue; }
  std::int64_t Progress() const { return m_progress; }
  void SetMaxValue(std::int64_t maxValue);
  void SetProgress(std::int64_t progress);

  void SetForeColor(const QColor& color);
  // Whole percent shown over the bar, 0 when MaxValue is 0.
  int PercentDone() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Repaints, and tells assistive technology when the percentage shown changed.
  void Changed(int percentBefore);

  std::int64_t m_maxValue = 100;
  std::int64_t m_progress = 0;
  QColor m_foreColor;
};
