// POSIX systems have no print spooler of the Windows kind; printing there
// goes through CUPS instead.
#include "platform/spooler.h"

namespace tillport::platform {

Spooler* system_spooler() { return nullptr; }

}  // namespace tillport::platform
