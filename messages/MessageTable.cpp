#include "messages/MessageTable.h"
