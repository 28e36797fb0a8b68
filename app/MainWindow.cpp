#include "app/MainWindow.h"

#include <QAccessible>
#include <QAccessibleWidget>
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
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "app/AboutBox.h"
#include "app/ErrorReport.h"
#include "app/FormStyle.h"
#include "app/PlainTips.h"
#include "app/ProgramIcon.h"
#include "messages/Diagnostics.h"
#include "messages/Errors.h"
#include "messages/LeaveQuestion.h"
#include "messages/MessageTable.h"
#include "messages/RecordQuestion.h"
#include "services/ProcessArguments.h"
#include "services/SupportLog.h"

namespace {

constexpr char FormCaption[] = "Halvern Tarrow Strato Upgrade Program";
constexpr char DebugSwitchLower[] = "/ud";
constexpr char DebugSwitchUpper[] = "/UD";

// The names screen readers give the three panels, after what each holds.
constexpr char PortTableName[] = "Ports";
constexpr char ProgressPanelName[] = "Flash Progress";
constexpr char LogPanelName[] = "System events";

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
  // A caption set later may carry a modem's answer: shown as it is, never as markup.
  label->setTextFormat(Qt::PlainText);
  label->move(left, top);
  SetTextColor(label, color);
  label->adjustSize();
  return label;
}

// Containers that assistive technology reads as named groups: the client area and the three
// panels. Unmarked, a screen reader would meet them as nameless frames on the way to each
// control.
constexpr char GroupName[] = "htAccessibleGroup";

QAccessibleInterface* GroupAccessible(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->property(GroupName).toBool()) return nullptr;
  return new QAccessibleWidget(widget, QAccessible::Grouping);
}

void MarkGroup(QWidget* widget, const QString& name) {
  static const bool installed = [] {
    QAccessible::installFactory(GroupAccessible);
    return true;
  }();
  Q_UNUSED(installed);
  widget->setProperty(GroupName, true);
  widget->setAccessibleName(name);
}

QFrame* MakePanel(QWidget* parent, const QRect& geometry, const QString& name) {
  auto* panel = new QFrame(parent);
  MarkGroup(panel, name);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Raised);
  panel->setLineWidth(1);
  panel->setGeometry(geometry);
  return panel;
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, bool enabled) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setGeometry(left, 388, 75, 25);
  // Return presses the focused button, as Space does: the desktop's habit.
  button->setAutoDefault(true);
  button->setEnabled(enabled);
  return button;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      Station(*this),
      Timer1(Station.Timer) {
  setWindowTitle(QString::fromLatin1(FormCaption));
  setWindowIcon(ProgramIconSet());
  setFont(FormStyle::DialogFont());
  // Set before the components are made, so each one starts from the form's light face.
  setPalette(FormStyle::FormPalette());
  CreateComponents();
  FormStyle::UseFocusStyle(this);
  ConnectHandlers();

  // Fixed size: the client area as laid out, plus the menu bar.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
  PlaceOnScreen();

  // Detection runs from the window's creation.
  Station.StartDetection();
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
  MarkGroup(client, QString::fromLatin1(FormCaption));
  client->setFixedSize(ClientWidth, ClientHeight);
  setCentralWidget(client);

  Button1 = MakeButton(client, "&Quit", 293, true);

  Panel1 = MakePanel(client, QRect(8, 8, 475, 149), QString::fromLatin1(PortTableName));
  Label5 = MakeLabel(Panel1, "Port", 8, 16, FormStyle::Navy);
  Label6 = MakeLabel(Panel1, "Modem Type Installed", 72, 16, FormStyle::Maroon);
  Label7 = MakeLabel(Panel1, "Flash", 420, 20, FormStyle::Purple);

  const char* const comNames[4] = {"COM1", "COM2", "COM3", "COM4"};
  const int labelTops[4] = {44, 68, 92, 116};
  const int editTops[4] = {40, 64, 88, 112};
  const int boxTops[4] = {40, 64, 88, 116};
  std::array<QLabel*, 4> comLabels{};
  auto* tips = new TPlainTips(this);
  for (int i = 0; i < 4; ++i) {
    comLabels[i] = MakeLabel(Panel1, comNames[i], 8, labelTops[i], FormStyle::Navy);

    auto* edit = new QLineEdit(Panel1);
    // A screen reader names the line by its row head and reads the caption as its value.
    comLabels[i]->setBuddy(edit);
    edit->setGeometry(66, editTops[i], 331, 21);
    edit->setReadOnly(true);
    edit->setEnabled(false);
    SetTextColor(edit, FormStyle::Maroon);
    tips->Watch(edit);
    m_lines[i] = edit;

    auto* box = new QCheckBox(Panel1);
    // The box has no caption of its own: it is read by its column and row heads.
    box->setAccessibleName(Label7->text() + QLatin1Char(' ') + comLabels[i]->text());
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

  QFrame* progressPanel =
      MakePanel(client, QRect(8, 164, 475, 49), QString::fromLatin1(ProgressPanelName));
  QFrame* logPanel = MakePanel(client, QRect(8, 220, 475, 161), QString::fromLatin1(LogPanelName));

  Memo1 = new QPlainTextEdit(logPanel);
  Memo1->setGeometry(8, 44, 457, 105);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A line wider than the log (the German instructions are) can be scrolled into view.
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  Label10 = new QLabel(QStringLiteral("System events:"), logPanel);
  QFont headingFont = FormStyle::DialogFont(10);
  headingFont.setBold(true);
  Label10->setFont(headingFont);
  SetTextColor(Label10, FormStyle::Blue);
  Label10->move(184, 14);
  Label10->adjustSize();
  Label10->setBuddy(Memo1);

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
  Label9->setBuddy(Gauge1);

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

  // A failing step, and a failing handler of the transfer's and the line's events, are
  // reported as the window's other handlers' errors; the station halts at a step that failed.
  Station.RouteEvents([](const std::function<void()>& handler) { RunGuarded(handler); });
  connect(&Station, &TFlashStation::Ended, this, [this](const TFlashOutcome& outcome) {
    // A window that has closed (a refusal, "E&xit") tells nothing more.
    if (!m_closed && outcome.Begun()) FlashEnded(outcome);
  });
}

// ---- Handlers

void TForm1::FormShow() {
  Station.Show();
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window restored by the window system is not shown anew.
  if (!event->spontaneous()) {
    // The frame is known now: the window is placed again with it.
    PlaceOnScreen();
    FormShow();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!m_closed && !m_leavingBySignal && Station.ImageBeingSent()) {
    const bool leave = ConfirmLeaveDuringUpload();
    // A stop signal that came while the question was open ends the program all the same.
    if (!leave && !m_leavingBySignal) {
      event->ignore();
      return;
    }
  }
  m_closed = true;
  // A step waiting for the modem or the bus returns at once, finishes against this still living
  // window, and no further step runs.
  Station.Stop();
  QMainWindow::closeEvent(event);
}

void TForm1::Button1Click() {
  Station.ClosePort();
  close();
}

void TForm1::File1Click() {
  close();
}

void TForm1::StopBySignal() {
  // A stop signal ends the program at once: no question, also not one already open.
  m_leavingBySignal = true;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != this && window->isVisible()) window->close();
  }
  File1Click();
}

bool TForm1::ConfirmLeaveDuringUpload() {
  QMessageBox box(QMessageBox::Question, QString::fromLatin1(ApplicationTitle),
                  LeaveDuringUploadText(), QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  FormStyle::UseFocusStyle(&box);
  box.exec();
  return box.clickedButton() == box.button(QMessageBox::Yes);
}

bool TForm1::FinishThroughRecord(int port, const TFlashRecord& record) {
  QMessageBox box(QMessageBox::Question, QString::fromLatin1(ApplicationTitle),
                  FinishThroughRecordText(port, record.CountryChecked, record.Country),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  FormStyle::UseFocusStyle(&box);
  box.exec();
  return !m_closed && box.clickedButton() == box.button(QMessageBox::Yes);
}

void TForm1::PlaceOnScreen() {
  const QScreen* screen =
      this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  move(PlaceInside(screen->availableGeometry(), size().grownBy(frame)));
}

QPoint PlaceInside(const QRect& area, const QSize& outer) {
  QRect place(QPoint(0, 0), outer);
  place.moveCenter(area.center());
  // Wholly inside where it fits; where it does not, its top left corner stays inside, so the
  // title bar and the menu bar can be reached.
  place.moveLeft(std::max(area.left(), std::min(place.left(), area.right() + 1 - outer.width())));
  place.moveTop(std::max(area.top(), std::min(place.top(), area.bottom() + 1 - outer.height())));
  return place.topLeft();
}

void TForm1::CleanUpAfterStop() {
  Station.CleanUpAfterStop();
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
  Button2->setEnabled(anyTicked && Station.DetectionDone());
}

void TForm1::Button2Click() {
  m_bootSent = false;
  Station.BeginFlash();
}

void TForm1::Button4Click() {
  Station.StartOver();
  for (QLineEdit* line : m_lines) line->clear();
  Memo1->clear();
  Button2->setEnabled(false);
  Button4->setEnabled(false);
  for (QCheckBox* box : m_boxes) box->setChecked(false);
  for (QCheckBox* box : m_boxes) box->setEnabled(false);
}

void TForm1::Timer1Timer() {
  Station.Tick();
}

void TForm1::ShowFlashProgress() {
  if (!Station.ImageBeingSent() || Gauge1->MaxValue() <= 0) return;
  const double image = double(Gauge1->Progress()) / double(Gauge1->MaxValue());
  const double bootLength = std::max<double>(Station.Trailer().BootLength, 0);
  const double mainLength = std::max<double>(Station.Trailer().MainLength, 0);
  const double bootShare =
      bootLength + mainLength > 0 ? bootLength / (bootLength + mainLength) : 1.0;
  if (Station.ImageInUpload() == 1) {
    m_bootSent = true;
    m_desktop.ShowProgress(bootShare * image);
  } else {
    const double before = m_bootSent ? bootShare : 0.0;
    m_desktop.ShowProgress(before + (1.0 - before) * image);
  }
}

void TForm1::FlashEnded(const TFlashOutcome& record) {
  m_desktop.ClearProgress();
  if (isActiveWindow()) return;
  const TFlashJudgement judged = Judge(record);
  const bool ended = judged == TFlashJudgement::Good || judged == TFlashJudgement::Unconfirmed;
  const QString outcome = MessageText(ended ? RowComplete : RowProgrammingFailed);
  m_desktop.Notify(QString::fromLatin1(ApplicationTitle),
                   QStringLiteral("COM%1: %2").arg(Station.Modem().TargetPort).arg(outcome));
}

void TForm1::ApdProtocol1ProtocolStatus(std::uint16_t options) {
  Station.ProtocolStatus(options);
}
void TForm1::ApdProtocol1ProtocolFinish(std::int32_t errorCode) {
  Station.ProtocolFinish(errorCode);
}
void TForm1::ApdProtocol1ProtocolError(std::int32_t errorCode) {
  Station.ProtocolError(errorCode);
}
void TForm1::ApdComPort1TriggerAvail(std::uint16_t count) {
  Station.TriggerAvail(count);
}
void TForm1::ApdComPort1TriggerData(std::uint16_t handle) {
  Station.TriggerData(handle);
}

// ---- The log and the command line

void TForm1::ShowLogLine(const QString& text) {
  Memo1->appendPlainText(text);
  // The newest line in view, read from its beginning.
  Memo1->setTextCursor(QTextCursor(Memo1->document()->lastBlock()));
  Memo1->ensureCursorVisible();

  QByteArray line = OneLine(text).toUtf8();
  line.append('\n');
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
  WriteSupportLog(text);
}

void TForm1::ReadCommandLine() {
  if (!GivenCommandLine.isEmpty()) {
    ReadCommandLine(GivenCommandLine);
    Station.TakeCommandLine(GivenCommandLine.first(), false);
    return;
  }
  // As the process was given them: Qt has taken its own options out of its own list.
  ReadCommandLine(ProcessArguments().isEmpty() ? QCoreApplication::arguments()
                                               : ProcessArguments());
}

void TForm1::ReadCommandLine(const QStringList& arguments) {
  // Argument 0 need not be a full path here; the payload is read from the running file itself.
  Station.TakeCommandLine(
      QCoreApplication::applicationFilePath(),
      arguments.size() > 1 && (arguments[1] == QLatin1String(DebugSwitchLower) ||
                               arguments[1] == QLatin1String(DebugSwitchUpper)));
}

// ---- What the operations change in the window

void TForm1::SetPortCaption(int port, const QString& caption) {
  QLineEdit* line = PortLine(port);
  line->setText(caption);
  // A caption longer than the line shows its beginning, as the probe's texts are read.
  line->setCursorPosition(0);
}

QString TForm1::RetryAdvice() const {
  return QStringLiteral("press \"Start Over\"");
}

void TForm1::ShowPortChoice(const TPortChoice& choice) {
  TSequencerHost::ShowPortChoice(choice);
  // What the standard error line says, and as plainly.
  for (int port = 1; port <= 4; ++port)
    PortLine(port)->setToolTip(OneLine(DescribeCom(choice, port)));
}

void TForm1::TickPortBox(int port) {
  PortBox(port)->setChecked(true);
}

void TForm1::SetGaugeMax(std::int32_t max) {
  Gauge1->SetMaxValue(max);
  ShowFlashProgress();
}

void TForm1::SetGaugeProgress(std::int64_t progress) {
  Gauge1->SetProgress(progress);
  ShowFlashProgress();
}

void TForm1::EnableQuit() {
  Button1->setEnabled(true);
}

void TForm1::PlayWarningSound() {
  MediaPlayer1.PlayWarningSound(Station.ReleaseSource(), *this);
}

void TForm1::ShowErrorBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm1::RemoveSoundFile() {
  MediaPlayer1.RemoveSoundFile();
}

void TForm1::EndAfterRefusal() {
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
