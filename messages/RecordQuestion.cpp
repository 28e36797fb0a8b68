/*
 * Holds one question text for each language and fills in the port, the time and the country code.
 * The function picks the text by LanguageIndex and returns the finished string; asking the
 * question and acting on the answer are left to the caller.
 */
#include "messages/RecordQuestion.h"

// The position in this list is the language's column less one, so a new text must keep the
// catalogue's order. Each text needs %1, %2 and %3, though a translation may place them in any
// order.
const char* const FinishThroughRecordTexts[LanguageColumns] = {
    "The modem on COM%1 is in its boot loader, which cannot tell the modem's country. A flash "
    "cut short on %2 left a modem there after its country %3 had been checked.\n\n"
    "Go on only if this is that same modem: its country is then taken from the record of that "
    "flash, not from the modem.\n\n"
    "Finish the flash of this modem?",
    "Das Modem an COM%1 befindet sich im Bootloader, der das Land des Modems nicht angeben kann. "
    "Ein am %2 abgebrochenes Flashen hat dort ein Modem zurückgelassen, nachdem dessen Land %3 "
    "geprüft worden war.\n\n"
    "Fahren Sie nur fort, wenn es genau dieses Modem ist: Sein Land wird dann aus der "
    "Aufzeichnung jenes Flashens übernommen, nicht vom Modem.\n\n"
    "Das Flashen dieses Modems abschließen?",
    "Le modem sur COM%1 est dans son chargeur de démarrage, qui ne peut pas indiquer le pays du "
    "modem. Un flash interrompu le %2 y a laissé un modem après la vérification de son pays "
    "%3.\n\n"
    "Ne continuez que s'il s'agit bien de ce même modem : son pays est alors repris de "
    "l'enregistrement de ce flash, et non du modem.\n\n"
    "Terminer le flash de ce modem ?",
    "Il modem su COM%1 è nel boot loader, che non può indicare il paese del modem. Un "
    "aggiornamento interrotto il %2 vi ha lasciato un modem dopo la verifica del suo paese "
    "%3.\n\n"
    "Proseguire solo se si tratta proprio di quel modem: il paese viene allora preso dalla "
    "registrazione di quell'aggiornamento, non dal modem.\n\n"
    "Completare l'aggiornamento di questo modem?",
    "El módem en COM%1 está en su cargador de arranque, que no puede indicar el país del módem. "
    "Una actualización interrumpida el %2 dejó allí un módem después de comprobar su país "
    "%3.\n\n"
    "Continúe solo si se trata de ese mismo módem: su país se toma entonces del registro de esa "
    "actualización, no del módem.\n\n"
    "¿Terminar la actualización de este módem?",
};

QString FinishThroughRecordText(int port, const QDateTime& checked, const QByteArray& country) {
  // Columns count from 1 and the array from 0: LanguageIndex 3 reads entry 2, the French text,
  // while 0 or 6 falls back to column 1.
  const int column = LanguageIndex >= 1 && LanguageIndex <= LanguageColumns ? LanguageIndex : 1;
  // The port replaces %1 first, leaving %2 and %3 as the lowest markers. The two-argument arg()
  // then fills both in one pass, so a percent sign and digit in the country code is not taken for
  // a marker.
  return QString::fromUtf8(FinishThroughRecordTexts[column - 1])
      .arg(port)
      .arg(checked.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
           QString::fromLatin1(country));
}
