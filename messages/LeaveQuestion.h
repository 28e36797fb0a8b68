#pragma once

#include <QString>

#include "messages/MessageTable.h"

// The question asked when the window is to be closed while an image is being sent: leaving
// then stops the upload and leaves the modem in its boot loader without working code. One text
// per language of the catalogue, in the same column order.
extern const char* const LeaveDuringUploadTexts[LanguageColumns];

// The question in the column LanguageIndex. Leaving must stay possible whatever the language
// byte holds, so a column outside 1 to 5 gives the English text.
QString LeaveDuringUploadText();
