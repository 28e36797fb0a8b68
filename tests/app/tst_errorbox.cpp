#include <QMessageBox>
#include <QtTest>

#include "ModalCloser.h"
#include "app/MainWindow.h"
#include "messages/Errors.h"

namespace {

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
};

SeenBox Inspect(QWidget* modal) {
  SeenBox seen;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttons = static_cast<int>(box->buttons().size());
  }
  return seen;
}

}  // namespace

class TestErrorBox : public QObject {
  Q_OBJECT

 private slots:
  void error_in_a_timer_step_is_shown_and_the_program_goes_on_data();
  void error_in_a_timer_step_is_shown_and_the_program_goes_on();
};

void TestErrorBox::error_in_a_timer_step_is_shown_and_the_program_goes_on_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("text");
  QTest::newRow("range error") << 0 << "Range check error";
  QTest::newRow("file error") << 1 << "Cannot create c:\\~1~Z~6~Z.$$$";
  QTest::newRow("not a standard exception") << 2 << "An unexpected error occurred.";
}

void TestErrorBox::error_in_a_timer_step_is_shown_and_the_program_goes_on() {
  QFETCH(int, kind);
  QFETCH(QString, text);

  TForm1 form;
  form.show();
  // A value without a step: the sequencer's tick does nothing, the extra handler throws.
  form.Station.Sequencer.FlashStep = 23;
  int ticks = 0;
  QObject::connect(&form.Timer1, &QTimer::timeout, &form, [&] {
    ++ticks;
    switch (kind) {
      case 0:
        throw ERangeError();
      case 1:
        throw EInOutError(5, "Cannot create c:\\~1~Z~6~Z.$$$");
      default:
        throw 42;
    }
  });
  QList<SeenBox> seen;
  ModalCloser closer([&](QWidget* modal) { seen.append(Inspect(modal)); });

  QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 5000);
  QCOMPARE(seen[0].title, QString("Halvern Tarrow Flash Utility"));
  QCOMPARE(seen[0].text, text);
  QCOMPARE(seen[0].icon, QMessageBox::Critical);
  QCOMPARE(seen[0].buttons, 1);

  // The failed tick is not repeated: the timer stays stopped until something starts it.
  QTest::qWait(600);
  QCOMPARE(ticks, 1);
  QCOMPARE(seen.size(), 1);
  QVERIFY(!form.Timer1.isActive());

  // The program goes on: the window stays, the timer runs again when started, and the next
  // error is reported the same way.
  QVERIFY(form.isVisible());
  form.Timer1.start();
  QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 5000);
  QCOMPARE(ticks, 2);
  QCOMPARE(seen[1].text, text);
  QVERIFY(form.isVisible());
}

HT_APP_TEST_MAIN(TestErrorBox)
#include "tst_errorbox.moc"
