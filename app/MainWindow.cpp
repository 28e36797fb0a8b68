#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <chrono>
#include <cstdio>

#include "app/AboutBox.h"
#include "app/CommandLine.h"
#include "app/ErrorReport.h"
#include "app/FormStyle.h"
#include "app/ProgramIcon.h"
#include "app/SupportLog.h"
#include "messages/Errors.h"
#include "messages/FlashSteps.h"
#include "payload/WorkFiles.h"

namespace {

constexpr char FormCaption[] = "Halvern Tarrow Strato Upgrade Program";
constexpr char DebugSwitchLower[] = "/ud";
constexpr char DebugSwitchUpper[] = "/UD";
constexpr auto TimerInterval = std::chrono::milliseconds(200);

constexpr int ClientWidth = 492;
constexpr int ClientHeight = 418;

void SetTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  // Display-only controls keep their colour while disabled: the colour tells the column.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::WindowText, color);
    palette.setColor(group, QPalette::Text, color);
  }
  widget->setPalette(palette);
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top, const QColor& color) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->move(left, top);
  SetTextColor(label, color);
  label->adjustSize();
  return label;
}

QFrame* MakePanel(QWidget* parent, const QRect& geometry) {
  auto* panel = new QFrame(parent);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Raised);
  panel->setLineWidth(1);
  panel->setGeometry(geometry);
  return panel;
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, bool enabled) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setGeometry(left, 388, 75, 25);
  button->setAutoDefault(false);
  button->setEnabled(enabled);
  return button;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      ApdProtocol1(ApdComPort1),
      Sequencer(*this, ApdComPort1, Upload),
      Upload(ApdComPort1, ApdProtocol1, *this, Sequencer.DebugMode) {
  // A new window is a new run: waits work again.
  SerialLink::SetTerminating(false);
  Sequencer.Records = &FlashRecords;
  Sequencer.PortGuard = &PortGuard;

  setWindowTitle(QString::fromLatin1(FormCaption));
  setWindowIcon(ProgramIconSet());
  setFont(FormStyle::DialogFont());
  // Set before the components are made, so each one starts from the form's light face.
  setPalette(FormStyle::FormPalette());
  CreateComponents();
  ConnectHandlers();

  // Fixed size: the client area as laid out, plus the menu bar.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  Timer1.setInterval(TimerInterval);
  Timer1.start();
}

TForm1::~TForm1() = default;

void TForm1::CreateComponents() {
  MainMenu1 = menuBar();
  // A desktop with a global menu would take the bar out of the window and show only sub-menus
  // there: "E&xit" and "&About", plain items on the bar, would be gone. The bar stays here
  // (the application object also keeps every bar from the desktop, from the start).
  MainMenu1->setNativeMenuBar(false);
  File1 = MainMenu1->addAction(QStringLiteral("E&xit"));
  About1 = MainMenu1->addAction(QStringLiteral("&About"));

  auto* client = new QWidget(this);
  client->setFixedSize(ClientWidth, ClientHeight);
  setCentralWidget(client);

  Button1 = MakeButton(client, "&Quit", 293, true);

  Panel1 = MakePanel(client, QRect(8, 8, 475, 149));
  Label5 = MakeLabel(Panel1, "Port", 8, 16, FormStyle::Navy);
  Label6 = MakeLabel(Panel1, "Modem Type Installed", 72, 16, FormStyle::Maroon);
  Label7 = MakeLabel(Panel1, "Flash", 420, 20, FormStyle::Purple);

  const char* const comNames[4] = {"COM1", "COM2", "COM3", "COM4"};
  const int labelTops[4] = {44, 68, 92, 116};
  const int editTops[4] = {40, 64, 88, 112};
  const int boxTops[4] = {40, 64, 88, 116};
  std::array<QLabel*, 4> comLabels{};
  for (int i = 0; i < 4; ++i) {
    comLabels[i] = MakeLabel(Panel1, comNames[i], 8, labelTops[i], FormStyle::Navy);

    auto* edit = new QLineEdit(Panel1);
    edit->setGeometry(66, editTops[i], 331, 21);
    edit->setReadOnly(true);
    edit->setEnabled(false);
    SetTextColor(edit, FormStyle::Maroon);
    m_lines[i] = edit;

    auto* box = new QCheckBox(Panel1);
    box->setGeometry(428, boxTops[i], 17, 17);
    box->setEnabled(false);
    SetTextColor(box, FormStyle::Purple);
    m_boxes[i] = box;
  }
  Label1 = comLabels[0];
  Label2 = comLabels[1];
  Label3 = comLabels[2];
  Label4 = comLabels[3];
  Edit1 = m_lines[0];
  Edit2 = m_lines[1];
  Edit3 = m_lines[2];
  Edit4 = m_lines[3];
  CheckBox1 = m_boxes[0];
  CheckBox2 = m_boxes[1];
  CheckBox3 = m_boxes[2];
  CheckBox4 = m_boxes[3];

  QFrame* progressPanel = MakePanel(client, QRect(8, 164, 475, 49));
  QFrame* logPanel = MakePanel(client, QRect(8, 220, 475, 161));

  Memo1 = new QPlainTextEdit(logPanel);
  Memo1->setGeometry(8, 44, 457, 105);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  Label10 = new QLabel(QStringLiteral("System events:"), logPanel);
  QFont headingFont = FormStyle::DialogFont(10);
  headingFont.setBold(true);
  Label10->setFont(headingFont);
  SetTextColor(Label10, FormStyle::Blue);
  Label10->move(184, 14);
  Label10->adjustSize();

  Button2 = MakeButton(client, "&FLASH!", 206, false);
  QFont boldFont = font();
  boldFont.setBold(true);
  Button2->setFont(boldFont);

  Button4 = MakeButton(client, "&Start Over", 119, false);

  Gauge1 = new TGauge(progressPanel);
  Gauge1->setGeometry(90, 14, 371, 22);
  Gauge1->SetForeColor(FormStyle::Aqua);
  Gauge1->SetProgress(0);
  Gauge1->hide();

  Label9 =
      MakeLabel(progressPanel, "Flash Progress:", 8, 18, palette().color(QPalette::WindowText));
  Label9->hide();

  // Tab order follows the reading order of the window.
  setTabOrder(Button4, Button2);
  setTabOrder(Button2, Button1);
}

void TForm1::ConnectHandlers() {
  connect(File1, &QAction::triggered, this, [this] { RunGuarded([this] { File1Click(); }); });
  connect(About1, &QAction::triggered, this, [this] { RunGuarded([this] { About1Click(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button4Click(); }); });

  // toggled fires on every change of state, whoever makes it, and never for a state the box
  // already has: exactly when a click handler has to run.
  connect(CheckBox1, &QCheckBox::toggled, this,
          [this] { RunGuarded([this] { CheckBox1Click(); }); });
  connect(CheckBox2, &QCheckBox::toggled, this,
          [this] { RunGuarded([this] { CheckBox2Click(); }); });
  connect(CheckBox3, &QCheckBox::toggled, this,
          [this] { RunGuarded([this] { CheckBox3Click(); }); });
  connect(CheckBox4, &QCheckBox::toggled, this,
          [this] { RunGuarded([this] { CheckBox4Click(); }); });

  // "&Quit" is the window's cancel button; click() does nothing while it is disabled.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, Button1, &QPushButton::click);

  // A failing step is reported here, like every other handler's error, and the timer stays
  // stopped: the sequencer halts at the interrupted step.
  connect(&Timer1, &QTimer::timeout, this, [this] {
    try {
      Timer1Timer();
    } catch (...) {
      Timer1.stop();
      ShowCurrentException();
    }
  });

  connect(&ApdProtocol1, &TAsciiProtocol::ProtocolStatus, this, [this](std::uint16_t options) {
    RunGuarded([&] { ApdProtocol1ProtocolStatus(options); });
  });
  connect(&ApdProtocol1, &TAsciiProtocol::ProtocolFinish, this, [this](std::int32_t errorCode) {
    RunGuarded([&] { ApdProtocol1ProtocolFinish(errorCode); });
  });
  connect(&ApdProtocol1, &TAsciiProtocol::ProtocolError, this, [this](std::int32_t errorCode) {
    RunGuarded([&] { ApdProtocol1ProtocolError(errorCode); });
  });
  connect(&ApdComPort1, &SerialLink::TriggerAvail, this,
          [this](std::uint16_t count) { RunGuarded([&] { ApdComPort1TriggerAvail(count); }); });
  connect(&ApdComPort1, &SerialLink::TriggerData, this,
          [this](std::uint16_t handle) { RunGuarded([&] { ApdComPort1TriggerData(handle); }); });
}

// ---- Handlers

void TForm1::FormShow() {
  Sequencer.ResetForShow();
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window restored by the window system is not shown anew.
  if (!event->spontaneous()) FormShow();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A step waiting for the modem returns at once, finishes against this still living window,
  // and no further step runs.
  SerialLink::SetTerminating(true);
  m_closed = true;
  Timer1.stop();
  QMainWindow::closeEvent(event);
}

void TForm1::Button1Click() {
  ApdComPort1.SetOpen(false);
  close();
}

void TForm1::File1Click() {
  close();
}

void TForm1::StopBySignal() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != this && window->isVisible()) window->close();
  }
  File1Click();
}

void TForm1::CleanUpAfterStop() {
  ApdComPort1.SetOpen(false);
  RemoveWorkFiles();
}

void TForm1::About1Click() {
  TAboutBox AboutBox(this);
  AboutBox.exec();
}

void TForm1::CheckBox1Click() {
  PortBoxClick(1);
}
void TForm1::CheckBox2Click() {
  PortBoxClick(2);
}
void TForm1::CheckBox3Click() {
  PortBoxClick(3);
}
void TForm1::CheckBox4Click() {
  PortBoxClick(4);
}

void TForm1::PortBoxClick(int port) {
  if (PortBox(port)->isChecked()) {
    for (int other = 1; other <= 4; ++other) {
      if (other != port) PortBox(other)->setChecked(false);
    }
  }
  UpdateFlashButton();
}

void TForm1::UpdateFlashButton() {
  bool anyTicked = false;
  for (const QCheckBox* box : m_boxes) anyTicked = anyTicked || box->isChecked();
  Button2->setEnabled(anyTicked && Sequencer.FlashStep > StepProbeCom4);
}

void TForm1::Button2Click() {
  Sequencer.FlashStep = StepBeginFlash;
  StartTimer();
}

void TForm1::Button4Click() {
  Sequencer.ResetForStartOver();
  StartTimer();
  for (QLineEdit* line : m_lines) line->clear();
  Memo1->clear();
  Button2->setEnabled(false);
  Button4->setEnabled(false);
  for (QCheckBox* box : m_boxes) box->setChecked(false);
  for (QCheckBox* box : m_boxes) box->setEnabled(false);
}

void TForm1::Timer1Timer() {
  if (m_closed) return;
  Sequencer.Timer1Timer();
}

void TForm1::ApdProtocol1ProtocolStatus(std::uint16_t options) {
  Upload.ApdProtocol1ProtocolStatus(options);
}
void TForm1::ApdProtocol1ProtocolFinish(std::int32_t errorCode) {
  Upload.ApdProtocol1ProtocolFinish(errorCode);
}
void TForm1::ApdProtocol1ProtocolError(std::int32_t errorCode) {
  Upload.ApdProtocol1ProtocolError(errorCode);
}
void TForm1::ApdComPort1TriggerAvail(std::uint16_t count) {
  Upload.ApdComPort1TriggerAvail(count);
}
void TForm1::ApdComPort1TriggerData(std::uint16_t handle) {
  Upload.ApdComPort1TriggerData(handle);
}

// ---- The log and the command line

void TForm1::LogEvent(const QString& text) {
  Memo1->appendPlainText(text);
  // The newest line in view, read from its beginning.
  Memo1->setTextCursor(QTextCursor(Memo1->document()->lastBlock()));
  Memo1->ensureCursorVisible();

  QByteArray line = text.toUtf8();
  line.append('\n');
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
  WriteSupportLog(text);
}

void TForm1::ReadCommandLine() {
  if (!GivenCommandLine.isEmpty()) {
    ReadCommandLine(GivenCommandLine);
    Sequencer.OwnPath = GivenCommandLine.first();
    return;
  }
  // As the process was given them: Qt has taken its own options out of its own list.
  ReadCommandLine(ProcessArguments().isEmpty() ? QCoreApplication::arguments()
                                               : ProcessArguments());
}

void TForm1::ReadCommandLine(const QStringList& arguments) {
  // Argument 0 need not be a full path here; the payload is read from the running file itself.
  Sequencer.OwnPath = QCoreApplication::applicationFilePath();
  if (arguments.size() > 1 && (arguments[1] == QLatin1String(DebugSwitchLower) ||
                               arguments[1] == QLatin1String(DebugSwitchUpper))) {
    Sequencer.DebugMode = 1;
  }
}

// ---- What the operations change in the window

void TForm1::SetFlashStep(std::uint16_t step) {
  Sequencer.FlashStep = step;
}

void TForm1::StartTimer() {
  if (m_closed) return;
  Timer1.start();
}

void TForm1::StopTimer() {
  Timer1.stop();
}

void TForm1::SetPortCaption(int port, const QString& caption) {
  QLineEdit* line = PortLine(port);
  line->setText(caption);
  // A caption longer than the line shows its beginning, as the probe's texts are read.
  line->setCursorPosition(0);
}

void TForm1::SetPortToolTip(int port, const QString& text) {
  PortLine(port)->setToolTip(text);
}

void TForm1::TickPortBox(int port) {
  PortBox(port)->setChecked(true);
}

void TForm1::SetGaugeMax(std::int32_t max) {
  Gauge1->SetMaxValue(max);
}

void TForm1::SetGaugeProgress(std::int64_t progress) {
  Gauge1->SetProgress(progress);
}

void TForm1::EnableQuit() {
  Button1->setEnabled(true);
}

void TForm1::PlayWarningSound() {
  MediaPlayer1.PlayWarningSound(
      TPayloadSource{Sequencer.OwnPath, Sequencer.Trailer.BootLength, Sequencer.Trailer.MainLength,
                     Sequencer.DebugMode != 0},
      *this);
}

void TForm1::ShowErrorBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
  box.exec();
}

void TForm1::RemoveSoundFile() {
  MediaPlayer1.RemoveSoundFile();
}

void TForm1::CloseMainWindow() {
  close();
}

void TForm1::SetModelHeading(const QString& caption) {
  Label6->setText(caption);
  Label6->adjustSize();
}

void TForm1::SetQuitEnabled(bool enabled) {
  Button1->setEnabled(enabled);
}
void TForm1::SetFlashEnabled(bool enabled) {
  Button2->setEnabled(enabled);
}
void TForm1::SetStartOverEnabled(bool enabled) {
  Button4->setEnabled(enabled);
}
void TForm1::SetBoxEnabled(int port, bool enabled) {
  PortBox(port)->setEnabled(enabled);
}
bool TForm1::BoxTicked(int port) const {
  return PortBox(port)->isChecked();
}

void TForm1::SetProgressVisible(bool visible) {
  Label9->setVisible(visible);
  Gauge1->setVisible(visible);
}

QCheckBox* TForm1::PortBox(int port) const {
  if (port < 1 || port > 4) throw ERangeError();
  return m_boxes[static_cast<std::size_t>(port - 1)];
}

QLineEdit* TForm1::PortLine(int port) const {
  if (port < 1 || port > 4) throw ERangeError();
  return m_lines[static_cast<std::size_t>(port - 1)];
}
