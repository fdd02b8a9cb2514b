// Message-catalogue lookup.

#include "support/msgcat.h"

#include <clocale>
#include <libintl.h>

// Looks up msgid in a fixed catalogue domain, whatever default domain textdomain() has set.
const char *vek_text(const char *msgid) {
  return dcgettext(VEK_TEXT_DOMAIN, msgid, LC_MESSAGES);
}

const char *kest_text(const char *msgid) {
  return dcgettext(KEST_TEXT_DOMAIN, msgid, LC_MESSAGES);
}
