// The About box on a screen at a scale above 1 (QT_SCALE_FACTOR, 2 unless the environment
// names another): its picture is drawn for the screen's pixel ratio, not a 64-pixel picture
// stretched.

#include <QtTest>

#include "ModalCloser.h"
#include "app/AboutBox.h"

class TestAboutBoxScale : public QObject {
  Q_OBJECT

 private slots:
  void picture_is_drawn_at_the_screens_pixel_ratio() {
    const qreal ratio = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    TAboutBox box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(box.devicePixelRatioF(), ratio);

    const QPixmap picture = box.ProgramIcon->pixmap();
    QCOMPARE(picture.devicePixelRatio(), ratio);
    QCOMPARE(picture.deviceIndependentSize(), QSizeF(64, 64));
    QCOMPARE(picture.size(), QSize(qRound(64 * ratio), qRound(64 * ratio)));
    QCOMPARE(box.ProgramIcon->size(), QSize(64, 64));
    // The drawing fills the whole picture: the modem's case reaches its lower right part.
    const QImage image = picture.toImage();
    QCOMPARE(qAlpha(image.pixel(image.width() * 25 / 32, image.height() * 22 / 32)), 255);
  }
};

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
  THtApplication app(argc, argv);
  TestAboutBoxScale test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_aboutbox_scale.moc"
