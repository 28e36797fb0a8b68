/*
 * Builds a fixed-size dialog in its constructor: a sunken panel holding the program's picture and
 * two labels, with one OK button below that accepts the dialog. The picture is drawn for the pixel
 * ratio known at construction, and showEvent draws it again if the ratio differs by then.
 */
#include "app/AboutBox.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "app/FormStyle.h"
#include "app/ProgramIcon.h"

namespace {

constexpr char AboutCaption[] = "About";
constexpr char ProductNameText[] = "Halvern Tarrow Strato Upgrade Program";
constexpr char VersionText[] = "Version 1.56/32";
constexpr char OKText[] = "OK";
constexpr int ProgramIconSize = 64;

}  // namespace

TAboutBox::TAboutBox(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setWindowTitle(QString::fromLatin1(AboutCaption));
  // Set before the labels are made, so that adjustSize() measures their texts in this font.
  setFont(FormStyle::DialogFont());
  setFixedSize(340, 148);

  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Sunken);
  Panel1->setGeometry(8, 8, 324, 96);

  ProgramIcon = new QLabel(Panel1);
  ProgramIcon->setGeometry(12, 12, ProgramIconSize, ProgramIconSize);
  ProgramIcon->setPixmap(DrawProgramIcon(ProgramIconSize, devicePixelRatioF()));

  ProductName = new QLabel(QString::fromLatin1(ProductNameText), Panel1);
  ProductName->move(88, 24);
  ProductName->adjustSize();

  Version = new QLabel(QString::fromLatin1(VersionText), Panel1);
  Version->move(88, 48);
  Version->adjustSize();

  OKButton = new QPushButton(QString::fromLatin1(OKText), this);
  OKButton->setGeometry(132, 114, 75, 25);
  OKButton->setDefault(true);
  OKButton->setAutoDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  // Relies on the fixed size set above: on a 1920 by 1040 area at the origin, the centre (959,
  // 519) less (169, 73) puts the box at (790, 446). Without a screen no position is set.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void TAboutBox::showEvent(QShowEvent* event) {
  if (!qFuzzyCompare(ProgramIcon->pixmap().devicePixelRatio(), devicePixelRatioF()))
    ProgramIcon->setPixmap(DrawProgramIcon(ProgramIconSize, devicePixelRatioF()));
  QDialog::showEvent(event);
}
