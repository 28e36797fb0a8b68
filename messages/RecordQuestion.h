#pragma once

#include <QDateTime>
#include <QString>

#include "messages/MessageTable.h"

// The question asked before a modem found in its boot loader is finished through the record of
// the flash that left it there: the boot loader cannot tell the modem's country, so only the
// person in front of it can say that it is the modem the record was made for. One text per
// language of the catalogue, in the same column order, with %1 the COM port's number, %2 when
// the country was checked, %3 the country code.
extern const char* const FinishThroughRecordTexts[LanguageColumns];

// The question in the column LanguageIndex (English for a column outside 1 to 5), filled in.
QString FinishThroughRecordText(int port, const QDateTime& checked, const QByteArray& country);
