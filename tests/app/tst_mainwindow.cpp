/*
 * Drives a real main window through clicks, menu actions and direct method calls, then checks what
 * they leave in the controls and in the sequencer. Most tests build a ShownWindow, which shows the
 * form and stops its timer, and then write FlashStep so that the window believes it is in a chosen
 * phase while no step runs. The order matters because showing the form resets the sequencer, so a
 * value written earlier would be lost. The checks read the form's public widgets and
 * Station.Sequencer directly, and tests in which a click restarts the timer stop it again.
 */
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QtTest>

#include "ModalCloser.h"
#include "StderrCapture.h"
#include "app/AboutBox.h"
#include "app/MainWindow.h"

namespace {

QString U(const char16_t* text) {
  return QString::fromUtf16(text);
}

// A shown window whose sequencer does not tick: the tests set FlashStep themselves.
struct ShownWindow {
  // The timer already runs when the form is constructed. Its ticks are delivered by the event
  // loop, so stopping it straight after show() leaves no gap for a first step.
  ShownWindow() {
    form.show();
    form.Timer1.stop();
  }
  // Ports count from 1 and the array from 0, so Box(3) reads index 2, which is CheckBox3. The
  // index is not checked: port must be 1 to 4.
  QCheckBox* Box(int port) const {
    return std::array{form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4}[port - 1];
  }
  // Joins the numbers of the ticked boxes in port order, so one comparison covers all four: "4"
  // means only port 4, "13" would mean that two are ticked at once, and an empty string means
  // none.
  QString Ticked() const {
    QString ports;
    for (int port = 1; port <= 4; ++port) {
      if (Box(port)->isChecked()) ports += QString::number(port);
    }
    return ports;
  }
  // Held by value, so each test and each data row gets a fresh window that is destroyed when the
  // row ends.
  TForm1 form;
};

}  // namespace

// Qt Test finds the private slots by name and runs them. A slot ending in _data is not a test
// itself: it fills the table for the slot of the same name, which then runs once per row.
class TestMainWindow : public QObject {
  Q_OBJECT

 private slots:
  void window_starts_in_the_detection_state();
  void showing_the_window_resets_the_sequencer();
  void ticking_a_box_unticks_the_other_three_data();
  void ticking_a_box_unticks_the_other_three();
  void flash_button_needs_a_ticked_box_after_detection_data();
  void flash_button_needs_a_ticked_box_after_detection();
  void program_made_ticks_run_the_handler();
  void setting_a_box_to_its_own_state_runs_nothing();
  void debug_switch_data();
  void debug_switch();
  void own_path_is_the_running_program();
  void flash_button_starts_the_flashing_phase();
  void start_over_resets_and_restarts_detection();
  void escape_presses_quit_only_while_it_is_enabled_data();
  void escape_presses_quit_only_while_it_is_enabled();
  void log_line_goes_to_the_memo_and_standard_error();
  void port_line_shows_the_beginning_of_a_long_caption();
  void gauge_stays_between_zero_and_its_maximum_data();
  void gauge_stays_between_zero_and_its_maximum();
  void no_step_runs_after_the_window_closed();
  void about_box_is_modal_and_closes_with_ok();
};

void TestMainWindow::window_starts_in_the_detection_state() {
  TForm1 form;
  // Checked before show(), because construction alone has to start the timer; showing the window
  // does not.
  QVERIFY(form.Timer1.isActive());
  QCOMPARE(form.Timer1.interval(), 200);
  form.show();
  form.Timer1.stop();

  QCOMPARE(form.windowTitle(), QString("Halvern Tarrow Strato Upgrade Program"));
  QCOMPARE(form.centralWidget()->size(), QSize(492, 418));
  // Equal minimum and maximum sizes mean that the user cannot resize the window.
  QCOMPARE(form.minimumSize(), form.maximumSize());

  const QList<QAction*> menu = form.MainMenu1->actions();
  QCOMPARE(menu.size(), 2);
  QCOMPARE(menu[0], form.File1);
  QCOMPARE(menu[1], form.About1);
  QCOMPARE(form.File1->text(), QString("E&xit"));
  QCOMPARE(form.About1->text(), QString("&About"));
  // Neither entry has a submenu, so both act as soon as they are chosen in the menu bar.
  QVERIFY(form.File1->menu() == nullptr && form.About1->menu() == nullptr);

  QCOMPARE(form.Button1->text(), QString("&Quit"));
  QCOMPARE(form.Button2->text(), QString("&FLASH!"));
  QCOMPARE(form.Button4->text(), QString("&Start Over"));
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(!form.Button2->isEnabled());
  QVERIFY(!form.Button4->isEnabled());
  QVERIFY(form.Button2->font().bold());

  for (QLineEdit* edit : {form.Edit1, form.Edit2, form.Edit3, form.Edit4}) {
    QVERIFY(!edit->isEnabled());
    QVERIFY(edit->text().isEmpty());
  }
  for (QCheckBox* box : {form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4}) {
    QVERIFY(!box->isEnabled());
    QVERIFY(!box->isChecked());
    QVERIFY(box->text().isEmpty());
  }
  QCOMPARE(form.Label6->text(), QString("Modem Type Installed"));
  QCOMPARE(form.Label9->text(), QString("Flash Progress:"));
  // isHidden() reports the widget's own hidden state, so the check does not depend on whether its
  // parent is on screen.
  QVERIFY(form.Label9->isHidden());
  QVERIFY(form.Gauge1->isHidden());
  QCOMPARE(form.Gauge1->Progress(), 0);
  QVERIFY(form.Memo1->isReadOnly());
  QVERIFY(form.Memo1->toPlainText().isEmpty());
  QCOMPARE(form.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  QCOMPARE(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

void TestMainWindow::showing_the_window_resets_the_sequencer() {
  TForm1 form;
  form.Timer1.stop();
  // The fields get values other than their reset values, so a field that show() left alone would
  // fail below. In the flag lists index 0 stays 0 and a port uses the index equal to its number:
  // TargetPort 3 goes with the fourth entry.
  form.Station.Sequencer.FlashStep = 20;
  form.Station.Sequencer.Modem.ModemsFound = 2;
  form.Station.Sequencer.Modem.TargetPort = 3;
  form.Station.Sequencer.Modem.PortPresent = {0, 1, 1, 1, 1};
  form.Station.Sequencer.Modem.PortFlashable = {0, 1, 0, 1, 0};
  form.Station.Sequencer.Modem.PortInBootLoader = {0, 0, 0, 1, 0};
  form.Station.Sequencer.Modem.CountryCheckDone = 1;
  form.LogEvent("before the window is shown");

  form.show();

  QCOMPARE(form.Station.Sequencer.FlashStep, 0);
  QCOMPARE(form.Station.Sequencer.Modem.ModemsFound, 0);
  QCOMPARE(form.Station.Sequencer.Modem.TargetPort, 0);
  QCOMPARE(form.Station.Sequencer.Modem.PortPresent, TPortFlags{});
  QCOMPARE(form.Station.Sequencer.Modem.PortFlashable, TPortFlags{});
  QCOMPARE(form.Station.Sequencer.Modem.PortInBootLoader, TPortFlags{});
  QCOMPARE(form.Station.Sequencer.Modem.CountryCheckDone, 0);
  // The log, the controls and the timer are not the show's business.
  QCOMPARE(form.Memo1->toPlainText(), QString("before the window is shown"));
  // The timer was stopped before show(), so finding it active here would mean that showing the
  // window had started it.
  QVERIFY(!form.Timer1.isActive());
}

void TestMainWindow::ticking_a_box_unticks_the_other_three_data() {
  QTest::addColumn<int>("first");
  QTest::addColumn<int>("second");
  QTest::newRow("1 then 4") << 1 << 4;
  QTest::newRow("4 then 1") << 4 << 1;
  QTest::newRow("2 then 3") << 2 << 3;
  QTest::newRow("3 then 2") << 3 << 2;
}

void TestMainWindow::ticking_a_box_unticks_the_other_three() {
  QFETCH(int, first);
  QFETCH(int, second);
  ShownWindow w;
  w.form.Station.Sequencer.FlashStep = 20;
  // The boxes start disabled, and a disabled box ignores mouse clicks, so they have to be enabled
  // before the clicks below can count.
  for (int port = 1; port <= 4; ++port) w.form.SetBoxEnabled(port, true);

  QTest::mouseClick(w.Box(first), Qt::LeftButton);
  QCOMPARE(w.Ticked(), QString::number(first));
  QTest::mouseClick(w.Box(second), Qt::LeftButton);
  QCOMPARE(w.Ticked(), QString::number(second));
  QVERIFY(w.form.Button2->isEnabled());

  // Unticking the only ticked box leaves nothing to flash.
  QTest::mouseClick(w.Box(second), Qt::LeftButton);
  QCOMPARE(w.Ticked(), QString());
  QVERIFY(!w.form.Button2->isEnabled());
}

// The rows on both sides of the limit fix the rule: with a ticked box, step 4 keeps the button off
// and step 5 turns it on. 65535 is the largest 16-bit step; it shows that there is no upper limit
// and that the step is compared as unsigned, since as a signed 16-bit value it would be -1.
void TestMainWindow::flash_button_needs_a_ticked_box_after_detection_data() {
  QTest::addColumn<int>("step");
  QTest::addColumn<bool>("ticked");
  QTest::addColumn<bool>("enabled");
  QTest::newRow("start-up 0, ticked") << 0 << true << false;
  QTest::newRow("probe 1, ticked") << 1 << true << false;
  QTest::newRow("probe 4, ticked") << 4 << true << false;
  QTest::newRow("summary 5, ticked") << 5 << true << true;
  QTest::newRow("summary 5, none ticked") << 5 << false << false;
  QTest::newRow("idle 20, ticked") << 20 << true << true;
  QTest::newRow("idle 20, none ticked") << 20 << false << false;
  QTest::newRow("65535, ticked") << 65535 << true << true;
}

void TestMainWindow::flash_button_needs_a_ticked_box_after_detection() {
  QFETCH(int, step);
  QFETCH(bool, ticked);
  QFETCH(bool, enabled);
  ShownWindow w;
  w.form.Station.Sequencer.FlashStep = static_cast<std::uint16_t>(step);
  // Starts the button in the opposite of the expected state, so that doing nothing cannot pass. In
  // the ticked rows the box's handler already applies the rule on the next line; in the others
  // only the UpdateFlashButton() call can change the button.
  w.form.Button2->setEnabled(!enabled);
  if (ticked) w.form.CheckBox2->setChecked(true);

  w.form.UpdateFlashButton();

  QCOMPARE(w.form.Button2->isEnabled(), enabled);
}

void TestMainWindow::program_made_ticks_run_the_handler() {
  ShownWindow w;

  // The probe ticks the box of each flashable modem it finds, on disabled boxes; the last
  // one found stays ticked, and during detection FLASH! stays off.
  w.form.Station.Sequencer.FlashStep = 2;
  w.form.TickPortBox(2);
  w.form.Station.Sequencer.FlashStep = 4;
  // Ticking box 4 from code runs the same handler as a click, and that handler clears box 2.
  w.form.TickPortBox(4);
  QCOMPARE(w.Ticked(), QString("4"));
  QVERIFY(w.form.BoxTicked(4));
  QVERIFY(!w.form.BoxTicked(2));
  QVERIFY(!w.form.Button2->isEnabled());

  // Changing the step does not touch the button by itself. The rule is applied again when the next
  // tick runs the handler, which is why TickPortBox follows.
  w.form.Station.Sequencer.FlashStep = 5;
  w.form.TickPortBox(1);
  QCOMPARE(w.Ticked(), QString("1"));
  QVERIFY(w.form.Button2->isEnabled());

  w.form.CheckBox1->setChecked(false);
  QVERIFY(!w.form.Button2->isEnabled());
}

void TestMainWindow::setting_a_box_to_its_own_state_runs_nothing() {
  ShownWindow w;
  w.form.Station.Sequencer.FlashStep = 5;
  w.form.TickPortBox(3);
  QVERIFY(w.form.Button2->isEnabled());

  // Had the handler run, the FLASH! rule would now switch the button off.
  w.form.Station.Sequencer.FlashStep = 1;
  // Both calls ask for a state the box already has: 3 is ticked and 1 is not. A Qt check box
  // signals only a change, so the handler stays silent and the button keeps its old state although
  // the step is now 1.
  w.form.TickPortBox(3);
  w.form.CheckBox1->setChecked(false);
  QVERIFY(w.form.Button2->isEnabled());
}

// The switch has to be the whole first argument, spelled all in lower or all in upper case, so
// "/Ud", "/udx" and "/ud " do not count, nor does "/ud" in second place. The last two rows start
// with debug mode on and show that reading a command line can set it but not clear it.
void TestMainWindow::debug_switch_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<int>("before");
  QTest::addColumn<int>("after");
  QTest::newRow("/ud") << QStringList{"htflash", "/ud"} << 0 << 1;
  QTest::newRow("/UD") << QStringList{"htflash", "/UD"} << 0 << 1;
  QTest::newRow("/ud with more arguments") << QStringList{"htflash", "/ud", "x"} << 0 << 1;
  QTest::newRow("/Ud") << QStringList{"htflash", "/Ud"} << 0 << 0;
  QTest::newRow("/uD") << QStringList{"htflash", "/uD"} << 0 << 0;
  QTest::newRow("-ud") << QStringList{"htflash", "-ud"} << 0 << 0;
  QTest::newRow("\\ud") << QStringList{"htflash", "\\ud"} << 0 << 0;
  QTest::newRow("ud") << QStringList{"htflash", "ud"} << 0 << 0;
  QTest::newRow("/udx") << QStringList{"htflash", "/udx"} << 0 << 0;
  QTest::newRow("/ud and a space") << QStringList{"htflash", "/ud "} << 0 << 0;
  QTest::newRow("space and /ud") << QStringList{"htflash", " /ud"} << 0 << 0;
  QTest::newRow("second argument") << QStringList{"htflash", "x", "/ud"} << 0 << 0;
  QTest::newRow("no argument") << QStringList{"htflash"} << 0 << 0;
  QTest::newRow("never cleared, no argument") << QStringList{"htflash"} << 1 << 1;
  QTest::newRow("never cleared, other argument") << QStringList{"htflash", "/x"} << 1 << 1;
}

void TestMainWindow::debug_switch() {
  QFETCH(QStringList, arguments);
  QFETCH(int, before);
  QFETCH(int, after);
  ShownWindow w;
  w.form.Station.Sequencer.DebugMode = static_cast<std::uint8_t>(before);

  w.form.ReadCommandLine(arguments);

  QCOMPARE(w.form.Station.Sequencer.DebugMode, after);
}

void TestMainWindow::own_path_is_the_running_program() {
  ShownWindow w;
  // Argument 0 is a bare name here, as a shell on the search path leaves it.
  w.form.ReadCommandLine(QStringList{"htflash"});
  const QFileInfo own(w.form.Station.Sequencer.OwnPath);
  QVERIFY(own.isAbsolute());
  // Both sides are resolved through symbolic links, so two names for the same program compare
  // equal. On Linux /proc/self/exe links to the running executable. canonicalFilePath() returns an
  // empty string for a file that does not exist, so a wrong path fails here.
  QCOMPARE(own.canonicalFilePath(), QFileInfo("/proc/self/exe").canonicalFilePath());
}

void TestMainWindow::flash_button_starts_the_flashing_phase() {
  ShownWindow w;
  w.form.Station.Sequencer.FlashStep = 20;
  w.form.TickPortBox(1);
  QVERIFY(w.form.Button2->isEnabled());

  QTest::mouseClick(w.form.Button2, Qt::LeftButton);

  // The click is handled before mouseClick() returns and the test runs no event loop in between,
  // so no tick can have moved the step past 21 yet.
  QCOMPARE(w.form.Station.Sequencer.FlashStep, 21);
  QVERIFY(w.form.Timer1.isActive());
  w.form.Timer1.stop();
}

void TestMainWindow::start_over_resets_and_restarts_detection() {
  ShownWindow w;
  TForm1& form = w.form;
  form.Station.Sequencer.FlashStep = 99;
  // Debug mode is set along with the fields that get cleared, because it has to survive Start
  // Over; it is compared with 1 further down.
  form.Station.Sequencer.DebugMode = 1;
  form.Station.Sequencer.Modem.ModemsFound = 2;
  form.Station.Sequencer.Modem.TargetPort = 3;
  form.Station.Sequencer.Modem.PortPresent = {0, 1, 0, 1, 0};
  form.Station.Sequencer.Modem.PortFlashable = {0, 1, 0, 1, 0};
  form.Station.Sequencer.Modem.PortInBootLoader = {0, 0, 0, 1, 0};
  form.Station.Sequencer.Modem.CountryCheckDone = 1;
  form.Station.Sequencer.Modem.CountryMismatch = 1;
  for (int port = 1; port <= 4; ++port) form.SetPortCaption(port, "Strato 56K modem found.");
  form.LogEvent("Strato 56K flash utility initialized...");
  form.LogEvent("Complete.");
  form.SetBoxEnabled(1, true);
  form.SetBoxEnabled(3, true);
  form.TickPortBox(3);
  form.SetFlashEnabled(true);
  // Start Over is disabled in a new window, and without this the click below would have no effect.
  form.SetStartOverEnabled(true);

  QTest::mouseClick(form.Button4, Qt::LeftButton);

  QCOMPARE(form.Station.Sequencer.FlashStep, 0);
  QVERIFY(form.Timer1.isActive());
  // Stopped at once so that the first detection step cannot alter the values checked next.
  form.Timer1.stop();
  QCOMPARE(form.Station.Sequencer.Modem.ModemsFound, 0);
  QCOMPARE(form.Station.Sequencer.Modem.TargetPort, 0);
  QCOMPARE(form.Station.Sequencer.Modem.PortPresent, TPortFlags{});
  QCOMPARE(form.Station.Sequencer.Modem.PortFlashable, TPortFlags{});
  QCOMPARE(form.Station.Sequencer.Modem.PortInBootLoader, TPortFlags{});
  QCOMPARE(form.Station.Sequencer.Modem.CountryCheckDone, 0);
  QCOMPARE(form.Station.Sequencer.Modem.CountryMismatch, 0);
  QCOMPARE(form.Station.Sequencer.DebugMode, 1);
  for (QLineEdit* edit : {form.Edit1, form.Edit2, form.Edit3, form.Edit4}) {
    QVERIFY(edit->text().isEmpty());
  }
  QVERIFY(form.Memo1->toPlainText().isEmpty());
  QVERIFY(!form.Button2->isEnabled());
  QVERIFY(!form.Button4->isEnabled());
  QVERIFY(form.Button1->isEnabled());
  QCOMPARE(w.Ticked(), QString());
  for (int port = 1; port <= 4; ++port) QVERIFY(!w.Box(port)->isEnabled());

  // The log starts afresh with the next line.
  form.LogEvent("Strato 56K flash utility initialized...");
  QCOMPARE(form.Memo1->toPlainText(), QString("Strato 56K flash utility initialized..."));
}

void TestMainWindow::escape_presses_quit_only_while_it_is_enabled_data() {
  QTest::addColumn<bool>("quitEnabled");
  QTest::newRow("enabled: the window closes") << true;
  QTest::newRow("disabled: nothing happens") << false;
}

void TestMainWindow::escape_presses_quit_only_while_it_is_enabled() {
  QFETCH(bool, quitEnabled);
  ShownWindow w;
  w.form.SetQuitEnabled(quitEnabled);
  w.form.activateWindow();
  // Qt matches a window's shortcuts only while that window is active. Without this wait Escape
  // could be ignored for the wrong reason, and the disabled row would pass without proving
  // anything.
  QVERIFY(QTest::qWaitForWindowActive(&w.form));

  QTest::keyClick(&w.form, Qt::Key_Escape);
  // Gives a close that is carried out later time to happen, in the disabled row too, where the
  // window must still be there afterwards.
  QTest::qWait(50);

  QCOMPARE(w.form.isVisible(), !quitEnabled);
}

void TestMainWindow::log_line_goes_to_the_memo_and_standard_error() {
  ShownWindow w;
  TStderrCapture capture;
  w.form.LogEvent(U(u"Strato 56K flash utility initialized..."));
  w.form.LogEvent(U(u"Le modem r\u00E9pond correctement.  D\u00E9marrage du modem."));
  w.form.LogEvent(U(u" modem found."));
  const QByteArray console = capture.Take();

  // The memo puts line breaks only between entries, while standard error gets one after each
  // entry, the last included. The leading space of the third entry is kept in both.
  QCOMPARE(w.form.Memo1->toPlainText(),
           U(u"Strato 56K flash utility initialized...\n"
             u"Le modem r\u00E9pond correctement.  D\u00E9marrage du modem.\n"
             u" modem found."));
  QCOMPARE(console, QByteArray("Strato 56K flash utility initialized...\n"
                               "Le modem r\xC3\xA9pond correctement.  D\xC3\xA9marrage du modem.\n"
                               " modem found.\n"));
}

void TestMainWindow::port_line_shows_the_beginning_of_a_long_caption() {
  ShownWindow w;
  // 15 + 49 + 1 = 65 characters, mostly the wide letter W, to make a caption too long for the
  // line.
  const QString caption = QString("Modem is not a ") + QString(49, QChar('W')) + ".";
  w.form.SetPortCaption(2, caption);
  QCOMPARE(w.form.Edit2->text(), caption);
  // QLineEdit puts the cursor at the end after setText() and scrolls to it, which would show the
  // tail of a long caption. The cursor has to be moved back to 0 for the beginning to show.
  QCOMPARE(w.form.Edit2->cursorPosition(), 0);
  QVERIFY(!w.form.Edit2->isEnabled());
}

// Progress is held between 0 and the maximum, and the percentage follows from the held value: 8191
// of 16382 gives 50, while 16382 against a maximum of 10000 is cut to 10000 and gives 100. A
// maximum of 0 has to give 0 percent without a division by zero. The last row uses values that do
// not fit in 16 bits.
void TestMainWindow::gauge_stays_between_zero_and_its_maximum_data() {
  QTest::addColumn<int>("max");
  QTest::addColumn<qint64>("progress");
  QTest::addColumn<qint64>("shown");
  QTest::addColumn<int>("percent");
  QTest::newRow("half") << 16382 << qint64(8191) << qint64(8191) << 50;
  QTest::newRow("past the maximum") << 10000 << qint64(16382) << qint64(10000) << 100;
  QTest::newRow("below zero") << 10000 << qint64(-1) << qint64(0) << 0;
  QTest::newRow("maximum 0") << 0 << qint64(8191) << qint64(0) << 0;
  QTest::newRow("large image") << 519000 << qint64(519000) << qint64(519000) << 100;
}

void TestMainWindow::gauge_stays_between_zero_and_its_maximum() {
  QFETCH(int, max);
  QFETCH(qint64, progress);
  QFETCH(qint64, shown);
  QFETCH(int, percent);
  ShownWindow w;
  w.form.SetProgressVisible(true);
  // The maximum goes first because the progress is limited against the maximum in force.
  w.form.SetGaugeMax(max);
  w.form.SetGaugeProgress(progress);
  QCOMPARE(w.form.Gauge1->Progress(), shown);
  QCOMPARE(w.form.Gauge1->PercentDone(), percent);
  QVERIFY(w.form.Gauge1->isVisible() && w.form.Label9->isVisible());
  // Paints immediately instead of waiting for the event loop, so the drawing code runs with the
  // values of each row, including a maximum of 0.
  w.form.Gauge1->repaint();

  // A smaller maximum for the next image pulls the progress down with it.
  w.form.SetGaugeMax(max / 4);
  // With a maximum of 10000 the new one is 2500, so a progress of 10000 must drop to 2500 or less
  // without another SetGaugeProgress() call.
  QVERIFY(w.form.Gauge1->Progress() <= max / 4);
}

void TestMainWindow::no_step_runs_after_the_window_closed() {
  {
    ShownWindow w;
    w.form.File1->trigger();
    QVERIFY(!w.form.isVisible());
    QVERIFY(w.form.Station.Link.Stopped());

    // A step finishing after the close, or a late transfer event, may ask for the timer.
    w.form.Station.StartTimer();
    // Called directly because the Start Over button is disabled in this state, so a mouse click
    // would not reach the handler. After a close, neither this nor StartTimer() may get the timer
    // going.
    w.form.Button4Click();
    QVERIFY(!w.form.Timer1.isActive());
  }
  // A new window is a new run.
  TForm1 next;
  // The first window is destroyed at the end of the block above. The link of the new one must not
  // be stopped, so closing one window leaves nothing behind for the next.
  QVERIFY(!next.Station.Link.Stopped());
}

void TestMainWindow::about_box_is_modal_and_closes_with_ok() {
  ShownWindow w;
  QString caption, product, version, button;
  bool isDefault = false;
  // The closer has to exist before the menu entry is triggered, because the modal box holds up the
  // test until it is closed. The texts are copied out while the box is open. A failed QVERIFY in
  // here leaves only the lambda; the strings then stay empty and the comparisons below fail as
  // well.
  ModalCloser closer([&](QWidget* modal) {
    auto* box = qobject_cast<TAboutBox*>(modal);
    QVERIFY(box != nullptr);
    caption = box->windowTitle();
    product = box->ProductName->text();
    version = box->Version->text();
    button = box->OKButton->text();
    isDefault = box->OKButton->isDefault();
  });

  w.form.About1->trigger();

  QCOMPARE(closer.Closed, 1);
  QCOMPARE(caption, QString("About"));
  QCOMPARE(product, QString("Halvern Tarrow Strato Upgrade Program"));
  QCOMPARE(version, QString("Version 1.56/32"));
  QCOMPARE(button, QString("OK"));
  QVERIFY(isDefault);
  QVERIFY(w.form.isVisible());
}

// The class is declared with Q_OBJECT in a .cpp file, so its generated meta-object code has to be
// included here, after the declaration. Without it the program would not link.
HT_APP_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
