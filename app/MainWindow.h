#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>

#include "app/DesktopProgress.h"
#include "app/Gauge.h"
#include "payload/WarningSound.h"
#include "sequencer/SequencerHost.h"
#include "station/FlashStation.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;

// The utility's one window: the four port lines with their tick boxes, the progress gauge,
// the System events log and the three buttons. It holds the station of its ports' one flash
// for the whole run; its handlers call the station, which runs the steps, and the operations
// below it show what they do only through the host interfaces it implements.
class TForm1 : public QMainWindow, public TSequencerHost {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Everything of one port's flash that is not on the screen.
  TFlashStation Station;

  // Components, in the order the window declares them.
  QMenuBar* MainMenu1;
  QAction* File1;
  QPushButton* Button1;
  QAction* About1;
  QFrame* Panel1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QLineEdit* Edit3;
  QLineEdit* Edit4;
  QLabel* Label7;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QCheckBox* CheckBox3;
  QCheckBox* CheckBox4;
  QPlainTextEdit* Memo1;
  QLabel* Label10;
  QPushButton* Button2;
  // The step timer, which the station holds and runs.
  QTimer& Timer1;
  QPushButton* Button4;
  TGauge* Gauge1;
  QLabel* Label9;
  TWarningSound MediaPlayer1;

  // Event handlers.
  void FormShow();
  void Button1Click();
  void File1Click();
  void About1Click();
  void CheckBox1Click();
  void CheckBox2Click();
  void CheckBox3Click();
  void CheckBox4Click();
  void Button2Click();
  void Button4Click();
  // The station's step of the timer's tick.
  void Timer1Timer();
  // The transfer's and the line's events reach the upload through the station; these run the
  // same handlers for a caller that raises such an event itself.
  void ApdProtocol1ProtocolStatus(std::uint16_t options);
  void ApdProtocol1ProtocolFinish(std::int32_t errorCode);
  void ApdProtocol1ProtocolError(std::int32_t errorCode);
  void ApdComPort1TriggerAvail(std::uint16_t count);
  void ApdComPort1TriggerData(std::uint16_t handle);

  // A stop signal ends the program as "E&xit" does; a box that is open closes first.
  void StopBySignal();
  // Once the event loop has ended after a stop signal: the port closed (its lock released)
  // and the work files removed, as the next start would.
  void CleanUpAfterStop();

  // The log: one line in Memo1 and the same line on standard error.
  void ShowLogLine(const QString& text) override;

  // The program file from the running executable; debug mode from the first argument after the
  // program.
  void ReadCommandLine() override;
  // When not empty, ReadCommandLine() reads this in place of the process's command line and
  // takes its first entry as the program file, so a window can run on a payload of its own.
  QStringList GivenCommandLine;
  void ReadCommandLine(const QStringList& arguments);
  void UpdateFlashButton() override;

  // TModemHost and TPayloadHost.
  void SetPortCaption(int port, const QString& caption) override;
  void TickPortBox(int port) override;
  void SetGaugeMax(std::int32_t max) override;
  void SetGaugeProgress(std::int64_t progress) override;
  void EnableQuit() override;
  void PlayWarningSound() override;
  void ShowErrorBox(const QString& title, const QString& text) override;
  void RemoveSoundFile() override;
  void EndAfterRefusal() override;
  void SetModelHeading(const QString& caption) override;

  // TSequencerHost.
  void SetQuitEnabled(bool enabled) override;
  void SetFlashEnabled(bool enabled) override;
  void SetStartOverEnabled(bool enabled) override;
  void SetBoxEnabled(int port, bool enabled) override;
  bool BoxTicked(int port) const override;
  void SetProgressVisible(bool visible) override;
  QString RetryAdvice() const override;
  // As every host, and each port line shows its port's facts when pointed at.
  void ShowPortChoice(const TPortChoice& choice) override;
  // Asks, in the release's language, whether the modem in its boot loader is the one the
  // record was made for; "No" is the default.
  bool FinishThroughRecord(int port, const TFlashRecord& record) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateComponents();
  // Asks whether to stop the upload and leave; true for "Yes". "No" is the default.
  bool ConfirmLeaveDuringUpload();
  // Centred in the screen's available area, and never beyond its top or left edge.
  void PlaceOnScreen();
  // The whole flash's progress on the desktop's entry of the application: the boot image and
  // the main image as one, each in proportion to its size in the release.
  void ShowFlashProgress();
  // When the station's run has ended with a flash: the entry's progress cleared and, when the
  // user is in another window, a notification of how the flash ended and on which port.
  void FlashEnded(const TFlashOutcome& record);
  void ConnectHandlers();
  // If box `port` is now ticked, the other three are unticked (each running its own
  // handler); then the FLASH! rule is applied.
  void PortBoxClick(int port);
  QCheckBox* PortBox(int port) const;
  QLineEdit* PortLine(int port) const;

  std::array<QCheckBox*, 4> m_boxes{};
  std::array<QLineEdit*, 4> m_lines{};
  // Set once the window has closed: no step may run after that, whatever a finishing step or
  // a late transfer event asks of the timer.
  bool m_closed = false;
  // Set by a stop signal: the window closes without asking.
  bool m_leavingBySignal = false;
  TDesktopProgress m_desktop;
  // The flash in hand has sent (some of) its boot image.
  bool m_bootSent = false;
};

// Where a window of `outer` size (its frame included) goes in `area`: centred, wholly inside
// where it fits, its top left corner inside where it does not.
QPoint PlaceInside(const QRect& area, const QSize& outer);
