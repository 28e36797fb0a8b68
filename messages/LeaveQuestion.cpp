/*
 * Holds the question for leaving during an upload and picks its language from LanguageIndex, the
 * same global that MessageText reads.
 */
#include "messages/LeaveQuestion.h"

const char* const LeaveDuringUploadTexts[LanguageColumns] = {
    "The modem is being flashed. Leaving now stops the upload and leaves the modem in its boot "
    "loader without working code until it is flashed again.\n\n"
    "Stop the upload and leave now?",
    "Das Modem wird gerade geflasht. Wenn Sie das Programm jetzt beenden, wird die Übertragung "
    "abgebrochen und das Modem bleibt ohne funktionierenden Code im Bootloader, bis es erneut "
    "geflasht wird.\n\n"
    "Übertragung abbrechen und das Programm jetzt beenden?",
    "Le modem est en cours de flash. Quitter maintenant interrompt l'envoi et laisse le modem "
    "dans son chargeur de démarrage sans code utilisable jusqu'à un nouveau flash.\n\n"
    "Interrompre l'envoi et quitter maintenant ?",
    "Il modem è in fase di aggiornamento. Uscendo ora si interrompe l'invio e il modem resta nel "
    "boot loader senza codice funzionante finché non viene aggiornato di nuovo.\n\n"
    "Interrompere l'invio e uscire adesso?",
    "Se está actualizando el módem. Si sale ahora, se interrumpe el envío y el módem queda en su "
    "cargador de arranque sin código operativo hasta que se actualice de nuevo.\n\n"
    "¿Interrumpir el envío y salir ahora?",
};

QString LeaveDuringUploadText() {
  // Unlike MessageText, which throws on a bad column, this falls back to 1, so 0 or 6 both give
  // the English text and no exception gets in the way of closing. The test comes before the
  // subtraction below: a column of 0 would otherwise read index -1.
  const int column = LanguageIndex >= 1 && LanguageIndex <= LanguageColumns ? LanguageIndex : 1;
  return QString::fromUtf8(LeaveDuringUploadTexts[column - 1]);
}
