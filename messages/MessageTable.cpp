/*
 * Holds the status texts as a constant table of UTF-8 literals and turns one cell into a QString
 * on request. The caller names the row, usually through TMessageRow, while the column comes from
 * the global LanguageIndex, so the language is never passed along. Both are checked on each
 * lookup, and a bad one raises ERangeError instead of reading outside the table. Rows are found by
 * position alone: the order here has to match the enum's numbers, and a row inserted in the middle
 * shifts the meaning of those after it.
 */
#include "messages/MessageTable.h"

#include "messages/Errors.h"

// One row per status text, columns English, German, French, Italian, Spanish. Spaces at the
// edges belong to the texts: callers join them with port numbers, identification texts and
// result codes without separators of their own.
const char* const MessageTable[MessageRows][LanguageColumns] = {
    // 0
    {
        "Debug mode is active.",
        "Debug-Modus aktiviert.",
        "Le mode DEBUG est actif.",
        "Il modulo per eliminazione errori (debug) e' attivo.",
        "Esta activo el modo de debug.",
    },
    // 1
    {
        "Press the FLASH! button to begin flashing the currently selected modem.",
        "Drücken Sie den FLASH! Button um das ausgewählte Modem zu flashen.",
        "Appuyez sur le bouton FLASH! pour commencer à flasher le modem sélectionné.",
        "Premere il pulsante FLASH! per far lampeggiare il modem correntemente selezionato.",
        "Apriete el boton de FLASH! para comensar a revelar la selecsion.",
    },
    // 2
    {
        "Ensure that the correct modem is selected, and press the FLASH! button.",
        "Stellen Sie sich sicher, dass das richtige Modem ausgewählt wurde und klicken Sie "
        "anschliessend auf den \"FLASH!\" Button.",
        "Vérifiez que le modem sélectionné est le bon, et appuyez sur FLASH!",
        "Assicurarsi che sia selezionato il modem corretto e premere FLASH!",
        "Este seguro que la selecsion de modem este corecto, entonse apriete el FLASH!",
    },
    // 3
    {
        "No modems found to FLASH.",
        "Kein flashbares Modem gefunden.",
        "Aucun modem trouvé qui puisse être flashé.",
        "Nessun modem sta lampeggiando.",
        "No encuentro modem para FLASH.",
    },
    // 4
    {
        "Ensure that you have your modem installed and press the \"Start Over\" button.",
        "Stellen Sie sicher, dass Ihr Modem eingeschalten ist und klicken Sie anschlieesend auf "
        "den Button \"Start Over\".",
        "Vérifiez que votre modem est installé et pressez le bouton \"Start Over\".",
        "Assicurarsi che il suo modem e' installato e premere il pulsante \"Start Over\".",
        "Aseguresé que el modem este ionstalado y apriete el boton de \"Start Over\".",
    },
    // 5
    {
        "Flash data integrity check passed.",
        "Keine Fehler beim überprüfen der Flash-Daten gefunden.",
        "Le test d'intégrité des données flashées a réussi.",
        "Controllo dei dati \"flash\" passato.",
        "Dato del \"flash\" paso el verificación del integridad.",
    },
    // 6
    {
        "Flash data integrity check failed.  Failure code ",
        "Beim überprüfen der Flash-Daten ist ein Fehler aufgetreten.  Der Fehlercode lautet  ",
        "Le test d'intégrité des données flashées a échoué.  Code d'erreur ",
        "Controllo dei dati \"Flash\" fallito.  Codice di fallimento ",
        "Dato del \"flash\" falló el verificación del integridad.  Verificación Código ",
    },
    // 7
    {
        "Flashing boot code...",
        "Bootcode wird geflasht...",
        "Flash du code de boot...",
        "Lampeggiamento codice \"Boot\"...",
        "Flashing boot código...",
    },
    // 8
    {
        "Checking modem integrity...",
        "Überprüfe die Flash-Daten...",
        "Test d'intégrité du modem...",
        "Controllo dell'integrita' del modem...",
        "Verificando integridad del modem...",
    },
    // 9
    {
        "Flash programming was not successful.",
        "Das flashen war nicht erfolgreich.",
        "La programmation par flash a échoué.",
        "Il programma del \"Flash\" non ha avuto successo.",
        "Programación del \"flash\" no comenso.",
    },
    // 10
    {
        "Flashing main code...",
        "Der Hauptcode wird nun geflasht...",
        "Flash du code principal...",
        "Lampeggiamento codice principale...",
        "Código principal \"flashing\"...",
    },
    // 11
    {
        "Rewriting NVRAM templates 0 and 1...",
        "NVRAM Speicher 0 und 1 werden geschrieben...",
        "Réécriture des réglages 0 et 1 du modem...",
        "Riscrivere maschera NVRAM 0 e 1...",
        "Escribiendo de nuero el templet del NVRAM 0 y 1...",
    },
    // 12
    {
        "Resetting modem...",
        "Modem zurücksetzen...",
        "Redémarrage du modem...",
        "Reset automatico del modem...",
        "Recomponiendo el modem...",
    },
    // 13
    {
        "Failure...",
        "Fehler...",
        "Echec...",
        "Fallimento...",
        "Fracasó...",
    },
    // 14
    {
        "Complete.",
        "Fertig.",
        "Terminé.",
        "Completo.",
        "Completo.",
    },
    // 15
    {
        "Flash file upload sent successfully.",
        "Code wurde erfolgreich geflasht.",
        "L'envoi du fichier de flash a réussi.",
        "Il \"Flash file\" caricato inviato con successo.",
        "Fila del \"flash\" que mando trenes buen resultado.",
    },
    // 16
    {
        "Flash file upload did not complete successfully.",
        "Beim flashen des Codes ist ein Fehler aufgetreten.",
        "L'envoi du fichier de flash a échoué.",
        "Il \"Flash file\" caricato non e' stato completato con successo.",
        "Fila del \"flash\" no completó.",
    },
    // 17
    {
        " flash utility initialized...",
        " Flash-Utility wird initialisiert...",
        " utilitaire de flash démarré...",
        " utilita \"Flash\" inizializzata...",
        " comensando el utilidad de Flash...",
    },
    // 18
    {
        "Entering FLASH mode on COM",
        "Starte die Flash-Phase an COM",
        "Passage en mode FLASH sur le port COM",
        "Accesso al modulo \"Flash\" su COM",
        "Poniendo FLASH modo en COM",
    },
    // 19
    {
        "Modem does not support FLASH capability.",
        "Das angeschlossene Modem ist kein FLASH-Modem.",
        "Ce modem n'accepte pas les commandes de flash.",
        "Il modem non sostiene la capacita' \"Flash\".",
        "Modem no sostiene el capabilidad de Flash.",
    },
    // 20
    {
        "Could not open COM port -- aborting.",
        "COM-Port kann nicht geöffnet werden -- Abbruch.",
        "Impossible d'ouvrir le port de communication -- Fin du programme.",
        "Non si puo' aprire l'uscita COM -- abortire.",
        "Parando, no podia encontrar el porte de COM.",
    },
    // 21
    {
        "Modem does not need flash update #1.",
        "Das Modem benötigt nicht das Flash-Update #1 -- Abbruch.",
        "Flash du code n°1.",
        "Modem non necessita dell'aggiornamento Flash #1.",
        "Modem no necesita actualización de Flash #1.",
    },
    // 22
    {
        "Modem needs flash update #1.",
        "Das Modem benötigt das Flash-Update #1.",
        "Le modem nécessite le flash du code n°1.",
        "Modem necessita dell'aggiornamento Flash #1.",
        "Modem necesita actualzación de Flash #1.",
    },
    // 23
    {
        "Modem not responding -- aborting.",
        "Das angeschlossene Modem reagiert nicht -- Abbruch.",
        "Le modem ne répond pas -- Fin du programme.",
        "Modem non risponde -- abortire",
        "Modem no esta respondiendo -- finalizando.",
    },
    // 24
    {
        "Programming FLASHROM on COM",
        "Programmiere FLASHROM...",
        "Programmation de la mémoire de flash sur COM",
        "Programmare FLASHROM su COM",
        "Programando FLASHROM en COM",
    },
    // 25
    {
        "Modem is not responding...",
        "Das angeschlossene Modem reagiert nicht...",
        "Le modem ne répond pas...",
        "Modem non risponde...",
        "Modem no esta respondiendo...",
    },
    // 26
    {
        "Modem is in command mode...",
        "Das Modem befindet sich im Befehlsmodus...",
        "Le modem est en mode commande...",
        "Modem in stato comando...",
        "Modem en el modo de mandar...",
    },
    // 27
    {
        "Modem responded correctly -- starting modem code.",
        "Das Modem antwortet korrekt -- starte den Code.",
        "Le modem répond correctement.  Démarrage du modem.",
        "Il modem ha risposto correttamente -- inizia il codice del modem.",
        "Modem respondio correctamente -- comendando el codigo de modem.",
    },
    // 28
    {
        "Modem code is corrupt.",
        "Der Flash-Code ist beschädigt.",
        "Le code du modem est endommagé.",
        "Il codice del modem e' rovinato.",
        "El código del modem esta corrompido.",
    },
    // 29
    {
        "No device present on COM",
        "Kein Gerät gefunden an COM",
        "Pas de périphérique détecté sur COM",
        "Nessun apparecchio e' presente su COM",
        "El artifacto no esta presente en el COM",
    },
    // 30
    {
        "Device present on COM",
        "Ein Gerät wurde gefunden an COM",
        "Périphérique détecté sur COM",
        "Apparecchio presente su COM",
        "El artifacto esta presente en el COM",
    },
    // 31
    {
        "Modem is in flash mode... resetting COM",
        "Das Modem an COMx befindet sich im Flash-Modus... zurücksetzen",
        "Le modem sur COMx est en mode flash... Redémarrage.",
        "Modem su COMx in stato \"flash\"... si riassetta.",
        "Modem en COMx esta en el modo recomponiendo de flash.",
    },
    // 32
    {
        "Modem code is corrupt on COM",
        "Der Flash-Code an COMx ist beschädigt",
        "Le code du modem sur COMx est endommagé.",
        "Codice del modem su COMx e' rovinato.",
        "El codigo del modem en COMx esta corrompido.",
    },
    // 33
    {
        "Modem code is missing on COM",
        "Flash-Code an COMx nicht gefunden.",
        "Le code du modem sur COMx est absent.",
        "Il codice modem su COMx e' mancante.",
        "El codigo del modem no esta presente en COMx.",
    },
    // 34
    {
        " modem found.",
        " modem found.",
        " modem found.",
        " modem found.",
        " modem found.",
    },
    // 35
    {
        "No modem found.",
        "No modem found.",
        "No modem found.",
        "No modem found.",
        "No modem found.",
    },
    // 36
    {
        "Modem is not a ",
        "Modem is not a ",
        "Modem is not a ",
        "Modem is not a ",
        "Modem is not a ",
    },
};

// Counts from 1, whereas the table's columns count from 0. Nothing checks a value when it is
// stored: the byte takes anything from 0 to 255, and a larger number wraps first, so 258 would
// arrive as 2 and pass for German, while -1 would arrive as 255 and fail at the next MessageText.
// LeaveDuringUploadText reads it too, so one assignment switches both. It is a plain variable
// without a lock, so it has to be set on the thread that looks texts up, or while no lookup can
// run.
std::uint8_t LanguageIndex = 1;

// The language is read at the time of the call: a text fetched earlier keeps its old language
// after LanguageIndex changes, and has to be fetched again to follow it. The result is a QString
// of its own, so a caller may append a port number or a result code to it without touching the
// table. Both checks raise the same ERangeError with the same words, so a handler cannot tell from
// the exception whether the language or the row was wrong.
QString MessageText(int row) {
  // Tested before the row, so a bad language byte fails every lookup, even for rows 34 to 36,
  // whose five columns hold the same words. The lower bound matters because the index below is the
  // byte less 1, worked out as an int: 0 would give -1, not 255, and read the cell before the
  // row's first. The upper bound stops 6, which would give index 5, one past the last column and,
  // in memory, the English text of the following row.
  if (LanguageIndex < 1 || LanguageIndex > LanguageColumns) throw ERangeError();
  // The parameter is a plain int, so a number that is no TMessageRow value can get here. Valid
  // rows run from 0 to 36; 37, equal to MessageRows, is already outside. A negative row is refused
  // as well: the -1 that TLineCapture::NoteLogRow accepts for a line of the utility's own has no
  // text in the catalogue and must not be looked up. If MessageRows grows, the table needs its new
  // row too, since a row left out would hold null pointers and this test would let it through.
  if (row < 0 || row >= MessageRows) throw ERangeError();
  // With LanguageIndex 2 and row 18 this reads MessageTable[18][1], "Starte die Flash-Phase an
  // COM". Decoding as UTF-8 is what keeps the accented letters whole: the "ü" in row 1 of that
  // column is two bytes in the literal and one character in the result, where a single-byte
  // decoding such as FromWindows1252 would show two wrong ones. Nothing is trimmed, so the leading
  // space of row 17 and the trailing space of row 36 reach the caller, who relies on them when
  // joining the text with another.
  return QString::fromUtf8(MessageTable[row][LanguageIndex - 1]);
}
