// A step that fails inside the window's timer is reported by the window itself, not by the
// application object's last-resort report: here the application is a plain one, where an
// exception crossing Qt's signal code would end the program.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include "ModalCloser.h"
#include "app/MainWindow.h"
#include "payload/Trailer.h"

class TestStepGuard : public QObject {
  Q_OBJECT

 private slots:
  void failing_step_shows_the_box_and_halts_the_sequencer() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(dir.path()));
    for (int n = 1; n <= 4; ++n)
      qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(n), "/nonexistent/port");
    // A trailer naming language 255: applying it at the start-up step raises a range error.
    TTrailerFields fields;
    fields.TrailerLanguage = 255;
    const TTrailerBuffer trailer = EncodeTrailer(fields);
    const QString program = dir.filePath("program");
    QFile file(program);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'p'));
    file.write(reinterpret_cast<const char*>(trailer.data()), TrailerSize);
    file.close();

    QStringList seen;
    ModalCloser closer([&](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal))
        seen << box->windowTitle() + ": " + box->text();
    });
    TForm1 form;
    form.GivenCommandLine = {program};
    form.show();
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 5000);
    QCOMPARE(seen.first(), QStringLiteral("Halvern Tarrow Flash Utility: Range check error"));
    QTest::qWait(600);
    QCOMPARE(seen.size(), 1);
    QVERIFY(!form.Timer1.isActive());
    QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(0));
    QVERIFY(form.isVisible());
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TestStepGuard test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_step_guard.moc"
