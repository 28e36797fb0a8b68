#include "payload/Trailer.h"
