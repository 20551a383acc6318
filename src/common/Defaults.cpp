// Anchors the defaults header in the mail library.
#include "common/Defaults.h"
