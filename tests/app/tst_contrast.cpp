// Every text of the window stays readable whatever palette the desktop gives the application:
// measured on a screenshot of the window, each text's contrast against what lies behind it at
// least 4.5:1. The figures are printed for each text.
// Every place the keyboard can be is visible: the focused control, also the one focused at
// start, and the menu bar's item in keyboard mode stand out from their unfocused look at 3:1
// or more, over at least the control's outline.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QtTest>
#include <array>
#include <functional>

#include "ModalCloser.h"
#include "app/MainWindow.h"

namespace {

constexpr double MinimumContrast = 4.5;
constexpr double MinimumFocusContrast = 3.0;

double Channel(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(QRgb colour) {
  return 0.2126 * Channel(qRed(colour)) + 0.7152 * Channel(qGreen(colour)) +
         0.0722 * Channel(qBlue(colour));
}

double Contrast(QRgb a, QRgb b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop theme's palette, as such themes give it to every application.
QPalette DarkPalette() {
  QPalette p;
  const QColor window(0x2B, 0x2B, 0x2B), base(0x1E, 0x1E, 0x1E), text(0xEE, 0xEE, 0xEE);
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const QColor ink = group == QPalette::Disabled ? QColor(0x80, 0x80, 0x80) : text;
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, ink);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, window);
    p.setColor(group, QPalette::Text, ink);
    p.setColor(group, QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(group, QPalette::ButtonText, ink);
    p.setColor(group, QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(group, QPalette::Midlight, QColor(0x40, 0x40, 0x40));
    p.setColor(group, QPalette::Mid, QColor(0x25, 0x25, 0x25));
    p.setColor(group, QPalette::Dark, QColor(0x18, 0x18, 0x18));
    p.setColor(group, QPalette::Shadow, Qt::black);
    p.setColor(group, QPalette::Highlight, QColor(0x3D, 0xAE, 0xE9));
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, window);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
  }
  return p;
}

// One text of the window: where it lies in the screenshot, and how to make it vanish (and
// come back) so the pixels it paints can be told from what lies behind it.
struct TText {
  QString name;
  std::function<QRect()> area;
  std::function<void(bool shown)> show;
};

struct TMeasure {
  QRgb ink = 0;
  QRgb ground = 0;
  double contrast = 0;
  int pixels = 0;
};

// Pixels that differ between the two shots within `area` are the text's; the colour most of
// them had without the text is its background, and the text pixel farthest from it is its ink.
TMeasure Measure(const QImage& with, const QImage& without, const QRect& area) {
  TMeasure m;
  QHash<QRgb, int> grounds;
  QList<QPoint> inked;
  const QRect bounded = area.intersected(with.rect());
  for (int y = bounded.top(); y <= bounded.bottom(); ++y) {
    for (int x = bounded.left(); x <= bounded.right(); ++x) {
      if (with.pixel(x, y) == without.pixel(x, y)) continue;
      inked << QPoint(x, y);
      ++grounds[without.pixel(x, y) | 0xFF000000];
    }
  }
  m.pixels = int(inked.size());
  if (inked.isEmpty()) return m;
  int best = -1;
  for (auto it = grounds.cbegin(); it != grounds.cend(); ++it) {
    if (it.value() > best) {
      best = it.value();
      m.ground = it.key();
    }
  }
  for (const QPoint& point : inked) {
    const QRgb ink = with.pixel(point) | 0xFF000000;
    const double contrast = Contrast(ink, m.ground);
    if (contrast > m.contrast) {
      m.contrast = contrast;
      m.ink = ink;
    }
  }
  return m;
}

QString Hex(QRgb colour) {
  return QColor(colour).name();
}

}  // namespace

class TestContrast : public QObject {
  Q_OBJECT

 private slots:
  void every_text_is_readable_data();
  void every_text_is_readable();
  void focus_is_visible_data();
  void focus_is_visible();
};

void TestContrast::every_text_is_readable_data() {
  QTest::addColumn<QPalette>("desktop");
  QTest::addColumn<bool>("enabled");
  QTest::newRow("dark desktop, buttons disabled") << DarkPalette() << false;
  QTest::newRow("dark desktop, buttons enabled") << DarkPalette() << true;
  QTest::newRow("light desktop, buttons disabled")
      << QApplication::style()->standardPalette() << false;
}

void TestContrast::every_text_is_readable() {
  QFETCH(QPalette, desktop);
  QFETCH(bool, enabled);
  const QPalette saved = QApplication::palette();
  QApplication::setPalette(desktop);

  TForm1 form;
  form.show();
  form.Timer1.stop();
  // The window as a run fills it: every port line written, the progress shown, a log line.
  for (int port = 1; port <= 4; ++port) {
    form.SetPortCaption(port, QStringLiteral("Strato 56K V.90 Data/Fax/Voice"));
  }
  form.SetProgressVisible(true);
  form.SetGaugeMax(100);
  form.SetGaugeProgress(0);
  form.Memo1->appendPlainText(QStringLiteral("Press the FLASH! button to begin flashing."));
  for (QPushButton* button : {form.Button1, form.Button2, form.Button4})
    button->setEnabled(enabled);

  const auto inForm = [&form](QWidget* widget) {
    return QRect(widget->mapTo(&form, QPoint(0, 0)), widget->size());
  };
  QList<TText> texts;
  const auto label = [&](const char* name, QLabel* widget) {
    const QString caption = widget->text();
    texts.push_back({QString::fromLatin1(name), [=] { return inForm(widget); },
                     [=](bool shown) { widget->setText(shown ? caption : QString()); }});
  };
  label("Label5 Port", form.Label5);
  label("Label6 Modem Type Installed", form.Label6);
  label("Label7 Flash", form.Label7);
  label("Label1 COM1", form.Label1);
  label("Label2 COM2", form.Label2);
  label("Label3 COM3", form.Label3);
  label("Label4 COM4", form.Label4);
  label("Label9 Flash Progress:", form.Label9);
  label("Label10 System events:", form.Label10);
  const std::array edits{form.Edit1, form.Edit2, form.Edit3, form.Edit4};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    QLineEdit* edit = edits[i];
    const QString caption = edit->text();
    texts.push_back({QStringLiteral("Edit%1 port line (disabled)").arg(i + 1),
                     [=] { return inForm(edit); },
                     [=](bool shown) {
                       edit->setText(shown ? caption : QString());
                       edit->setCursorPosition(0);
                     }});
  }
  texts.push_back({QStringLiteral("Memo1 log line"),
                   [inForm, viewport = form.Memo1->viewport()] { return inForm(viewport); },
                   [memo = form.Memo1](bool shown) {
                     memo->setPlainText(
                         shown ? QStringLiteral("Press the FLASH! button to begin flashing.")
                               : QString());
                   }});
  const QString state = enabled ? QStringLiteral("enabled") : QStringLiteral("disabled");
  const auto button = [&](const char* name, QPushButton* widget) {
    const QString caption = widget->text();
    texts.push_back({QStringLiteral("%1 (%2)").arg(QLatin1String(name), state),
                     [=] { return inForm(widget); },
                     [=](bool shown) { widget->setText(shown ? caption : QString()); }});
  };
  button("Button4 Start Over", form.Button4);
  button("Button2 FLASH!", form.Button2);
  button("Button1 Quit", form.Button1);
  texts.push_back({QStringLiteral("Gauge1 0%"),
                   [inForm, gauge = form.Gauge1] { return inForm(gauge); },
                   [gauge = form.Gauge1, font = form.Gauge1->font()](bool shown) {
                     // The figure is all the text the gauge paints; in a font too small to
                     // draw, only the gauge is left.
                     QFont tiny = font;
                     tiny.setPixelSize(1);
                     gauge->setFont(shown ? font : tiny);
                   }});
  for (QAction* item : {form.File1, form.About1}) {
    const QString caption = item->text();
    texts.push_back({QStringLiteral("menu ") + QString(caption).remove(QLatin1Char('&')),
                     [&form, item] {
                       const QRect place = form.MainMenu1->actionGeometry(item);
                       return QRect(form.MainMenu1->mapTo(&form, place.topLeft()), place.size());
                     },
                     // Both items go blank together, so that neither moves into the other's place.
                     [&form, file = form.File1->text(), about = form.About1->text()](bool shown) {
                       form.File1->setText(shown ? file : QStringLiteral(" "));
                       form.About1->setText(shown ? about : QStringLiteral(" "));
                     }});
  }

  QStringList report;
  QStringList faults;
  for (const TText& text : texts) {
    const QRect area = text.area();
    const QImage with = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
    text.show(false);
    const QImage without = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
    text.show(true);
    const TMeasure m = Measure(with, without, area);
    const QString line = QStringLiteral("%1: %2 on %3, %4:1")
                             .arg(text.name, Hex(m.ink), Hex(m.ground))
                             .arg(m.contrast, 0, 'f', 1);
    report << line;
    if (m.pixels == 0) faults << text.name + QStringLiteral(": no text found on the screenshot");
    if (m.contrast < MinimumContrast) faults << line;
  }
  QApplication::setPalette(saved);
  qInfo().noquote() << "\n  " + report.join(QStringLiteral("\n  "));
  QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

// How the keyboard reaches one place of the window, and how it leaves it again.
using FocusMove = std::function<QWidget*(TForm1&)>;
Q_DECLARE_METATYPE(FocusMove)

void TestContrast::focus_is_visible_data() {
  QTest::addColumn<FocusMove>("enter");
  QTest::addColumn<bool>("menu");
  const auto focus = [](auto member) {
    return FocusMove([member](TForm1& form) {
      QWidget* widget = form.*member;
      widget->setFocus(Qt::TabFocusReason);
      return widget;
    });
  };
  // Before any key was pressed, nothing but the window's own choice of focus.
  QTest::newRow("control focused at start")
      << FocusMove([](TForm1& form) { return form.focusWidget(); }) << false;
  QTest::newRow("Button4 Start Over") << focus(&TForm1::Button4) << false;
  QTest::newRow("Button2 FLASH!") << focus(&TForm1::Button2) << false;
  QTest::newRow("Button1 Quit") << focus(&TForm1::Button1) << false;
  QTest::newRow("CheckBox1") << focus(&TForm1::CheckBox1) << false;
  QTest::newRow("CheckBox4") << focus(&TForm1::CheckBox4) << false;
  QTest::newRow("Memo1 log") << focus(&TForm1::Memo1) << false;
  QTest::newRow("menu bar in keyboard mode") << FocusMove([](TForm1& form) -> QWidget* {
    QTest::keyPress(&form, Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(&form, Qt::Key_Alt);
    return form.MainMenu1;
  }) << true;
}

void TestContrast::focus_is_visible() {
  QFETCH(FocusMove, enter);
  QFETCH(bool, menu);
  TForm1 form;
  form.show();
  form.Timer1.stop();
  // Every control usable, as in the idle step after detection.
  for (QPushButton* button : {form.Button1, form.Button2, form.Button4}) button->setEnabled(true);
  for (int port = 1; port <= 4; ++port) form.SetBoxEnabled(port, true);
  form.Memo1->appendPlainText(QStringLiteral("Press the FLASH! button to begin flashing."));
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));

  QWidget* focused = enter(form);
  QVERIFY(focused != nullptr);
  QVERIFY(menu ? form.MainMenu1->activeAction() == form.File1 : focused->hasFocus());
  QRect area(focused->mapTo(&form, QPoint(0, 0)), focused->size());
  if (menu) {
    const QRect item = form.MainMenu1->actionGeometry(form.File1);
    area = QRect(form.MainMenu1->mapTo(&form, item.topLeft()), item.size());
  }
  const QImage with = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (menu) {
    QTest::keyClick(form.MainMenu1, Qt::Key_Escape);
    QCOMPARE(form.MainMenu1->activeAction(), nullptr);
  } else {
    focused->clearFocus();
  }
  const QImage without = form.grab().toImage().convertToFormat(QImage::Format_RGB32);

  // Pixels of the mark: changed by the focus, at 3:1 or more against what they were.
  const qreal ratio = with.devicePixelRatio();
  const QRect pixels =
      QRect((area.topLeft() - QPoint(3, 3)) * ratio, (area.size() + QSize(6, 6)) * ratio)
          .intersected(with.rect());
  int marked = 0;
  double strongest = 0;
  for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
    for (int x = pixels.left(); x <= pixels.right(); ++x) {
      const double contrast = Contrast(with.pixel(x, y), without.pixel(x, y));
      strongest = std::max(strongest, contrast);
      if (contrast >= MinimumFocusContrast) ++marked;
    }
  }
  // As much as a one-pixel line around the control.
  const int outline = int(2 * (area.width() + area.height()) * ratio);
  qInfo().noquote() << QStringLiteral("%1: %2 pixels at 3:1 or more (outline %3), strongest %4:1")
                           .arg(QString::fromLatin1(focused->metaObject()->className()))
                           .arg(marked)
                           .arg(outline)
                           .arg(strongest, 0, 'f', 1);
  QVERIFY2(marked >= outline, "the focus is not visible enough");
}

HT_APP_TEST_MAIN(TestContrast)
#include "tst_contrast.moc"
