#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

// The About box: the product, its version and one button, on a framed panel.
class TAboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* owner = nullptr);

  QFrame* Panel1;
  QLabel* ProgramIcon;
  QLabel* ProductName;
  QLabel* Version;
  QPushButton* OKButton;

 protected:
  // The picture follows the pixel ratio of the screen the box is shown on.
  void showEvent(QShowEvent* event) override;
};
