// The window for a user of the keyboard and of a screen reader: what assistive technology
// reads of each control, the keys a desktop user expects, no text out of reach, and no single
// key that leaves a modem half flashed.

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <functional>

#include "ModalCloser.h"
#include "app/Gauge.h"
#include "app/MainWindow.h"
#include "messages/LeaveQuestion.h"
#include "messages/MessageTable.h"
#include "sequencer/FlashSteps.h"

namespace {

// A shown, active window whose sequencer does not tick.
struct ShownWindow {
  // Showing comes first because a window has to be on screen before it can become active; the wait
  // for that is left to the last line.
  ShownWindow() {
    form.show();
    // Stopped before the wait below, which runs the event loop: a running timer could fire there
    // and move the sequencer on before a test has set the step it wants.
    form.Timer1.stop();
    form.activateWindow();
    // The outcome is stored instead of verified, since a QVERIFY in a constructor would return
    // from the constructor alone and the test would go on. Tests that send keys to the window
    // check Active themselves.
    Active = QTest::qWaitForWindowActive(&form);
  }
  // Gives the gauge's top left corner in window coordinates, however deeply it is nested; these
  // are the coordinates in which form.render() draws.
  QPoint Gauge1Place() const { return form.Gauge1->mapTo(&form, QPoint(0, 0)); }
  TForm1 form;
  bool Active = false;
};

using Control = std::function<QObject*(TForm1&)>;

}  // namespace

// The tests that need a window build their own ShownWindow, so no step or port choice leaks from
// one to the next. LanguageIndex is shared by the whole process, and a test that changes it has to
// put it back.
class TestUsable : public QObject {
  Q_OBJECT

 private slots:
  void every_control_has_a_role_and_a_name_data();
  void every_control_has_a_role_and_a_name();
  void return_presses_the_focused_button();
  void alt_shows_the_menu_bar_in_keyboard_mode();
  void leaving_during_an_upload_asks_first_data();
  void leaving_during_an_upload_asks_first();
  void stop_signal_leaves_at_once_during_an_upload();
  void wide_log_line_can_be_scrolled_into_view();
  void gauge_border_is_whole_at_every_scale_data();
  void gauge_border_is_whole_at_every_scale();
  void window_is_placed_inside_the_available_area_data();
  void window_is_placed_inside_the_available_area();
};

// The expected texts depend on the state the test sets up before it asks: captions on ports 1 and
// 4, and a gauge at 100 of 400. An empty name or value means that the text is not compared, not
// that it must be empty.
void TestUsable::every_control_has_a_role_and_a_name_data() {
  QTest::addColumn<Control>("control");
  QTest::addColumn<int>("role");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("value");
  // The control is passed as a function because the rows are made before any window exists; the
  // test calls it on its own window. The role goes in as int to match the column's type.
  const auto row = [](const char* label, Control control, QAccessible::Role role, const char* name,
                      const char* value) {
    QTest::newRow(label) << control << int(role) << QString::fromUtf8(name)
                         << QString::fromUtf8(value);
  };
  row(
      "Edit1", [](TForm1& f) { return f.Edit1; }, QAccessible::EditableText, "COM1",
      "Strato 56K modem found.");
  row(
      "Edit4", [](TForm1& f) { return f.Edit4; }, QAccessible::EditableText, "COM4",
      "No modem found.");
  row(
      "CheckBox1", [](TForm1& f) { return f.CheckBox1; }, QAccessible::CheckBox, "Flash COM1", "");
  row(
      "CheckBox2", [](TForm1& f) { return f.CheckBox2; }, QAccessible::CheckBox, "Flash COM2", "");
  row(
      "CheckBox3", [](TForm1& f) { return f.CheckBox3; }, QAccessible::CheckBox, "Flash COM3", "");
  row(
      "CheckBox4", [](TForm1& f) { return f.CheckBox4; }, QAccessible::CheckBox, "Flash COM4", "");
  row(
      "Gauge1", [](TForm1& f) { return f.Gauge1; }, QAccessible::ProgressBar,
      "Flash Progress:", "25%");
  row(
      "Memo1", [](TForm1& f) { return f.Memo1; }, QAccessible::EditableText, "System events:", "");
  row(
      "Button4", [](TForm1& f) { return f.Button4; }, QAccessible::Button, "Start Over", "");
  row(
      "Button2", [](TForm1& f) { return f.Button2; }, QAccessible::Button, "FLASH!", "");
  row(
      "Button1", [](TForm1& f) { return f.Button1; }, QAccessible::Button, "Quit", "");
  row(
      "menu bar", [](TForm1& f) { return f.MainMenu1; }, QAccessible::MenuBar, "", "");
}

void TestUsable::every_control_has_a_role_and_a_name() {
  QFETCH(Control, control);
  QFETCH(int, role);
  QFETCH(QString, name);
  QFETCH(QString, value);
  ShownWindow w;
  w.form.SetPortCaption(1, QStringLiteral("Strato 56K modem found."));
  w.form.SetPortCaption(4, QStringLiteral("No modem found."));
  // 100 of 400 is a quarter, so the gauge must report the text 25% and the number 25 in a range of
  // 0 to 100. A gauge that handed on its raw progress would report 100 and fail.
  w.form.SetProgressVisible(true);
  w.form.SetGaugeMax(400);
  w.form.SetGaugeProgress(100);

  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control(w.form));
  QVERIFY(iface != nullptr);
  QCOMPARE(int(iface->role()), role);
  // An empty expectation skips the comparison, as for the menu bar, whose row gives neither name
  // nor value.
  if (!name.isEmpty()) QCOMPARE(iface->text(QAccessible::Name), name);
  if (!value.isEmpty()) QCOMPARE(iface->text(QAccessible::Value), value);
  if (role == QAccessible::ProgressBar) {
    QAccessibleValueInterface* gauge = iface->valueInterface();
    QVERIFY(gauge != nullptr);
    QCOMPARE(gauge->currentValue().toInt(), 25);
    QCOMPARE(gauge->minimumValue().toInt(), 0);
    QCOMPARE(gauge->maximumValue().toInt(), 100);
  }
  // Every container between the window and the control is named, so nothing nameless is
  // read out on the way to it.
  for (QAccessibleInterface* up = iface->parent();
       up != nullptr && up->role() != QAccessible::Window; up = up->parent()) {
    // The role is put into the message as a number because a container that fails here has no name
    // to be found by.
    QVERIFY2(!up->text(QAccessible::Name).isEmpty(),
             qPrintable(QStringLiteral("unnamed container, role %1").arg(int(up->role()))));
  }
}

void TestUsable::return_presses_the_focused_button() {
  ShownWindow w;
  QVERIFY(w.Active);
  // An idle sequencer and one ticked port are the starting point; the press is then recognised by
  // the step moving from StepIdle to StepBeginFlash.
  w.form.Station.Sequencer.FlashStep = StepIdle;
  w.form.TickPortBox(1);
  w.form.Button2->setFocus();

  QTest::keyClick(w.form.Button2, Qt::Key_Return);

  QCOMPARE(w.form.Station.Sequencer.FlashStep, StepBeginFlash);
  // Stopped again before the window is taken down, so that a flash begun by the key press gets no
  // further ticks.
  w.form.Timer1.stop();
}

void TestUsable::alt_shows_the_menu_bar_in_keyboard_mode() {
  ShownWindow w;
  QVERIFY(w.Active);
  // Alt goes down and up with no other key between, which is what asks for the menu bar; with a
  // letter between, it would be a shortcut. The modifier is set on the press and gone on the
  // release.
  QTest::keyPress(&w.form, Qt::Key_Alt, Qt::AltModifier);
  QTest::keyRelease(&w.form, Qt::Key_Alt);
  QCOMPARE(w.form.MainMenu1->activeAction(), w.form.File1);
  // Sent to the menu bar and not to the form, because keyClick delivers to the widget it is given.
  QTest::keyClick(w.form.MainMenu1, Qt::Key_Right);
  QCOMPARE(w.form.MainMenu1->activeAction(), w.form.About1);
  QTest::keyClick(w.form.MainMenu1, Qt::Key_Escape);
  QCOMPARE(w.form.MainMenu1->activeAction(), nullptr);
  // Escape has to end at the menu bar: it clears the active entry and must not close the window as
  // well.
  QVERIFY(w.form.isVisible());
}

// The language counts from 1, and the test subtracts 1 to find the expected text. A key of 0
// belongs to the rows where no question is expected, so nothing is there to receive it.
void TestUsable::leaving_during_an_upload_asks_first_data() {
  QTest::addColumn<int>("step");
  QTest::addColumn<int>("language");
  QTest::addColumn<bool>("byMenu");
  QTest::addColumn<int>("key");
  QTest::addColumn<bool>("asked");
  QTest::addColumn<bool>("left");
  QTest::newRow("idle: Exit leaves at once") << int(StepIdle) << 1 << true << 0 << false << true;
  QTest::newRow("verdict: leaves at once")
      << int(StepVerdictBoot) << 1 << true << 0 << false << true;
  QTest::newRow("boot upload, German, Return takes No")
      << int(StepUploadBoot) << 2 << true << int(Qt::Key_Return) << true << false;
  QTest::newRow("main upload, Spanish, Esc is No")
      << int(StepUploadMain) << 5 << true << int(Qt::Key_Escape) << true << false;
  QTest::newRow("main upload, window closed, Yes")
      << int(StepUploadMain) << 3 << false << int(Qt::Key_Y) << true << true;
  QTest::newRow("boot upload, Italian, Exit, Yes")
      << int(StepUploadBoot) << 4 << true << int(Qt::Key_Y) << true << true;
}

void TestUsable::leaving_during_an_upload_asks_first() {
  QFETCH(int, step);
  QFETCH(int, language);
  QFETCH(bool, byMenu);
  QFETCH(int, key);
  QFETCH(bool, asked);
  QFETCH(bool, left);
  // Kept so that it can be restored before the first comparison: a failing QCOMPARE returns at
  // once and would leave a foreign language to the tests that follow.
  const std::uint8_t savedLanguage = LanguageIndex;
  LanguageIndex = static_cast<std::uint8_t>(language);
  ShownWindow w;
  w.form.Station.Sequencer.FlashStep = static_cast<std::uint16_t>(step);
  QString text;
  bool noIsDefault = false;
  // Has to exist before leaving is tried, since a modal question holds up trigger() or close()
  // until it is answered. A QVERIFY in the callback returns from the callback alone, so the
  // findings are carried out in text and noIsDefault and compared later.
  ModalCloser closer([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    QVERIFY(box != nullptr);
    text = box->text();
    noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
    // Key_Y is a mark for the answer Yes and is not sent as a key. Return and Esc are really typed
    // into the box, because what they choose there is the point of those rows.
    if (key == Qt::Key_Y) {
      box->button(QMessageBox::Yes)->click();
    } else {
      QTest::keyClick(box, Qt::Key(key));
    }
  });

  if (byMenu) {
    w.form.File1->trigger();
  } else {
    w.form.close();
  }
  LanguageIndex = savedLanguage;

  QCOMPARE(closer.Closed, asked ? 1 : 0);
  QCOMPARE(w.form.isVisible(), !left);
  if (asked) {
    // Language 2, for example, is compared with element 1 of the table.
    QCOMPARE(text, QString::fromUtf8(LeaveDuringUploadTexts[language - 1]));
    QVERIFY(noIsDefault);
  }
  // Going on, the upload's step is untouched; leaving, no step runs any more.
  QCOMPARE(w.form.Station.Sequencer.FlashStep, step);
  // Holds for leaving without a question too: Exit at idle must also stop the link.
  QCOMPARE(w.form.Station.Link.Stopped(), left);
}

void TestUsable::stop_signal_leaves_at_once_during_an_upload() {
  ShownWindow w;
  w.form.Station.Sequencer.FlashStep = StepUploadBoot;
  // The callback gives no answer; the closer is here for its count, which must stay 0.
  ModalCloser closer([](QWidget*) {});

  w.form.StopBySignal();

  QCOMPARE(closer.Closed, 0);
  QVERIFY(!w.form.isVisible());
}

void TestUsable::wide_log_line_can_be_scrolled_into_view() {
  ShownWindow w;
  QScrollBar* sideways = w.form.Memo1->horizontalScrollBar();
  w.form.LogEvent(QStringLiteral("Complete."));
  // That something does not appear cannot be polled for, as it is true at once. The short wait
  // gives a wrongly shown scroll bar time to turn up.
  QTest::qWait(50);
  QVERIFY(!sideways->isVisible());

  const std::uint8_t savedLanguage = LanguageIndex;
  // The language is switched just while the text is fetched and logged, and is restored before any
  // check can return early.
  LanguageIndex = 2;
  w.form.LogEvent(MessageText(4));
  LanguageIndex = savedLanguage;

  // Polled, because the layout that shows the scroll bar may need the event loop to run.
  QTRY_VERIFY(sideways->isVisible());
  QVERIFY(sideways->maximum() > 0);
  // The newest line is shown from its beginning.
  QCOMPARE(sideways->value(), 0);
}

void TestUsable::gauge_border_is_whole_at_every_scale_data() {
  QTest::addColumn<qreal>("scale");
  for (const qreal scale : {1.0, 1.25, 1.5, 1.75, 2.0}) {
    QTest::newRow(qPrintable(QString::number(scale))) << scale;
  }
}

void TestUsable::gauge_border_is_whole_at_every_scale() {
  QFETCH(qreal, scale);
  ShownWindow w;
  w.form.SetProgressVisible(true);
  // Half full, so that the probes at 20% and 80% of the width fall in the filled and the empty
  // part.
  w.form.SetGaugeMax(100);
  w.form.SetGaugeProgress(50);
  // The picture is sized in device pixels and told its ratio, so the window paints in its own
  // units: 500 units at scale 1.25 become 625 pixels.
  QImage shot((QSizeF(w.form.size()) * scale).toSize(), QImage::Format_RGB32);
  shot.setDevicePixelRatio(scale);
  // A new QImage holds undefined pixels, which could pass for a dark border.
  shot.fill(Qt::white);
  w.form.render(&shot);

  // Each side of the gauge, looked for within a device pixel of where it lies: in the filled
  // part and in the empty part.
  const QRect gauge(w.Gauge1Place(), w.form.Gauge1->size());
  // Takes window units, scales them and searches the 3 by 3 pixels around the result: x = 101 at
  // scale 1.25 gives 126, so columns 125 to 127 are read. Points outside the picture are skipped
  // before pixel() is called.
  const auto dark = [&](qreal x, qreal y) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const QPoint p(int(x * scale) + dx, int(y * scale) + dy);
        if (shot.rect().contains(p) && qGray(shot.pixel(p)) < 64) return true;
      }
    }
    return false;
  };
  for (const qreal x : {gauge.left() + gauge.width() * 0.2, gauge.left() + gauge.width() * 0.8}) {
    QVERIFY2(dark(x, gauge.top()), "top border missing");
    // QRect::bottom() is the last row inside, so the edge is one further, and 1/scale steps back
    // one device pixel. With bottom() = 119 at scale 2 this is 119.5, device row 239, the last
    // before the edge at 240.
    QVERIFY2(dark(x, gauge.bottom() + 1 - 1.0 / scale), "bottom border missing");
  }
  QVERIFY2(dark(gauge.left(), gauge.center().y()), "left border missing");
  QVERIFY2(dark(gauge.right() + 1 - 1.0 / scale, gauge.center().y()), "right border missing");
}

// The window is centred, then kept from starting left of or above the area. First row: (1024 -
// 500) / 2 = 262 and (740 - 460) / 2 = 140.
void TestUsable::window_is_placed_inside_the_available_area_data() {
  QTest::addColumn<QRect>("area");
  QTest::addColumn<QSize>("window");
  QTest::addColumn<QPoint>("place");
  QTest::newRow("1024x768, room to spare")
      << QRect(0, 0, 1024, 740) << QSize(500, 460) << QPoint(262, 140);
  // Centring would put the top at 16 + (368 - 460) / 2 = -30, so it is held at 16. Across, 91.5 is
  // expected as 92.
  QTest::newRow("1366x768 at scale 2: too low, top stays inside")
      << QRect(0, 16, 683, 368) << QSize(500, 460) << QPoint(92, 16);
  // Centring gives 64 + (400 - 500) / 2 = 14, under the panel, so the left edge is held at 64.
  QTest::newRow("panel on the left, narrow")
      << QRect(64, 0, 400, 700) << QSize(500, 460) << QPoint(64, 120);
  // The area's own origin counts: 1920 + (1280 - 500) / 2 = 2310.
  QTest::newRow("second screen to the right")
      << QRect(1920, 0, 1280, 1024) << QSize(500, 460) << QPoint(2310, 282);
}

// PlaceInside gets the area and size as arguments, so the rows can describe screens that the
// machine running the test does not have.
void TestUsable::window_is_placed_inside_the_available_area() {
  QFETCH(QRect, area);
  QFETCH(QSize, window);
  QFETCH(QPoint, place);
  QCOMPARE(PlaceInside(area, window), place);
}

HT_APP_TEST_MAIN(TestUsable)
#include "tst_usable.moc"
