// Remote ports by address: what is taken as a network serial server, what is refused before
// anything is sent to the network library or the socket, and how the port choice, the report
// and the identity of a cut-short flash name it.

#include <QtTest>

#include "modem/LineAddress.h"
#include "modem/PortChoice.h"
#include "modem/PortIdentity.h"
#include "modem/RemoteAddress.h"

// A signature noted by NoteRemoteServerSignature is kept outside this object and outlives the slot
// that noted it. The report and identity cases therefore use different addresses, so neither sees
// what the other left behind.
class TestRemoteAddress : public QObject {
  Q_OBJECT

 private slots:
  void address_is_parsed_or_refused_data();
  void address_is_parsed_or_refused();
  void report_names_the_server_and_what_it_said();
  void identity_is_the_address_and_the_signature();
};

// The two expectations are independent. A malformed network address is still remote, so it must
// end in a refusal and not be tried as a local device path; the device path is not remote and
// ParseRemoteAddress refuses it too.
void TestRemoteAddress::address_is_parsed_or_refused_data() {
  QTest::addColumn<QString>("given");
  QTest::addColumn<bool>("remote");
  QTest::addColumn<QString>("normal");  // empty: refused

  QTest::newRow("telnet COM port option")
      << "rfc2217://rack7.example:4001" << true << "rfc2217://rack7.example:4001";
  // The scheme comes back in lower case, so one server has one spelling wherever the text is
  // compared or used as a key.
  QTest::newRow("scheme in capitals")
      << "RFC2217://10.0.0.9:2001" << true << "rfc2217://10.0.0.9:2001";
  QTest::newRow("raw TCP") << "tcp://127.0.0.1:7000" << true << "tcp://127.0.0.1:7000";
  QTest::newRow("IPv6 in brackets") << "rfc2217://[::1]:4001" << true << "rfc2217://[::1]:4001";
  QTest::newRow("device path") << "/dev/ttyUSB0" << false << "";
  QTest::newRow("no port") << "rfc2217://rack7" << true << "";
  QTest::newRow("port 0") << "rfc2217://rack7:0" << true << "";
  // 65536 is one past the largest 16-bit port and would wrap to 0 if it were narrowed before the
  // range check.
  QTest::newRow("port too large") << "rfc2217://rack7:65536" << true << "";
  // A host holding a comma, or the parenthesis of the next row, is refused whole; nothing is
  // trimmed to make it fit.
  QTest::newRow("option smuggled in the host") << "rfc2217://rack7,ssl:4001" << true << "";
  QTest::newRow("parenthesis in the host") << "tcp://x(nodelay):4001" << true << "";
  QTest::newRow("user part") << "rfc2217://me@rack7:4001" << true << "";
  QTest::newRow("path behind the port") << "rfc2217://rack7:4001/x" << true << "";
  QTest::newRow("space") << "rfc2217://rack 7:4001" << true << "";
  QTest::newRow("empty host") << "tcp://:4001" << true << "";
}

void TestRemoteAddress::address_is_parsed_or_refused() {
  QFETCH(QString, given);
  QFETCH(bool, remote);
  QFETCH(QString, normal);
  // Line kinds are compared by the address of their object, so LocalLineKind() has to return the
  // same object on each call.
  QCOMPARE(ParseLine(given).Kind != &LocalLineKind(), remote);
  QString why;
  const auto address = ParseRemoteAddress(given, &why);
  // An empty expectation means refusal, and a refusal has to carry a reason as well as an empty
  // result.
  if (normal.isEmpty()) {
    QVERIFY(!address);
    QVERIFY(!why.isEmpty());
  } else {
    QVERIFY2(address, qPrintable(why));
    QCOMPARE(address->Text(), normal);
  }
}

void TestRemoteAddress::report_names_the_server_and_what_it_said() {
  TPortChoiceInput input;
  // Both arrays count from zero while COM numbers count from one: variables[0] is COM1,
  // settings[1] is COM2 and settings[2] is COM3.
  input.variables[0] = {QStringLiteral("rfc2217://127.0.0.1:4001"), {}};
  input.settings[1] = {QStringLiteral("tcp://127.0.0.1:4002"), {}};
  input.settings[2] = {QStringLiteral("rfc2217://bad,host:1"), {}};
  TPortChoice choice = ChoosePorts(input);
  choice.settingsPath = QStringLiteral("ports.conf");
  // Noted after ChoosePorts has run, yet expected in the text below: the description looks the
  // signature up by address when it is made.
  NoteRemoteServerSignature(QStringLiteral("rfc2217://127.0.0.1:4001"),
                            QStringLiteral("rack 7 slot 1"));
  QCOMPARE(DescribeCom(choice, 1),
           QStringLiteral("COM1: rfc2217://127.0.0.1:4001 (HTFLASH_COM1): network serial server, "
                          "telnet COM port option, the server says it is \"rack 7 slot 1\""));
  QCOMPARE(DescribeCom(choice, 2),
           QStringLiteral("COM2: tcp://127.0.0.1:4002 (settings ports.conf): network serial "
                          "server, raw TCP (no line settings)"));
  // The unusable address keeps its place in the choice, so the report can show what was given and
  // where it came from.
  QCOMPARE(DescribeCom(choice, 3),
           QStringLiteral("COM3: rfc2217://bad,host:1 (settings ports.conf): not a usable "
                          "network address"));
}

void TestRemoteAddress::identity_is_the_address_and_the_signature() {
  const QString address = QStringLiteral("rfc2217://rack9:4001");
  // Read before any signature is noted for this address, and with the scheme in capitals: the key
  // holds the normal form and has no signature part.
  const TPortIdentity before = ReadPortIdentity(ParseLine(QStringLiteral("RFC2217://rack9:4001")));
  QCOMPARE(before.Device, address);
  QVERIFY(before.KernelName.isEmpty());
  QCOMPARE(before.Key(), QStringLiteral("server rfc2217://rack9:4001"));
  NoteRemoteServerSignature(address, QStringLiteral("rack 9"));
  QCOMPARE(ReadPortIdentity(ParseLine(address)).Key(),
           QStringLiteral("server rfc2217://rack9:4001 signature rack 9"));
  // Another server behind the same address is another port.
  NoteRemoteServerSignature(address, QStringLiteral("rack 10"));
  // The later signature replaces the earlier one for the address, so a key stored under "rack 9"
  // no longer matches.
  QVERIFY(ReadPortIdentity(ParseLine(address)).Key() !=
          QStringLiteral("server rfc2217://rack9:4001 signature rack 9"));
}

QTEST_GUILESS_MAIN(TestRemoteAddress)
#include "tst_remote_address.moc"
